// Test helpers for the broker link: a scratch state directory, settings
// pointing at it, the stand-in keychain tool, and a scripted HTTP sender
// that records what the code under test sent.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "agent/cloud/http_client.h"
#include "tests/support/scratch_dir.h"
#include "agent/base/settings.h"

namespace lumora::testing {

inline Settings broker_test_settings(const std::string& state_dir) {
  Settings s;
  s.STATE_DIR = state_dir;
  s.LOCAL_AGENT_ID = "studio-mac";
  s.LOCAL_AGENT_INSTANCE_ID = "studio-mac-abc123";
  s.CATALOG_AGENT_VERSION = "1.4.0";
  return s;
}

// The stand-in keychain tool of the source tree; its items live in
// `store_file`, which the tool learns through LUMORA_FAKE_KEYCHAIN.
inline std::string fake_security_tool(const std::string& store_file) {
  setenv("LUMORA_FAKE_KEYCHAIN", store_file.c_str(), 1);
  const char* src = getenv("LUMORA_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/broker/fake-security";
}

inline unsigned file_mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Answers requests from a queue of scripted steps (each returns a response
// or throws) and keeps every request it was handed with its time-out.
class ScriptedSender {
 public:
  using Step = std::function<HttpResponse(const HttpRequest&)>;

  void then(Step step) { steps_.push_back(std::move(step)); }
  void then_answer(long status, std::string body,
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    then([=](const HttpRequest&) {
      HttpResponse r;
      r.status = status;
      r.body = body;
      r.headers = headers;
      return r;
    });
  }
  void then_fail(TransportFailure kind, std::string what) {
    then([=](const HttpRequest&) -> HttpResponse { throw TransportError(kind, what); });
  }

  HttpSender sender() {
    return [this](const HttpRequest& request, long timeout) {
      sent.push_back(request);
      // Recorded as the bytes that go out.
      if (request.streamed_body) sent.back().body = drain(*request.streamed_body);
      timeouts.push_back(timeout);
      if (steps_.empty()) throw TransportError(TransportFailure::Connect, "no scripted answer left");
      Step step = std::move(steps_.front());
      steps_.pop_front();
      return step(request);
    };
  }

  std::vector<HttpRequest> sent;
  std::vector<long> timeouts;

 private:
  std::deque<Step> steps_;
};

inline std::string request_header(const HttpRequest& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "";
}

}  // namespace lumora::testing
