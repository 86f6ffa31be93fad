#include "agent/http/app.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "agent/core/json.h"
#include "agent/core/log.h"
#include "agent/core/settings.h"

namespace lumora {

namespace {

std::atomic<httplib::Server*> g_running{nullptr};

void send_json(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

void configure_app(httplib::Server& server, const Settings& settings) {
  server.Get("/healthz", [&settings](const httplib::Request&, httplib::Response& res) {
    Json body = Json::object();
    body["status"] = "ok";
    body["version"] = settings.CATALOG_AGENT_VERSION;
    body["authMode"] = settings.ADMIN_AUTH_MODE;
    send_json(res, 200, body);
  });
}

void stop_serving() {
  if (httplib::Server* s = g_running.load()) s->stop();
}

int serve(const Settings& settings, const ServiceHooks& hooks, int port) {
  // SIGTERM and SIGINT are taken by a dedicated thread, so the server stops
  // gracefully and the shutdown hook runs. Threads started from here on
  // inherit the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  httplib::Server server;
  configure_app(server, settings);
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
