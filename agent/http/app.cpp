#include "agent/http/app.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <memory>
#include <thread>

#include "agent/admin_page/admin_page.h"
#include "agent/core/json.h"
#include "agent/core/log.h"
#include "agent/core/settings.h"
#include "agent/http/application.h"

namespace lumora {

namespace {

std::atomic<httplib::Server*> g_running{nullptr};

http::Request to_request(const httplib::Request& in) {
  http::Request out;
  out.method = in.method;
  out.path = in.path;
  out.remote_addr = in.remote_addr;
  for (const auto& [name, value] : in.headers) out.headers.emplace(name, value);
  for (const auto& [name, value] : in.params) out.query.emplace(name, value);
  out.body = in.body;
  return out;
}

void to_response(const http::Response& in, httplib::Response& out) {
  out.status = in.status;
  for (const auto& [name, value] : in.headers) {
    if (name == "Content-Type") continue;
    out.set_header(name, value);
  }
  out.set_content(in.body, in.content_type);
}

}  // namespace

void configure_app(httplib::Server& server, const Settings& settings, http::ApiBackend& backend,
                   int port) {
  auto app = std::make_shared<http::Application>(settings, backend,
                                                 http::make_service_bearer_decoder(settings),
                                                 std::string(admin_page_html()), port);
  auto handler = [app](const httplib::Request& req, httplib::Response& res) {
    to_response(app->handle(to_request(req)), res);
  };
  // Every method and path goes through the application, which routes itself.
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
  server.Options(".*", handler);
  // Answers the server makes itself (oversized body, malformed request)
  // carry a JSON detail like every other refusal.
  httplib::Server::HandlerWithResponse on_error = [](const httplib::Request&,
                                                     httplib::Response& res) {
    if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    Json body = Json::object();
    switch (res.status) {
      case 413: body["detail"] = "Request body is too large."; break;
      case 414: body["detail"] = "Request URI is too long."; break;
      case 404: body["detail"] = "Not Found"; break;
      default: body["detail"] = "Bad Request"; break;
    }
    res.set_content(body.dump(), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  };
  server.set_error_handler(on_error);
  server.set_payload_max_length(kMaxRequestBodyBytes);
  // Small answers go out at once instead of waiting for the peer's ACK.
  server.set_tcp_nodelay(true);
  // Long on-demand scans hold their worker for their whole duration; a wide
  // pool keeps /healthz and the other endpoints answering meanwhile.
  server.new_task_queue = [] { return new httplib::ThreadPool(kWorkerThreads); };
}

void stop_serving() {
  if (httplib::Server* s = g_running.load()) s->stop();
}

int serve(const Settings& settings, const ServiceHooks& hooks, int port, http::ApiBackend* backend) {
  // SIGTERM and SIGINT are taken by a dedicated thread, so the server stops
  // gracefully and the shutdown hook runs. Threads started from here on
  // inherit the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<http::ApiBackend> fallback;
  if (!backend) {
    fallback = http::make_unavailable_backend(settings);
    backend = fallback.get();
  }
  httplib::Server server;
  configure_app(server, settings, *backend, port);
  if (!server.bind_to_port(kListenHost, port)) {
    log_error(strfmt("Could not listen on %s:%d.", kListenHost, port));
    return 1;
  }
  g_running.store(&server);

  std::atomic<bool> finished{false};
  std::thread signal_thread([&] {
    // sigtimedwait lets the thread notice that serving ended on its own.
    timespec tick{0, 200 * 1000 * 1000};
    while (!finished.load()) {
      int sig = sigtimedwait(&stop_signals, nullptr, &tick);
      if (sig == SIGTERM || sig == SIGINT) {
        server.stop();
        return;
      }
    }
  });

  int status = 0;
  try {
    if (hooks.on_start) hooks.on_start();
    if (!server.listen_after_bind()) status = 1;
  } catch (const std::exception& e) {
    log_error_details("Server failed.", e);
    status = 1;
  }
  g_running.store(nullptr);
  server.stop();
  finished.store(true);
  signal_thread.join();
  if (hooks.on_stop) hooks.on_stop();
  return status;
}

}  // namespace lumora
