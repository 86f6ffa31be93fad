// The whole request path of the service, independent of the HTTP library:
// Host check, then the authentication layer, then the CORS layer, then the
// routes. An exception escaping a handler becomes 500 inside the CORS
// layer, so allowed origins can read it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/http/api_backend.h"
#include "agent/http/auth.h"
#include "agent/http/cors.h"
#include "agent/http/routes.h"

namespace lumora {
struct Settings;
}

namespace lumora::http {

using BearerDecoder = std::function<std::optional<Json>(const std::string& authorization)>;

class Application {
 public:
  // `settings` and `backend` must outlive the application. `port` is the
  // one the server listens on (8787 in production).
  Application(const Settings& settings, ApiBackend& backend, BearerDecoder decode_bearer,
              std::string page_html, int port);

  // Reads the request body once the request has been admitted (Host check,
  // authentication, preflight): fills `body`, or returns the refusal (413
  // for a body over the limit, 400 for a malformed one).
  using BodySource = std::function<std::optional<Response>(std::string& body)>;

  // `req.body` is used as it is when `read_body` is empty.
  Response handle(const Request& req, const BodySource& read_body = {}) const;

  const AuthLayer& auth() const { return auth_; }

 private:
  const Settings& settings_;
  int port_;
  OriginPolicy origins_;
  AuthLayer auth_;
  ApiContext api_;
  std::vector<Route> routes_;
};

// The bearer decoder of the service: local verification with the Firebase
// service account and Google's certificates, then the lookup fallback.
BearerDecoder make_service_bearer_decoder(const Settings& settings);

// The warnings the service logs when it starts: the default basic password,
// missing Firebase web settings in firebase mode, and an Auth emulator
// whose tokens are accepted unsigned (or ignored, when it is not on
// loopback). `emulator_host` is FIREBASE_AUTH_EMULATOR_HOST.
std::vector<std::string> startup_warnings(const Settings& settings, const std::string& emulator_host);

// A backend for a process that has no CatalogAgent: the owner is the pinned
// one, every drive, pairing and volume operation fails with 500.
std::unique_ptr<ApiBackend> make_unavailable_backend(const Settings& settings);

}  // namespace lumora::http
