// The change record and copy endpoints: GET /api/drives/{slug}/changes,
// GET /api/drives/{slug}/changes/{id}, GET /api/drives/{slug}/copies,
// GET /api/copies/summary, and for the admin page GET /api/changes/latest
// and POST /api/drives/{slug}/changes/{id}/acknowledge. They read the change history and the catalog
// index, never a drive; drive checks and owner scope are those of the drive
// routes.
#include <charconv>
#include <variant>

#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/catalog/catalog_diff.h"
#include "agent/core/agent_error.h"
#include "agent/core/catalog_search.h"
#include "agent/http/routes.h"
#include "agent/http/validation.h"

namespace lumora::http {

namespace {

// Bounds the limit alone; an offset may go up to INT32_MAX.
constexpr long long kMaxPageLimit = 1000;

// The limit set here does not reach a handler, because page_query replaces it with the caller's
// default.
struct PageQuery {
  size_t offset = 0;
  size_t limit = 100;
};

// offset (0 up) and limit (1 to kMaxPageLimit) of a paged request; the
// failure to answer when either is not a whole number in range.
std::variant<PageQuery, Response> page_query(const Request& req, size_t default_limit) {
  PageQuery page;
  // Set before the parameters are read, so it stays in force when limit is absent. It is not
  // range-checked, so a caller must pass one from 1 to kMaxPageLimit.
  page.limit = default_limit;
  // Ties a parameter's name and bounds to the place in `page` that its value goes to, so one loop
  // can read both parameters.
  struct Field {
    const char* name;
    size_t* value;
    long long low, high;
  };
  // The offset comes first and the first failure returns, so a request with both values wrong is
  // told about the offset only.
  for (const Field& f : {Field{"offset", &page.offset, 0, INT32_MAX}, Field{"limit", &page.limit, 1, kMaxPageLimit}}) {
    const auto raw = req.query_value(f.name);
    // An absent parameter keeps its default, while one that is present but blank is refused below.
    if (!raw) continue;
    const std::string text = trim(*raw);
    long long v = 0;
    // The whole text has to be a number: "10x" leaves `end` at the x, and a value too large for
    // long long sets `ec`. Negative numbers do parse, and are then refused by f.low.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v < f.low || v > f.high)
      return query_failure(f.name, strfmt("Input should be a whole number from %lld to %lld", f.low, f.high),
                           "int_range");
    *f.value = static_cast<size_t>(v);
  }
  return page;
}

}  // namespace

std::vector<Route> change_routes(const ApiContext& api) {
  const ApiContext* a = &api;
  ChangeBackend* b = &api.changes;
  std::vector<Route> routes;

  routes.push_back({"GET", std::regex("/api/drives/([^/]+)/changes"), [a, b](const Request& req, RequestContext& ctx) {
    auto page = page_query(req, 50);
    // The variant holds either a page or the refusal, so the refusal must be ruled out before
    // std::get<PageQuery>, which would throw on the wrong alternative.
    if (auto* failed = std::get_if<Response>(&page)) return std::move(*failed);
    const PageQuery& p = std::get<PageQuery>(page);
    // index_answer calls the lambda before it returns, so the references to `req`, `p` and `ctx`
    // are still good when the backend is asked.
    return index_answer([&] { return b->drive_changes(req.path_params.at(0), p.offset, p.limit, a->auth.owner_scope_for_request(ctx)); });
  }});

  // The first group is the drive's slug and the second the record's id. Neither group can span a
  // slash, so the longer acknowledge path below does not fit this pattern.
  routes.push_back({"GET", std::regex("/api/drives/([^/]+)/changes/([^/]+)"), [a, b](const Request& req, RequestContext& ctx) {
    auto page = page_query(req, 100);
    if (auto* failed = std::get_if<Response>(&page)) return std::move(*failed);
    const PageQuery& p = std::get<PageQuery>(page);
    std::optional<std::string> kind = req.query_value("kind");
    // "kind=" is treated as no filter, not as an unknown kind.
    if (kind && kind->empty()) kind.reset();
    // The parse only checks the word; the backend is handed the text itself.
    if (kind && !parse_change_kind(*kind))
      return query_failure("kind", "Input should be 'added', 'removed' or 'changed'", "enum");
    return index_answer([&] {
      return b->drive_change_entries(req.path_params.at(0), req.path_params.at(1), p.offset, p.limit, kind,
                                     a->auth.owner_scope_for_request(ctx));
    });
  }});

  routes.push_back({"GET", std::regex("/api/drives/([^/]+)/copies"), [a, b](const Request& req, RequestContext& ctx) {
    auto page = page_query(req, 100);
    if (auto* failed = std::get_if<Response>(&page)) return std::move(*failed);
    const PageQuery& p = std::get<PageQuery>(page);
    bool only_single = false;
    // An absent or empty onlySingle leaves the flag false, and a text that is no boolean is
    // refused instead of being read as false.
    if (auto raw = req.query_value("onlySingle"); raw && !raw->empty()) {
      auto flag = parse_bool_text(*raw);
      if (!flag) return query_bool_failure("onlySingle");
      only_single = *flag;
    }
    return index_answer([&] {
      return b->drive_copies(req.path_params.at(0), only_single, p.offset, p.limit, a->auth.owner_scope_for_request(ctx));
    });
  }});

  routes.push_back({"GET", std::regex("/api/copies/summary"), [a, b](const Request& req, RequestContext& ctx) {
    std::optional<std::string> project = req.query_value("project");
    if (project) {
      *project = trim(*project);
      // A blank project becomes no project, so the backend does not get an empty name to look for.
      if (project->empty()) project.reset();
    }
    return index_answer([&] { return b->copies_summary(project, a->auth.owner_scope_for_request(ctx)); });
  }});
  // For the admin page's drive rows: each drive's newest record.
  routes.push_back({"GET", std::regex("/api/changes/latest"), [a, b](const Request&, RequestContext& ctx) {
    // This takes no parameters; the owner scope alone limits which drives are covered.
    return index_answer([&] { return b->latest_changes(a->auth.owner_scope_for_request(ctx)); });
  }});

  routes.push_back({"POST", std::regex("/api/drives/([^/]+)/changes/([^/]+)/acknowledge"), [a, b](const Request& req, RequestContext& ctx) {
    return index_answer([&] {
      // The slug and the id come from the path, and a request body is not read.
      return b->acknowledge_change(req.path_params.at(0), req.path_params.at(1), a->auth.owner_scope_for_request(ctx));
    });
  }});
  return routes;
}

}  // namespace lumora::http
