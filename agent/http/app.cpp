#include "agent/http/app.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "agent/admin_page/admin_page.h"
#include "agent/base/json.h"
#include "agent/base/log.h"
#include "agent/base/settings.h"
#include "agent/base/platform/socket_io.h"
#include "agent/base/platform/spawn.h"
#include "agent/base/platform/stop_signals.h"
#include "agent/http/application.h"

namespace lumora {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

HeadState request_head_state(std::string_view head) {
  // Blank lines before the request line are allowed and skipped.
  size_t start = 0;
  while (head.substr(start, 2) == "\r\n") start += 2;
  head.remove_prefix(start);
  size_t end = std::min(head.find("\r\n\r\n"), head.find("\n\n"));
  std::string_view part = end == std::string_view::npos ? head : head.substr(0, end);
  size_t lines = static_cast<size_t>(std::count(part.begin(), part.end(), '\n'));
  // The request line plus the headers.
  if (lines > kMaxRequestHeaders || part.size() > kMaxRequestHeadBytes) return HeadState::kTooLarge;
  return end == std::string_view::npos ? HeadState::kIncomplete : HeadState::kComplete;
}

namespace {

// Milliseconds left until `deadline`, at least 0.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events` or `timeout_ms` passes.
bool wait_ready(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

std::string address_text(const sockaddr_storage& addr, int& port) {
  char text[INET6_ADDRSTRLEN] = {0};
  port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  return text;
}

// A connection whose request head has already been read: the library
// parses the head from the buffer, then reads the body from the socket,
// each read bounded by the read timeout.
class ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(int sock, std::string head)
      : sock_(sock),
        buffered_(std::move(head)),
        deadline_(Clock::now() + std::chrono::milliseconds(kRequestBodyTimeoutMs)) {}

  bool is_readable() const override { return pos_ < buffered_.size() || wait_readable(); }
  bool is_writable() const override { return wait_ready(sock_, POLLOUT, kWriteTimeoutMs); }

  ssize_t read(char* ptr, size_t size) override {
    if (pos_ < buffered_.size()) {
      size_t n = std::min(size, buffered_.size() - pos_);
      std::memcpy(ptr, buffered_.data() + pos_, n);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!wait_readable()) return -1;
    for (;;) {
      ssize_t n = ::recv(sock_, ptr, size, 0);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    for (;;) {
      ssize_t n = send_no_sigpipe(sock_, ptr, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = address_text(addr, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ip.clear();
    port = 0;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) ip = address_text(addr, port);
  }
  socket_t socket() const override { return sock_; }

  static constexpr int kReadTimeoutMs = 5000;
  static constexpr int kWriteTimeoutMs = 5000;

 private:
  // Each read waits at most the read timeout, and the whole body must come
  // in before the request's deadline: a trickling peer cannot hold a worker.
  bool wait_readable() const {
    return wait_ready(sock_, POLLIN, std::min(kReadTimeoutMs, remaining_ms(deadline_)));
  }

  int sock_;
  std::string buffered_;
  size_t pos_ = 0;
  Clock::time_point deadline_;
};

void send_all(int sock, std::string_view data) {
  while (!data.empty()) {
    if (!wait_ready(sock, POLLOUT, ConnectionStream::kWriteTimeoutMs)) return;
    ssize_t n = send_no_sigpipe(sock, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void send_refusal(int sock, int status, const char* reason, const std::string& detail) {
  Json body = Json::object();
  body["detail"] = detail;
  std::string text = body.dump();
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                       "\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  send_all(sock, answer);
}

// Threads started on demand up to a cap and kept for later jobs; beyond
// the cap, jobs wait in line.
class GrowingPool {
 public:
  explicit GrowingPool(size_t max_threads) : max_threads_(max_threads) {}
  ~GrowingPool() { shutdown(); }

  // False once shut down; the job is then not run.
  bool submit(std::function<void()> fn) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (shutdown_) return false;
    jobs_.push_back(std::move(fn));
    if (idle_ < jobs_.size() && threads_.size() < max_threads_) {
      threads_.emplace_back([this] { work(); });
    }
    cond_.notify_one();
    return true;
  }

  // True when a job submitted now would start at once.
  bool has_room() {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_ > jobs_.size() || threads_.size() < max_threads_;
  }

  // Runs the jobs already queued, then joins the threads.
  void shutdown() {
    std::vector<std::thread> threads;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      shutdown_ = true;
      threads.swap(threads_);
    }
    cond_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ++idle_;
        cond_.wait(lock, [this] { return !jobs_.empty() || shutdown_; });
        --idle_;
        if (jobs_.empty()) return;  // shutting down, nothing left
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  const size_t max_threads_;
  std::mutex mutex_;
  std::condition_variable cond_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool shutdown_ = false;
};

// Connections that are not being served: those whose request head is
// still arriving, and those being closed after their answer. One thread
// watches all of them, so peers that trickle their headers, never finish
// them, or keep the connection open after the answer hold no worker.
//  - A head must be complete within its deadline; the connection is then
//    handed on with its head and what became of it.
//  - A connection being closed has had its write side shut; what the peer
//    still sends (a body that was never read, pipelined requests) is read
//    and dropped for a moment before the close, so the close does not
//    reset the connection and destroy the answer before the peer read it.
class Reception {
 public:
  using Handoff = std::function<void(int fd, std::string head, HeadState state)>;

  explicit Reception(Handoff handoff) : handoff_(std::move(handoff)) {
    if (!open_cloexec_pipe(wake_, true)) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~Reception() { stop(); }

  // A connection just accepted.
  void add(int fd) { enter(fd, false); }

  // A connection whose answer has been written.
  void close_after_answer(int fd) {
    ::shutdown(fd, SHUT_WR);
    enter(fd, true);
  }

  // Closes every connection it still holds; later ones are closed at once.
  void stop() {
    if (stopping_.exchange(true)) return;
    wake();
    thread_.join();
    for (int fd : wake_) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  struct Entry {
    int fd;
    bool closing;  // answered, being drained before the close
    Clock::time_point deadline;
    std::string head;
    size_t drained = 0;
  };

  void enter(int fd, bool closing) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!closed_) {
        incoming_.push_back({fd, closing});
        fd = -1;
      }
    }
    if (fd >= 0) {
      ::close(fd);
      return;
    }
    wake();
  }

  void wake() {
    char one = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &one, 1);
  }

  // Reads what is there; false when the entry is finished (and closed or
  // handed on).
  bool advance(Entry& e, bool readable, Clock::time_point now) {
    char chunk[16384];
    if (readable) {
      ssize_t n = ::recv(e.fd, chunk, e.closing ? sizeof chunk : 4096, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        ::close(e.fd);
        return false;
      }
      if (n > 0 && e.closing) e.drained += static_cast<size_t>(n);
      if (n > 0 && !e.closing) e.head.append(chunk, static_cast<size_t>(n));
    }
    if (e.closing) {
      if (now < e.deadline && e.drained < kMaxDrainOnCloseBytes) return true;
      ::close(e.fd);
      return false;
    }
    HeadState state = readable ? request_head_state(e.head) : HeadState::kIncomplete;
    if (state == HeadState::kIncomplete && now >= e.deadline) state = HeadState::kTimedOut;
    if (state == HeadState::kIncomplete) return true;
    handoff_(e.fd, std::move(e.head), state);
    return false;
  }

  void run() {
    std::vector<Entry> entries;
    std::vector<pollfd> polled;
    while (!stopping_.load()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = Clock::now();
        for (const auto& [fd, closing] : incoming_) {
          int ms = closing ? kDrainOnCloseMs : kRequestHeadTimeoutMs;
          entries.push_back({fd, closing, now + std::chrono::milliseconds(ms), std::string()});
        }
        incoming_.clear();
      }
      polled.assign(1, pollfd{wake_[0], POLLIN, 0});
      int timeout = 250;
      for (const Entry& e : entries) {
        polled.push_back(pollfd{e.fd, POLLIN, 0});
        timeout = std::min(timeout, remaining_ms(e.deadline));
      }
      if (::poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) break;
      if (polled[0].revents) {
        char sink[64];
        while (::read(wake_[0], sink, sizeof sink) > 0) {
        }
      }
      const Clock::time_point now = Clock::now();
      std::vector<Entry> still;
      still.reserve(entries.size());
      for (size_t i = 0; i < entries.size(); ++i) {
        if (advance(entries[i], polled[i + 1].revents != 0, now)) still.push_back(std::move(entries[i]));
      }
      entries.swap(still);
    }
    for (const Entry& e : entries) ::close(e.fd);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : incoming_) ::close(entry.first);
    incoming_.clear();
    closed_ = true;
  }

  Handoff handoff_;
  std::mutex mutex_;
  std::vector<std::pair<int, bool>> incoming_;  // fd, closing
  bool closed_ = false;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

bool is_health_request(std::string_view head) {
  for (std::string_view line : {"GET /healthz ", "HEAD /healthz "}) {
    if (head.substr(0, line.size()) == line) return true;
  }
  return false;
}

// The library's server with connections taken over as soon as they are
// accepted: the request head is gathered and bounded by the reception
// thread, then a worker has the library parse and answer it. One request
// per connection: the answer says Connection: close, and pipelined
// requests after the first are not answered. While every worker is busy
// (long scans hold theirs), health checks go to workers of their own.
class LoopbackServer : public httplib::Server {
 public:
  LoopbackServer()
      : workers_(kMaxConnectionThreads),
        health_workers_(kHealthThreads),
        reception_([this](int fd, std::string head, HeadState state) {
          bool health = state == HeadState::kComplete && is_health_request(head);
          GrowingPool& pool = health && !workers_.has_room() ? health_workers_ : workers_;
          if (!pool.submit([this, fd, head = std::move(head), state] { serve_connection(fd, head, state); })) {
            ::close(fd);
          }
        }) {
    // Accepted sockets only pass to the reception thread.
    new_task_queue = [] { return new httplib::ThreadPool(2); };
  }
  ~LoopbackServer() override { finish(); }

  // The library listens with a tiny backlog; a burst of connections would
  // wait for SYN retries. Called after bind_to_port().
  void widen_backlog() { ::listen(svr_sock_, kListenBacklog); }

  // After listening ended: drops connections still sending their heads and
  // lets the workers finish the requests they hold.
  void finish() {
    reception_.stop();
    health_workers_.shutdown();
    workers_.shutdown();
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    reception_.add(sock);
    return true;
  }

  void serve_connection(int fd, const std::string& head, HeadState state) {
    int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    switch (state) {
      case HeadState::kComplete: {
        size_t start = 0;
        while (head.compare(start, 2, "\r\n") == 0) start += 2;
        ConnectionStream stream(fd, head.substr(start));
        bool closed = false;
        process_request(stream, /*close_connection=*/true, closed, nullptr);
        break;
      }
      case HeadState::kTimedOut:
        send_refusal(fd, 408, "Request Timeout", "Request headers were not received in time.");
        break;
      case HeadState::kTooLarge:
        send_refusal(fd, 431, "Request Header Fields Too Large", "Request headers are too large.");
        break;
      case HeadState::kIncomplete:
        break;
    }
    reception_.close_after_answer(fd);
  }

  GrowingPool workers_;
  GrowingPool health_workers_;
  Reception reception_;
};

std::atomic<LoopbackServer*> g_running{nullptr};

http::Request to_request(const httplib::Request& in) {
  http::Request out;
  out.method = in.method;
  out.version = in.version;
  out.path = in.path;
  out.remote_addr = in.remote_addr;
  for (const auto& [name, value] : in.headers) {
    // The library records the connection's addresses among the headers.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    out.headers.emplace(name, value);
  }
  for (const auto& [name, value] : in.params) out.query.emplace(name, value);
  return out;
}

void to_response(http::Response in, httplib::Response& out) {
  out.status = in.status;
  for (const auto& [name, value] : in.headers) {
    if (name == "Content-Type") continue;
    out.set_header(name, value);
  }
  if (!in.stream) {
    // Moved, not copied: a listing's answer runs to megabytes.
    out.body = std::move(in.body);
    out.headers.erase("Content-Type");
    out.set_header("Content-Type", in.content_type);
    return;
  }
  // Made as it is sent; a pass that fails ends the connection.
  auto read = std::make_shared<std::optional<TextStream::Reader>>();
  out.set_content_provider(
      static_cast<size_t>(in.stream->size), in.content_type,
      [open = in.stream->open, read](size_t, size_t length, httplib::DataSink& sink) {
        try {
          if (!*read) *read = open();
          char buf[1 << 16];
          const size_t n = (**read)(buf, std::min(length, sizeof buf));
          return n > 0 && sink.write(buf, n);
        } catch (const std::exception&) {
          return false;
        }
      });
}

// Reads the body the headers announce, never more than the limit.
std::optional<http::Response> read_body(const http::Request& req, const httplib::ContentReader* reader,
                                        std::string& body) {
  using Kind = http::BodyFraming::Kind;
  const size_t limit = req.path == kImportPath ? kMaxImportBodyBytes : kMaxRequestBodyBytes;
  http::BodyFraming framing = http::body_framing(req, limit);
  switch (framing.kind) {
    case Kind::kNone:
      return std::nullopt;
    case Kind::kInvalid:
      return http::detail_response(400, "Request body framing is not supported.");
    case Kind::kTooLarge:
      return http::detail_response(413, "Request body is too large.");
    case Kind::kLength:
      body.reserve(framing.length);
      break;
    case Kind::kChunked:
      break;
  }
  if (!reader) return http::detail_response(400, "Bad Request");
  bool too_large = false;
  bool ok = (*reader)([&](const char* data, size_t size) {
    if (body.size() + size > limit) {
      too_large = true;
      return false;
    }
    body.append(data, size);
    return true;
  });
  if (too_large) return http::detail_response(413, "Request body is too large.");
  if (!ok || (framing.kind == Kind::kLength && body.size() != framing.length)) {
    return http::detail_response(400, "Request body was incomplete.");
  }
  return std::nullopt;
}

}  // namespace

void configure_app(httplib::Server& server, const Settings& settings, http::ApiBackend& backend,
                   int port) {
  auto app = std::make_shared<http::Application>(settings, backend,
                                                 http::make_service_bearer_decoder(settings),
                                                 std::string(admin_page_html()), port);
  // Methods without a body.
  auto handler = [app](const httplib::Request& req, httplib::Response& res) {
    to_response(app->handle(to_request(req)), res);
  };
  // Methods with a body: the body is read only after the request has been
  // admitted, and only as far as its headers announce and the limit allows.
  auto body_handler = [app](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& reader) {
    http::Request request = to_request(req);
    auto source = [&request, &reader](std::string& body) { return read_body(request, &reader, body); };
    to_response(app->handle(request, source), res);
  };
  // Every method and path goes through the application, which routes itself.
  server.Get(".*", handler);
  server.Options(".*", handler);
  server.Post(".*", httplib::Server::HandlerWithContentReader(body_handler));
  server.Put(".*", httplib::Server::HandlerWithContentReader(body_handler));
  server.Patch(".*", httplib::Server::HandlerWithContentReader(body_handler));
  server.Delete(".*", httplib::Server::HandlerWithContentReader(body_handler));
  // Answers the server makes itself (malformed request, unknown method)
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
  server.set_payload_max_length(kMaxImportBodyBytes);  // read_body holds the others to less
}

void stop_serving() {
  if (LoopbackServer* s = g_running.load()) s->stop();
}

int serve(const Settings& settings, const ServiceHooks& hooks, int port, http::ApiBackend* backend) {
  // SIGTERM and SIGINT are taken by a dedicated thread, so the server stops
  // gracefully and the shutdown hook runs. Threads started from here on
  // inherit the blocked mask.
  StopSignals stop_signals;

  std::unique_ptr<http::ApiBackend> fallback;
  if (!backend) {
    fallback = http::make_unavailable_backend(settings);
    backend = fallback.get();
  }
  LoopbackServer server;
  configure_app(server, settings, *backend, port);
  if (!server.bind_to_port(kListenHost, port)) {
    log_error(strfmt("Could not listen on %s:%d.", kListenHost, port));
    return 1;
  }
  server.widen_backlog();
  g_running.store(&server);

  std::atomic<bool> finished{false};
  std::thread signal_thread([&] {
    // A bounded wait lets the thread notice that serving ended on its own.
    while (!finished.load()) {
      if (stop_signals.wait(std::chrono::milliseconds(200)) != 0) {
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
  server.finish();
  finished.store(true);
  signal_thread.join();
  if (hooks.on_stop) hooks.on_stop();
  return status;
}

}  // namespace lumora
