#include "broker/server.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <functional>

#include "agent/catalog/document.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/base/time.h"
#include "broker/json_limits.h"
#include "broker/public_page.h"

namespace lumora::broker {
namespace {

using httplib::Request;
using httplib::Response;

void send_json(Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json");
}

void send_error(Response& res, int status, const std::string& detail) {
  send_json(res, status, Json{{"detail", detail}});
}

// The request body as a JSON object; `keep` (a parser filter) leaves out
// what the handler does not read, without building it.
Json body_object(const Request& req, const Json::parser_callback_t& keep = nullptr) {
  if (trim(req.body).empty()) return Json::object();
  JsonCheck check;
  std::optional<Json> body = parse_json_bounded(req.body, &check, keep);
  if (check == JsonCheck::TooDeep) {
    throw BrokerFault(400, strfmt("Request body is nested deeper than %d levels.", kMaxJsonDepth));
  }
  if (!body) throw BrokerFault(400, "Request body must be JSON.");
  if (!body->is_object()) throw BrokerFault(400, "Request body must be a JSON object.");
  return std::move(*body);
}

// Refuses an uploaded catalog that is not a compressed JSON object within
// the size and depth bounds; it is never held inflated.
void check_uploaded_catalog(const std::string& gzip, size_t max_inflated_bytes) {
  switch (check_compressed_json(gzip, max_inflated_bytes)) {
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

std::string base64_decode(const std::string& text) {
  // A copy without line breaks only when the text has any.
  std::string stripped;
  const bool spaced = text.find_first_of("\n\r ") != std::string::npos;
  if (spaced) {
    for (char ch : text) {
      if (ch != '\n' && ch != '\r' && ch != ' ') stripped.push_back(ch);
    }
  }
  const std::string& in = spaced ? stripped : text;
  if (in.size() % 4 != 0) throw BrokerFault(400, "catalogGzipBase64 is not valid Base64.");
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) throw BrokerFault(400, "catalogGzipBase64 is not valid Base64.");
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() > 1 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool starts_with(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

class Routes {
 public:
  Routes(BrokerStore& store, BrokerOptions options) : store_(store), options_(std::move(options)) {}

  // Wraps a handler: refusals become {"detail"} answers, and nothing a
  // handler throws escapes to the server.
  static httplib::Server::Handler guarded(std::function<void(const Request&, Response&)> fn) {
    return [fn](const Request& req, Response& res) {
      try {
        fn(req, res);
      } catch (const BrokerFault& f) {
        send_error(res, f.status, f.what());
      } catch (const std::exception& e) {
        log_error_details("Reference broker: request failed.", e);
        send_error(res, 500, "The broker could not handle the request.");
      }
    };
  }

  // The device behind the request's credentials.
  Device authenticate(const Request& req) {
    std::string auth = trim(req.get_header_value("Authorization"));
    Device device;
    if (starts_with(auth, "DeviceSession ")) {
      device = store_.device_for_session(trim(auth.substr(14)));
    } else if (starts_with(auth, "Device ")) {
      device = store_.device_for_token(trim(auth.substr(7)));
    } else {
      throw BrokerFault(401, "Device credentials are required.");
    }
    // A missing installation id is no better than a wrong one.
    std::string instance = trim(req.get_header_value("X-Agent-Instance-Id"));
    if (instance.empty() || (!device.agent_instance_id.empty() && instance != device.agent_instance_id)) {
      throw BrokerFault(403, "Device installation id does not match this pairing.");
    }
    return device;
  }

  void claim(const Request& req, Response& res) {
    Json body = body_object(req);
    std::string pairing_id = text_field(body, "pairingId");
    std::string pairing_token = text_field(body, "pairingToken");
    if (pairing_id.empty() || pairing_token.empty()) {
      throw BrokerFault(400, "pairingId and pairingToken are required.");
    }
    std::string agent_id = text_field(body, "agentId");
    std::string label = text_field(body, "agentLabel");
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
    Device device = authenticate(req);
    IssuedSession s = store_.issue_session(device, options_.session_ttl_seconds);
    send_json(res, 200,
              Json{{"session",
                    {{"token", s.token}, {"expiresAt", format_iso_micros(static_cast<int64_t>(s.expires_at * 1e6))}}},
                   {"device", {{"agentId", device.agent_id}, {"ownerUid", device.owner_uid}}}});
  }

  static void register_all(httplib::Server& server, const std::shared_ptr<Routes>& self) {
    server.Post("/api/pairings/claim", guarded([self](const Request& q, Response& r) { self->claim(q, r); }));
    server.Get("/api/device/session", guarded([self](const Request& q, Response& r) { self->session(q, r); }));
    server.Get("/api/device/settings", guarded([self](const Request& q, Response& r) {
                 Device d = self->authenticate(q);
                 send_json(r, 200, Json{{"settings", self->store_.settings(d.owner_uid)}});
               }));
    server.Patch("/api/device/settings", guarded([self](const Request& q, Response& r) {
                   Device d = self->authenticate(q);
                   Json body = body_object(q);
                   Json patch = Json::object();
                   if (body.contains("scanIntervalMinutes")) {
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
    server.Post("/api/device/catalogs/upsert", guarded([self](const Request& q, Response& r) {
                  Device d = self->authenticate(q);
                  Json body = body_object(q);
                  Json record = self->checked_drive(d, body);
                  if (std::optional<std::string> refusal = self->store_.upload_refusal(d.owner_uid)) {
                    throw BrokerFault(503, *refusal);
                  }
                  std::string gzip;
                  if (auto b64 = body.find("catalogGzipBase64"); b64 != body.end() && b64->is_string()) {
                    const std::string text = std::move(b64->get_ref<std::string&>());
                    gzip = base64_decode(text);
                  }
                  check_uploaded_catalog(gzip, self->options_.max_inflated_catalog_bytes);
                  Json meta = body.value("catalogMeta", Json::object());
                  self->store_.store_catalog(d.owner_uid, record, gzip, meta.is_object() ? meta : Json::object());
                  send_json(r, 200, Json{{"ok", true}});
                }));
    server.Post(R"(/api/device/drives/(.+)/touch)", guarded([self](const Request& q, Response& r) {
                  Device d = self->authenticate(q);
                  std::string slug = q.matches[1];
                  // Only the catalog's time is read: the tree is passed over.
                  Json body = body_object(q, [](int depth, Json::parse_event_t event, Json& parsed) {
                    if (event != Json::parse_event_t::key || depth > 2) return true;
                    return parsed == (depth == 1 ? "catalog" : "updatedAt");
                  });
                  auto it = body.find("catalog");
                  const Json catalog = it != body.end() && it->is_object() ? *it : Json::object();
                  if (!self->store_.touch_drive(d.owner_uid, slug, catalog)) {
                    throw BrokerFault(404, "Drive not found.");
                  }
                  send_json(r, 200, Json{{"ok", true}});
                }));
    server.Get(R"(/api/device/drives/(.+))", guarded([self](const Request& q, Response& r) {
                 Device d = self->authenticate(q);
                 std::optional<Json> drive = self->store_.drive(d.owner_uid, q.matches[1]);
                 if (!drive) throw BrokerFault(404, "Drive not found.");
                 send_json(r, 200, Json{{"drive", *drive}});
               }));
    server.Delete(R"(/api/device/drives/(.+))", guarded([self](const Request& q, Response& r) {
                    Device d = self->authenticate(q);
                    bool removed = self->store_.delete_drive(d.owner_uid, q.matches[1]);
                    send_json(r, 200, Json{{"ok", true}, {"deleted", removed}});
                  }));
    server.Post("/api/device/commands/claim-next", guarded([self](const Request& q, Response& r) {
                  Device d = self->authenticate(q);
                  Json body = body_object(q);
                  std::optional<Json> command = self->store_.claim_next_command(d, ascii_lower(text_field(body, "commandType")));
                  send_json(r, 200, Json{{"command", command ? *command : Json(nullptr)}});
                }));
    server.Post(R"(/api/device/commands/([^/]+)/complete)", guarded([self](const Request& q, Response& r) {
                  Device d = self->authenticate(q);
                  Json body = body_object(q);
                  std::optional<Json> result;
                  if (body.contains("result") && body["result"].is_object()) result = body["result"];
                  self->store_.complete_command(d, q.matches[1], flag_field(body, "success"),
                                          text_field(body, "message"), result);
                  send_json(r, 200, Json{{"ok", true}});
                }));
    server.set_error_handler([](const Request&, Response& res) {
      if (res.body.empty()) send_error(res, res.status, strfmt("Request failed (%d).", res.status));
    });
  }

  // The request's `drive` record, refused when it has no slug or names
  // another account.
  Json checked_drive(const Device& d, const Json& body) {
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

void register_broker_routes(httplib::Server& server, BrokerStore& store, BrokerOptions options) {
  server.set_payload_max_length(kMaxBodyBytes);
  // An agent sends its requests over a few kept connections (a listing
  // asks after every drive): do not make it reconnect every few requests.
  server.set_keep_alive_max_count(100000);
  // Answers go out as a head and a body in two writes; with Nagle's rule the
  // body would wait for the peer's delayed acknowledgement (about 40 ms per
  // request on Linux).
  server.set_tcp_nodelay(true);
  // Decided from the headers, before any body is read: the server library
  // bounds only bodies of a stated length, and would inflate a compressed
  // request body without limit. The agent sends neither kind.
  server.set_pre_routing_handler([](const Request& req, Response& res) {
    if (req.has_header("Content-Encoding")) {
      send_error(res, 415, "Compressed request bodies are not accepted.");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.has_header("Transfer-Encoding")) {
      send_error(res, 411, "Request bodies need a Content-Length.");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
  // Every handler holds the routes object, so it lives as long as they do.
  Routes::register_all(server, std::make_shared<Routes>(store, std::move(options)));
  register_public_catalog_routes(server, store);
}

}  // namespace lumora::broker
