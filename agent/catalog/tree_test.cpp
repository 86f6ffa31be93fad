/*
 * Tests the walk that turns a folder on disk into a catalog tree, along with the file-name rule,
 * the thread-count rule and the tree's JSON form. The TreeTest cases make real files below a
 * temporary folder, run build_tree on it and compare counts, byte totals and child order, often as
 * one JSON string so that a difference at any depth shows. The progress and stop cases pass a
 * WalkProgress whose after_folder hook runs on the walking threads, so what the hook shares with
 * the test is locked or atomic. The open-file case repeats the walk in a child process, because
 * the lowered limit must not reach the test runner itself.
 */
#include "agent/catalog/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/base/own_limits.h"
#include "agent/base/text.h"
#include "agent/catalog/document.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

// Gives a test its own folder, named from the process id and the test name, so runs in parallel do
// not meet. The walked folder is one level further down and is called "Drive", which lets tests
// expect a fixed root name.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tree-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()) /
            "Drive";
    // Clears what an earlier run that ended before TearDown may have left under the same name;
    // stray files would change the counts.
    fs::remove_all(root_.parent_path());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_.parent_path()); }

  // Parent folders are made as needed, so "B/deep/more/x.mxf" also adds three folders to
  // folder_count. The stream is a temporary that closes at the end of the statement, so the full
  // size is on disk before a walk starts.
  void file(const fs::path& rel, size_t size) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << std::string(size, 'x');
  }
  // Names of the children of the root (or of `node`).
  std::vector<std::string> names(const BuildResult& b) {
    std::vector<std::string> out;
    for (const auto& c : b.tree->children(b.tree->root())) out.emplace_back(b.tree->name(c));
    return out;
  }

  fs::path root_;
};

