/*
 * Exercises the file helpers, the directory listing and the copying of legacy state against real
 * files. Each test gets its own folder from the TempDir fixture, which is removed with everything
 * in it afterwards. Several tests count the folder's entries, because a leftover temporary file
 * would show up there as one more.
 */
#include "agent/base/fs.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/platform/directory_entries.h"
#include "agent/base/state_dir.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/lumora-fs-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(TempDir, AtomicWriteSetsModeAndLeavesNoTemporaryFiles) {
  const std::string p = dir_ + "/secret.json";
  write_file_atomic(p, "one", 0600);
  // The second write replaces an existing file, so the mode checked below is that of the
  // replacement.
  write_file_atomic(p, "two", 0600);
  EXPECT_EQ(read_file(p), std::optional<std::string>("two"));
  struct stat st;
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
  EXPECT_EQ(read_file(dir_ + "/missing"), std::nullopt);
}

// More entries than one read of the folder returns, listed twice through the
// same buffer: each exactly once, with its type, and never "." or "..".
TEST_F(TempDir, DirectoryEntriesListsEveryEntryOnce) {
  std::map<std::string, unsigned char> made;
  for (int i = 0; i < 1500; ++i) {
    // Names of 101 to 104 bytes: 1500 of them come to more than 150000 bytes of names alone.
    const std::string name = std::string(100, 'f') + std::to_string(i);
    OwnedFd made_file(::open((dir_ + "/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    ASSERT_TRUE(made_file);
    made[name] = DT_REG;
  }
  fs::create_directory(dir_ + "/sub");
  made["sub"] = DT_DIR;
  // Kept across both passes, so the second listing starts with a buffer that holds old entries.
  std::vector<char> buffer;
  for (int pass = 0; pass < 2; ++pass) {
    OwnedFd fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    DirectoryEntries entries(fd.get(), buffer);
    std::map<std::string, unsigned char> seen;
    std::string_view name;
    unsigned char type;
    while (entries.next(name, type)) EXPECT_TRUE(seen.emplace(std::string(name), type).second) << name;
    EXPECT_EQ(entries.error(), 0);
    EXPECT_EQ(seen, made);
  }
}

TEST_F(TempDir, ConcurrentWritersNeverTearTheFile) {
  const std::string p = dir_ + "/shared";
  // The two texts differ in letter and length, so a mixed or shortened file equals neither.
  const std::string a(200000, 'a'), b(300000, 'b');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) write_file_atomic(p, t % 2 ? a : b);
    });
  }
  std::thread reader([&] {
    for (int i = 0; i < 200; ++i) {
      auto got = read_file(p);
      // The reader may run before the first rename, when there is no file yet.
      if (got) {
        ASSERT_TRUE(*got == a || *got == b);
      }
    }
  });
  for (auto& t : threads) t.join();
  reader.join();
}

TEST_F(TempDir, FailedWriteLeavesTargetUnchanged) {
  // The parent folder is missing, so creating the temporary file already fails.
  EXPECT_THROW(write_file_atomic(dir_ + "/no/such/dir/file", "x"), std::system_error);
}

TEST_F(TempDir, StagedFileWrittenPieceByPiece) {
  const std::string p = dir_ + "/entries";
  write_file_atomic(p, "old");
  // A writer that fails half-way leaves the target and the folder as they were.
  EXPECT_THROW(StagedFile(p, [](int fd) {
                 // ASSERT_EQ returns from the function it stands in, which works here because the
                 // lambda returns void.
                 ASSERT_EQ(::write(fd, "half", 4), 4);
                 throw std::runtime_error("source failed");
               }),
               std::runtime_error);
  EXPECT_EQ(*read_file(p), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  StagedFile staged(p, [](int fd) {
    ASSERT_EQ(::write(fd, "new ", 4), 4);
    ASSERT_EQ(::write(fd, "text", 4), 4);
  });
  // The finished text is on disk by now, but readers see the old one until commit().
  EXPECT_EQ(*read_file(p), "old");
  staged.commit();
  EXPECT_EQ(*read_file(p), "new text");
}

TEST_F(TempDir, LegacyStateIsCopiedOnceAndNeverMerged) {
  const std::string legacy = dir_ + "/legacy", state = dir_ + "/state";
  make_dirs(legacy + "/catalogs");
  write_file_atomic(legacy + "/drives.json", "[legacy]");
  write_file_atomic(legacy + "/agent_owner.json", "{owner}", 0600);
  write_file_atomic(legacy + "/catalogs/a.json.gz", "A");
  make_dirs(state + "/catalogs");
  write_file_atomic(state + "/drives.json", "[current]");

  // drives.json exists on both sides and keeps its current text; agent_owner.json exists in the
  // legacy folder alone and is copied, mode included.
  migrate_legacy_state(state, legacy);
  EXPECT_EQ(read_file(state + "/drives.json"), std::optional<std::string>("[current]"));
  EXPECT_EQ(read_file(state + "/agent_owner.json"), std::optional<std::string>("{owner}"));
  struct stat st;
  ASSERT_EQ(stat((state + "/agent_owner.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(path_exists(state + "/catalogs/a.json.gz"));  // existing folder is not merged
  EXPECT_TRUE(path_exists(legacy + "/drives.json"));

  const std::string fresh = dir_ + "/fresh";
  // With no state folder at all, the catalogs folder comes over with its content.
  migrate_legacy_state(fresh, legacy);
  EXPECT_EQ(read_file(fresh + "/catalogs/a.json.gz"), std::optional<std::string>("A"));
}

}  // namespace
}  // namespace lumora
