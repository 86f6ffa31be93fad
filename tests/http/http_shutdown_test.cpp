// The service's shutdown with a scan running that a request started: it
// stops taking requests, cancels the scan (its request answers 409, as a
// cancel by request does), stops the scanner loop and runs the shutdown
// scan, all within the budget, never waiting for the scan. Runs serve()
// itself over a real CatalogAgent, on 127.0.0.1:8787 of its own network
// namespace.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"
#include "agent/core/scan_registry.h"
#include "agent/http/agent_backend.h"
#include "agent/http/app.h"
#include "tests/http/http_support.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using coretest::AgentHarness;
using coretest::LogCapture;
using testing::Answer;
using testing::basic_auth;
using testing::call;

constexpr auto kBound = 60s;

template <class Pred>
bool wait_for(Pred pred, std::chrono::milliseconds limit = kBound) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Shutdown, CancelsTheScanOfARequestAndEndsWithinTheBudget) {
  LogCapture logs;
  AgentHarness h;
  h.settings.ADMIN_AUTH_MODE = "basic";
  h.settings.ADMIN_PASSWORD = "pw";
  h.settings.SCAN_ON_SHUTDOWN = true;
  h.settings.SCAN_ON_SHUTDOWN_MAX_SECONDS = 20;
  CatalogAgent& agent = h.make_agent(/*cloud_enabled=*/true);
  const std::string folder = h.make_drive_folder("Shoot", {{"a/one.mov", 10}, {"b/two.mov", 20}});
  const std::string slug = agent.add_drive("Shoot", folder)["slug"];

  // The next scan (the request's) holds its walk until it is cancelled;
  // later ones (the shutdown scan) run freely.
  std::atomic<int> scans{0};
  agent.scan_registry().on_scan_started = [&](RunningScan& scan) {
    if (scans++ != 0) return;
    scan.walk().after_folder = [&scan] {
      wait_for([&] { return scan.cancel_requested(); });
    };
  };

  std::unique_ptr<http::ApiBackend> backend = http::make_agent_backend(h.settings, agent);
  ServiceHooks hooks = agent_service_hooks(agent);
  auto served = std::async(std::launch::async, [&] { return serve(h.settings, hooks, kListenPort, backend.get()); });
  ASSERT_TRUE(wait_for([] { return call("GET", "/healthz").status == 200; })) << "the service did not start";

  // A second service on the same port does not start beside the first.
  EXPECT_EQ(serve(h.settings, ServiceHooks{}, kListenPort, nullptr), 1);
  EXPECT_TRUE(logs.contains("Cannot listen on 127.0.0.1:8787: the address is already in use"));

  const testing::HeaderList admin = {{"Authorization", basic_auth("admin", "pw")}};
  auto scan = std::async(std::launch::async, [&] { return call("POST", "/api/drives/" + slug + "/scan", admin); });
  ASSERT_TRUE(wait_for([&] { return agent.running_scan_count() == 1; })) << "the request's scan did not start";

  const auto begin = std::chrono::steady_clock::now();
  stop_serving();
  ASSERT_EQ(served.wait_for(kBound), std::future_status::ready) << "shutdown waited for the scan";
  EXPECT_EQ(served.get(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(h.settings.SCAN_ON_SHUTDOWN_MAX_SECONDS));

  // The request was answered as a cancel; the shutdown scan came after it.
  const Answer answered = scan.get();
  EXPECT_EQ(answered.status, 409) << answered.body;
  EXPECT_FALSE(agent.is_running());
  EXPECT_TRUE(logs.contains("Shutdown scan summary: completed=1/1")) << h.read_state_file("drives.json");
  EXPECT_EQ(scans.load(), 2);
  // Nothing is taken any more.
  EXPECT_EQ(call("GET", "/healthz").status, 0);
}

}  // namespace
}  // namespace lumora
