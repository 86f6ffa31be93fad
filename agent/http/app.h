// The application object: layers and routes on the loopback HTTP server.
//
// Layer order: the authentication layer sees every request first, then the
// CORS layer, then the routes.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace lumora {

struct Settings;

namespace http {
class ApiBackend;
}

// Hooks around serving: `on_start` runs after the port is bound and before
// the first request; `on_stop` runs after serving ended (also on failure).
struct ServiceHooks {
  std::function<void()> on_start;
  std::function<void()> on_stop;
};

inline constexpr const char* kListenHost = "127.0.0.1";
inline constexpr int kListenPort = 8787;
// Largest request body accepted; larger bodies get 413 and change nothing.
inline constexpr size_t kMaxRequestBodyBytes = 128u * 1024 * 1024;
// A backup import may be larger: its catalog takes about 70 bytes of text
// per file, so this admits catalogs of about 15 million files.
inline constexpr const char* kImportPath = "/api/drives/import";
inline constexpr size_t kMaxImportBodyBytes = 1024u * 1024 * 1024;
// Connections are served one request each, by up to this many threads at
// once; further connections wait in line. While all are busy, health
// checks have threads of their own.
inline constexpr size_t kMaxConnectionThreads = 256;
inline constexpr size_t kHealthThreads = 4;
inline constexpr int kListenBacklog = 512;
// A request head (request line and headers) must arrive within this time,
// with at most this many header lines and bytes; otherwise 408 or 431.
inline constexpr int kRequestHeadTimeoutMs = 10000;
inline constexpr size_t kMaxRequestHeaders = 100;
inline constexpr size_t kMaxRequestHeadBytes = 64 * 1024;
// The body must have arrived this long after the head.
inline constexpr int kRequestBodyTimeoutMs = 120000;
// After answering, unread input is drained for at most this long (and this
// many bytes) before the connection is closed.
inline constexpr int kDrainOnCloseMs = 1000;
inline constexpr size_t kMaxDrainOnCloseBytes = 4u * 1024 * 1024;

// Where a request head stands, from the bytes received so far: complete
// (through the blank line), still arriving, too large (more than
// kMaxRequestHeaders lines after the request line, or kMaxRequestHeadBytes),
// or not complete within kRequestHeadTimeoutMs (decided by the caller).
enum class HeadState { kIncomplete, kComplete, kTooLarge, kTimedOut };
HeadState request_head_state(std::string_view head);

// Registers the layers and routes of the service on `server`: every request
// goes through the Host check, the authentication layer, the CORS layer and
// the routes (agent/http/application.h). `backend` must outlive the server.
void configure_app(httplib::Server& server, const Settings& settings, http::ApiBackend& backend,
                   int port = kListenPort);

// Binds 127.0.0.1:`port`, runs the start-up hook, serves until SIGTERM or
// SIGINT (or stop_serving()), then runs the shutdown hook. Returns the exit
// status of the process. `port` is fixed at 8787 in production; tests may
// pass another one. Without a backend only the health check, the page and
// the authentication layer work; every other operation answers 500.
int serve(const Settings& settings, const ServiceHooks& hooks, int port = kListenPort,
          http::ApiBackend* backend = nullptr);

// Asks a running serve() to stop, as SIGTERM does.
void stop_serving();

}  // namespace lumora
