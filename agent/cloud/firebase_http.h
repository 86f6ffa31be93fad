// Small request helpers shared by the Firebase clients.
//
// The clients reach the network only through an HttpSender (http_client.h):
// production uses the agent's outbound client (certificate verification on,
// redirects never followed); tests hand in senders that reach local servers.
#pragma once

#include <stdexcept>
#include <string>

#include "agent/cloud/http_client.h"

namespace lumora {

// A Firebase request answered outside 2xx. what() is "<what> failed
// (<status>): <reason>" with the service's error text; it never carries
// request headers or bodies (they may hold tokens or keys).
struct FirebaseHttpError : std::runtime_error {
  FirebaseHttpError(const std::string& what, long status)
      : std::runtime_error(what), status(status) {}
  long status;
};

// Throws FirebaseHttpError unless the status is 2xx. `what` names the
// request in the message ("token exchange", "Firestore commit", ...). The
// reason is the answer's `error.message`, else `error` with
// `error_description`, else the first 200 bytes of the body.
void check_http_ok(const HttpResponse& response, const std::string& what);

// RFC 3986 percent-encoding of everything but A-Z a-z 0-9 - . _ ~ (so "/"
// becomes %2F): for object names and query values.
std::string percent_encode(const std::string& text);

// The sender the Firebase clients use unless a test gives another.
HttpSender default_firebase_sender();

}  // namespace lumora
