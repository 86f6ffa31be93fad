/*
 * Checks three parts of the Linux platform: running child processes, finding mount points and the
 * main loop. The process cases go both through ProcessRunner and straight through spawn_process,
 * so the raw outcome can be set beside what the runner passes on. One loop case runs on real time;
 * the other reads a clock variable that the test moves by hand between run_due calls.
 */
#include "menubar/linux/linux_platform.h"

#include <gtest/gtest.h>

#include "menubar/core/process_runner.h"

namespace lumora::menubar {
namespace {

TEST(SpawnProcessTest, ChildWritingAMegabyteToBothStreamsIsDrainedWhole) {
  // Through the runner as the app uses it, and the raw outcome below.
  AppLogger logger("/proc/no-such/menu-app.log");
  LinuxOptions options;
  options.volumes_folders = {"/nonexistent-volumes"};
  LinuxPlatform platform(options);
  ProcessResult pr = ProcessRunner::runSync(platform, logger, "/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' a"});
  EXPECT_EQ(pr.exitCode, 0);
  EXPECT_EQ(pr.stdout_text, std::string(1048576, 'a'));

  // A megabyte is far more than a pipe holds, so both streams have to be read while the child
  // runs. Reading stdout to its end first would hang: the shell keeps it open while blocked on a
  // full stderr.
  SpawnOutcome r = spawn_process(
      "/bin/sh", {"-c", "head -c 1048576 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b >&2; exit 7"});
  ASSERT_TRUE(r.launched);
  EXPECT_EQ(r.exit_code, 7);
  EXPECT_EQ(r.out, std::string(1048576, 'a'));
  EXPECT_EQ(r.err, std::string(1048576, 'b'));
}

TEST(SpawnProcessTest, MissingProgramIsALaunchFailureThatTheRunnerReportsAsExitCodeOne) {
  SpawnOutcome r = spawn_process("/no/such/agentctl.sh", {"start"});
  EXPECT_FALSE(r.launched);
  EXPECT_NE(r.launch_error.find("No such file"), std::string::npos);

  AppLogger logger("/proc/no-such/menu-app.log");  // lines dropped
  LinuxOptions options;
  options.volumes_folders = {"/nonexistent-volumes"};
  LinuxPlatform platform(options);
  ProcessResult pr = ProcessRunner::runSync(platform, logger, "/no/such/agentctl.sh", {"start"});
  EXPECT_EQ(pr.exitCode, 1);
  EXPECT_EQ(pr.stdout_text, "");
  EXPECT_EQ(pr.stderr_text, r.launch_error);
  // printf writes "ok" and the byte 0xFF, which cannot occur in UTF-8. The whole text is dropped,
  // "ok" included, while the exit code stays 0.
  ProcessResult bad = ProcessRunner::runSync(platform, logger, "/bin/printf", {"ok\\377"});
  EXPECT_EQ(bad.exitCode, 0);
  EXPECT_EQ(bad.stdout_text, "");  // not UTF-8
}

TEST(MountTableTest, MountPointsDirectlyBelowTheFolderWithEscapes) {
  const std::string info =
      "22 1 0:21 / /proc rw - proc proc rw\n"
      "90 30 0:50 / /Volumes rw - tmpfs tmpfs rw\n"
      "91 90 0:51 / /Volumes/Shoot\\040Day\\0401 rw - tmpfs tmpfs rw\n"
      "92 91 0:52 / /Volumes/Shoot\\040Day\\0401/inner rw - tmpfs tmpfs rw\n"
      "93 30 0:53 / /VolumesX/A rw - tmpfs tmpfs rw\n";
  // An escape is exactly three octal digits, so \0401 is a space followed by the digit 1. The
  // folder itself, the nested mount and /VolumesX, which merely shares the prefix, are left out.
  EXPECT_EQ(mount_points_below(info, "/Volumes"), (std::set<std::string>{"/Volumes/Shoot Day 1"}));
}

TEST(MainLoopTest, RunsWorkInDueOrderAndSubmissionOrder) {
  MainLoop loop;
  std::vector<int> order;
  loop.post_after(0.05, [&] { order.push_back(3); });
  loop.post([&] { order.push_back(1); });
  loop.post([&] { order.push_back(2); });
  loop.post_after(0.06, [&] {
    order.push_back(4);
    loop.stop();
  });
  loop.run();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(MainLoopTest, RepeatingTimerSkipsTicksMissedWhileTheLoopWasBusyOrTheClockJumped) {
  double clock = 100;
  MainLoop loop([&] { return clock; });
  int ticks = 0;
  int timer = loop.add_repeating(5, [&] { ++ticks; });
  clock = 105;
  loop.run_due();
  EXPECT_EQ(ticks, 1);
  // The clock goes from 105 to 135 inside run_due, passing the ticks due from 110 on. They
  // collapse into one, and the next is due at 140, not 5 seconds after the late one.
  loop.post([&] { clock += 30; });  // work that holds the main thread for 30 seconds
  loop.run_due();
  EXPECT_EQ(ticks, 2) << "one late tick, no catching up";
  clock = 139.9;
  loop.run_due();
  EXPECT_EQ(ticks, 2);
  clock = 140;
  loop.run_due();
  EXPECT_EQ(ticks, 3) << "back on the five-second schedule";
  clock += 3600;  // a jump as after a sleep
  loop.run_due();
  EXPECT_EQ(ticks, 4);
  loop.cancel_repeating(timer);
  clock += 60;
  loop.run_due();
  EXPECT_EQ(ticks, 4);
}

}  // namespace
}  // namespace lumora::menubar
