/*
 * Runs run_hash_job over small directories of files built for each test and checks the outcomes,
 * the reason texts and the progress counters. media_bytes makes repeatable content, expect turns
 * content into a job entry with its size and hashes, and write_text puts content on disk, so a
 * test makes a mismatch by writing something other than what it gave to expect. Two hooks steer
 * the job from inside: after_chunk cancels at a known point, and open_file stands in for open
 * errors that real files rarely give.
 */
#include "agent/mhl/verify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agent/mhl/mhl_test_support.h"

namespace lumora::mhl {
namespace {

using namespace lumora::mhl::testing;

std::string media_bytes(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // This is a xorshift32 generator, which would stay at zero once its state is zero. The + 1 keeps
  // seed 0 usable: its state starts at 1.
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

HashJobFile expect(const std::string& path, const std::string& bytes, HashFormats formats) {
  HashJobFile f;
  f.path = path;
  f.size = static_cast<int64_t>(bytes.size());
  f.expected = hash_bytes(bytes, formats);
  return f;
}

TEST(HashJob, FindsOneFlippedByteAndAMissingFile) {
  TempDir card;
  const std::string a = media_bytes(3 << 20, 1), b = media_bytes((2 << 20) + 17, 2), d = media_bytes(70000, 4);
  write_text(card.path() + "/Clips/A.mov", a);
  std::string flipped = b;
  // Offset 1 << 20 is the first byte of the 17th 64 KiB buffer, and flipping one bit leaves the
  // size equal, so only the hash can tell.
  flipped[1 << 20] ^= 0x01;
  write_text(card.path() + "/Clips/B.mov", flipped);
  write_text(card.path() + "/Clips/D.mov", d);
  const std::vector<HashJobFile> files = {
      expect("Clips/A.mov", a, {HashFormat::Xxh64}),
      expect("Clips/B.mov", b, {HashFormat::Xxh64}),
      expect("Clips/C.mov", "gone", {HashFormat::Xxh64}),
      expect("Clips/D.mov", d, {HashFormat::Md5, HashFormat::C4, HashFormat::Xxh128, HashFormat::Xxh3}),
  };
  HashJobProgress progress;
  HashJobOptions options;
  // B fills 32 buffers and 17 bytes, D one buffer and 4464 bytes, so both end in a partial buffer.
  options.buffer_bytes = 64 << 10;
  const HashJobResult r = run_hash_job(card.path(), files, &progress, options);
  EXPECT_FALSE(r.cancelled);
  ASSERT_EQ(r.files.size(), 4u);
  EXPECT_EQ(r.verified, 2);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(r.missing, 1);
  EXPECT_EQ(r.files[0].outcome, FileOutcome::Verified);
  EXPECT_EQ(r.files[1].outcome, FileOutcome::Failed);
  EXPECT_EQ(r.files[1].path, "Clips/B.mov");
  EXPECT_EQ(r.files[1].reason, "xxh64 differs");
  EXPECT_EQ(r.files[2].outcome, FileOutcome::Missing);
  EXPECT_EQ(r.files[3].outcome, FileOutcome::Verified);
  EXPECT_EQ(value_of(r.files[3].computed, HashFormat::C4), c4_id(d));
  // The missing file counts as done. It adds its 4 expected bytes to bytes_total but none to
  // bytes_done: 5312897 of 5312901.
  EXPECT_EQ(progress.files_done.load(), 4);
  EXPECT_EQ(progress.files_total.load(), 4);
  EXPECT_EQ(progress.bytes_done.load(), static_cast<int64_t>(a.size() + b.size() + d.size()));
  EXPECT_EQ(progress.bytes_total.load(), static_cast<int64_t>(a.size() + b.size() + 4 + d.size()));
}

TEST(HashJob, CancelStopsMidFile) {
  TempDir card;
  std::vector<HashJobFile> files;
  for (int i = 0; i < 3; ++i) {
    const std::string bytes = media_bytes(1 << 20, static_cast<unsigned>(i));
    write_text(card.path() + "/f" + std::to_string(i), bytes);
    files.push_back(expect("f" + std::to_string(i), bytes, {HashFormat::Xxh64}));
  }
  HashJobProgress progress;
  int chunks = 0;
  // The second file's first chunk: a cancel from another thread lands here.
  progress.after_chunk = [&] {
    if (++chunks == 17) progress.cancel = true;
  };
  HashJobOptions options;
  options.buffer_bytes = 64 << 10;  // 16 chunks per file
  const HashJobResult r = run_hash_job(card.path(), files, &progress, options);
  EXPECT_TRUE(r.cancelled);
  // The file cut short gets no result at all, not a failed one.
  ASSERT_EQ(r.files.size(), 1u);
  EXPECT_EQ(r.files[0].outcome, FileOutcome::Verified);
  EXPECT_EQ(progress.files_done.load(), 1);
  // Bytes of the unfinished file still count: 1048576 + 65536 = 1114112.
  EXPECT_EQ(progress.bytes_done.load(), (1 << 20) + (64 << 10));
  EXPECT_EQ(chunks, 17);
}

TEST(HashJob, FilesThatCannotBeReadAndNewFiles) {
  TempDir card;
  write_text(card.path() + "/plain", "plain");
  // The link's target holds the very bytes whose hash is expected, so Failed comes from refusing
  // the link and not from its content.
  ASSERT_EQ(::symlink("plain", (card.path() + "/link").c_str()), 0);
  // A blocking read-only open of a FIFO waits for a writer, and there is none, so a job that
  // opened it that way would hang here.
  ASSERT_EQ(::mkfifo((card.path() + "/fifo").c_str(), 0644), 0);
  ::mkdir((card.path() + "/folder").c_str(), 0755);
  struct Case {
    const char* path;
    int injected_error;  // 0: the real file
    int64_t size;  // negative: an estimate of minus that
    bool with_hash;
    // A path below a regular file, as in plain/sub, counts as Missing and not as unreadable.
    FileOutcome outcome;
    const char* reason;
  } cases[] = {
      {"plain", 0, 5, false, FileOutcome::Hashed, ""},
      {"plain", 0, 6, false, FileOutcome::Failed, "size is 5, not 6"},
      {"plain", 0, -6, false, FileOutcome::Hashed, ""},  // an estimate of 6
      {"plain", 0, 5, true, FileOutcome::Verified, ""},
      {"link", 0, 5, true, FileOutcome::Failed, "unreadable: a symbolic link"},
      {"fifo", 0, 5, true, FileOutcome::Failed, "unreadable: not a regular file"},
      {"folder", 0, 5, true, FileOutcome::Failed, "unreadable: not a regular file"},
      {"plain", EIO, 5, true, FileOutcome::Failed, "unreadable: Input/output error"},
      {"plain/sub", 0, 5, true, FileOutcome::Missing, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    HashJobFile f;
    f.path = c.path;
    f.size = c.size < 0 ? -c.size : c.size;
    f.size_is_estimate = c.size < 0;
    // Cases without an expected hash still need a format to compute; the Hashed branch below reads
    // it back.
    f.formats = {HashFormat::Sha1};
    if (c.with_hash) f.expected = hash_bytes("plain", {HashFormat::Sha1});
    HashJobOptions options;
    // The hook reports failure as a negative errno.
    if (c.injected_error) options.open_file = [&](const std::string&) { return -c.injected_error; };
    const HashJobResult r = run_hash_job(card.path(), {f}, nullptr, options);
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].outcome, c.outcome);
    EXPECT_EQ(r.files[0].reason, c.reason);
    if (c.outcome == FileOutcome::Hashed) {
      EXPECT_EQ(value_of(r.files[0].computed, HashFormat::Sha1),
                value_of(hash_bytes("plain", {HashFormat::Sha1}), HashFormat::Sha1));
    }
  }
  // Out of descriptors is the agent's own limit, not a fact about the file.
  HashJobOptions exhausted;
  exhausted.open_file = [](const std::string&) { return -EMFILE; };
  HashJobFile f;
  f.path = "plain";
  EXPECT_THROW(run_hash_job(card.path(), {f}, nullptr, exhausted), ResourceLimit);
}

}  // namespace
}  // namespace lumora::mhl
