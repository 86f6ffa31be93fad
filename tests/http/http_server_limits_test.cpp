// The HTTP limits of both programs, over real sockets: the agent program
// and the reference broker (plain HTTP) answer the same hostile heads,
// framings and bodies as their server module promises, from the head and
// without reading bodies they did not admit, beside idle floods, with
// pipelined requests answered in order (broker) or not at all (agent), and
// the broker stops promptly during a long upload.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/fs.h"
#include "agent/base/text.h"
#include "tests/agent/agent_process.h"
#include "tests/http/http_support.h"
#include "tests/support/volumes.h"

namespace lumora::testing {
namespace {

using namespace std::chrono_literals;

// Starts both programs for a test, writes raw HTTP bytes to them over loopback sockets and judges
// what comes back. The fixture launches the agent on port 8787 and the broker on a port read back
// from a file; connect_to and exchange_with then reach either one by port number. status_of turns
// an answer into its status, with 0 for none, so a failed connection shows up as a wrong status.
// One test runs a table of requests against both programs under a time limit, the other floods
// them, pipelines requests and stops the broker itself, which the teardown has to know.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes`, then reads until the peer closes or `wait` passes.
std::string exchange_with(int port, const std::string& bytes, std::chrono::milliseconds wait = 10s) {
  int fd = connect_to(port);
  if (fd < 0) return "";
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[65536];
  // One deadline covers the whole exchange, so a peer that trickles bytes cannot stretch it; poll
  // gets just the time still left.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // The time left is tested before the poll because a negative timeout would make poll wait
    // without end.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is the peer's close, a negative value an error such as a reset; both end the loop and keep
    // what was read so far.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// The status starts at offset 9: in "HTTP/1.1 431 ..." the version and the space take offsets 0 to
// 8, and atoi stops after 431. An answer of 12 bytes or fewer, or one that begins differently,
// gives 0.
int status_of(const std::string& answer) {
  return answer.rfind("HTTP/1.", 0) == 0 && answer.size() > 12 ? std::atoi(answer.c_str() + 9) : 0;
}

// Holds one agent and one broker per test. gtest runs TearDown even after SetUp skipped or failed,
// so the process id starts at 0, meaning nothing to stop.
class ServerLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VolumeSandbox::unavailable_reason().empty()) GTEST_SKIP() << VolumeSandbox::unavailable_reason();
    agent_ = std::make_unique<AgentProcess>(std::map<std::string, std::string>{
        {"CATALOG_AGENT_DATA_DIR", state_.path}, {"CATALOG_ADMIN_PASSWORD", "pw"}, {"SCAN_ON_SHUTDOWN", "0"}});
    ASSERT_TRUE(agent_->start()) << agent_->log();
    const std::string bin = std::string(std::getenv("LUMORA_BINARY_DIR")) + "/broker/lumora-broker";
    std::string out;
    // Port 0 is passed and the port really in use comes back through the port file. The broker's
    // own output goes to a log, so what the shell prints is just the background process id from
    // echo $!.
    shell(bin + " serve --db '" + broker_dir_.file("broker.db") + "' --port 0 --port-file '" +
              broker_dir_.file("port") + "' > '" + broker_dir_.file("broker.log") + "' 2>&1 & echo $!",
          &out);
    broker_pid_ = std::atoi(out.c_str());
    // Polls for about 200 x 50 ms = 10 s. A missing file reads as "0" and an empty one converts to
    // 0, so both count as not ready yet.
    for (int i = 0; i < 200 && broker_port_ == 0; ++i) {
      std::this_thread::sleep_for(50ms);
      broker_port_ = std::atoi(read_file(broker_dir_.file("port")).value_or("0").c_str());
    }
    ASSERT_GT(broker_port_, 0) << "the broker did not start";
  }
  void TearDown() override {
    // Without the guard, kill 0 would signal the whole process group, the test included.
    if (broker_pid_ > 0) shell("kill " + std::to_string(broker_pid_) + " 2>/dev/null");
  }

