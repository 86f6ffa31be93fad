// The service on the loopback HTTP server (httpd/server.h), and the order in
// which it stops.
//
// Every request goes through the Application (agent/http/application.h):
// the Host check, the authentication layer, the CORS layer, the routes. The
// body is read only once the request has been admitted, and only up to the
// route's limit. One request per connection: every answer says
// "Connection: close".
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "httpd/server.h"

namespace lumora {

struct Settings;
class CatalogAgent;

namespace http {
class ApiBackend;
class Application;
}

inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 8787;
// Largest request body accepted; larger bodies get 413 and change nothing.
inline constexpr size_t kMaxRequestBodyBytes = 128u * 1024 * 1024;
// A backup import may be larger: its catalog takes about 70 bytes of text
// per file, so this admits catalogs of about 15 million files.
inline constexpr const char* kImportPath = "/api/drives/import";
inline constexpr size_t kMaxImportBodyBytes = 1024u * 1024 * 1024;
// A request head (request line and headers) must arrive within this time,
// with at most this many header lines and bytes.
inline constexpr std::chrono::milliseconds kRequestHeadTimeout{10000};
inline constexpr size_t kMaxRequestHeaders = 100;
inline constexpr size_t kMaxRequestHeadBytes = 64 * 1024;
// A body must come in at this rate at least (bytes per second, from its
// start), once this grace has passed.
inline constexpr uint64_t kMinBodyBytesPerSecond = 64 * 1024;
inline constexpr std::chrono::milliseconds kBodyGrace{10000};
// Connections open at once (bounded further by the descriptor limit).
inline constexpr size_t kMaxConnections = 1000;
// At shutdown, requests still running get this long to end once their
// scans have been cancelled.
inline constexpr std::chrono::milliseconds kShutdownRequestGrace{5000};

// The server's settings for the agent on `port`.
httpd::Options agent_server_options(int port);

// Runs `app`'s requests: copies each into an http::Request, reads its body
// when the application asks, and sends its Response back.
httpd::Handler agent_handler(std::shared_ptr<const http::Application> app);

// The steps of a shutdown, each run once, in this order:
//  1. stop_accepting: no request is taken any more;
//  2. cancel_work: the agent stops its loop from starting anything, and
//     running scans are cancelled (nothing of them is stored, as with a
//     cancel by request), so the requests waiting for them answer;
//  3. finish_requests: the running requests end, within a grace; false
//     when some still run;
//  4. stop_agent: the scanner loop ends, then the shutdown scan runs within
//     its budget.
// Returns false when requests still ran after their grace: the caller ends
// the process rather than destroy what they use.
struct ShutdownSteps {
  std::function<void()> stop_accepting;
  std::function<void()> cancel_work;
  std::function<bool()> finish_requests;
  std::function<void()> stop_agent;
};
bool shut_down(const ShutdownSteps& steps);

// What serve() does around serving: `on_start` after the port is bound and
// before the first request; `cancel_work` and `on_stop` are steps 2 and 4
// of shut_down().
struct ServiceHooks {
  std::function<void()> on_start;
  std::function<void()> cancel_work;
  std::function<void()> on_stop;
};

// The hooks of the service over `agent`: start() at start; at shutdown,
// request_stop() and the cancel of every running scan, then stop().
ServiceHooks agent_service_hooks(CatalogAgent& agent);

// Binds 127.0.0.1:`port` (a port in use ends here: logged, status 1), runs
// the start-up hook, serves until SIGTERM or SIGINT (or stop_serving()),
// then shuts down as shut_down() says. Returns the exit status of the
// process; when requests are still running after their grace it ends the
// process itself, with status 1. `port` is fixed
// at 8787 in production; tests may pass another one. Without a backend
// only the health check, the page and the authentication layer work; every
// other operation answers 500.
int serve(const Settings& settings, const ServiceHooks& hooks, int port = kListenPort,
          http::ApiBackend* backend = nullptr);

// Asks a running serve() to stop, as SIGTERM does.
void stop_serving();

}  // namespace lumora
