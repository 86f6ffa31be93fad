#include "agent/cloud/firebase_http.h"

#include "agent/base/json.h"
#include "agent/base/log.h"
#include "agent/base/text.h"

namespace lumora {

std::string percent_encode(const std::string& text) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void check_http_ok(const HttpResponse& response, const std::string& what) {
  if (response.status >= 200 && response.status < 300) return;
  std::string reason;
  Json body = parse_json_or_discarded(response.body);
  if (body.is_object()) {
    const Json& err = body.contains("error") ? body["error"] : Json();
    if (err.is_object() && err.contains("message") && err["message"].is_string()) {
      reason = err["message"].get<std::string>();
    } else if (err.is_string()) {
      reason = err.get<std::string>();
      if (body.contains("error_description") && body["error_description"].is_string()) {
        reason += ": " + body["error_description"].get<std::string>();
      }
    }
  }
  if (reason.empty()) reason = trim(response.body.substr(0, 200));
  throw FirebaseHttpError(strfmt("%s failed (%ld)%s%s", what.c_str(), response.status,
                                 reason.empty() ? "" : ": ", reason.c_str()),
                          response.status);
}

}  // namespace lumora

namespace lumora {

HttpSender default_firebase_sender() { return make_http_sender(); }

}  // namespace lumora
