/*
 * Runs the remote command code against a fake broker queue and a fake agent, and compares what it
 * reports and schedules. FakeHost supplies the callbacks and keeps lists of completions, scans,
 * creates and scheduling calls, which the tests read afterwards. Two tables drive the execute
 * functions directly, one row per kind of outcome. The remaining tests fill the queue and call
 * poll_remote_commands, to check the order of work, the limit per poll, and the one scheduling
 * call that ends each poll.
 */
#include "agent/core/remote_commands.h"

#include <gtest/gtest.h>

#include "agent/core/catalog_agent.h"

namespace lumora {
namespace {

// A broker queue and an agent made of fakes; records every completion and
// scheduling call.
struct FakeHost {
  std::vector<Json> queue;
  std::string error;  // the broker's last error after an empty claim
  // Stands for the agent's scan and can be replaced by a test. host() calls it through the member,
  // so a replacement made before the call is the one that runs.
  std::function<Json(const std::string&)> scan = [](const std::string& slug) {
    return Json{{"slug", slug}, {"status", "scanned"}};
  };
  std::function<Json(const std::string&, const std::string&)> create =
      [](const std::string&, const std::string&) {
        return Json{{"slug", "new-a1b2c3"}, {"projectName", "New"}, {"publicUrl", " https://x/new "}};
      };
  struct Completion {
    std::string id;
    bool success;
    std::string message;
    Json result;
  };
  std::vector<Completion> completions;
  std::vector<std::string> scans, creates, schedule;
  std::set<std::string> claimed_ids;
  int activity = 0;

