// The catalog index endpoints: GET /api/search and GET /api/drives/{slug}/tree.
// Both read the index, never a drive, so they answer for drives that are
// not mounted; drive checks and owner scope are those of the drive routes.
#include <charconv>
#include <system_error>

#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_search.h"
#include "agent/catalog/file_csv.h"
#include "agent/base/time.h"
#include "agent/http/drive_labels.h"
#include "agent/http/drive_report.h"
#include "agent/http/routes.h"
#include "agent/http/validation.h"

namespace lumora::http {

namespace {

// Counted in characters, not bytes: 200 two-byte letters, 400 bytes in all, still pass the check
// in read_search_request.
constexpr size_t kMaxQueryChars = 200;
constexpr size_t kMaxPathBytes = 4096;
constexpr long long kMaxSearchLimit = 200;
constexpr long long kMaxTreeLimit = 5000;
constexpr long long kMaxReportDepth = 8;

}  // namespace

// An integer query parameter in [low, high]; `def` when absent.
std::optional<long long> query_integer(const Request& req, const std::string& name, long long def,
                                       long long low, long long high) {
  // An absent parameter gives `def` without a range check, so callers must pass a default that is
  // itself in range. A parameter that is present but blank is not absent: it fails below.
  auto raw = req.query_value(name);
  if (!raw) return def;
  const std::string text = trim(*raw);
  long long v = 0;
  // from_chars takes no leading plus sign and stops at the first character that is not a digit.
  // For "50x" it reads 50 but leaves `end` at the x, so the comparison with the end of the text
  // refuses it. A number too large for long long sets `ec`. Blanks around the number are gone by
  // now, since trim ran first.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < low || v > high) {
    return std::nullopt;
  }
  return v;
}

// The bounds are only printed here, so a caller must pass the same ones it gave query_integer, or
// the message names a range that was not applied.
Response integer_failure(const std::string& name, long long low, long long high) {
  return query_failure(name, strfmt("Input should be a whole number from %lld to %lld", low, high),
                       "int_range");
}

namespace {

// Runs `op` and maps the refusals of the catalog operations.
template <class F>
Response handled(F&& op) {
  // Exceptions of other types pass through to the caller. `op` has to do its throwing work before
  // it returns, because nothing is caught after that.
  try {
    return op();
  } catch (const AgentError& e) {
    return refusal(e);
  } catch (const CatalogLookupError& e) {
    return detail_response(e.status(), e.what());
  } catch (const CatalogIndexError& e) {
    // The cause goes to the log only; the client gets a fixed text with status 503.
    log_error_details("Catalog index query failed.", e);
    return detail_response(503, "The catalog index could not answer; see the agent's log.");
  }
}

// Reads the parameters of a search (q, limit, kind, drive) into `request`;
// the refusal when one is invalid.
std::optional<Response> read_search_request(const Request& req, CatalogSearchRequest& request) {
  // A missing q and one of nothing but blanks both end up empty here and get the same refusal.
  request.text = trim(req.query_value("q").value_or(""));
  if (request.text.empty()) {
    return query_failure("q", "Enter the text to search for (part of a file or folder name).", "missing");
  }
  // utf8_prefix cuts the text to the character limit, so a result that differs from the text means
  // it was longer. Validity is tested first, so the cut is made on well-formed UTF-8 only.
  if (!is_valid_utf8(request.text) || utf8_prefix(request.text, kMaxQueryChars) != request.text) {
    return query_failure("q", strfmt("The search text may be at most %zu characters.", kMaxQueryChars),
                         "string_too_long");
  }
  // No file or folder name holds one, and the name index cannot take one.
  if (request.text.find('\0') != std::string::npos) {
    return query_failure("q", "The search text may not contain a NUL character.", "string_pattern_mismatch");
  }
  auto limit = query_integer(req, "limit", 50, 1, kMaxSearchLimit);
  if (!limit) return integer_failure("limit", 1, kMaxSearchLimit);
  request.limit = static_cast<size_t>(*limit);
  // An empty kind, as in "kind=", counts as no filter; a value that parse_entry_kind does not know
  // is refused.
  if (auto kind = req.query_value("kind"); kind && !kind->empty()) {
    request.kind = parse_entry_kind(*kind);
    if (!request.kind) return query_failure("kind", "Input should be 'file', 'folder' or 'clip'", "enum");
  }
  if (auto drive = req.query_value("drive"); drive && !trim(*drive).empty()) request.drive = trim(*drive);
  return std::nullopt;
}

// A CSV list streamed as a download named by the drive's project and volume
// (or by `name_parts` when the list is no drive's), "-files.csv" after them.
template <class F>
Response exported(F&& op, std::vector<std::string> name_parts) {
  // `op` and the building of the headers run inside handled, so a refused export is answered as an
  // error and not as a download.
  return handled([&] {
    ExportText list = op();
    // An empty list is the sign to take the names from the export itself, which are known only
    // once `op` has run. A search for "reel" passes {"search", "reel"} and ends with the parts
    // search, reel, files.
    if (name_parts.empty()) name_parts = {list.project, list.volume};
    name_parts.push_back("files");
    Response res;
    res.content_type = kCsvContentType;
    res.stream = std::move(list.text);
    res.set_header("Content-Disposition", content_disposition("attachment", name_parts, ".csv"));
    return res;
  });
}

}  // namespace

