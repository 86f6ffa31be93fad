/*
 * Checks the logger against real files in a temporary folder. Injected clocks make the timestamps
 * predictable. Tests that read a file back first let the logger go out of scope, since its
 * destructor joins the writer after the last line.
 */
#include "menubar/core/app_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace lumora::menubar {
namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AppLoggerTest : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time apart.
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("menubar_logger_" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::remove_all(dir_); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
};

TEST_F(AppLoggerTest, TimestampFormat) {
  EXPECT_EQ(format_log_timestamp(1709647629123), "2024-03-05T14:07:09.123Z");
  EXPECT_EQ(format_log_timestamp(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(logs_directory_for_home("/Users/ed/"), "/Users/ed/Library/Application Support/KeldraAgent/runtime/logs");
}

TEST_F(AppLoggerTest, FirstLineCreatesTheFileAndFolderLaterLinesAppend) {
  const auto path = dir_ / "deep" / "logs" / "menu-app.log";
  // The writer thread reads this through the clock's reference, so it must outlive the logger and
  // change only while the queue is idle, hence the flush() before the increment.
  std::int64_t t = 1709647629123;
  {
    AppLogger logger(path.string(), [&t] { return t; });
    logger.log("first");
    logger.flush();
    ASSERT_TRUE(std::filesystem::exists(path));
    // 1001 ms moves both the second and the millisecond: 09.123 becomes 10.124.
    t += 1001;
    logger.log("second\nspans two lines");
  }  // destruction writes what was submitted
  EXPECT_EQ(read_all(path),
            "2024-03-05T14:07:09.123Z | first\n2024-03-05T14:07:10.124Z | second\nspans two lines\n");
}

TEST_F(AppLoggerTest, LinesFromSeveralThreadsStayWholeAndInCallOrderPerThread) {
  const auto path = dir_ / "menu-app.log";
  {
    AppLogger logger(path.string(), [] { return std::int64_t{0}; });
    std::thread a([&] {
      for (int i = 0; i < 200; ++i) logger.log("a" + std::to_string(i) + std::string(100, 'x'));
    });
    std::thread b([&] {
      for (int i = 0; i < 200; ++i) logger.log("b" + std::to_string(i) + std::string(100, 'y'));
    });
    a.join();
    b.join();
  }
  std::ifstream in(path);
  int next_a = 0, next_b = 0;
  for (std::string line; std::getline(in, line);) {
    std::string msg = line.substr(line.find(" | ") + 3);
    // The threads may interleave freely, so each has its own counter; a torn or swapped line
    // breaks the match.
    if (msg[0] == 'a') {
      EXPECT_EQ(msg, "a" + std::to_string(next_a++) + std::string(100, 'x'));
    } else {
      EXPECT_EQ(msg, "b" + std::to_string(next_b++) + std::string(100, 'y'));
    }
  }
  // Catches lines missing at the end, which the loop cannot notice.
  EXPECT_EQ(next_a, 200);
  EXPECT_EQ(next_b, 200);
}

TEST_F(AppLoggerTest, UnwritableFolderDropsLinesSilently) {
  // The folder cannot be created here, so opening the temporary file fails; flush() must still
  // return.
  AppLogger logger("/proc/no-such/menu-app.log");
  logger.log("lost");
  logger.flush();
  SUCCEED();
}

}  // namespace
}  // namespace lumora::menubar
