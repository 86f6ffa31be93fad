#include <gtest/gtest.h>

#include "agent/cloud/remote_sync.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"
#include "agent/core/poll_scheduler.h"

namespace lumora {
namespace {

using coretest::AgentHarness;

// Firebase is configured and its last publish failed; it stays that way.
struct FailedFirebase final : UnconfiguredFirebase {
  bool enabled() const override { return true; }
  std::string last_publish_error() const override { return "Firebase publish failed: quota"; }
};

// The broker answers the claim with an empty queue. A Firebase publish
// failure from earlier does not turn that into a failed claim (which would
// back the command poll off towards a minute).
TEST(RemoteCommandPoll, EmptyQueueAfterAFirebaseFailureIsNotAnError) {
  AgentHarness h;
  h.firebase = std::make_unique<FailedFirebase>();
  CatalogAgent& agent = h.make_agent(true);
  ASSERT_EQ(agent.sync().publish_error_detail(), "Firebase publish failed: quota");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(agent.process_remote_scan_commands(true), 0);
  EXPECT_EQ(h.cloud->calls("claim_next_command"), 3);
  EXPECT_EQ(agent.scheduler().poll_state("commands").error_streak, 0);

  // A failed claim (the broker's own error) still counts.
  h.cloud->set_error("Could not reach broker sync endpoint: refused");
  agent.process_remote_scan_commands(true);
  EXPECT_EQ(agent.scheduler().poll_state("commands").error_streak, 1);
}

}  // namespace
}  // namespace lumora