  // The callbacks capture `this`, so the FakeHost must stay alive and in place while the returned
  // host is used. Hosts made from one FakeHost share its records, so a second poll continues with
  // the same queue and the same set of ids.
  RemoteCommandHost host() {
    RemoteCommandHost h;
    h.claim = [this]() -> std::optional<Json> {
      if (queue.empty()) return std::nullopt;
      Json c = queue.front();
      queue.erase(queue.begin());
      return c;
    };
    h.last_error = [this] { return error; };
    h.complete = [this](const std::string& id, bool ok, const std::string& m, const Json& r) {
      completions.push_back({id, ok, m, r});
      return true;
    };
    h.scan = [this](const std::string& slug, const std::string& owner) {
      // Recorded before the call, so a scan that throws is still listed; the form is slug@owner.
      scans.push_back(slug + "@" + owner);
      return scan(slug);
    };
    h.create = [this](const std::string& p, const std::string& path, bool hidden, const std::string& owner) {
      creates.push_back(p + "|" + path + "|" + (hidden ? "hidden" : "plain") + "|" + owner);
      return create(p, path);
    };
    h.normalize_owner = [](const std::string& o) { return o.empty() ? std::string("local-admin") : o; };
    // Counts an id once for good, a simpler rule than the scheduler's, which lets an id count
    // again after the decay. Blank ids and other types never count.
    h.should_mark_interactive = [this](const std::string& id, const std::string& type) {
      if (id.empty() || (type != "scan_catalog" && type != "create_catalog")) return false;
      return claimed_ids.insert(id).second;
    };
    h.mark_activity = [this] { ++activity; };
    // `current` stands for a missing mode, where the choice is left to the scheduler.
    h.schedule_success = [this](std::optional<std::string> mode, const std::string& reason) {
      schedule.push_back(mode.value_or("current") + ":" + reason);
    };
    h.schedule_error = [this] { schedule.push_back("error"); };
    return h;
  }
};

TEST(RemoteCommands, ScanOutcomeTable) {
  struct Case {
    const char* name;
    Json command;
    // nullptr keeps the default of FakeHost, a scan that answers `scanned`.
    std::function<Json(const std::string&)> scan;
    bool success;
    std::string message;
    std::string status;
  };
  // Captures by copy, since the returned function runs after this call has ended. `text` is copied
  // as a pointer, which stays valid for the string literals passed in.
  auto throws = [](AgentErrorKind kind, const char* text) {
    return [=](const std::string&) -> Json { throw AgentError(kind, text); };
  };
  std::vector<Case> cases = {
      {"no slug", Json{{"commandId", "c1"}, {"slug", "  "}}, nullptr, false,
       "Remote scan command is missing catalog slug.", "invalid-command"},
      {"offline", Json{{"commandId", "c1"}, {"slug", "d1"}},
       [](const std::string& s) { return Json{{"slug", s}, {"status", "offline"}}; }, false,
       "Drive d1 is offline on the owning agent.", "offline"},
      {"scanned", Json{{"commandId", "c1"}, {"slug", " d1 "}}, nullptr, true, "Scan completed for d1.",
       "scanned"},
      {"deleted in the cloud", Json{{"commandId", "c1"}, {"slug", "d1"}},
       [](const std::string& s) { return Json{{"slug", s}, {"status", "deleted"}}; }, true,
       "Scan completed for d1.", "deleted"},
      {"not registered", Json{{"commandId", "c1"}, {"slug", "d1"}}, throws(AgentErrorKind::NotFound, "d1"),
       false, "Catalog d1 was not found on this agent.", "missing-catalog"},
      {"other owner", Json{{"commandId", "c1"}, {"slug", "d1"}}, throws(AgentErrorKind::Forbidden, "d1"),
       false, "Catalog d1 is not accessible for this agent.", "permission-denied"},
      {"other failure", Json{{"commandId", "c1"}, {"slug", "d1"}},
       throws(AgentErrorKind::OperationFailed, "disk full"), false, "Scan failed for d1: disk full", "error"},
  };
  for (const Case& c : cases) {
    FakeHost f;
    if (c.scan) f.scan = c.scan;
    execute_remote_scan_command(c.command, f.host());
    // One completion per row, rejected commands included: an early return in the run function
    // still leads to a completion.
    ASSERT_EQ(f.completions.size(), 1u) << c.name;
    EXPECT_EQ(f.completions[0].id, "c1") << c.name;
    EXPECT_EQ(f.completions[0].success, c.success) << c.name;
    EXPECT_EQ(f.completions[0].message, c.message) << c.name;
    EXPECT_EQ(f.completions[0].result.value("status", ""), c.status) << c.name;
  }
}

TEST(RemoteCommands, CreateOutcomeTable) {
  struct Case {
    const char* name;
    Json command;
    std::function<Json(const std::string&, const std::string&)> create;
    bool success;
    std::string message;
    std::string status;
  };
  auto throws = [](AgentErrorKind kind, const char* text) {
    return [=](const std::string&, const std::string&) -> Json { throw AgentError(kind, text); };
  };
  Json base = Json{{"commandId", "c2"}, {"commandType", "create_catalog"}, {"projectName", "New"},
                   {"volumePath", "/Volumes/New/"}};
  // Works on a copy, so a row made with it differs from `base` in a single field.
  auto with = [&](const char* key, Json value) {
    Json c = base;
    c[key] = std::move(value);
    return c;
  };
  std::vector<Case> cases = {
      {"no project", with("projectName", " \t "), nullptr, false,
       "Remote create command is missing project name.", "invalid-command"},
      {"no path", with("volumePath", ""), nullptr, false, "Remote create command is missing volume path.",
       "invalid-command"},
      {"created", base, nullptr, true, "Catalog created as new-a1b2c3.", "created"},
      {"created without slug", base, [](const std::string&, const std::string&) { return Json::object(); },
       true, "Catalog created.", "created"},
      {"invalid request", base,
       throws(AgentErrorKind::InvalidInput, "Selected path is not an available directory."), false,
       "Selected path is not an available directory.", "invalid-request"},
      {"invalid request without text", base, throws(AgentErrorKind::InvalidInput, ""), false,
       "Create command failed.", "invalid-request"},
      {"not permitted", base, throws(AgentErrorKind::Forbidden, "x"), false,
       "Catalog create command is not accessible for this agent.", "permission-denied"},
      {"other failure", base, throws(AgentErrorKind::OperationFailed, "boom"), false,
       "Create catalog failed: boom", "error"},
  };
  for (const Case& c : cases) {
    FakeHost f;
    if (c.create) f.create = c.create;
    execute_remote_create_command(c.command, f.host());
    ASSERT_EQ(f.completions.size(), 1u) << c.name;
    EXPECT_EQ(f.completions[0].success, c.success) << c.name;
    EXPECT_EQ(f.completions[0].message, c.message) << c.name;
    EXPECT_EQ(f.completions[0].result.value("status", ""), c.status) << c.name;
  }
  FakeHost f;
  execute_remote_create_command(with("projectName", "  My   New\tShow "), f.host());
  // One string covers four rules: runs of white space become one space, the trailing slash of the
  // path goes, a missing includeHidden reads as false, and a missing owner becomes local-admin.
  EXPECT_EQ(f.creates, (std::vector<std::string>{"My New Show|/Volumes/New|plain|local-admin"}));
  // No-break and ideographic spaces are white space too.
  FakeHost g;
  // The em space at the end is dropped like the no-break space at the start, so the name comes out
  // as in the plain case.
  execute_remote_create_command(with("projectName", "\u00a0My\u00a0\u00a0New\u3000Show\u2003"), g.host());
  EXPECT_EQ(g.creates, (std::vector<std::string>{"My New Show|/Volumes/New|plain|local-admin"}));
  // Looks back at the first command, run on `f`: the fake's publicUrl starts with a blank, which
  // must not reach the result.
  EXPECT_EQ(f.completions[0].result,
            (Json{{"status", "created"}, {"slug", "new-a1b2c3"}, {"projectName", "New"},
                  {"publicUrl", "https://x/new"}}));
}

TEST(RemoteCommands, PollRunsTypesInOrderAndCapsPerPoll) {
  FakeHost f;
  f.queue = {Json{{"commandId", "a"}, {"slug", "d1"}, {"ownerUid", "u1"}},               // no type: scan
             Json{{"commandId", "b"}, {"commandType", " SCAN_CATALOG "}, {"slug", "d2"}},  // upper case
             Json{{"commandId", "c"}, {"commandType", "reboot"}}};
  EXPECT_EQ(poll_remote_commands(2, f.host()), 2);
  EXPECT_EQ(f.scans, (std::vector<std::string>{"d1@u1", "d2@local-admin"}));
  // Two commands ran, but the poll is scheduled once, and the active window is opened once as
  // well.
  EXPECT_EQ(f.schedule, (std::vector<std::string>{"active:remote-command"}));
  EXPECT_EQ(f.activity, 1);
  // The third runs in the next poll; an unsupported type completes as such.
  EXPECT_EQ(poll_remote_commands(2, f.host()), 1);
  ASSERT_EQ(f.completions.size(), 3u);
  EXPECT_EQ(f.completions[2].message, "Unsupported remote command type: reboot");
  EXPECT_EQ(f.completions[2].result,
            (Json{{"status", "unsupported-command-type"}, {"commandType", "reboot"}}));
  // An unsupported type is no reason to go active, so no mode is forced here.
  EXPECT_EQ(f.schedule.back(), "current:command-maintenance");
}

TEST(RemoteCommands, CommandWithoutIdIsDroppedButCounts) {
  FakeHost f;
  f.queue = {Json{{"slug", "d1"}}, Json{{"commandId", "  "}, {"commandType", "create_catalog"}},
             Json{{"commandId", "z"}, {"slug", "d1"}}};
  // Commands without an id use up the limit as well: the first two fill it, and z stays queued
  // although it has an id and a slug.
  EXPECT_EQ(poll_remote_commands(2, f.host()), 2);
  EXPECT_TRUE(f.completions.empty());
  EXPECT_TRUE(f.scans.empty());
  EXPECT_EQ(f.queue.size(), 1u);
  EXPECT_EQ(f.schedule, (std::vector<std::string>{"current:command-maintenance"}));
}

// Both claims return nothing; the error text alone decides between a normal idle poll and a
// scheduled error.
TEST(RemoteCommands, EmptyQueueAndFailedClaimSchedule) {
  FakeHost idle;
  EXPECT_EQ(poll_remote_commands(2, idle.host()), 0);
  EXPECT_EQ(idle.schedule, (std::vector<std::string>{"current:command-idle"}));
  FakeHost broken;
  broken.error = "connection refused";
  EXPECT_EQ(poll_remote_commands(2, broken.host()), 0);
  EXPECT_EQ(broken.schedule, (std::vector<std::string>{"error"}));
}

TEST(RemoteCommands, SameIdClaimedAgainDoesNotReopenActiveWindow) {
  FakeHost f;
  f.queue = {Json{{"commandId", "a"}, {"slug", "d1"}}};
  poll_remote_commands(2, f.host());
  f.queue = {Json{{"commandId", "a"}, {"slug", "d1"}}};
  // The command runs and completes a second time. Only the active window is held back, because the
  // id is already in claimed_ids.
  poll_remote_commands(2, f.host());
  EXPECT_EQ(f.activity, 1);
  EXPECT_EQ(f.schedule, (std::vector<std::string>{"active:remote-command", "current:command-maintenance"}));
}

}  // namespace
}  // namespace lumora
