// Request-like threads add, list, rename, scan and delete drives while the
// scanner thread runs and another thread scans everything: drives.json must
// parse at every moment and no record may be lost or resurrected.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"
#include "agent/base/fs.h"

namespace lumora {
namespace {

using coretest::AgentHarness;

TEST(CatalogAgentStress, ConcurrentRequestsAndScannerKeepTheRegistryWhole) {
  AgentHarness h;
  CatalogAgent& a = h.make_agent(/*cloud_enabled=*/true);
  coretest::LogCapture quiet;  // keeps the expected failures off the console
  a.start();

  constexpr int kThreads = 4;
  constexpr int kRounds = 12;
  std::vector<std::set<std::string>> kept(kThreads);
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};

  // Reads the file over and over while it is being rewritten. A read that yields no text is passed
  // over; text that does not parse, or parses to something other than an array, counts as a bad
  // read.
  std::thread reader([&] {
    while (!done.load()) {
      auto text = read_file(h.state_file("drives.json"));
      if (!text) continue;
      try {
        if (!Json::parse(*text).is_array()) ++bad_reads;
      } catch (const std::exception&) {
        ++bad_reads;
      }
    }
  });
  std::thread sweeper([&] {
    while (!done.load()) a.scan_all_drives();
  });

  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      const std::string folder =
          h.make_drive_folder("w" + std::to_string(t), {{"a/b.bin", 10 + t}});
      std::vector<std::string> mine, folders;
      for (int r = 0; r < kRounds; ++r) {
        // One volume is registered once: each round's drive has its own folder.
        folders.push_back(folder + "/r" + std::to_string(r));
        std::filesystem::create_directories(folders.back() + "/a");
        std::ofstream(folders.back() + "/a/b.bin") << r;
        Json rec = a.add_drive("Worker " + std::to_string(t), folders.back());
        mine.push_back(rec["slug"]);
        a.list_drives();
        a.update_drive_project_name(mine.back(), "Renamed " + std::to_string(r));
        // An AgentError from the scan is accepted, since the drives left at the end are what is
        // tested. An exception of another type would leave the thread function and end the
        // process.
        try {
          a.scan_drive(mine.front());
        } catch (const AgentError&) {
        }
        // Adds a file to the folder of the oldest kept drive, so a later scan of it meets a
        // changed tree. The folders and mine lists are erased together to keep their fronts on the
        // same drive.
        std::ofstream(folders.front() + "/c" + std::to_string(r)) << r;
        // Rounds 2, 5, 8 and 11 each delete the oldest drive, so a worker adds 12 and keeps 8.
        if (r % 3 == 2) {
          a.delete_drive(mine.front());
          mine.erase(mine.begin());
          folders.erase(folders.begin());
        }
      }
      // Each worker writes only its own slot of a vector sized beforehand, and the slots are read
      // after the joins, so no lock is needed.
      kept[t] = std::set<std::string>(mine.begin(), mine.end());
    });
  }
  // The workers are joined before the flag is set, so reader and sweeper keep up the pressure
  // until the last request is through.
  for (auto& w : workers) w.join();
  done = true;
  sweeper.join();
  reader.join();
  a.stop();

  EXPECT_EQ(bad_reads.load(), 0);
  std::set<std::string> expected;
  for (const auto& k : kept) expected.insert(k.begin(), k.end());
  std::set<std::string> in_memory, in_file;
  for (const Json& r : a.list_drives()) in_memory.insert(r["slug"].get<std::string>());
  for (const Json& r : Json::parse(h.read_state_file("drives.json"))) in_file.insert(r["slug"].get<std::string>());
  EXPECT_EQ(in_memory, expected);
  EXPECT_EQ(in_file, expected);
  // Four workers with 12 - 12 / 3 = 8 drives each make 32. The slugs gather in sets, so two drives
  // given the same slug would bring the number below that.
  EXPECT_EQ(expected.size(), static_cast<size_t>(kThreads * (kRounds - kRounds / 3)));
}

}  // namespace
}  // namespace lumora
