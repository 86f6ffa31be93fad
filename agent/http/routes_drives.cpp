// The drive and scan-settings endpoints under /api/drives and /api/settings.
#include <array>
#include <map>
#include <memory>
#include <system_error>

#include "agent/catalog/json_stream.h"
#include "agent/core/catalog_agent.h"
#include "agent/base/json_skim.h"
#include "agent/base/log.h"
#include "agent/base/settings.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/http/drive_labels.h"
#include "agent/http/routes.h"
#include "agent/http/validation.h"

namespace lumora::http {

namespace {

// Passed to note_interactive_event by the handlers that create, import, scan, rename or delete a
// drive or change the settings.
constexpr double kInteractiveSeconds = 45;
// Used when the status gives no error text of its own.
constexpr const char* kNotPairedText =
    "This local agent is not paired for cloud sync. Reconnect this device from Settings.";

// The ready check before every change: nullopt when cloud sync is enabled,
// else the refusal.
std::optional<Response> require_remote_sync_mutation_ready(CloudLinkBackend& backend) {
  // The probe comes before the status is read, so that the decision rests on a status taken after
  // it. Swapping the two would judge the request by the state before the probe.
  backend.probe_broker_pairing_now();
  Json status = backend.remote_sync_status();
  // A status that is not an object counts as not enabled, so the change is refused.
  if (status.is_object() && flag_field(status, "enabled")) return std::nullopt;
  std::string last_error = status.is_object() ? text_field(status, "brokerLastError") : "";
  return detail_response(409, last_error.empty() ? kNotPairedText : last_error);
}

// A state file the operation could not write (a full disk, say): nothing
// was changed, and the answer and the log name the cause and the path.
Response storage_failure(const std::system_error& e) {
  // The log gets the whole exception, and the client gets its message with status 500.
  log_error_details("Could not write the agent's state.", e);
  return detail_response(500, e.what());
}

// Runs `op` and maps the operation's refusals.
template <class F>
Response guarded(F&& op) {
  // Differs from handled in the catalog routes: it maps std::system_error, which includes
  // std::filesystem::filesystem_error, and leaves other exceptions to the caller.
  try {
    return op();
  } catch (const AgentError& e) {
    return refusal(e);
  } catch (const std::system_error& e) {
    return storage_failure(e);
  }
}

// A parser filter that leaves out what the member "tree" of backup.catalog
// holds: the member stays, an empty container, in its place among the
// catalog's members.
Json::parser_callback_t skip_backup_catalog_tree() {
  // The keys of the path down to the current value. The parser takes the callback as a
  // std::function, which may be copied, so the state is shared: copies with arrays of their own
  // could lose track of the path.
  auto keys = std::make_shared<std::array<std::string, 3>>();
  return [keys](int depth, Json::parse_event_t event, Json& parsed) {
    // The root is at depth 0 and its keys at depth 1, so backup, catalog and tree are keys at
    // depths 1, 2 and 3. The container of the tree starts and ends at depth 3 and is kept; what
    // lies directly in it is at depth 4 and is dropped, along with everything nested below.
    if (depth == 4) return !((*keys)[0] == "backup" && (*keys)[1] == "catalog" && (*keys)[2] == "tree");
    // A key at depth 1 goes to slot 0, and so on. A later key at the same depth overwrites the
    // slot, which ends the filtering once the parser moves on to the member after "tree".
    if (event == Json::parse_event_t::key && depth >= 1 && depth <= 3) {
      (*keys)[depth - 1] = parsed.get<std::string>();
    }
    return true;
  };
}

// The listing's answer, written straight into its text: it is large (each
// drive carries its QR code) and asked for often.
Response drives_response(const Json& drives) {
  Response res;
  res.status = 200;
  // Room for the whole answer up front: growing a text of megabytes step by
  // step copies it and maps fresh pages each time.
  size_t room = 64;
  // An estimate: 1536 bytes for a drive's other members plus the length of its QR text. If it
  // falls short, the string still grows as needed, so this affects speed and not the result.
  for (const Json& drive : drives) {
    room += 1536;
    if (auto qr = drive.find("qrDataUrl"); qr != drive.end() && qr->is_string())
      room += qr->get_ref<const std::string&>().size();
  }
  res.body.reserve(room);
  StringSink sink(res.body);
  JsonOut out(sink);
  out.raw("{\"drives\":");
  // Members are written in the order in which the Json value holds them.
  out.value(drives, /*sort_keys=*/false);
  out.raw('}');
  // The flush must come before the return, while `sink` and the body it writes to are still in
  // place.
  out.flush();
  return res;
}

// Gives an object with one member: wrap("drive", d) becomes {"drive": d}.
Json wrap(const char* key, const Json& value) {
  Json body = Json::object();
  body[key] = value;
  return body;
}

}  // namespace

// Turns the kind of a refusal into a status, for handled as well as guarded. NotFound and
// Forbidden get fixed texts, so the exception's own message does not reach the client; the other
// kinds pass it on. There is no default case, which lets a compiler warn when a new kind is added;
// until it has a case it is answered with 400.
Response refusal(const AgentError& e) {
  switch (e.kind()) {
    case AgentErrorKind::NotFound: return detail_response(404, "Drive not found");
    case AgentErrorKind::Forbidden: return detail_response(403, "Forbidden for this user");
    case AgentErrorKind::AlreadyExists:
    case AgentErrorKind::Cancelled: return detail_response(409, e.what());
    case AgentErrorKind::InvalidInput:
    case AgentErrorKind::OperationFailed: break;
  }
  return detail_response(400, e.what());
}

std::vector<Route> drive_routes(const ApiContext& api) {
  const ApiContext* a = &api;
  DriveBackend* b = &api.drives;
  std::vector<Route> routes;

  routes.push_back({"GET", std::regex("/api/drives"), [a, b](const Request&, RequestContext& ctx) {
    return guarded([&] {
      Json drives = b->list_drives(a->auth.owner_scope_for_request(ctx));
      // Anything but an array is answered as an empty list, so the client can count on "drives"
      // being an array.
      if (!drives.is_array()) drives = Json::array();
      // Each drive is moved out and its completed form put back in the same place, which avoids
      // copying the record.
      for (Json& drive : drives) drive = with_qr_data_url(std::move(drive));
      return drives_response(drives);
    });
  }});

  routes.push_back({"POST", std::regex("/api/drives"), [a, b](const Request& req, RequestContext& ctx) {
    // The checks note their failures, and ok() is asked once after the last of them. `name` and
    // `path` may be empty until then and must not be dereferenced earlier.
    BodyCheck check(req);
    auto name = check.text("projectName", true, 1, 120);
    auto path = check.text("volumePath", true, 2, 600);
    bool hidden = check.flag("includeHidden", false);
    if (!check.ok()) return check.failure();
    // Comes after the body check, so a malformed request is refused without a probe, and before
    // the event is noted, so a refused change is not recorded as one.
    if (auto refused = require_remote_sync_mutation_ready(a->cloud)) return *refused;
    b->note_interactive_event("user-action-create-drive", kInteractiveSeconds);
    return guarded([&] {
      // A new drive needs an owner, so this passes the caller's uid, where operations on existing
      // drives pass the owner scope.
      ApiBackend::CreatedDrive created = b->create_drive(*name, *path, hidden, a->auth.request_owner_uid(ctx));
      Json drive = with_qr_data_url(std::move(created.drive));
      Json body = wrap("drive", drive);
      // The QR code appears twice in the answer, inside the drive and beside it. The test keeps
      // the member out when the drive has none, since operator[] would add a null.
      if (drive.contains("qrDataUrl")) body["qrDataUrl"] = drive["qrDataUrl"];
      // The drive exists even when its first scan failed, so the answer stays 200 and carries the
      // error as an extra member.
      if (!created.first_scan_error.empty()) body["firstScanError"] = created.first_scan_error;
      return json_response(200, body);
    });
  }});

  routes.push_back({"POST", std::regex("/api/drives/import"), [a, b](const Request& req, RequestContext& ctx) {
    // The catalog's tree, nearly all of a large backup, is passed on as the
    // text it is (checked by the parse below, which reads past it).
    const std::optional<std::string_view> tree = json_member_text(req.body, {"backup", "catalog", "tree"});
    // The filter is used only if the tree's text was found. Otherwise the tree, if there is one,
    // stays in the parsed backup, and the shorter call below gets it there.
    BodyCheck check(req, false, tree ? skip_backup_catalog_tree() : Json::parser_callback_t(nullptr));
    auto backup = check.object("backup");
    bool overwrite = check.flag("overwriteExisting", false);
    if (!check.ok()) return check.failure();
    if (auto refused = require_remote_sync_mutation_ready(a->cloud)) return *refused;
    b->note_interactive_event("user-action-import-drive", kInteractiveSeconds);
    return guarded([&] {
      const std::string owner = a->auth.request_owner_uid(ctx);
      // With `tree` set, the parsed backup holds an empty container in its place, so the text must
      // be handed over too or the catalog would arrive without its entries. The text is a view
      // into req.body, which has to stay unchanged until the import returns.
      Json drive = tree ? b->import_drive_backup(*backup, overwrite, owner, *tree)
                        : b->import_drive_backup(*backup, overwrite, owner);
      return json_response(200, wrap("drive", drive));
    });
  }});

  routes.push_back({"GET", std::regex("/api/drives/([^/]+)/backup"), [a, b](const Request& req, RequestContext& ctx) {
    const std::string& slug = req.path_params.at(0);
    return guarded([&] {
      // json_response sets up the status and headers, and its placeholder body is then cleared to
      // make way for the stream.
      Response res = json_response(200, Json::object());
      res.body.clear();
      // The backup's text is framed instead of parsed and written again. The result is an object
      // with the member "backup", the name under which the import route expects it.
      res.stream = framed_stream("{\"backup\":", b->export_drive_backup_text(slug, a->auth.owner_scope_for_request(ctx)), "}");
      res.set_header("Content-Disposition", "attachment; filename=\"" + slug + "-catalog-backup.json\"");
      return res;
    });
  }});

  routes.push_back({"GET", std::regex(R"(/api/drives/([^/]+)/label\.(png|pdf))"),
                    [a, b](const Request& req, RequestContext& ctx) {
    const std::string& slug = req.path_params.at(0);
    return guarded([&] {
      Json drives = b->list_drives(a->auth.owner_scope_for_request(ctx));
      // Searches only the drives in the caller's scope, so a drive of another owner gets the same
      // 404 as one that does not exist.
      for (const Json& drive : drives.is_array() ? drives : Json::array()) {
        if (text_field(drive, "slug") == slug) {
          // The second group of the path is "png" or "pdf", the only endings the pattern lets
          // through.
          return drive_label_response(drive, req.path_params.at(1), req.query_value("paper"));
        }
      }
      return detail_response(404, "Drive not found");
    });
  }});

  // Labels of several drives on one sheet, in the order given; a slug the
  // caller may not use refuses the whole sheet, naming it.
  routes.push_back({"GET", std::regex(R"(/api/labels\.pdf)"), [a, b](const Request& req, RequestContext& ctx) {
    std::vector<std::string> slugs;
    const std::string list = req.query_value("slugs").value_or("");
    // Cuts the list at its commas and skips empty pieces. For "a,,b" the pieces are "a" at 0, an
    // empty one at 2 and "b" at 3; `at` then becomes 5, past the size of 4, and the loop ends.
    // With `<=` a trailing comma gives one last empty piece, which substr allows at the very end.
    // A slug named twice is kept twice.
    for (size_t at = 0; at <= list.size();) {
      size_t comma = list.find(',', at);
      if (comma == std::string::npos) comma = list.size();
      std::string slug = trim(list.substr(at, comma - at));
      if (!slug.empty()) slugs.push_back(std::move(slug));
      at = comma + 1;
    }
    if (slugs.empty()) return query_failure("slugs", "Name the drives, their catalog ids separated by commas.", "missing");
    if (slugs.size() > kMaxSheetLabels) {
      return query_failure("slugs", strfmt("At most %zu labels can be laid out at once.", kMaxSheetLabels), "too_long");
    }
    return guarded([&] {
      // Two lists are needed to tell the refusals apart: a slug missing from `visible` but found
      // in `all` belongs to a drive outside the caller's scope (403), and one in neither is
      // unknown (404).
      std::map<std::string, Json> visible, all;
      for (Json& drive : b->list_drives(a->auth.owner_scope_for_request(ctx))) {
        // std::move is only a cast, so text_field still reads the slug from an intact drive; the
        // contents move when the map builds its entry.
        visible.emplace(text_field(drive, "slug"), std::move(drive));
      }
      for (Json& drive : b->list_drives(std::nullopt)) all.emplace(text_field(drive, "slug"), std::move(drive));
      std::vector<Json> drives;
      // Goes by the slugs and not by the map, which is sorted, so the labels keep the order asked
      // for.
      for (const std::string& slug : slugs) {
        if (auto it = visible.find(slug); it != visible.end()) {
          // Copied, not moved, because the same slug may come up again in the list.
          drives.push_back(it->second);
        } else if (all.count(slug)) {
          return detail_response(403, "Forbidden for this user: " + slug);
        } else {
          return detail_response(404, "Drive not found: " + slug);
        }
      }
      return drives_label_sheet_response(drives, req.query_value("paper"));
    });
  }});

  routes.push_back({"POST", std::regex("/api/drives/([^/]+)/scan"), [a, b](const Request& req, RequestContext& ctx) {
    const std::string& slug = req.path_params.at(0);
    bool force_publish = false;
    if (auto raw = req.query_value("forcePublish")) {
      auto parsed = parse_bool_text(*raw);
      if (!parsed) return query_bool_failure("forcePublish");
      force_publish = *parsed;
    }
    if (auto refused = require_remote_sync_mutation_ready(a->cloud)) return *refused;
    b->note_interactive_event("user-action-scan-drive", kInteractiveSeconds);
    // Not run through guarded, because one kind of AgentError can still end in success here. The
    // remaining refusals are mapped as guarded would do it.
    try {
      return json_response(200, b->scan_drive(slug, force_publish, a->auth.owner_scope_for_request(ctx)));
    } catch (const AgentError& e) {
      std::string text = e.what();
      // True when the message starts with this text in either case of letters. The failure is
      // recognized by its wording alone, so the text here and the one thrown by the scan must
      // change together.
      bool publish_failed = ascii_lower(text).rfind("catalog publish failed", 0) == 0;
      // Only a caller signed in by local offline auth gets the deferred answer; for others the
      // same failure goes to refusal and becomes a 400.
      if (publish_failed && ctx.local_offline_auth &&
          (e.kind() == AgentErrorKind::OperationFailed || e.kind() == AgentErrorKind::InvalidInput)) {
        log_warning(strfmt("Catalog scan for %s completed locally, but cloud publish was deferred: %s",
                           slug.c_str(), text.c_str()));
        // scan_drive threw, so there is no result of its own to return. The answer is put together
        // here with fixed values, and publishDeferred and the warning tell the client that the
        // cloud part is still outstanding.
        Json body = Json::object();
        body["slug"] = slug;
        body["status"] = "online";
        body["changed"] = true;
        body["publishDeferred"] = true;
        body["warning"] = text;
        return json_response(200, body);
      }
      return refusal(e);
    } catch (const std::system_error& e) {
      return storage_failure(e);
    }
  }});

  routes.push_back({"GET", std::regex("/api/scans"), [a, b](const Request&, RequestContext& ctx) {
    return guarded([&] { return json_response(200, b->list_scans(a->auth.owner_scope_for_request(ctx))); });
  }});

  // Cancelling changes nothing of its own, so it needs no pairing.
  routes.push_back({"POST", std::regex("/api/drives/([^/]+)/scan/cancel"), [a, b](const Request& req, RequestContext& ctx) {
    const std::string& slug = req.path_params.at(0);
    return guarded([&] {
      // The outcome is a word: "notRunning" and "storing" are refused, and any other value is
      // reported as cancelled. A new outcome that is no success needs a case of its own here.
      const std::string outcome = b->cancel_scan(slug, a->auth.owner_scope_for_request(ctx));
      if (outcome == "notRunning") return detail_response(404, "No scan of this drive is running.");
      if (outcome == "storing")
        return detail_response(409, "The scan of this drive is already storing its catalog; it can no longer be cancelled.");
      return json_response(200, Json{{"slug", slug}, {"cancelled", true}});
    });
  }});

  routes.push_back({"PATCH", std::regex("/api/drives/([^/]+)"), [a, b](const Request& req, RequestContext& ctx) {
    const std::string& slug = req.path_params.at(0);
    BodyCheck check(req);
    auto name = check.text("projectName", true, 1, 120);
    // `name` may be dereferenced below only because this check has passed.
    if (!check.ok()) return check.failure();
    if (auto refused = require_remote_sync_mutation_ready(a->cloud)) return *refused;
    b->note_interactive_event("user-action-update-drive", kInteractiveSeconds);
    return guarded([&] {
      Json drive = b->rename_drive(slug, *name, a->auth.owner_scope_for_request(ctx));
      return json_response(200, wrap("drive", drive));
    });
  }});

  routes.push_back({"DELETE", std::regex("/api/drives/([^/]+)"), [a, b](const Request& req, RequestContext& ctx) {
    const std::string& slug = req.path_params.at(0);
    // There is no body to check, so the pairing check comes first.
    if (auto refused = require_remote_sync_mutation_ready(a->cloud)) return *refused;
    b->note_interactive_event("user-action-delete-drive", kInteractiveSeconds);
    return guarded([&] {
      // The call returns the record of the deleted drive, which the answer passes on next to
      // "deleted".
      Json drive = b->delete_drive(slug, a->auth.owner_scope_for_request(ctx));
      Json body = Json::object();
      body["deleted"] = true;
      body["drive"] = drive;
      return json_response(200, body);
    });
  }});

  routes.push_back({"GET", std::regex("/api/settings"), [b](const Request&, RequestContext&) {
    return guarded([&] { return json_response(200, b->get_scan_settings()); });
  }});

  routes.push_back({"PATCH", std::regex("/api/settings"), [a, b](const Request& req, RequestContext& ctx) {
    BodyCheck check(req);
    // The limits are kept in seconds and the client sends minutes, hence the division: a limit of
    // 300 seconds would be checked as 5 minutes.
    auto minutes = check.integer("scanIntervalMinutes", a->settings.MIN_SCAN_INTERVAL_SECONDS / 60,
                                 a->settings.MAX_SCAN_INTERVAL_SECONDS / 60);
    if (!check.ok()) return check.failure();
    b->note_interactive_event("user-action-update-settings", kInteractiveSeconds);
    return guarded([&] {
      return json_response(200, b->update_scan_interval_minutes(*minutes, a->auth.owner_scope_for_request(ctx)));
    });
  }});
  return routes;
}

}  // namespace lumora::http
