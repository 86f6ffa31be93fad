// Plain request and response values that the layers and handlers work on.
//
// The server adapter (app.cpp) copies each request into a Request, runs the
// layer chain and copies the resulting Response back. Nothing here depends
// on the HTTP library, so the layers are tested without a socket.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/base/json.h"
#include "agent/catalog/text_stream.h"

namespace lumora::http {

// Header names compare without regard to ASCII letter case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
  std::string method;       // "GET", "POST", ...
  std::string version = "HTTP/1.1";
  std::string path;         // URL path as the server decoded it, no query
  std::string remote_addr;  // peer address as the server reports it
  Headers headers;
  std::multimap<std::string, std::string> query;  // decoded query parameters
  std::vector<std::string> path_params;           // captures of the route
  std::string body;

  // First value of a header, "" when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::optional<std::string> query_value(const std::string& name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  std::optional<TextStream> stream;  // sent instead of `body` when set
  std::string content_type = "application/json";

  // Replaces every value of the header by `value`.
  void set_header(const std::string& name, const std::string& value);
  std::string header(const std::string& name) const;
};

// How a request's body is delimited, decided from its headers alone so
// that nothing is read before the request is admitted.
struct BodyFraming {
  enum class Kind {
    kNone,      // neither Content-Length nor Transfer-Encoding: empty body
    kLength,    // Content-Length bytes
    kChunked,   // chunked, length unknown until read (still capped)
    kInvalid,   // malformed Content-Length or unsupported Transfer-Encoding
    kTooLarge,  // Content-Length above the limit
  };
  Kind kind = Kind::kNone;
  size_t length = 0;  // kLength only
};
BodyFraming body_framing(const Request& req, size_t max_bytes);

// Per-request identity set by the authentication layer, read by handlers.
struct RequestContext {
  std::optional<Json> firebase_claims;  // holds "uid" when set
  bool local_offline_auth = false;
  std::optional<std::string> agent_owner_mismatch_detail;
};

// One stage of the chain: gets the request and the next stage.
using Next = std::function<Response(const Request&, RequestContext&)>;

Response json_response(int status, const Json& body);
// {"detail": text}
Response detail_response(int status, const std::string& detail);

}  // namespace lumora::http
