// Helpers for talking to the real agent process over real HTTP.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "agent/base/json.h"

namespace lumora::testing {

struct Answer {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;

  std::string header(const std::string& lower_name) const;
  Json json() const;
  std::string detail() const;  // the "detail" text, "" otherwise
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 request to 127.0.0.1:8787 over a fresh connection, written
// by hand so tests control every header (Host included) and, with
// `source_ip`, the peer address the agent sees.
Answer raw_request(const std::string& method, const std::string& target, const HeaderList& headers,
                   const std::string& body = "", const std::string& source_ip = "");

// A connection to 127.0.0.1:8787 (from `source_ip` when given) whose reads
// give up after 120 s; -1 when it cannot be made.
int connect_agent(const std::string& source_ip = "");
// Everything the agent sends until it closes (or the read times out).
std::string read_to_end(int fd);
// Sends `bytes` exactly as given on a fresh connection; returns all that
// came back.
std::string exchange(const std::string& bytes);
// The first answer in `raw`; `consumed` (when given) gets its length.
Answer parse_answer(const std::string& raw, size_t* consumed = nullptr);

// Same with Host, and Content-Type for a body, filled in.
Answer call(const std::string& method, const std::string& target, HeaderList headers = {},
            const std::string& body = "", const std::string& content_type = "application/json");

std::string basic_auth(const std::string& user, const std::string& password);

// A fresh folder under /tmp, removed with its content at destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
  std::string file(const std::string& name) const { return path + "/" + name; }
};

// Runs a shell command; returns its exit status and puts its output in `out`.
int shell(const std::string& command, std::string* out = nullptr);

}  // namespace lumora::testing
