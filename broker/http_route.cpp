/*
 * Answers HTTP requests from a table of regex routes. Router::handle() wraps the request's head in
 * a Request that only points at the body, gives pre_routing the first say, runs the first route
 * that matches, lets on_error fill an empty error answer, and moves the Response into the server's
 * Answer. The body is read when a handler asks for it. serve_routes() hands the router to the
 * server as const, so routes and hooks are set up beforehand.
 */
#include "broker/http_route.h"

#include <strings.h>

#include "agent/base/json.h"
#include "agent/base/log.h"

namespace lumora::broker {

std::string Request::get_header_value(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  // An absent header and one sent empty both give ""; has_header() tells them apart.
  return "";
}

bool Request::has_header(const std::string& name) const {
  for (const auto& h : headers) {
    if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

bool Request::has_param(const std::string& name) const {
  for (const auto& [k, v] : params) {
    // Parameter names must match in letter case, unlike header names.
    if (k == name) return true;
  }
  return false;
}

std::string Request::get_param_value(const std::string& name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

const std::string& Request::read_body(size_t max_bytes) const {
  // max_bytes bounds only the call that reads; later calls get the kept text. When a read throws,
  // body stays unset.
  if (body) return *body;
  std::string text;
  if (source) {
    source->limit(max_bytes);
    char buf[1 << 16];
    while (size_t n = source->read(buf, sizeof buf)) text.append(buf, n);
  }
  body = std::move(text);
  return *body;
}

void Response::set_content(std::string text, const std::string& content_type) {
  body = std::move(text);
  set_header("Content-Type", content_type);
}

void Response::set_header(const std::string& name, const std::string& value) {
  // Erasing first, in any letter case, leaves one value: "content-type" gives way to
  // "Content-Type".
  std::erase_if(headers, [&](const auto& h) { return strcasecmp(h.first.c_str(), name.c_str()) == 0; });
  headers.emplace_back(name, value);
}

void Router::Get(const std::string& pattern, Handler handler) {
  routes_.push_back({"GET", std::regex(pattern), std::move(handler), {}});
}
void Router::Post(const std::string& pattern, Handler handler) {
  routes_.push_back({"POST", std::regex(pattern), std::move(handler), {}});
}
void Router::Patch(const std::string& pattern, Handler handler) {
  routes_.push_back({"PATCH", std::regex(pattern), std::move(handler), {}});
}
void Router::Delete(const std::string& pattern, Handler handler) {
  routes_.push_back({"DELETE", std::regex(pattern), std::move(handler), {}});
}
void Router::PostStreamed(const std::string& pattern, StreamedHandler handler) {
  routes_.push_back({"POST", std::regex(pattern), {}, std::move(handler)});
}

httpd::Answer Router::handle(const httpd::RequestHead& head, httpd::Body& body) const {
  Request req;
  req.method = head.method;
  req.path = head.path;
  req.headers = head.headers;
  req.params = head.query;
  req.source = &body;
  Response res;
  if (!pre_routing || !pre_routing(req, res)) {
    // req.method still says HEAD; only the lookup uses GET.
    const std::string method = head.method == "HEAD" ? "GET" : head.method;
    bool found = false;
    for (const Route& route : routes_) {
      std::smatch m;
      if (route.method != method || !std::regex_match(head.path, m, route.pattern)) continue;
      for (const auto& part : m) req.matches.push_back(part.str());
      if (route.streamed) {
        route.streamed(req, res, body);
      } else {
        route.handler(req, res);
      }
      found = true;
      // The first match wins, so a narrow pattern must be added before a wider one that also
      // matches its paths.
      break;
    }
    // A known path asked with a method it has no route for also ends here, as 404.
    if (!found) res.status = 404;
  }
  if (res.status >= 400 && res.body.empty() && on_error) on_error(req, res);
  httpd::Answer out;
  out.status = res.status;
  out.headers = std::move(res.headers);
  out.body = std::move(res.body);
  return out;
}

httpd::Options broker_server_options(int port, const std::string& tls_cert_pem, const std::string& tls_key_pem) {
  httpd::Options o;
  o.port = port;
  // An agent sends its requests over a few kept connections (a listing
  // asks after every drive): it need not reconnect for each.
  o.keep_alive = true;
  o.limits.idle_timeout = std::chrono::seconds(60);
  o.limits.max_connections = httpd::connection_cap(1000);
  o.tls_cert_pem = tls_cert_pem;
  o.tls_key_pem = tls_key_pem;
  o.refusal = [](int status, const std::string& detail) {
    httpd::Answer a;
    a.status = status;
    a.body = Json{{"detail", detail}}.dump();
    a.headers.emplace_back("Content-Type", "application/json");
    return a;
  };
  return o;
}

std::unique_ptr<httpd::Server> serve_routes(std::shared_ptr<const Router> router, httpd::Options options,
                                            std::string& error) {
  // The lambda's copy of the shared_ptr keeps the router alive as long as the handler exists.
  return httpd::Server::start(
      std::move(options),
      [router](const httpd::RequestHead& head, httpd::Body& body) { return router->handle(head, body); }, error);
}

}  // namespace lumora::broker
