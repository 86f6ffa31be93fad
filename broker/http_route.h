// The broker's routes on the HTTP server (httpd/server.h): requests,
// answers and a table of routes matched in the order they were added.
//
// Requests are handed over when their head is complete. A handler reads the
// body only when it asks for it (Request::read_body(), or the Body of a
// streamed route), so it decides from the head (credentials, the route's
// bound) before any of the body is read; an unread body is dropped by the
// server and the connection closed after the answer. Connections are kept
// alive between requests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "httpd/server.h"

namespace lumora::broker {

struct Request {
  std::string method;
  std::string path;
  httpd::Fields headers;
  httpd::Fields params;              // decoded query parameters
  std::vector<std::string> matches;  // [0] the path, then the route's captures

  // First value of the header (any letter case), "" when absent.
  std::string get_header_value(const std::string& name) const;
  bool has_header(const std::string& name) const;
  bool has_param(const std::string& name) const;
  // First value of the query parameter, "" when absent.
  std::string get_param_value(const std::string& name) const;
  // The whole body, at most `max_bytes` (read once, then kept). Throws
  // httpd::BodyError when it is larger or does not arrive whole.
  const std::string& read_body(size_t max_bytes) const;

  httpd::Body* source = nullptr;
  mutable std::optional<std::string> body;
};

struct Response {
  int status = 200;
  httpd::Fields headers;
  std::string body;

  void set_content(std::string text, const std::string& content_type);
  // Replaces every value of the header.
  void set_header(const std::string& name, const std::string& value);
};

using Handler = std::function<void(const Request&, Response&)>;
// A handler that reads its body as it arrives.
using StreamedHandler = std::function<void(const Request&, Response&, httpd::Body&)>;

class Router {
 public:
  // Patterns match the whole path (std::regex); GET routes answer HEAD too.
  void Get(const std::string& pattern, Handler handler);
  void Post(const std::string& pattern, Handler handler);
  void Patch(const std::string& pattern, Handler handler);
  void Delete(const std::string& pattern, Handler handler);
  void PostStreamed(const std::string& pattern, StreamedHandler handler);

  // Runs before the routes; true when it answered.
  std::function<bool(const Request&, Response&)> pre_routing;
  // Fills the body of an error answer (status 400 and up) left empty.
  std::function<void(const Request&, Response&)> on_error;

  httpd::Answer handle(const httpd::RequestHead& head, httpd::Body& body) const;

 private:
  struct Route {
    std::string method;
    std::regex pattern;
    Handler handler;
    StreamedHandler streamed;
  };
  std::vector<Route> routes_;
};

// The broker's server settings: 127.0.0.1:`port` (0: any free port),
// connections kept alive, HTTPS when both PEM texts are given, refusals as
// {"detail"} answers.
httpd::Options broker_server_options(int port, const std::string& tls_cert_pem = "",
                                     const std::string& tls_key_pem = "");
// Serves `router`; nothing on failure, with `error` set.
std::unique_ptr<httpd::Server> serve_routes(std::shared_ptr<const Router> router, httpd::Options options,
                                            std::string& error);

}  // namespace lumora::broker