// The system names stay out even when hidden names are wanted. They match by exact case:
// ".ds_store" counts as an ordinary hidden name, and "DS_Store" without the dot is simply visible.
TEST(ShouldIncludeTest, Rule) {
  struct Case {
    const char* name;
    bool hidden_off, hidden_on;
  } cases[] = {
      {"a.mov", true, true},      {".cache", false, true},   {".hidden", false, true},
      {".DS_Store", false, false}, {".Trashes", false, false}, {".Spotlight-V100", false, false},
      {".ds_store", false, true}, {"DS_Store", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(should_include(c.name), c.hidden_off);
    EXPECT_EQ(should_include(c.name, true), c.hidden_on);
  }
}

TEST_F(TreeTest, EmptyDrive) {
  BuildResult b = build_tree(root_.string());
  EXPECT_EQ(b.file_count, 0);
  // The root counts as a folder, so the lowest possible count is 1.
  EXPECT_EQ(b.folder_count, 1);
  EXPECT_EQ(b.tree->root().child_count, 0u);
  EXPECT_EQ(b.tree->name(b.tree->root()), "Drive");
  EXPECT_EQ(tree_to_json(*b.tree).dump(),
            R"({"type":"folder","name":"Drive","sizeBytes":0,"children":[]})");
  // A trailing slash does not change the root's name.
  EXPECT_EQ(build_tree(root_.string() + "/").tree->name(build_tree(root_.string() + "/").tree->root()),
            "Drive");
}

TEST_F(TreeTest, SizesCountsAndOrder) {
  file("b", 1);
  file("a.txt", 2);
  fs::create_directory(root_ / "A");
  file("B/clip.mov", 100);
  file("B/deep/more/x.mxf", 1000);
  file("A/z", 5);
  BuildResult b = build_tree(root_.string());
  // Folders come before files, and names within each group are ordered without regard to case: "A"
  // and "B" first, then "a.txt" and "b".
  EXPECT_EQ(names(b), (std::vector<std::string>{"A", "B", "a.txt", "b"}));
  EXPECT_EQ(b.file_count, 5);
  EXPECT_EQ(b.folder_count, 5);  // root, A, B, deep, more
  // 1 + 2 + 100 + 1000 + 5: a folder's size is the sum of everything below it, at any depth. For
  // "B" below that gives 100 + 1000 = 1100.
  EXPECT_EQ(b.tree->root().size_bytes, 1108);
  EXPECT_EQ(tree_to_json(*b.tree)["children"][1].dump(),
            R"({"type":"folder","name":"B","sizeBytes":1100,"children":[)"
            R"({"type":"folder","name":"deep","sizeBytes":1000,"children":[)"
            R"({"type":"folder","name":"more","sizeBytes":1000,"children":[)"
            R"({"type":"file","name":"x.mxf","sizeBytes":1000}]}]},)"
            R"({"type":"file","name":"clip.mov","sizeBytes":100}]})");
}

// Many folders in a few levels, so a walk has plenty of folders left to read
// when a test holds or stops it. 1 + 6 + 36 folders, 3 files of 10 bytes each.
void make_wide_tree(const fs::path& root) {
  for (int a = 0; a < 6; ++a)
    for (int b = 0; b < 6; ++b) {
      const fs::path dir = root / ("d" + std::to_string(a)) / ("e" + std::to_string(b));
      fs::create_directories(dir);
      for (int f = 0; f < 3; ++f) std::ofstream(dir / ("f" + std::to_string(f))) << std::string(10, 'x');
    }
}

// The single-threaded walk is the reference. Comparing the dumped JSON covers names, sizes and
// child order at once, so a result that depended on which thread finished first would show up
// here.
TEST_F(TreeTest, TheTreeDoesNotDependOnTheThreadCount) {
  make_wide_tree(root_);
  // One branch goes a level deeper than the rest, so the tree is not perfectly even.
  file("d2/e3/deeper/clip.mov", 7);
  const BuildResult one = build_tree(root_.string(), false, 0, nullptr, 1);
  const std::string expected = tree_to_json(*one.tree).dump();
  for (unsigned threads : {2u, 5u, 16u, 64u}) {
    const BuildResult b = build_tree(root_.string(), false, 0, nullptr, threads);
    EXPECT_EQ(tree_to_json(*b.tree).dump(), expected) << threads << " threads";
    EXPECT_EQ(b.file_count, one.file_count);
    EXPECT_EQ(b.folder_count, one.folder_count);
  }
}

// A setting other than 0 wins over the kind of disk (8 on a rotational disk stays 8) but is
// capped, 1000 becoming 256. Without a setting a rotational disk gets one thread; otherwise 1, 2
// and 4 CPUs give 8, 16 and 32 threads, and 12 CPUs still give 32. An unknown CPU count of 0 gives
// 1.
TEST(WalkThreadsTest, SettingThenDiskThenCpus) {
  const struct {
    unsigned setting;
    bool rotational;
    unsigned cpus, expected;
  } cases[] = {
      {0, false, 1, 8},  {0, false, 2, 16},   {0, false, 4, 32},  {0, false, 12, 32},
      {0, false, 5000, kMaxWalkThreads},      {0, false, 0, 1},   {0, true, 12, 1},
      {8, true, 12, 8},  {3, false, 12, 3},
      {2, false, 1, 2},  {1000, false, 4, 256},
  };
  for (const auto& c : cases)
    EXPECT_EQ(walk_threads_for(c.setting, c.rotational, c.cpus), c.expected)
        << c.setting << " " << c.rotational << " " << c.cpus;
}

TEST_F(TreeTest, ProgressEndsAtTheResultsCounts) {
  make_wide_tree(root_);
  file("top.txt", 7);
  WalkProgress progress;
  int folders_read = 0;  // the hook runs on walking threads, one folder at a time each
  std::mutex mu;
  progress.after_folder = [&] {
    std::lock_guard<std::mutex> lock(mu);
    ++folders_read;
  };
  BuildResult b = build_tree(root_.string(), false, 0, &progress);
  // 36 inner folders with 3 files each make 108, and top.txt is one more.
  EXPECT_EQ(b.file_count, 109);
  EXPECT_EQ(progress.files.load(), b.file_count);
  EXPECT_EQ(progress.folders.load(), b.folder_count);
  EXPECT_EQ(progress.bytes.load(), b.tree->root().size_bytes);
  EXPECT_EQ(folders_read, 43);  // every folder once, the root included
}

// A walk held after some folders shows counts between none and all of them
// to a reader on another thread, then goes on to the same result.
TEST_F(TreeTest, ProgressRisesWhileTheWalkIsHeld) {
  make_wide_tree(root_);
  WalkProgress progress;
  std::mutex mu;
  std::condition_variable cv;
  int folders_read = 0;
  bool released = false;
  progress.after_folder = [&] {
    // The first nine calls pass straight through. The tenth wakes the test, and from then on a
    // walking thread that enters the hook sleeps until `released` is set, which freezes the walk
    // part of the way.
    std::unique_lock<std::mutex> lock(mu);
    if (++folders_read == 10) cv.notify_all();
    cv.wait(lock, [&] { return released || folders_read < 10; });
  };
  BuildResult b;
  std::thread walk([&] { b = build_tree(root_.string(), false, 0, &progress); });
  int64_t seen_files = 0;
  {
    std::unique_lock<std::mutex> lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return folders_read >= 10; }))
        << "the walk never read 10 folders";
    seen_files = progress.files.load();
    EXPECT_GT(progress.folders.load(), 1);
    // Set under the mutex that the hook's wait uses, so a walking thread cannot check the flag and
    // then miss the wake-up that follows.
    released = true;
  }
  cv.notify_all();
  // The walking thread assigns `b`, so it may be read only after the join.
  walk.join();
  // Ten folders have been read by now, and only the root and the six "d" folders hold no files, so
  // at least three of the ten hold three files each.
  EXPECT_GT(seen_files, 0);
  EXPECT_LT(seen_files, 108);
  EXPECT_EQ(b.file_count, 108);
  EXPECT_EQ(progress.files.load(), 108);
}

