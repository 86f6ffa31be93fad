/*
 * Speaks HTTP/1.1 to the agent through plain sockets, so a test decides which bytes go out. A
 * request passes from call, which fills in the usual headers, to raw_request, which connects,
 * writes, reads until the agent closes and has parse_answer split the bytes into status, headers
 * and body. A refused connection shows up as status 0 or an empty string, not as an exception.
 * Basic credentials, temporary folders and shell commands are handled here too.
 */
#include "tests/http/http_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora::testing {

// The name is compared as given, while parse_answer stores names in lower case, so "Content-Type"
// would find nothing.
std::string Answer::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

// The last argument turns exceptions off: a body that is not JSON gives a discarded value, which
// detail() then rejects as not being an object.
Json Answer::json() const { return Json::parse(body, nullptr, false); }

std::string Answer::detail() const {
  Json j = json();
  if (j.is_object() && j.contains("detail") && j["detail"].is_string()) return j["detail"].get<std::string>();
  return "";
}

namespace {

bool send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // One send may take just part of the data, so the loop goes on from `sent`. MSG_NOSIGNAL turns
    // a closed peer into an error return; otherwise SIGPIPE would end the test program.
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int connect_agent(const std::string& source_ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (!source_ip.empty()) {
    // The port stays 0, which lets the system pick a free one; just the address is fixed.
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source_ip.c_str(), &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      // A source address that cannot be bound throws, so it is not mistaken for an agent that is
      // down, which gives -1.
      throw std::runtime_error("cannot bind source " + source_ip);
    }
  }
  timeval tv{120, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(8787);
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string read_to_end(int fd) {
  std::string raw;
  char buf[65536];
  // Close, time-out and error all end the loop alike, and whatever arrived before them is
  // returned.
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<size_t>(n));
  return raw;
}

std::string exchange(const std::string& bytes) {
  int fd = connect_agent();
  if (fd < 0) return "";
  send_all(fd, bytes);
  std::string raw = read_to_end(fd);
  ::close(fd);
  return raw;
}

Answer parse_answer(const std::string& raw, size_t* consumed) {
  Answer answer;
  auto head_end = raw.find("\r\n\r\n");
  // Without a complete head the status stays 0 and `consumed` is not written.
  if (head_end == std::string::npos) return answer;
  std::string head = raw.substr(0, head_end);
  answer.body = raw.substr(head_end + 4);
  size_t pos = head.find("\r\n");
  std::string status_line = head.substr(0, pos);
  answer.status = std::atoi(status_line.substr(status_line.find(' ') + 1).c_str());
  // `pos` stands on the line break before the next header line, hence the + 2 to step over it. The
  // last line has no break after it, so `next` becomes npos and ends the loop.
  while (pos != std::string::npos) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      answer.headers.emplace(ascii_lower(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    pos = next;
  }
  if (ascii_lower(answer.header("transfer-encoding")) == "chunked") {
    std::string decoded;
    size_t at = 0;
    // For "4\r\nabcd\r\n0\r\n\r\n" the first size line ends at 1, the data starts at 3, and `at`
    // moves to 1 + 2 + 4 + 2 = 9, where size 0 stops the loop.
    while (at < answer.body.size()) {
      size_t eol = answer.body.find("\r\n", at);
      if (eol == std::string::npos) break;
      size_t len = std::strtoul(answer.body.substr(at, eol - at).c_str(), nullptr, 16);
      if (len == 0) break;
      decoded += answer.body.substr(eol + 2, len);
      at = eol + 2 + len + 2;
    }
    answer.body = decoded;
  } else if (!answer.header("content-length").empty()) {
    size_t length = std::strtoul(answer.header("content-length").c_str(), nullptr, 10);
    // Head, blank line and body together, so a caller can find where the next answer starts in
    // `raw`. The cap matters when the body was cut short.
    if (consumed) *consumed = std::min(raw.size(), head_end + 4 + length);
    answer.body = answer.body.substr(0, length);
    return answer;
  }
  if (consumed) *consumed = raw.size();
  return answer;
}

Answer raw_request(const std::string& method, const std::string& target, const HeaderList& headers,
                   const std::string& body, const std::string& source_ip) {
  int fd = connect_agent(source_ip);
  if (fd < 0) return Answer{};
  std::string request = method + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // Connection: close is what ends read_to_end; on a connection kept open it would sit until the
  // receive time-out.
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  send_all(fd, request);
  send_all(fd, body);
  std::string raw = read_to_end(fd);
  ::close(fd);
  return parse_answer(raw);
}

Answer call(const std::string& method, const std::string& target, HeaderList headers,
            const std::string& body, const std::string& content_type) {
  bool has_host = false;
  for (const auto& h : headers) has_host |= ascii_lower(h.first) == "host";
  // A Host given by the test is left alone, so a wrong one can be sent on purpose.
  if (!has_host) headers.insert(headers.begin(), {"Host", "127.0.0.1:8787"});
  if (!body.empty() && !content_type.empty()) headers.push_back({"Content-Type", content_type});
  return raw_request(method, target, headers, body);
}

std::string basic_auth(const std::string& user, const std::string& password) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string in = user + ":" + password, out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes make 24 bits, read out as four 6-bit indexes: "a:b" gives 24, 19, 41, 34, which
    // is "YTpi". The uint8_t casts keep bytes from 0x80 up from being sign-extended into the
    // others.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  // One byte left over fills two characters and takes two '='; two left over fill three and take
  // one.
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return "Basic " + out;
}

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/lumora-http-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() { shell("rm -rf '" + path + "'"); }

int shell(const std::string& command, std::string* out) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  int rc = pclose(p);
  if (out) *out = text;
  // A command ended by a signal has no exit status and gives -1, as a failed popen does.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

}  // namespace lumora::testing
