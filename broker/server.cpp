/*
 * Turns HTTP requests into calls on the broker store and its results into JSON answers. A request
 * first passes the header check in pre_routing, then a guarded handler that, except for the
 * pairing claim, authenticates the device, reads and checks the body, calls the store and answers.
 * Refusals travel as exceptions: helpers throw BrokerFault with a status and text, and the guard
 * around the handler turns it into the answer, so code after a check can rely on it having passed.
 * Handlers share one Routes object holding the store reference and the fixed options; what belongs
 * to a request stays in local variables.
 */
#include "broker/server.h"

#include <cstdlib>
#include <functional>

#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/time.h"
#include "broker/device_bodies.h"
#include "broker/http_route.h"
#include "broker/json_limits.h"
#include "broker/public_page.h"

namespace lumora::broker {
namespace {

void send_json(Response& res, int status, const Json& body) {
  res.status = status;
  // The replace handler swaps invalid UTF-8 for the replacement character; the default would throw
  // from dump. That matters most for error answers, which are built inside catch blocks where
  // nothing further would catch the throw.
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_error(Response& res, int status, const std::string& detail) {
  send_json(res, status, Json{{"detail", detail}});
}

// Refuses a request body that is not a JSON object within the bounds.
void refuse_bad_body(JsonCheck check) {
  // Returns only for Object, so a caller may use the parsed value straight afterwards. There is no
  // default case, which lets the compiler warn when a JsonCheck value is added; Invalid leaves the
  // switch for the general refusal below.
  switch (check) {
    case JsonCheck::Object:
      return;
    case JsonCheck::TooDeep:
      throw BrokerFault(400, strfmt("Request body is nested deeper than %d levels.", kMaxJsonDepth));
    case JsonCheck::TooLarge:
      throw BrokerFault(413, strfmt("A member of the request body is larger than %zu bytes.", kMaxKeptMemberBytes));
    case JsonCheck::NotObject:
      throw BrokerFault(400, "Request body must be a JSON object.");
    case JsonCheck::Invalid:
      break;
  }
  throw BrokerFault(400, "Request body must be JSON.");
}

// The request body as a JSON object, read only now (after the handler
// has authenticated the request, where it needs credentials).
Json body_object(const Request& req) {
  const std::string& text = req.read_body(kMaxJsonBodyBytes);
  // An empty or blank body counts as {}, so a request that needs no fields may omit it, and one
  // that does is refused by its own field check rather than as bad JSON.
  if (trim(text).empty()) return Json::object();
  JsonCheck check;
  std::optional<Json> body = parse_json_bounded(text, &check);
  refuse_bad_body(check);
  // The dereference depends on refuse_bad_body having thrown for every result other than Object;
  // keep the check between the parse and this line.
  return std::move(*body);
}

// Refuses an uploaded catalog that is not a compressed JSON object within
// the size and depth bounds (as its check found).
void refuse_bad_catalog(JsonCheck check, size_t max_inflated_bytes) {
  // The counterpart of refuse_bad_body for the decoded catalog, with texts that speak of the
  // catalog instead of the request body. Results without a case of their own, such as NotObject
  // and Invalid, share the general 400.
  switch (check) {
    case JsonCheck::Object:
      return;
    case JsonCheck::TooLarge:
      throw BrokerFault(413, strfmt("The catalog inflates to more than %zu bytes.", max_inflated_bytes));
    case JsonCheck::TooDeep:
      throw BrokerFault(400, strfmt("The catalog is nested deeper than %d levels.", kMaxJsonDepth));
    default:
      throw BrokerFault(400, "catalogGzipBase64 is not a compressed catalog document.");
  }
}

// A request body read once, a piece at a time, as it arrives; at most
// kMaxBodyBytes.
class StreamedBody {
 public:
  explicit StreamedBody(httpd::Body& source) : source_(source) {}

  // Hands each piece to `take`; httpd::BodyError when the body is too
  // large or does not arrive whole.
  void read(const std::function<void(std::string_view)>& take) {
    // The limit has to be set before the first read so that it covers the whole body.
    source_.limit(kMaxBodyBytes);
    // Holds 65536 bytes and is reused for each piece, so the view given to `take` is valid only
    // during that call; a receiver must copy what it wants to keep. A read of 0 bytes ends the
    // loop.
    char buf[1 << 16];
    while (size_t n = source_.read(buf, sizeof buf)) take(std::string_view(buf, n));
  }

 private:
  httpd::Body& source_;
};

// The answer to a body that could not be read.
void send_body_error(Response& res, const httpd::BodyError& e) {
  // Too large gives 413 and every other kind 400. The text has the same form as the one on_error
  // produces, for example "Request failed (413)."
  const int status = e.kind() == httpd::BodyError::Kind::kTooLarge ? 413 : 400;
  send_error(res, status, strfmt("Request failed (%d).", status));
}

// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// Holds no state of a single request: handlers share this object through a shared_ptr, and
// anything a request needs later must be passed along as an argument or local.
class Routes {
 public:
  Routes(BrokerStore& store, BrokerOptions options) : store_(store), options_(std::move(options)) {}

  // Wraps a handler: refusals become {"detail"} answers, and nothing a
  // handler throws escapes to the server.
  static Handler guarded(std::function<void(const Request&, Response&)> fn) {
    // Captures fn by copy, because the returned handler outlives this call.
    return [fn](const Request& req, Response& res) {
      try {
        fn(req, res);
      } catch (const BrokerFault& f) {
        send_error(res, f.status, f.what());
      } catch (const httpd::BodyError& e) {
        send_body_error(res, e);
      } catch (const std::exception& e) {
        // Unexpected exceptions are logged with their details, while the client gets a fixed text,
        // so internal messages stay out of the answer.
        log_error_details("Reference broker: request failed.", e);
        send_error(res, 500, "The broker could not handle the request.");
      }
    };
  }

  // The same for a handler that reads its body as it arrives.
  using BodyHandler = std::function<void(const Request&, Response&, StreamedBody&)>;
  static StreamedHandler guarded_streamed(BodyHandler fn) {
    return [fn](const Request& req, Response& res, httpd::Body& source) {
      StreamedBody body(source);
      // The inner lambda captures by reference, which holds because the guarded handler is called
      // at once, while fn, body and source still exist. Failures during the streamed read
      // therefore get the same answers as any other.
      guarded([&](const Request& q, Response& r) { fn(q, r, body); })(req, res);
    };
  }

  // The device behind the request's credentials.
  Device authenticate(const Request& req) {
    // Accepts either scheme and returns the device the store finds for the token. The header is
    // trimmed first, so "Device " with no token becomes "Device", matches neither prefix and is
    // refused with 401.
    std::string auth = trim(req.get_header_value("Authorization"));
    Device device;
    if (starts_with(auth, "DeviceSession ")) {
      // 14 is the length of "DeviceSession " and 7 below that of "Device ", each with its space;
      // change prefix and number together. Because of that space, neither prefix matches the other
      // scheme.
      device = store_.device_for_session(trim(auth.substr(14)));
    } else if (starts_with(auth, "Device ")) {
      device = store_.device_for_token(trim(auth.substr(7)));
    } else {
      throw BrokerFault(401, "Device credentials are required.");
    }
    // A missing installation id is no better than a wrong one.
    std::string instance = trim(req.get_header_value("X-Agent-Instance-Id"));
    // The header must be present in every case, but it is compared only when the device has an
    // installation id on record.
    if (instance.empty() || (!device.agent_instance_id.empty() && instance != device.agent_instance_id)) {
      throw BrokerFault(403, "Device installation id does not match this pairing.");
    }
    return device;
  }

  // The one handler here that does not call authenticate: the agent has no device token yet, so
  // the pairing id and token in the body serve as its credentials. The answer carries the new
  // device token; the log line names only the pairing, agent and account.
  void claim(const Request& req, Response& res) {
    Json body = body_object(req);
    std::string pairing_id = text_field(body, "pairingId");
    std::string pairing_token = text_field(body, "pairingToken");
    if (pairing_id.empty() || pairing_token.empty()) {
      throw BrokerFault(400, "pairingId and pairingToken are required.");
    }
    std::string agent_id = text_field(body, "agentId");
    std::string label = text_field(body, "agentLabel");
    // An empty label falls back to the agent id.
    auto [device, token] = store_.claim_pairing(pairing_id, pairing_token, agent_id,
                                                text_field(body, "agentInstanceId"),
                                                label.empty() ? agent_id : label);
    log_info(strfmt("Reference broker: pairing %s claimed by agent %s for account %s.", pairing_id.c_str(),
                    agent_id.c_str(), device.owner_uid.c_str()));
    Json answer = Json{{"paired", true},
                       {"status", "claimed"},
                       {"pairingId", pairing_id},
                       {"ownerUid", device.owner_uid},
                       {"agentId", device.agent_id},
                       {"agentInstanceId", device.agent_instance_id},
                       {"agentLabel", device.agent_label},
                       {"deviceToken", token}};
    if (!options_.public_base_url.empty()) answer["brokerBaseUrl"] = options_.public_base_url;
    send_json(res, 200, answer);
  }

  void session(const Request& req, Response& res) {
    // authenticate takes both schemes, so an agent can ask for a new session with its device token
    // or with a session that is still accepted.
    Device device = authenticate(req);
    IssuedSession s = store_.issue_session(device, options_.session_ttl_seconds);
    send_json(res, 200,
              Json{{"session",
                    {{"token", s.token}, {"expiresAt", format_iso_micros(static_cast<int64_t>(s.expires_at * 1e6))}}},
                   {"device", {{"agentId", device.agent_id}, {"ownerUid", device.owner_uid}}}});
  }

  // Each lambda copies the shared_ptr, which keeps the Routes object alive as long as the router
  // holds the handlers. Handlers that take a body call authenticate before body_object, so a
  // request with bad credentials is refused before its body is parsed.
  static void register_all(Router& server, const std::shared_ptr<Routes>& self) {
    server.Post("/api/pairings/claim", guarded([self](const Request& q, Response& r) { self->claim(q, r); }));
    server.Get("/api/device/session", guarded([self](const Request& q, Response& r) { self->session(q, r); }));
    server.Get("/api/device/settings", guarded([self](const Request& q, Response& r) {
                 Device d = self->authenticate(q);
                 send_json(r, 200, Json{{"settings", self->store_.settings(d.owner_uid)}});
               }));
    server.Patch("/api/device/settings", guarded([self](const Request& q, Response& r) {
                   Device d = self->authenticate(q);
                   Json body = body_object(q);
                   // Only known settings are copied into the patch, so other members of the body
                   // are ignored. Without scanIntervalMinutes the patch stays empty and the answer
                   // still carries the settings.
                   Json patch = Json::object();
                   if (body.contains("scanIntervalMinutes")) {
                     // Accepts 30, but refuses 30.0, "30" and null.
                     if (!body["scanIntervalMinutes"].is_number_integer()) {
                       throw BrokerFault(400, "scanIntervalMinutes must be an integer.");
                     }
                     patch["scanIntervalMinutes"] = body["scanIntervalMinutes"];
                   }
                   send_json(r, 200, Json{{"settings", self->store_.patch_settings(d.owner_uid, patch)}});
                 }));
    server.Post("/api/device/mounted-volumes/sync", guarded([self](const Request& q, Response& r) {
                  Device d = self->authenticate(q);
                  Json body = body_object(q);
                  // The default applies only when the member is absent, which then means an empty
                  // list; an explicit null is refused by the next check.
                  Json rows = body.value("mountedVolumes", Json::array());
                  if (!rows.is_array()) throw BrokerFault(400, "mountedVolumes must be a list.");
                  self->store_.store_mounted_volumes(d, text_field(body, "syncedAt"), rows);
                  send_json(r, 200, Json{{"ok", true}, {"count", rows.size()}});
                }));
    server.Post("/api/device/drives/upsert", guarded([self](const Request& q, Response& r) {
                  Device d = self->authenticate(q);
                  Json record = self->checked_drive(d, body_object(q));
                  self->store_.upsert_drive(d.owner_uid, record);
                  send_json(r, 200, Json{{"ok", true}});
                }));
    // The two bodies that carry catalogs are read as they arrive.
    server.PostStreamed("/api/device/catalogs/upsert",
                guarded_streamed([self](const Request& q, Response& r, StreamedBody& in) { self->publish(q, r, in); }));
    // (.+) also matches slashes, so /api/device/drives/a/b/touch captures "a/b". The command route
    // below uses [^/]+ and takes a single path segment.
    server.PostStreamed(R"(/api/device/drives/(.+)/touch)",
                guarded_streamed([self](const Request& q, Response& r, StreamedBody& in) { self->touch(q, r, in); }));
    server.Get(R"(/api/device/drives/(.+))", guarded([self](const Request& q, Response& r) {
                 Device d = self->authenticate(q);
                 std::optional<Json> drive = self->store_.drive(d.owner_uid, q.matches[1]);
                 if (!drive) throw BrokerFault(404, "Drive not found.");
                 send_json(r, 200, Json{{"drive", *drive}});
               }));
    server.Delete(R"(/api/device/drives/(.+))", guarded([self](const Request& q, Response& r) {
                    Device d = self->authenticate(q);
                    bool removed = self->store_.delete_drive(d.owner_uid, q.matches[1]);
                    // A drive that was not there is still a 200, with deleted false, unlike the
                    // GET route, which answers 404.
                    send_json(r, 200, Json{{"ok", true}, {"deleted", removed}});
                  }));
    server.Post("/api/device/commands/claim-next", guarded([self](const Request& q, Response& r) {
                  Device d = self->authenticate(q);
                  Json body = body_object(q);
                  // The type is lowercased before the store sees it, so "Scan" and "scan" ask for
                  // the same commands. Having no command to hand out is a normal 200 with command
                  // null.
                  std::optional<Json> command = self->store_.claim_next_command(d, ascii_lower(text_field(body, "commandType")));
                  send_json(r, 200, Json{{"command", command ? *command : Json(nullptr)}});
                }));
    server.Post(R"(/api/device/commands/([^/]+)/complete)", guarded([self](const Request& q, Response& r) {
                  Device d = self->authenticate(q);
                  Json body = body_object(q);
                  std::optional<Json> result;
                  // A result that is not an object is dropped rather than refused, so the command
                  // can still be completed without it.
                  if (body.contains("result") && body["result"].is_object()) result = body["result"];
                  self->store_.complete_command(d, q.matches[1], flag_field(body, "success"),
                                          text_field(body, "message"), result);
                  send_json(r, 200, Json{{"ok", true}});
                }));
    // Gives an error status that is already set a body in the broker's own form, leaving the
    // status as it is: 404 becomes "Request failed (404)."
    server.on_error = [](const Request&, Response& res) {
      send_error(res, res.status, strfmt("Request failed (%d).", res.status));
    };
  }

  // A catalog upload: the compressed catalog is decoded into a file beside
  // the database as it arrives, and stored from there.
  void publish(const Request& req, Response& res, StreamedBody& in) {
    Device d = authenticate(req);
    PublishBody body(store_.folder(), options_.max_inflated_catalog_bytes);
    // The pieces go straight to the parser, so the whole upload is never held here. Its findings
    // are used only after finish() has reported on the JSON as a whole.
    in.read([&](std::string_view piece) { body.feed(piece); });
    refuse_bad_body(body.finish());
    // A body without a drive is passed as {}, so checked_drive refuses it with the same text as
    // the upsert route.
    Json record = checked_drive(d, body.drive() ? Json{{"drive", *body.drive()}} : Json::object());
    if (std::optional<std::string> refusal = store_.upload_refusal(d.owner_uid)) {
      throw BrokerFault(503, *refusal);
    }
    // The order of the checks decides which refusal the agent sees: bad Base64 is named as such
    // before the catalog check reports on what was decoded from it. Storing comes last, so a
    // refused upload never reaches store_catalog_file.
    if (!body.base64_valid()) throw BrokerFault(400, "catalogGzipBase64 is not valid Base64.");
    refuse_bad_catalog(body.catalog_check(), options_.max_inflated_catalog_bytes);
    store_.store_catalog_file(d.owner_uid, record, body.catalog_fd(), body.meta());
    send_json(res, 200, Json{{"ok", true}});
  }

  // A scan that found nothing new: only the catalog's time is kept, the
  // tree is read past as it arrives.
  void touch(const Request& req, Response& res, StreamedBody& in) {
    Device d = authenticate(req);
    TouchBody body;
    in.read([&](std::string_view piece) { body.feed(piece); });
    refuse_bad_body(body.finish());
    // The drive comes from the path and the account from the credentials, so the body cannot
    // choose either. A false from the store becomes a 404.
    if (!store_.touch_drive(d.owner_uid, req.matches[1], body.catalog())) {
      throw BrokerFault(404, "Drive not found.");
    }
    send_json(res, 200, Json{{"ok", true}});
  }

  // The request's `drive` record, refused when it has no slug or names
  // another account.
  Json checked_drive(const Device& d, const Json& body) {
    // An absent ownerUid is accepted, since callers store under the device's own account anyway;
    // only a different one is refused. The record is returned by value because callers pass a
    // temporary body, which a reference would outlive.
    auto it = body.find("drive");
    if (it == body.end() || !it->is_object()) throw BrokerFault(400, "drive must be an object.");
    if (text_field(*it, "slug").empty()) throw BrokerFault(400, "drive.slug is required.");
    std::string owner = text_field(*it, "ownerUid");
    if (!owner.empty() && owner != d.owner_uid) throw BrokerFault(403, "Drive belongs to another account.");
    return *it;
  }

  BrokerStore& store_;
  const BrokerOptions options_;
};

}  // namespace

void register_broker_routes(Router& server, BrokerStore& store, BrokerOptions options) {
  // Decided from the headers, before any body is read: the broker reads
  // neither chunked nor compressed bodies, and the agent sends neither.
  server.pre_routing = [](const Request& req, Response& res) {
    // The presence of the header alone decides, whatever its value. A request with both headers
    // gets the 415, as this test comes first. Returning true means the answer is already set;
    // false lets routing go on.
    if (req.has_header("Content-Encoding")) {
      send_error(res, 415, "Compressed request bodies are not accepted.");
      return true;
    }
    if (req.has_header("Transfer-Encoding")) {
      send_error(res, 411, "Request bodies need a Content-Length.");
      return true;
    }
    return false;
  };
  // Every handler holds the routes object, so it lives as long as they do.
  Routes::register_all(server, std::make_shared<Routes>(store, std::move(options)));
  register_public_catalog_routes(server, store);
}

}  // namespace lumora::broker