// A stop request ends the walk before the next folder: at most the folders
// other threads had already opened are still read.
TEST_F(TreeTest, StopEndsTheWalkAtTheNextFolder) {
  make_wide_tree(root_);
  for (int stop_after : {0, 1, 5}) {
    SCOPED_TRACE(stop_after);
    WalkProgress progress;
    std::atomic<int> folders_read{0};
    // The hook counts up before it compares, so it can never see 0; a stop before the first folder
    // has to be set here.
    if (stop_after == 0) progress.stop = true;
    progress.after_folder = [&] {
      if (++folders_read == stop_after) progress.stop = true;
    };
    // A stopped walk throws instead of returning what it had gathered, so a partial tree cannot be
    // taken for a whole one.
    EXPECT_THROW(build_tree(root_.string(), false, 0, &progress), WalkStopped);
    EXPECT_LE(folders_read.load(), stop_after + 4);  // at most 4 walking threads
  }
}

// ftruncate sets the length without writing data, so the file takes up almost no disk space. The
// check fails if sizes came from allocated blocks, and also if they passed through 32 bits, since
// 5,000,000,000 does not fit there.
TEST_F(TreeTest, SizeIsLengthNotAllocation) {
  int fd = ::open((root_ / "sparse.mov").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 5'000'000'000LL), 0);
  ::close(fd);
  BuildResult b = build_tree(root_.string());
  EXPECT_EQ(b.tree->root().size_bytes, 5'000'000'000LL);
}

TEST_F(TreeTest, UnicodeLowerCaseOrder) {
  // Full lower-casing puts "ωa" before "ΩB"; byte order of the raw names
  // (Ω < ω) would not.
  file("\xCE\xA9" "B", 1);
  // The literals are split before "a" and "B" because a hex escape takes in all hex digits that
  // follow it; "\x89a" would be read as one escape too large for a char.
  file("\xCF\x89" "a", 1);
  file("zeta", 1);
  file("\xC3\x89" "mile", 1);  // Émile sorts after zeta (é > z)
  BuildResult b = build_tree(root_.string());
  EXPECT_EQ(names(b), (std::vector<std::string>{"zeta", "\xC3\x89mile", "\xCF\x89" "a",
                                                "\xCE\xA9" "B"}));
  // One letter can become two code points, here growing from two bytes to three, so a lower-cased
  // name need not have the length of the original.
  EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");  // İ -> i + combining dot
  EXPECT_EQ(unicode_lower("ABC-xyz"), "abc-xyz");
}

// Hidden names are left out at depth as well as at the root, and their bytes do not count: without
// them only sub/visible with 8 bytes remains. With them the two .DS_Store files (5 and 6 bytes)
// are still missing from the total.
TEST_F(TreeTest, HiddenNames) {
  file(".hidden", 3);
  file(".cache/inner", 4);
  file(".DS_Store", 5);
  file("sub/.DS_Store", 6);
  file("sub/.secret", 7);
  file("sub/visible", 8);
  BuildResult off = build_tree(root_.string(), false);
  EXPECT_EQ(names(off), (std::vector<std::string>{"sub"}));
  EXPECT_EQ(off.tree->root().size_bytes, 8);
  EXPECT_EQ(off.file_count, 1);
  BuildResult on = build_tree(root_.string(), true);
  EXPECT_EQ(names(on), (std::vector<std::string>{".cache", "sub", ".hidden"}));
  EXPECT_EQ(on.tree->root().size_bytes, 3 + 4 + 7 + 8);
  EXPECT_EQ(on.file_count, 4);
}

// Following link-to-big would count the 3000 bytes twice, and following big/loop would lead back
// to the root again and again. Opening the pipe for reading would block, as nothing writes to it.
TEST_F(TreeTest, LinksAndSpecialFilesLeaveNoTrace) {
  file("big/one", 1000);
  file("big/two", 2000);
  fs::create_directory_symlink(root_ / "big", root_ / "link-to-big");
  fs::create_symlink(root_ / "big/one", root_ / "link-to-file");
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  ASSERT_EQ(::mkfifo((root_ / "pipe").c_str(), 0644), 0);
  fs::create_directory_symlink(root_, root_ / "big" / "loop");
  BuildResult b = build_tree(root_.string());
  EXPECT_EQ(names(b), (std::vector<std::string>{"big"}));
  EXPECT_EQ(b.tree->root().size_bytes, 3000);
  EXPECT_EQ(b.file_count, 2);
  EXPECT_EQ(b.folder_count, 2);
}

TEST_F(TreeTest, NamesThatAreNotUtf8AreMended) {
  // The bytes FF and FE cannot occur in UTF-8; each is replaced by U+FFFD, which is EF BF BD in
  // the expected names.
  file("bad\xFF.txt", 2);
  file("dir\xFE/inside", 9);
  BuildResult b = build_tree(root_.string());
  EXPECT_EQ(names(b), (std::vector<std::string>{"dir\xEF\xBF\xBD", "bad\xEF\xBF\xBD.txt"}));
  // The folder was still opened by its on-disk name.
  EXPECT_EQ(b.tree->root().size_bytes, 11);
  EXPECT_EQ(b.file_count, 2);
  CatalogDocument doc = make_catalog_document("s", "p", "v", "/v", false, "t", "Unknown", {}, b);
  std::string text = catalog_document_compact_json(doc);
  Json parsed = Json::parse(text);  // throws on invalid UTF-8
  EXPECT_EQ(parsed["tree"]["children"][0]["name"], "dir\xEF\xBF\xBD");
}

// A root that does not exist gives an empty tree and no exception, unlike running out of
// descriptors, which must fail.
TEST_F(TreeTest, MissingRootGivesEmptyNode) {
  BuildResult b = build_tree((root_ / "gone").string());
  EXPECT_EQ(b.file_count, 0);
  EXPECT_EQ(b.folder_count, 1);
  EXPECT_EQ(b.tree->name(b.tree->root()), "gone");
}

TEST_F(TreeTest, VeryDeepTreesAreBounded) {
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY);
  // Each folder is made relative to its open parent, so the path given to the system stays one
  // letter long at any depth, and closing the parent keeps the number of open descriptors
  // constant.
  for (int i = 0; i < kMaxTreeDepth + 10; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
  }
  ::close(fd);
  BuildResult b = build_tree(root_.string());
  // The disk holds kMaxTreeDepth + 11 folders with the root, so the deepest nine are missing from
  // the result and no error is raised.
  EXPECT_EQ(b.folder_count, kMaxTreeDepth + 2);  // the root, 512 read levels, one empty
  // Removing needs the same relative walk; fs::remove_all copes.
}

// A folder tree 120 levels deep (one file and eight empty side folders per
// level, read after the deeper levels, so each level stays open meanwhile) walked in a child process whose open-file limit is low: the
// walker gives the whole catalog or fails, never a short one.
TEST_F(TreeTest, LowOpenFileLimitGivesTheWholeTreeOrAFailure) {
  constexpr int kLevels = 120;
  fs::path at = root_;
  for (int i = 0; i < kLevels; ++i) {
    at /= "level" + std::to_string(i);
    // This also creates the level folder itself, which the file below needs.
    for (int s = 0; s < 8; ++s) fs::create_directories(at / ("side" + std::to_string(s)));
    std::ofstream(at / "f.bin") << "x";
  }
  // The reference, walked under the normal limit: 1 root + 120 levels + 960 side folders = 1081
  // folders.
  const BuildResult full = build_tree(root_.string());
  ASSERT_EQ(full.file_count, kLevels);
  // Puts the outcome into text so that whole results and failures can be compared as strings. Only
  // ServiceUnavailableError is turned into text.
  auto walk = [&] {
    try {
      BuildResult b = build_tree(root_.string());
      return std::to_string(b.file_count) + " files, " + std::to_string(b.folder_count) + " folders, " +
             std::to_string(b.unreadable_folder_count) + " unreadable";
    } catch (const ServiceUnavailableError& e) {
      return std::string("failed: ") + e.what();
    }
  };
  // No descriptor left: the root cannot be opened; one left: the first
  // folder below it cannot.
  EXPECT_EQ(testing::run_with_open_file_limit(0, true, walk, walk),
            "failed: The scan of " + root_.string() + " stopped at " + root_.string() +
                ": Too many open files. This is a limit of the agent, not a fault of the drive; "
                "nothing was stored and the previous catalog is kept.");
  // The root takes the one descriptor, so the failure names level0. rfind with position 0 tests
  // for a prefix, leaving the rest of the message open.
  const std::string one_left = testing::run_with_open_file_limit(1, true, walk, walk);
  EXPECT_EQ(one_left.rfind("failed: The scan of " + root_.string() + " stopped at " + root_.string() +
                               "/level0: Too many open files.",
                           0),
            0u)
      << one_left;
  // Either outcome is accepted at these limits, and the printed line shows which one occurred. A
  // failure must blame the agent's limit; a success must match the reference with no unreadable
  // folder, so a folder skipped for want of a descriptor fails the test.
  for (rlim_t limit : {12, 20, 64, 256}) {
    SCOPED_TRACE(limit);
    const std::string out = testing::run_with_open_file_limit(limit, false, walk);
    std::printf("open-file limit %llu: %s\n", static_cast<unsigned long long>(limit), out.c_str());
    if (out.rfind("failed: ", 0) == 0) {
      EXPECT_NE(out.find("limit of the agent"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out, std::to_string(kLevels) + " files, " + std::to_string(full.folder_count) +
                         " folders, 0 unreadable");
    }
  }
}

// `count` covers all visible entries while `sample` is cut, to 8 by default or to the third
// argument. With hidden names on, .hidden makes 11 and .DS_Store stays out.
TEST_F(TreeTest, VisibleRootEntries) {
  for (int i = 0; i < 10; ++i) file("f" + std::to_string(i), 1);
  file(".hidden", 1);
  file(".DS_Store", 1);
  VisibleEntries v = visible_root_entries(root_.string());
  EXPECT_EQ(v.count, 10);
  EXPECT_EQ(v.sample.size(), 8u);
  EXPECT_EQ(visible_root_entries(root_.string(), true, 3).count, 11);
  EXPECT_EQ(visible_root_entries(root_.string(), true, 3).sample.size(), 3u);
  // Unlike build_tree, this reports a missing root by throwing.
  EXPECT_THROW(visible_root_entries((root_ / "missing").string()), std::system_error);
}

// File "z" stands before folder "a", an order the walk would not produce, so this passes only if
// reading the JSON keeps the given order and does not sort again.
TEST(TreeJsonTest, RoundTripKeepsOrderAndSizes) {
  Json j = Json::parse(
      R"({"type":"folder","name":"R","sizeBytes":7,"children":[{"type":"file","name":"z","sizeBytes":3},)"
      R"({"type":"folder","name":"a","sizeBytes":4,"children":[{"type":"file","name":"f","sizeBytes":4}]}]})");
  auto tree = tree_from_json(j);
  EXPECT_EQ(tree_to_json(*tree), j);
}

}  // namespace
}  // namespace lumora
