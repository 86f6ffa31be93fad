// The application object: layers and routes on the loopback HTTP server.
//
// Layer order: the authentication layer sees every request first, then the
// CORS layer, then the routes.
#pragma once

#include <functional>
#include <string>

namespace httplib {
class Server;
}

namespace lumora {

struct Settings;

// Hooks around serving: `on_start` runs after the port is bound and before
// the first request; `on_stop` runs after serving ended (also on failure).
struct ServiceHooks {
  std::function<void()> on_start;
  std::function<void()> on_stop;
};

// Registers the layers and routes of the service on `server`.
void configure_app(httplib::Server& server, const Settings& settings);

inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 8787;

// Binds 127.0.0.1:`port`, runs the start-up hook, serves until SIGTERM or
// SIGINT (or stop_serving()), then runs the shutdown hook. Returns the exit
// status of the process. `port` is fixed at 8787 in production; tests may
// pass another one.
int serve(const Settings& settings, const ServiceHooks& hooks, int port = kListenPort);

// Asks a running serve() to stop, as SIGTERM does.
void stop_serving();

}  // namespace lumora
