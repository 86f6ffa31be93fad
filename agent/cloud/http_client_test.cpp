// The HTTP client against a real server on loopback: streamed request
// bodies and kept connections.
#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/cloud/http_client.h"

namespace lumora {
namespace {

// A loopback server that echoes each POST body with its Content-Length and
// remembers which client ports it was reached from.
class EchoServer {
 public:
  EchoServer() {
    server_.Post("/echo", [this](const httplib::Request& req, httplib::Response& res) {
      {
        // Handlers run on the server's own threads while the test thread reads the counters.
        std::lock_guard<std::mutex> g(mu_);
        // Each open client connection has its own source port, so the number of distinct ports
        // stands for the number of connections.
        ports_.insert(req.remote_port);
        ++requests_;
      }
      // Returns the stated length separately from the body, so a test can tell that the size was
      // announced up front.
      res.set_header("X-Length", req.get_header_value("Content-Length"));
      res.set_content(req.body, "application/octet-stream");
    });
    // Binding before the thread starts fixes the port, so url() is valid as soon as the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~EchoServer() {
    // Makes listen_after_bind return; join would otherwise wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/echo"; }
  size_t connections() {
    std::lock_guard<std::mutex> g(mu_);
    return ports_.size();
  }
  int requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::set<int> ports_;
  int requests_ = 0;
};

// A body of `size` bytes in a known pattern, handed out `step` bytes at a
// time at most.
StreamedBody pattern_body(size_t size, size_t step) {
  StreamedBody body;
  body.size = size;
  // Each open starts a new pass at offset 0, so the same body can be sent and then drained for
  // comparison.
  body.open = [size, step] {
    // The position is shared because a std::function may be copied, and all copies must advance
    // together.
    auto at = std::make_shared<size_t>(0);
    return StreamedBody::Reader([size, step, at](char* out, size_t n) {
      // The last piece may be shorter than step: 5000 bytes by 7 end with 2 after 714 full pieces.
      // At the end this gives 0.
      const size_t take = std::min({n, step, size - *at});
      for (size_t i = 0; i < take; ++i) out[i] = static_cast<char>('a' + (*at + i) % 26);
      *at += take;
      return take;
    });
  };
  return body;
}

TEST(HttpClient, StreamedBodiesArriveWholeWithTheirLength) {
  EchoServer server;
  // The largest body, 3 MiB in pieces of 64 KiB, takes at least 48 reads and is larger than the
  // client's upload buffer. The empty one must still announce a length of 0.
  for (const auto& [size, step] : std::vector<std::pair<size_t, size_t>>{
           {0, 1}, {1, 1}, {5000, 7}, {3 << 20, 1 << 16}}) {
    SCOPED_TRACE(size);
    HttpRequest request;
    request.url = server.url();
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.streamed_body = pattern_body(size, step);
    HttpResponse answer = open_url_without_redirects(request, 10);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("X-Length"), std::to_string(size));
    EXPECT_EQ(answer.body, drain(*request.streamed_body));
  }
}

TEST(HttpClient, AFailingBodyEndsTheRequestAsATransportFailure) {
  EchoServer server;
  const std::vector<std::pair<const char*, StreamedBody>> cases = {
      {"throws", StreamedBody{100, [] {
                                // The client catches this inside its read callback, aborts the
                                // transfer and throws a TransportError once curl has returned.
                                return StreamedBody::Reader([](char*, size_t) -> size_t {
                                  throw std::runtime_error("disk gone");
                                });
                              }}},
      {"ends early", pattern_body(10, 10)},
  };
  for (auto [label, body] : cases) {
    SCOPED_TRACE(label);
    // The reader captured its size of 10 when it was made, so only the announced length changes;
    // it returns 0 with 90 bytes still owed.
    if (std::string(label) == "ends early") body.size = 100;  // states more than it gives
    HttpRequest request;
    request.url = server.url();
    request.method = "POST";
    request.streamed_body = body;
    EXPECT_THROW(open_url_without_redirects(request, 10), TransportError);
  }
  // The handler counts a request only after its whole body has arrived, so a broken one never
  // shows up.
  EXPECT_EQ(server.requests(), 0);
}

TEST(HttpClient, RequestsToOneServerShareAConnection) {
  EchoServer server;
  for (int i = 0; i < 20; ++i) {
    HttpRequest request;
    request.url = server.url();
    request.method = "POST";
    request.body = "{}";
    // The client keeps a connection only after a 2xx answer, so any other status would also spoil
    // the connection count below.
    ASSERT_EQ(open_url_without_redirects(request, 10).status, 200);
  }
  // Twenty requests at five per connection need four connections.
  EXPECT_EQ(server.requests(), 20);
  // httplib closes a kept connection after five requests by default.
  EXPECT_LE(server.connections(), 4u);
}

}  // namespace
}  // namespace lumora