  // Declared before agent_ and so destroyed after it: the data folder outlasts the AgentProcess
  // object that was given its path.
  TempDir state_, broker_dir_;
  std::unique_ptr<AgentProcess> agent_;
  int broker_pid_ = 0;
  int broker_port_ = 0;
};

TEST_F(ServerLimitsTest, BothProgramsRefuseFromTheHead) {
  const std::string agent_host = "Host: 127.0.0.1:8787\r\n";
  std::string many;
  // X-0 to X-100: 101 headers on top of the ones the GET already carries.
  for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  // One program as the table sees it. The request strings end after a complete header line but
  // without the blank line, so a case can append headers and has to finish the head itself.
  struct Side {
    int port;
    std::string get;        // a GET that answers 200 without credentials
    std::string post_open;  // a POST admitted without credentials
    std::string post_refused;  // a POST whose credentials are refused
  };
  // Each request asks for the connection to close, so the answer ends
  // with the stream.
  const Side agent{8787, "GET /healthz HTTP/1.1\r\nConnection: close\r\n" + agent_host,
                   "POST /api/mounted-volumes/cache-sync HTTP/1.1\r\n" + agent_host +
                       "Content-Type: application/json\r\n",
                   "POST /api/drives/import HTTP/1.1\r\n" + agent_host + "Authorization: Basic eDp5\r\n"};
  const Side broker{broker_port_, "GET /d/assets/catalog.css HTTP/1.1\r\nConnection: close\r\nHost: b\r\n",
                    "POST /api/pairings/claim HTTP/1.1\r\nHost: b\r\n",
                    "POST /api/device/drives/upsert HTTP/1.1\r\nHost: b\r\nAuthorization: Device nope\r\n"
                    "X-Agent-Instance-Id: i\r\n"};
  // One request shape, built anew for either side, with the status expected from each program.
  struct Case {
    const char* what;
    std::function<std::string(const Side&)> request;
    int agent_status, broker_status;
  } cases[] = {
      {"plain", [](const Side& s) { return s.get + "\r\n"; }, 200, 200},
      {"bare LF throughout",
       [](const Side& s) {
         std::string r = s.get + "\r\n";
         std::string lf;
         // Dropping the CRs turns the closing CRLF CRLF into two LFs, so both the header lines and
         // the end of the head arrive bare.
         for (char c : r) {
           if (c != '\r') lf += c;
         }
         return lf;
       },
       200, 200},
      {"absolute form", [](const Side& s) {
         // Cuts the path out of the GET line: in "GET /healthz HTTP/1.1" the path starts at 4 and
         // the next space is at 12, so 8 characters, "/healthz", are taken. The Host deliberately
         // disagrees with the target and the answer must still be 200.
         return "GET http://127.0.0.1:" + std::to_string(s.port) + s.get.substr(4, s.get.find(' ', 4) - 4) +
                " HTTP/1.1\r\nHost: evil.example\r\nConnection: close\r\n\r\n";
       }, 200, 200},
      {"too many headers", [&](const Side& s) { return s.get + many + "\r\n"; }, 431, 431},
      {"space before the colon", [](const Side& s) { return s.get + "X : y\r\n\r\n"; }, 400, 400},
      {"two Content-Length",
       [](const Side& s) { return s.post_open + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"; }, 400, 400},
      {"chunked not last", [](const Side& s) { return s.post_open + "Transfer-Encoding: chunked, gzip\r\n\r\n"; },
       400, 400},
      {"chunk size 0x2 (the broker takes no chunked body)",
       [](const Side& s) { return s.post_open + "Transfer-Encoding: chunked\r\n\r\n0x2\r\n{}\r\n0\r\n\r\n"; }, 400,
       411},
      {"refused credentials, 300 MB announced and never sent",
       [](const Side& s) { return s.post_refused + "Content-Type: application/json\r\nContent-Length: 300000000\r\n\r\n"; },
       401, 401},
      {"open route, a body over its bound announced",
       [](const Side& s) { return s.post_open + "Content-Length: 300000000\r\n\r\n"; }, 413, 413},
  };
  for (const Case& c : cases) {
    // The two statuses differ in one row: the agent reads the chunk size and answers 400, the
    // broker turns down chunking itself with 411.
    for (const auto& [side, expected] : {std::pair{agent, c.agent_status}, std::pair{broker, c.broker_status}}) {
      const auto begin = std::chrono::steady_clock::now();
      const std::string answer = exchange_with(side.port, c.request(side));
      EXPECT_EQ(status_of(answer), expected)
          << c.what << " on port " << side.port << "\n" << answer.substr(0, 300);
      // exchange_with reads for up to 10 s, so a program that waits for an announced body, or
      // answers and leaves the connection open, can give the right status and still fail here.
      EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s) << c.what << ": answered only at the time-out";
    }
  }
}

TEST_F(ServerLimitsTest, IdleFloodsPipeliningAndStopping) {
  // Far more idle connections than either keeps open: health and pages are
  // still answered.
  std::vector<int> idle;
  // Up to 700 connections per port, 1400 in all. One that cannot be made is no failure; the others
  // are kept so that they stay open during the two checks below.
  for (int i = 0; i < 700; ++i) {
    for (int port : {8787, broker_port_}) {
      int fd = connect_to(port);
      if (fd >= 0) idle.push_back(fd);
    }
  }
  EXPECT_EQ(status_of(exchange_with(8787, "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n")), 200);
  EXPECT_EQ(status_of(exchange_with(broker_port_, "GET /d/assets/catalog.js HTTP/1.1\r\nHost: b\r\n\r\n")), 200);
  for (int fd : idle) ::close(fd);

  // Pipelined: the agent answers the first (which needs credentials) and
  // closes, the broker answers each in order.
  std::string three;
  // A stylesheet, an unknown path and a script: their answers differ in content type or status,
  // which makes the order visible.
  for (const char* path : {"/d/assets/catalog.css", "/d/nope-1", "/d/assets/catalog.js"}) {
    three += std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1:8787\r\n\r\n";
  }
  const std::string from_agent = exchange_with(8787, three, 3s);
  EXPECT_EQ(status_of(from_agent), 401);
  // Searching from offset 10 skips the first status line, so a hit would be a second answer.
  EXPECT_EQ(from_agent.find("HTTP/1.1", 10), std::string::npos) << from_agent;
  // None of the three requests asks to close, so the 2 s may be what ends this read.
  const std::string from_broker = exchange_with(broker_port_, three, 2s);
  // A text that is not found gives npos, the largest size_t, so a lost stylesheet or 404 fails the
  // comparisons below as well.
  const size_t css = from_broker.find("text/css"), missing = from_broker.find("404 Not Found"),
               js = from_broker.find("text/javascript");
  ASSERT_NE(js, std::string::npos) << from_broker.substr(0, 500);
  EXPECT_LT(css, missing);
  EXPECT_LT(missing, js);

  // A long upload under way does not keep the broker from stopping.
  int upload = connect_to(broker_port_);
  // Announces 100 MB but sends just the first bytes of the body, so the request cannot complete by
  // itself.
  const std::string head = "POST /api/device/catalogs/upsert HTTP/1.1\r\nHost: b\r\nAuthorization: Device nope\r\n"
                           "X-Agent-Instance-Id: i\r\nContent-Length: 100000000\r\n\r\n{\"drive\":";
  (void)!::send(upload, head.data(), head.size(), MSG_NOSIGNAL);
  // Gives the broker time to take up the request before the signal arrives.
  std::this_thread::sleep_for(200ms);
  const auto begin = std::chrono::steady_clock::now();
  shell("kill " + std::to_string(broker_pid_));
  std::string out;
  bool gone = false;
  // Polls well past the 7 s allowed below, so that a slow stop is reported apart from no stop at
  // all.
  while (std::chrono::steady_clock::now() - begin < 20s && !gone) {
    // kill -0 sends no signal; it fails once the process no longer exists.
    gone = shell("kill -0 " + std::to_string(broker_pid_) + " 2>/dev/null") != 0;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the broker did not stop";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 7s);
  // TearDown must not signal this number again, as it could belong to another process by then.
  broker_pid_ = 0;
  ::close(upload);
}

}  // namespace
}  // namespace lumora::testing
