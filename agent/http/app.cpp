/*
 * Connects the HTTP server to the Application and runs the process from bind to exit. An incoming
 * request head is copied into an http::Request, the body is handed over as a callback the
 * Application may invoke, and the Response is turned back into the server's answer, streamed when
 * it has a stream. serve() binds the port, runs the start hook, then waits for a signal or for the
 * stop flag that stop_serving() sets from another thread. Both ways out, and a failed start hook,
 * lead through shut_down(), whose step order keeps the agent alive until the running requests have
 * had their grace.
 */
#include "agent/http/app.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "agent/admin_page/admin_page.h"
#include "agent/base/json.h"
#include "agent/base/log.h"
#include "agent/base/settings.h"
#include "agent/base/platform/stop_signals.h"
#include "agent/core/catalog_agent.h"
#include "agent/http/application.h"

namespace lumora {

namespace {

// Shared by the whole process and cleared at the start of serve(), so a stop asked for before that
// point is lost.
std::atomic<bool> g_stop_requested{false};

// Installed as the server's refusal hook, so requests turned away before they reach the
// Application still get a JSON object with a "detail" text.
httpd::Answer detail_answer(int status, const std::string& detail) {
  Json body = Json::object();
  body["detail"] = detail;
  httpd::Answer a;
  a.status = status;
  a.body = body.dump();
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

http::Request to_request(const httpd::RequestHead& head) {
  http::Request out;
  out.method = head.method;
  out.version = head.version;
  out.path = head.path;
  out.remote_addr = head.remote_addr;
  for (const auto& [name, value] : head.headers) out.headers.emplace(name, value);
  for (const auto& [name, value] : head.query) out.query.emplace(name, value);
  return out;
}

httpd::Answer to_answer(http::Response in) {
  httpd::Answer out;
  out.status = in.status;
  for (auto& [name, value] : in.headers) {
    // A header with this exact name is dropped in favour of content_type, so the answer does not
    // carry both.
    if (name == "Content-Type") continue;
    out.headers.emplace_back(name, value);
  }
  out.headers.emplace_back("Content-Type", in.content_type);
  if (!in.stream) {
    // Moved, not copied: a listing's answer runs to megabytes.
    out.body = std::move(in.body);
    return out;
  }
  // Made as it is sent; a pass that fails ends the connection.
  out.stream_size = static_cast<int64_t>(in.stream->size);
  // The reader is opened on the first call and kept inside the closure, so later calls continue
  // where the last one ended. The closure is mutable for that reason.
  out.stream = [open = std::move(in.stream->open),
                reader = std::optional<TextStream::Reader>()](char* data, size_t size) mutable {
    if (!reader) reader = open();
    return (*reader)(data, size);
  };
  return out;
}

// Reads the whole body, never more than the route's limit.
std::optional<http::Response> read_body(const http::Request& req, httpd::Body& source, std::string& body) {
  // The limit must be set before the first read. The path is compared exactly: only kImportPath
  // gets 1 GiB, any other path 128 MiB.
  source.limit(req.path == kImportPath ? kMaxImportBodyBytes : kMaxRequestBodyBytes);
  try {
    char buf[1 << 16];
    while (size_t n = source.read(buf, sizeof buf)) body.append(buf, n);
  } catch (const httpd::BodyError& e) {
    // Too large is told apart from every other body failure, which counts as incomplete. Either
    // answer is returned in place of running the route.
    if (e.kind() == httpd::BodyError::Kind::kTooLarge) return http::detail_response(413, "Request body is too large.");
    return http::detail_response(400, "Request body was incomplete.");
  }
  return std::nullopt;
}

}  // namespace

httpd::Options agent_server_options(int port) {
  httpd::Options o;
  o.host = kListenHost;
  o.port = port;
  o.keep_alive = false;
  o.limits.max_head_bytes = kMaxRequestHeadBytes;
  o.limits.max_headers = kMaxRequestHeaders;
  o.limits.head_timeout = kRequestHeadTimeout;
  o.limits.idle_timeout = kRequestHeadTimeout;
  o.limits.default_max_body_bytes = kMaxRequestBodyBytes;
  o.limits.min_body_rate = kMinBodyBytesPerSecond;
  o.limits.body_grace = kBodyGrace;
  o.limits.max_connections = httpd::connection_cap(kMaxConnections);
  o.refusal = detail_answer;
  return o;
}

httpd::Handler agent_handler(std::shared_ptr<const http::Application> app) {
  // The handler holds its own share of the application, so the application lives at least as long
  // as the handler does.
  return [app](const httpd::RequestHead& head, httpd::Body& body) {
    const http::Request request = to_request(head);
    // Captures by reference, which holds because handle() calls it, if at all, before returning.
    auto source = [&request, &body](std::string& text) { return read_body(request, body, text); };
    return to_answer(app->handle(request, source));
  };
}

bool shut_down(const ShutdownSteps& steps) {
  steps.stop_accepting();
  steps.cancel_work();
  // The result is kept, not acted on, so that stop_agent runs even when requests are still going.
  const bool finished = steps.finish_requests();
  steps.stop_agent();
  return finished;
}

ServiceHooks agent_service_hooks(CatalogAgent& agent) {
  ServiceHooks hooks;
  hooks.on_start = [&agent] { agent.start(); };
  hooks.cancel_work = [&agent] {
    // The loop is told to stop first; cancelling first would let it start a new scan after the
    // running ones had been listed.
    agent.request_stop();
    for (const auto& scan : agent.scan_registry().running()) scan->request_cancel();
  };
  hooks.on_stop = [&agent] { agent.stop(); };
  return hooks;
}

void stop_serving() { g_stop_requested.store(true); }

int serve(const Settings& settings, const ServiceHooks& hooks, int port, http::ApiBackend* backend) {
  // SIGTERM and SIGINT are taken by this thread, so the shutdown runs in
  // order. Threads started from here on inherit the blocked mask.
  StopSignals stop_signals;
  g_stop_requested.store(false);

  // Declared before the application and the server, so it is destroyed after them and the
  // reference they use stays valid.
  std::unique_ptr<http::ApiBackend> fallback;
  if (!backend) {
    fallback = http::make_unavailable_backend(settings);
    backend = fallback.get();
  }
  auto app = std::make_shared<const http::Application>(settings, *backend,
                                                       http::make_service_bearer_decoder(settings),
                                                       std::string(admin_page_html()), port);
  std::string error;
  std::unique_ptr<httpd::Server> server = httpd::Server::start(agent_server_options(port), agent_handler(app), error);
  if (!server) {
    log_error(error);
    return 1;
  }

  int status = 0;
  try {
    if (hooks.on_start) hooks.on_start();
  } catch (const std::exception& e) {
    // A failed start skips the serving loop but not the shutdown, so the stop hooks must cope with
    // an agent that started partly or not at all.
    log_error_details("Server failed.", e);
    status = 1;
  }
  while (status == 0 && !g_stop_requested.load()) {
    // Waits in slices of 200 ms, so a stop_serving() call is noticed within about that time; a
    // signal ends the wait with a nonzero value.
    if (stop_signals.wait(std::chrono::milliseconds(200)) != 0) break;
  }

  ShutdownSteps steps;
  steps.stop_accepting = [&] { server->stop_accepting(); };
  steps.cancel_work = [&] {
    if (hooks.cancel_work) hooks.cancel_work();
  };
  steps.finish_requests = [&] { return server->stop(kShutdownRequestGrace); };
  steps.stop_agent = [&] {
    if (hooks.on_stop) hooks.on_stop();
  };
  if (!shut_down(steps)) {
    // A request still runs and uses the application: end the process
    // rather than destroy it, with a status that says so.
    log_warning("Requests were still running at shutdown; exiting without waiting for them.");
    // _Exit runs no destructors and need not flush stdio buffers, so the warning and other pending
    // output are flushed by hand.
    std::fflush(nullptr);
    std::_Exit(1);
  }
  return status;
}

}  // namespace lumora
