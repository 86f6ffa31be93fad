// The server over real sockets: heads, framing, bodies, slow peers, idle
// floods, pipelining and stopping during a long request. A small handler
// stands for a program: "Authorization: ok" admits, /echo reads the body
// (limit 1 MiB), /slow waits until released, /stream streams its answer.
#include "httpd/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumora::httpd {
namespace {

using namespace std::chrono_literals;

// Names are compared without regard to case and the first match wins. A missing header and one
// with an empty value both come back as "", so handle() treats an absent Authorization like a
// wrong one.
std::string header_of(const RequestHead& head, const std::string& name) {
  for (const auto& [k, v] : head.headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "";
}

// Shared by the handler and the refusal callbacks, so the server's own refusals and the handler's
// answers have the same shape and are told apart by status and body.
Answer text(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  a.headers.emplace_back("Content-Type", "text/plain");
  return a;
}

// Handler threads and the test's own thread meet in this fixture: handle() runs on the server's
// threads, while the test connects with plain sockets and steers /slow through mutex_, cond_ and
// the two values they guard.
class ServerTest : public ::testing::Test {
 protected:
  // The port stays 0, so each server gets a free one and connect_server() asks server_ for it. A
  // failed ASSERT here returns from start() only, not from the test that called it. A test may
  // call start() again once it has stopped and reset the previous server.
  void start(bool keep_alive, Limits limits = {}) {
    Options o;
    o.keep_alive = keep_alive;
    o.limits = limits;
    o.refusal = [](int status, const std::string& detail) { return text(status, "refused: " + detail); };
    std::string error;
    // The handler captures the fixture by its bare pointer, so no handler may outlive the fixture.
    server_ = Server::start(o, [this](const RequestHead& h, Body& b) { return handle(h, b); }, error);
    ASSERT_TRUE(server_) << error;
  }
  void TearDown() override {
    // Must come before stop(): a handler waiting in /slow ends only when released_ is set, so in
    // the other order stop() would use up its five seconds and return with that handler still
    // running.
    release();
    if (server_) server_->stop(5s);
  }

  Answer handle(const RequestHead& head, Body& body) {
    // Answered before the Authorization check, so health checks need no credentials. The 401 below
    // it is returned without touching the body, which the unauthenticated case of the framing test
    // relies on.
    if (head.path == "/healthz") return text(200, "ok");
    if (header_of(head, "Authorization") != "ok") return text(401, "who");
    if (head.path == "/echo") {
      // Set before the first read, as Body requires. The bound is 1,048,576 bytes, so a
      // Content-Length of 2000000 exceeds it. A BodyError from read() is not caught here but
      // passes out of the handler to the server.
      body.limit(1 << 20);
      std::string all;
      char buf[4096];
      while (size_t n = body.read(buf, sizeof buf)) all.append(buf, n);
      return text(200, head.method + " " + head.path + " " + all);
    }
    if (head.path == "/slow") {
      std::unique_lock<std::mutex> lock(mutex_);
      // Counted under the lock and announced, so a test can wait until the handler is really
      // inside. The same condition variable carries the release back, hence notify_all and a
      // predicate on both sides; a release that came earlier makes the wait return at once.
      ++slow_started_;
      cond_.notify_all();
      cond_.wait(lock, [&] { return released_; });
      return text(200, "slow done");
    }
    if (head.path == "/stream") {
      Answer a;
      // The counter lives behind a shared_ptr because std::function may copy the lambda, and all
      // copies must count down the same 10,485,760 bytes. At zero left, n becomes 0, which ends
      // the stream.
      auto left = std::make_shared<size_t>(10u << 20);
      a.stream = [left](char* data, size_t size) {
        size_t n = std::min(size, *left);
        std::memset(data, 'x', n);
        *left -= n;
        return n;
      };
      // Equal to what the stream delivers. With a known size the body is not sent chunked, so the
      // test can compare its raw length without removing chunk framing.
      a.stream_size = 10 << 20;
      return a;
    }
    // The "?" is written even without a query, and only the first parameter is shown: "/a?q=1"
    // gives "/a?q=1 host=h", plain "/a" gives "/a? host=h". The "|" after X marks where its value
    // ends, so stray trailing bytes would show.
    return text(200, head.path + "?" + (head.query.empty() ? "" : head.query[0].first + "=" + head.query[0].second) +
                         " host=" + header_of(head, "Host") +
                         (header_of(head, "X").empty() ? "" : " x=" + header_of(head, "X") + "|"));
  }

  void release() {
    // Changing released_ under the mutex keeps a waiter from missing the wake-up between testing
    // its predicate and going to sleep. The flag is not cleared again, so later /slow requests
    // pass straight through.
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cond_.notify_all();
  }

  // Returns a blocking loopback socket that the caller must close, or -1 when the connection
  // fails.
  int connect_server() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Everything the server sends until it closes (or `wait` passes).
  static std::string read_to_end(int fd, std::chrono::milliseconds wait = 10s) {
    std::string out;
    // One deadline covers the whole read: each poll gets only the time still left, so a server
    // that trickles bytes cannot extend it. Closing, an error and the deadline all end the loop
    // alike and return what has arrived; the descriptor stays open for the caller.
    auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[65536];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // The cast drops fractions of a millisecond, so less than 1 ms left counts as expired. The
      // check also keeps a negative timeout from poll, which would wait without end.
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Uses a fresh connection each time and returns when the server closes it or read_to_end() gives
  // up after 10 s. MSG_NOSIGNAL matters because the server may close before the request is fully
  // sent, and SIGPIPE would end the test program. A failed connection gives "", which status_of()
  // turns into 0.
  std::string exchange(const std::string& request) {
    int fd = connect_server();
    if (fd < 0) return "";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out = read_to_end(fd);
    ::close(fd);
    return out;
  }

  static int status_of(const std::string& answer) {
    // "HTTP/1.1 200" is 12 characters with the status at offsets 9 to 11. Anything shorter or
    // different gives 0, which equals no expected status.
    if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
    return std::stoi(answer.substr(9, 3));
  }
  static std::string body_of(const std::string& answer) {
    // Takes everything after the first blank line, so chunk framing or a further answer on the
    // same connection would be included.
    size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
  }

  // Members are destroyed in reverse order, so the mutex and condition variable below go before
  // the server; handlers using them have to be finished by TearDown().
  std::unique_ptr<Server> server_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool released_ = false;
  int slow_started_ = 0;
};

TEST_F(ServerTest, HeadsAndFramingAreReadStrictly) {
  start(false);
  std::string many;
  // With Host and Authorization this makes 103 header lines against the default bound of 100. They
  // add only 900 bytes, far below max_head_bytes, so the 431 comes from the count and not from the
  // size.
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  // Has no closing blank line, so that cases can add headers; each must supply the final empty
  // line itself.
  const std::string auth = "Host: h\r\nAuthorization: ok\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
    std::string body;  // expected body, when not empty
  } cases[] = {
      {"plain", "GET /a?q=1 HTTP/1.1\r\n" + auth + "\r\n", 200, "/a?q=1 host=h"},
      {"bare LF throughout", "GET /a HTTP/1.1\nHost: h\nAuthorization: ok\n\n", 200, "/a? host=h"},
      {"absolute form takes its authority as the Host",
       "GET http://other:1/b HTTP/1.1\r\n" + auth + "\r\n", 200, "/b? host=other:1"},
      {"too many headers", "GET /a HTTP/1.1\r\n" + auth + many + "\r\n", 431, ""},
      {"head over its byte bound", "GET /a HTTP/1.1\r\n" + auth + "X: " + std::string(200000, 'a') + "\r\n\r\n", 431, ""},
      {"space inside the target", "GET /a b HTTP/1.1\r\n" + auth + "\r\n", 400, ""},
      {"no Host is the handler's to judge", "GET /a HTTP/1.1\r\nAuthorization: ok\r\n\r\n", 200, "/a? host="},
      {"space before the colon", "GET /a HTTP/1.1\r\n" + auth + "X : y\r\n\r\n", 400, ""},
      // The library ends a line at a NUL byte; the handler never sees one.
      {"NUL in a value", "GET /a HTTP/1.1\r\n" + auth + std::string("X: a\0b\r\n\0Y: z\r\n\r\n", 18), 200,
       "/a? host=h x=a|"},
      {"two Content-Length", "POST /echo HTTP/1.1\r\n" + auth + "Content-Length: 2\r\nContent-Length: 2\r\n\r\nab", 400, ""},
      {"signed Content-Length", "POST /echo HTTP/1.1\r\n" + auth + "Content-Length: +2\r\n\r\nab", 400, ""},
      {"chunked not alone", "POST /echo HTTP/1.1\r\n" + auth + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400, ""},
      {"chunked beside a length",
       "POST /echo HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400, ""},
      {"chunk size 0x2", "POST /echo HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n0x2\r\nab\r\n0\r\n\r\n", 400, ""},
      {"chunk size +2", "POST /echo HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n+2\r\nab\r\n0\r\n\r\n", 400, ""},
      {"chunked body", "POST /echo HTTP/1.1\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\n2\r\nab\r\n1\r\nc\r\n0\r\n\r\n", 200, "POST /echo abc"},
      {"length body", "PUT /echo HTTP/1.1\r\n" + auth + "Content-Length: 3\r\n\r\nxyz", 200, "PUT /echo xyz"},
      {"length over the limit, refused from the head",
       "POST /echo HTTP/1.1\r\n" + auth + "Content-Length: 2000000\r\n\r\n", 413, ""},
      {"unauthenticated body never read", "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100000000\r\n\r\n", 401, "who"},
  };
  // Two cases announce a body and send none of it, so their 413 and 401 can only have been decided
  // from the head. EXPECT rather than ASSERT lets the remaining cases run after a failure.
  for (const Case& c : cases) {
    std::string answer = exchange(c.request);
    EXPECT_EQ(status_of(answer), c.status) << c.what << "\n" << answer.substr(0, 300);
    if (!c.body.empty()) {
      EXPECT_EQ(body_of(answer), c.body) << c.what;
    }
  }
}

TEST_F(ServerTest, ChunkedBodyOverTheLimitIsRefusedAndTheAnswerArrives) {
  start(false);
  int fd = connect_server();
  ASSERT_GE(fd, 0);
  std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nAuthorization: ok\r\nTransfer-Encoding: chunked\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  // Chunk sizes are hexadecimal: "10000" announces 65,536 bytes, the same as 0x10000.
  const std::string chunk = "10000\r\n" + std::string(0x10000, ' ') + "\r\n";
  // Forty chunks make 2,621,440 bytes. Sixteen fill the 1 MiB limit exactly and the seventeenth
  // exceeds it, so the client is still sending when the refusal is due. Closing a socket with
  // unread input can reset the connection and lose the answer, which is what this test watches
  // for.
  for (int i = 0; i < 40; ++i) ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
  ::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
  std::string answer = read_to_end(fd);
  ::close(fd);
  EXPECT_EQ(status_of(answer), 413) << answer.substr(0, 200);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
}

TEST_F(ServerTest, SlowPeersAndIdleFloodsCostOnlyConnections) {
  Limits limits;
  // Shortened so that the timeouts strike within the test. A trickling body sends one byte of
  // 100000 and falls behind 1000 bytes per second as soon as its one-second grace is over.
  limits.head_timeout = 1500ms;
  limits.body_grace = 1000ms;
  limits.min_body_rate = 1000;
  limits.max_connections = 300;
  limits.reserved_connections = 20;
  start(true, limits);
  // Idle connections beyond the cap, heads that never end, admitted bodies
  // that trickle.
  std::vector<int> peers;
  // With room for 300 connections and 20 of them reserved, eviction starts beyond 280, so 400
  // peers force it. The remainder by 3 splits them into 134 silent peers, 133 unfinished heads and
  // 133 stalled bodies.
  for (int i = 0; i < 400; ++i) {
    int fd = connect_server();
    ASSERT_GE(fd, 0);
    if (i % 3 == 1) {
      std::string partial = "GET /a HTTP/1.1\r\nHost: h\r\n";
      ::send(fd, partial.data(), partial.size(), MSG_NOSIGNAL);
    } else if (i % 3 == 2) {
      std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nAuthorization: ok\r\nContent-Length: 100000\r\n\r\nx";
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    }
    peers.push_back(fd);
  }
  // Peers the server has closed (seen without reading their bytes).
  const auto closed_peers = [&peers] {
    int closed = 0;
    for (int fd : peers) {
      pollfd p{fd, POLLIN, 0};
      char c;
      // Readable with nothing to peek means closed, and an error means reset. A peer with an
      // unread answer still counts as open, because the peek finds that byte first and leaves it
      // in place.
      if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0) ++closed;
    }
    return closed;
  };
  // Health checks are answered while the flood lasts.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(status_of(exchange("GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n")), 200) << "round " << round;
  }
  // The server closes the slow heads and bodies itself.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (closed_peers() <= 200 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  // No single kind of peer has more than 134 members, so passing 200 takes closures among at least
  // two kinds.
  EXPECT_GT(closed_peers(), 200) << "the slow peers were still open after 30 s";
  for (int fd : peers) ::close(fd);
  EXPECT_EQ(server_->running(), 0u);
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderOrNotAtAll) {
  start(true);
  std::string three;
  for (const char* p : {"/one", "/two", "/three"}) three += std::string("GET ") + p + " HTTP/1.1\r\nHost: h\r\nAuthorization: ok\r\n\r\n";
  int fd = connect_server();
  ASSERT_GE(fd, 0);
  ::send(fd, three.data(), three.size(), MSG_NOSIGNAL);
  // The connection is kept alive, so the server need not close it after the third answer; the
  // short wait ends the read instead.
  std::string answers = read_to_end(fd, 1500ms);
  ::close(fd);
  size_t a = answers.find("/one?"), b = answers.find("/two?"), c = answers.find("/three?");
  // Checking c alone is enough: npos is the largest size_t, so a missing /one or /two fails the
  // comparisons that follow.
  ASSERT_NE(c, std::string::npos) << answers;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  // The same three requests are now sent to a server without keep-alive, which may answer only the
  // first.
  server_->stop(1s);
  server_.reset();
  start(false);
  std::string raw = exchange(three);
  EXPECT_EQ(status_of(raw), 200);
  EXPECT_NE(raw.find("Connection: close"), std::string::npos);
  EXPECT_EQ(raw.find("/two?"), std::string::npos) << raw;
}

TEST_F(ServerTest, StreamedAnswerFollowsTheReader) {
  start(false);
  int fd = connect_server();
  ASSERT_GE(fd, 0);
  std::string req = "GET /stream HTTP/1.1\r\nHost: h\r\nAuthorization: ok\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string all = read_to_end(fd);
  ::close(fd);
  EXPECT_EQ(status_of(all), 200);
  EXPECT_EQ(body_of(all).size(), 10u << 20);
}

TEST_F(ServerTest, PortInUseFailsWithAClearMessage) {
  start(false);
  Options o;
  o.port = server_->port();
  o.refusal = [](int status, const std::string& d) { return text(status, d); };
  std::string error;
  auto second = Server::start(o, [](const RequestHead&, Body&) { return text(200, ""); }, error);
  EXPECT_FALSE(second);
  EXPECT_NE(error.find("already in use"), std::string::npos) << error;
  EXPECT_NE(error.find("127.0.0.1:" + std::to_string(o.port)), std::string::npos) << error;
}

TEST_F(ServerTest, StopEndsAcceptingAndDoesNotWaitPastTheGrace) {
  start(false);
  const int port = server_->port();
  int fd = connect_server();
  std::string req = "GET /slow HTTP/1.1\r\nHost: h\r\nAuthorization: ok\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  {
    // Without this wait, stop() could run before the handler has begun, find nothing to wait for
    // and return true.
    std::unique_lock<std::mutex> lock(mutex_);
    ASSERT_TRUE(cond_.wait_for(lock, 10s, [&] { return slow_started_ == 1; })) << "the slow request did not start";
  }
  auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(server_->stop(300ms));  // the handler is still running
  // Three seconds is a loose bound on a grace of 300 ms, leaving room for a busy machine while
  // still catching a stop() that waits for the handler.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 3s);
  // Nothing is accepted any more.
  int late = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::connect(late, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(late);
  // Once the work ends, the answer still goes out and stop completes.
  release();
  // The connection accepted before stop() must still carry its answer although stop() has already
  // returned false.
  EXPECT_EQ(status_of(read_to_end(fd)), 200);
  ::close(fd);
  // Calling stop() again after a false result is how the caller learns that the last handler has
  // ended. TearDown() then calls it once more.
  EXPECT_TRUE(server_->stop(5s));
}

}  // namespace
}  // namespace lumora::httpd
