// The HTTP server both programs serve through, on libmicrohttpd.
//
// A request is handed to the program's handler as soon as its head is
// complete, on a thread of its own, with a Body to read on demand: the
// handler decides (authentication, the body's limit) from the head alone,
// and the server reads no body byte for it before its first Body::read().
// The handler's Answer is sent from a buffer or made as it is sent.
//
// What the server guarantees:
//  - It listens on the address it is given, 127.0.0.1 unless told
//    otherwise. A port already in use fails start() with a message that
//    says so; nothing listens beside the holder of the port.
//  - Heads are bounded: at most Limits::max_head_bytes (the library's
//    per-connection memory holds the head), Limits::max_headers header
//    lines (431), and complete within Limits::head_timeout of the
//    connection becoming ready for it (else the connection is closed).
//  - Strict framing, as far as the library does not already refuse it
//    (it refuses chunk sizes other than hex digits): a request target
//    without spaces or control bytes as received; header names must be
//    tokens and values free of control characters; at most one Content-Length, digits only;
//    Transfer-Encoding only as exactly "chunked" and never beside a
//    Content-Length (400, before any body byte). One parser reads each
//    head; bare LF line ends are read the same way throughout.
//    Absolute-form targets ("GET http://host/path") are served as their
//    path, with the authority as the Host. The library reads a folded
//    header line (obs-fold) as part of the next header's name, and ends a
//    line at a NUL byte (the rest of that line is dropped): neither is
//    refused, and no handler sees a NUL.
//  - Bodies: a Content-Length over the handler's limit is refused before
//    any byte of it is read; a chunked body is counted as it is read and
//    fails at the limit. A body must keep up Limits::min_body_rate after
//    Limits::body_grace: else the handler's read fails (and it answers),
//    or, with no handler reading, the connection is closed. An answer made
//    before the body's end closes the connection: on a plain connection it
//    is sent at once and what still arrives is dropped for a second; over
//    TLS the rest of the body is read and dropped first (at most
//    Limits::max_discard_bytes, else the connection is closed).
//  - Slow peers cost a connection, never a thread another request needs:
//    connections are watched by the library's few polling threads, and a
//    request holds a handler thread only from its complete head to its
//    answer (idle handler threads are kept a while for later requests). At most Limits::max_connections connections are open (kept
//    well below the descriptor limit); beyond Limits::max_connections
//    minus Limits::reserved_connections, the connection that has waited
//    longest for its head is closed to make room, so a short request
//    (a health check) is answered beside any number of idle or slow peers.
//  - Answers from a buffer are moved, not copied; streamed answers are
//    made as the peer reads them (back-pressure: nothing runs ahead of the
//    socket). A stream that fails ends the connection.
//  - Keep-alive: with Options::keep_alive, requests on one connection
//    (pipelined ones included) are answered one at a time, in order;
//    without it every answer says "Connection: close" and nothing after
//    the first request is answered.
//  - stop(): stops accepting at once, lets running handlers finish within
//    the grace given (their body reads fail), closes every connection and
//    never waits past the grace: it reports whether handlers still run, in
//    which case the caller must keep the Server alive (or end the process).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace lumora::httpd {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RequestHead {
  std::string method;       // "GET", "POST", ...
  std::string version;      // "HTTP/1.1"
  std::string path;         // percent-decoded, without the query
  std::string remote_addr;  // "127.0.0.1", "::1"
  Fields headers;           // in the order received
  Fields query;             // decoded query parameters
  bool chunked = false;
  uint64_t content_length = 0;  // when not chunked; 0 without a body
};

// Why a body could not be read.
class BodyError : public std::runtime_error {
 public:
  enum class Kind { kTooLarge, kIncomplete };
  BodyError(Kind kind, const char* what) : std::runtime_error(what), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

// The request body, read by the handler's thread.
class Body {
 public:
  virtual ~Body() = default;
  // Bounds the body; called before the first read (the default is
  // Limits::default_max_body_bytes).
  virtual void limit(uint64_t max_bytes) = 0;
  // Copies up to `size` bytes of the body, waiting for them; 0 at its end.
  // Throws BodyError when it goes over the limit or does not arrive whole.
  virtual size_t read(char* data, size_t size) = 0;
};

struct Answer {
  int status = 200;
  Fields headers;
  std::string body;
  // When set, sent instead of `body`: fills up to `size` bytes, 0 at the
  // end; an exception ends the connection. Runs on a polling thread.
  std::function<size_t(char* data, size_t size)> stream;
  int64_t stream_size = -1;  // -1: unknown, sent chunked
};

using Handler = std::function<Answer(const RequestHead&, Body&)>;

// The answers the server makes itself: status and a one-line reason.
using Refusal = std::function<Answer(int status, const std::string& detail)>;

struct Limits {
  size_t max_head_bytes = 64 * 1024;
  size_t max_headers = 100;
  std::chrono::milliseconds head_timeout{10000};
  std::chrono::milliseconds idle_timeout{10000};  // no byte in either direction
  uint64_t default_max_body_bytes = 128u * 1024 * 1024;
  // Bytes per second, averaged from the start of the body, after the grace.
  uint64_t min_body_rate = 16 * 1024;
  std::chrono::milliseconds body_grace{10000};
  uint64_t max_discard_bytes = 64u * 1024 * 1024;
  size_t max_connections = 512;
  size_t reserved_connections = 16;
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: any free port (see Server::port())
  bool keep_alive = false;
  Limits limits;
  Refusal refusal;   // required
  std::string tls_cert_pem, tls_key_pem;  // both set: HTTPS
};

// The texts of the server's own refusals.
inline constexpr const char* kTooManyHeadersText = "Request headers are too large.";
inline constexpr const char* kBadHeaderText = "Request headers are malformed.";
inline constexpr const char* kBadFramingText = "Request body framing is not supported.";

class Server {
 public:
  // Binds and starts serving; on failure returns nothing and sets `error`
  // to a sentence naming the address ("... is already in use").
  static std::unique_ptr<Server> start(Options options, Handler handler, std::string& error);
  ~Server();  // stop(0) when not stopped yet

  int port() const;
  // Takes no new connection or request from now on; running handlers go
  // on, their body reads fail. stop() begins with it.
  void stop_accepting();
  // See the header comment. True when no handler runs any more.
  bool stop(std::chrono::milliseconds grace);
  // Handlers running now.
  size_t running() const;

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The descriptor budget: `wanted`, but at most half the soft limit on open
// files (the rest is the program's own), and at least 32.
size_t connection_cap(size_t wanted);

}  // namespace lumora::httpd