// Gives the other route files the same mapping of refusals as handled. `op` runs before this
// returns, so callers may capture their locals by reference.
Response index_answer(const std::function<Json()>& op) {
  return handled([&] { return json_response(200, op()); });
}

std::vector<Route> catalog_routes(const ApiContext& api) {
  // The handlers outlive this call and hold copies of these pointers, so `api` and the backends it
  // refers to must live as long as the routes.
  const ApiContext* a = &api;
  CatalogBackend* b = &api.catalogs;
  std::vector<Route> routes;

  routes.push_back({"GET", std::regex("/api/search"), [a, b](const Request& req, RequestContext& ctx) {
    // Clip search shares this path and has its own parameters, so it branches off before
    // read_search_request can apply the rules for files and folders. The comparison is exact and
    // is false when kind is absent.
    if (req.query_value("kind") == "clip") return clip_search(*a, req, ctx);
    CatalogSearchRequest request;
    if (auto refused = read_search_request(req, request)) return *refused;
    // The owner scope is worked out inside the lambda, so an AgentError thrown while finding it is
    // mapped like one from the search.
    return index_answer([&] { return b->search_catalogs(request, a->auth.owner_scope_for_request(ctx)); });
  }});

  // Every match of a search, as CSV (the search's own parameters; `limit`
  // does not apply).
  routes.push_back({"GET", std::regex(R"(/api/search/export\.csv)"), [a, b](const Request& req, RequestContext& ctx) {
    CatalogSearchRequest request;
    // The limit is still checked although the export ignores it: "limit=0" is refused here too.
    if (auto refused = read_search_request(req, request)) return *refused;
    return exported([&] { return b->export_search_csv(request, a->auth.owner_scope_for_request(ctx)); },
                    {"search", request.text});
  }});

  routes.push_back({"GET", std::regex(R"(/api/drives/([^/]+)/report\.pdf)"), [a, b](const Request& req, RequestContext& ctx) {
    const std::string& slug = req.path_params.at(0);
    auto depth = query_integer(req, "depth", 2, 1, kMaxReportDepth);
    if (!depth) return integer_failure("depth", 1, kMaxReportDepth);
    return handled([&] {
      const DriveReportData data = b->drive_report(slug, a->auth.owner_scope_for_request(ctx), static_cast<int>(*depth));
      // The depth goes to both the query and the layout, and the two must agree. The cast to int
      // cannot lose anything, as the value is from 1 to 8.
      return drive_report_response(data, static_cast<int>(*depth), req.query_value("paper"), now_iso());
    });
  }});

  routes.push_back({"GET", std::regex(R"(/api/drives/([^/]+)/export\.csv)"), [a, b](const Request& req, RequestContext& ctx) {
    const std::string& slug = req.path_params.at(0);
    // No name parts are given, so the download is named by the project and volume that the export
    // returns.
    return exported([&] { return b->export_drive_files_csv(slug, a->auth.owner_scope_for_request(ctx)); }, {});
  }});

  routes.push_back({"GET", std::regex("/api/drives/([^/]+)/tree"), [a, b](const Request& req, RequestContext& ctx) {
    CatalogTreeRequest request;
    request.slug = req.path_params.at(0);
    std::optional<std::string> path = req.query_value("path");
    // A missing or empty path means the root folder, "/".
    request.path = path && !path->empty() ? std::move(*path) : std::string(1, '/');
    if (request.path.size() > kMaxPathBytes || !is_valid_utf8(request.path)) {
      return query_failure("path", strfmt("The path may be at most %zu bytes of text.", kMaxPathBytes),
                           "string_too_long");
    }
    const std::string sort = req.query_value("sort").value_or("catalog");
    if (sort == "name") {
      request.sort = FolderSort::Name;
    } else if (sort == "size") {
      // The name "catalog" and an empty value match neither case and leave request.sort at its
      // default; other words are refused.
      request.sort = FolderSort::Size;
    } else if (sort != "catalog" && !sort.empty()) {
      return query_failure("sort", "Input should be 'catalog', 'name' or 'size'", "enum");
    }
    auto offset = query_integer(req, "offset", 0, 0, INT32_MAX);
    if (!offset) return integer_failure("offset", 0, INT32_MAX);
    auto limit = query_integer(req, "limit", 500, 1, kMaxTreeLimit);
    if (!limit) return integer_failure("limit", 1, kMaxTreeLimit);
    // Both values have passed a lower bound of 0 or 1, so the casts to size_t cannot wrap a
    // negative number.
    request.offset = static_cast<size_t>(*offset);
    request.limit = static_cast<size_t>(*limit);
    return index_answer([&] { return b->drive_tree(request, a->auth.owner_scope_for_request(ctx)); });
  }});
  return routes;
}

}  // namespace lumora::http
