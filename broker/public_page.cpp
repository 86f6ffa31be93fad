/*
 * Answers the public requests under /d/: a drive's HTML page, its JSON summary, folder listing and
 * search, the shared script and stylesheet, and a 404 page for other paths. A request for a drive
 * first goes through held, which finds the record by slug and opens its stored catalog; the JSON
 * handlers then hand that catalog as a byte source to the reader functions. The handlers share one
 * object that holds just a reference to the store, so the store must outlive the router.
 * Exceptions from the drive handlers are turned into JSON answers by a common wrapper.
 */
#include "broker/public_page.h"


#include <charconv>

#include "agent/base/log.h"
#include "agent/base/text.h"
#include "broker/catalog_reader.h"
#include "broker/http_route.h"

namespace lumora::broker {
namespace {


// Every function here that sends an answer calls this, and a new one must too. nosniff holds the
// browser to the declared content type, and no-store keeps drive data out of caches.
void secure_headers(Response& res) {
  res.set_header("Content-Security-Policy", kPublicPageCsp);
  res.set_header("X-Content-Type-Options", "nosniff");
  // The address alone grants access, so it must not travel to other sites in a Referer header.
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

void send_public_json(Response& res, int status, const Json& body) {
  secure_headers(res);
  res.status = status;
  // File names may hold bytes that are not valid UTF-8. With the replace handler those become the
  // replacement character; the default handler would throw and the whole answer would be lost.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_not_found_page(Response& res) {
  secure_headers(res);
  res.status = 404;
  res.set_content(kPublicPageNotFoundHtml, "text/html; charset=utf-8");
}

// Whether the drive's volume is mounted, from what its agent reported: the
// drive record's own flag, else the account's mounted-volume inventory.
bool drive_is_mounted(BrokerStore& store, const std::string& owner, const Json& record) {
  // Only a real boolean decides here. A missing flag or a null falls through to the inventory
  // below.
  auto flag = record.find("isMounted");
  if (flag != record.end() && flag->is_boolean()) return flag->get<bool>();
  const std::string path = text_field(record, "volumePath");
  // An empty path identifies no volume, and comparing it could match an inventory row whose path
  // is empty as well.
  if (path.empty()) return false;
  for (const Json& device : store.mounted_volumes(owner)) {
    for (const Json& row : device.value("mountedVolumes", Json::array())) {
      // One matching row on any of the account's devices is enough.
      if (row.is_object() && text_field(row, "volumePath") == path && flag_field(row, "isMounted", true)) return true;
    }
  }
  return false;
}

class PublicRoutes {
 public:
  explicit PublicRoutes(BrokerStore& store) : store_(store) {}

  // The drive of the request's slug with its stored catalog; nullopt (and
  // the 404 answer sent) when the broker holds none.
  struct Held {
    std::string owner;
    Json record;
    // Owned here, while the source made by gzip() holds a bare pointer to it: a Held must stay
    // alive until the read that uses its source has returned.
    std::unique_ptr<StoredCatalog> stored;
    // The catalog as a pass reads it: from the store, a piece at a time.
    CatalogSource gzip() const {
      return CatalogSource([catalog = stored.get()](char* out, size_t size) { return catalog->read(out, size); });
    }
  };
  // Sends nothing itself: each caller answers its own 404, as HTML for the page and as JSON for
  // the endpoints.
  std::optional<Held> held(const std::string& slug) {
    std::optional<Json> record = store_.public_drive(slug);
    if (!record) return std::nullopt;
    // Members in braces are initialised from left to right, so the owner is read before the record
    // is moved away. Swapping the first two would read from a moved-from value.
    Held h{text_field(*record, "ownerUid"), std::move(*record), nullptr};
    h.stored = store_.open_catalog(h.owner, slug);
    // A drive that exists but has no stored catalog looks the same from outside as an unknown
    // slug.
    if (!h.stored) return std::nullopt;
    return h;
  }

  void page(const Request& req, Response& res) {
    // The catalog is opened just to learn that it exists. The HTML is the same for every drive,
    // and its script fetches the data afterwards.
    if (!held(req.matches[1])) return send_not_found_page(res);
    secure_headers(res);
    res.set_content(kPublicPageHtml, "text/html; charset=utf-8");
  }

  // Merges two sources: names and scan time come from the drive record when filled in, otherwise
  // from the catalog, while counts and codec come from the catalog. With an empty projectName in
  // the record and "Film" in the catalog, the answer says "Film".
  void summary(const Request& req, Response& res) {
    const std::string slug = req.matches[1];
    std::optional<Held> h = held(slug);
    if (!h) return send_public_json(res, 404, Json{{"detail", "Catalog not found."}});
    Json doc = read_catalog_summary(h->gzip());
    Json out = Json::object();
    out["slug"] = slug;
    out["projectName"] = text_field(h->record, "projectName").empty() ? doc.value("projectName", Json(""))
                                                                       : h->record["projectName"];
    out["volumeName"] = text_field(h->record, "volumeName").empty() ? doc.value("volumeName", Json(""))
                                                                     : h->record["volumeName"];
    std::string last_scan = text_field(h->record, "lastScanAt");
    // Without a recorded scan time the catalog's own updatedAt stands in, and failing that an
    // empty string, which the page shows as "never".
    out["lastScanAt"] = last_scan.empty() ? doc.value("updatedAt", Json("")) : Json(last_scan);
    out["isMounted"] = drive_is_mounted(store_, h->owner, h->record);
    out["codec"] = doc.value("codec", Json("Unknown"));
    for (const char* key : {"fileCount", "folderCount", "projectTotalBytes"}) out[key] = doc.value(key, Json(0));
    Json drive = doc.value("drive", Json::object());
    // value() falls back only when the key is missing, so a null or other non-object stored under
    // "drive" is replaced here to keep the answer's shape.
    out["drive"] = drive.is_object() ? drive : Json::object();
    send_public_json(res, 200, out);
  }

  void folder(const Request& req, Response& res) {
    // Parsed before the store is touched, so a malformed offset or limit gets a 400 without a
    // catalog being opened, even for an unknown slug.
    const FolderWindow window = folder_window(param(req, "offset"), param(req, "limit"));
    std::optional<Held> h = held(req.matches[1]);
    if (!h) return send_public_json(res, 404, Json{{"detail", "Catalog not found."}});
    std::optional<Json> folder =
        read_catalog_folder(h->gzip(), split_catalog_path(req.get_param_value("path")), window);
    if (!folder) return send_public_json(res, 404, Json{{"detail", "Folder not found."}});
    send_public_json(res, 200, *folder);
  }

  void find(const Request& req, Response& res) {
    std::optional<Held> h = held(req.matches[1]);
    if (!h) return send_public_json(res, 404, Json{{"detail", "Catalog not found."}});
    send_public_json(res, 200, find_in_catalog(h->gzip(), req.get_param_value("q"), kMaxFindMatches));
  }

  // Failures become a 500 with a plain text; nothing escapes to the server.
  static Handler guarded(std::shared_ptr<PublicRoutes> self,
                                          void (PublicRoutes::*fn)(const Request&, Response&)) {
    // Each handler holds its own copy of the shared pointer, which keeps the PublicRoutes object
    // alive as long as any route remains.
    return [self, fn](const Request& req, Response& res) {
      try {
        (self.get()->*fn)(req, res);
      } catch (const BrokerFault& e) {
        // A BrokerFault carries a status and a text meant for the client, such as the 400 from
        // folder_window, so both are passed on.
        send_public_json(res, e.status, Json{{"detail", e.what()}});
      } catch (const std::exception& e) {
        // The details go to the log; the client gets a fixed sentence, so internal messages do not
        // leak into a public answer.
        log_error_details("Reference broker: public catalog request failed.", e);
        send_public_json(res, 500, Json{{"detail", "The catalog could not be read."}});
      }
    };
  }

 private:
  // Keeps an absent parameter apart from an empty one: without "offset" the default applies, while
  // "offset=" arrives as an empty string and is refused with a 400.
  static std::optional<std::string> param(const Request& req, const char* name) {
    if (!req.has_param(name)) return std::nullopt;
    return req.get_param_value(name);
  }

  BrokerStore& store_;
};

// The script and stylesheet are fixed texts shared by all drives, so their routes need neither the
// store nor the guarded wrapper.
void send_asset(Response& res, const char* body, const char* type) {
  secure_headers(res);
  res.set_header("Cache-Control", "no-cache");
  res.set_content(body, type);
}

// A query value of decimal digits as a number from `low` to `high`;
// nullopt for anything else.
std::optional<int64_t> whole_number(const std::string& text, int64_t low, int64_t high) {
  int64_t n = 0;
  // from_chars would accept a minus sign and stop quietly at other characters, so "-5", "5x" and "
  // 5" are turned away first. Leading zeros pass: "007" is 7.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // A number too large for int64_t is reported through `ec`, as for "9223372036854775808", one
  // above the maximum. Both bounds are inclusive: a limit of "5000" passes and "5001" does not.
  if (ec != std::errc() || end != text.data() + text.size() || n < low || n > high) return std::nullopt;
  return n;
}

}  // namespace

// Values out of range are refused, not clamped. An offset of "1000" without a limit gives entries
// from 1000 on, 500 at most. The offset is not compared with the folder's size, which is unknown
// at this point.
FolderWindow folder_window(const std::optional<std::string>& offset, const std::optional<std::string>& limit) {
  FolderWindow window{0, kDefaultFolderPage};
  if (offset) {
    std::optional<int64_t> n = whole_number(*offset, 0, INT64_MAX);
    if (!n) throw BrokerFault(400, "The offset must be a whole number, 0 or more.");
    window.offset = *n;
  }
  if (limit) {
    std::optional<int64_t> n = whole_number(*limit, 1, kMaxFolderPage);
    if (!n) throw BrokerFault(400, "The limit must be a whole number from 1 to " + std::to_string(kMaxFolderPage) + ".");
    window.limit = *n;
  }
  return window;
}

void register_public_catalog_routes(Router& server, BrokerStore& store) {
  auto self = std::make_shared<PublicRoutes>(store);
  // One path segment that is not empty, so "/d/" alone matches no drive route and falls to the
  // last pattern below.
  const std::string slug = "/d/([^/]+)";
  server.Get(slug, PublicRoutes::guarded(self, &PublicRoutes::page));
  server.Get(slug + "/", PublicRoutes::guarded(self, &PublicRoutes::page));
  server.Get(slug + "/summary", PublicRoutes::guarded(self, &PublicRoutes::summary));
  server.Get(slug + "/folder", PublicRoutes::guarded(self, &PublicRoutes::folder));
  server.Get(slug + "/find", PublicRoutes::guarded(self, &PublicRoutes::find));
  server.Get("/d/assets/catalog.js", [](const Request&, Response& res) {
    send_asset(res, kPublicPageScript, "text/javascript; charset=utf-8");
  });
  server.Get("/d/assets/catalog.css", [](const Request&, Response& res) {
    send_asset(res, kPublicPageStyle, "text/css; charset=utf-8");
  });
  // This pattern also covers every path registered above, so it stays last, as the answer for
  // whatever the others leave.
  server.Get(R"(/d(/.*)?)", [](const Request&, Response& res) { send_not_found_page(res); });
}

}  // namespace lumora::broker
