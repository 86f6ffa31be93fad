/*
 * Checks that a clips document survives the trip through its gzip file, that files which cannot be
 * read come back as an empty document with a logged message, and that a cached entry is matched on
 * path, size and modification time together. The file tests share a fixture with a scratch
 * directory and a string that captures log messages, so silence can be asserted as well as
 * failure. sample() supplies a probed video, a failed probe and a sequence with a gap.
 */
#include "agent/media/clips_document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/gzip_stream.h"
#include "agent/catalog/json_stream.h"

namespace lumora {
namespace {

class ClipsDocumentFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of one another's directory.
    // Tests in one process reuse the name, which works because TearDown removes the directory.
    dir_ = std::filesystem::temp_directory_path() / ("clips-doc-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    set_log_sink([this](LogLevel, const std::string& m) { logged_ += m + "\n"; });
  }
  void TearDown() override {
    // The sink captured a pointer to this fixture, so it has to be gone before the fixture is.
    set_log_sink(nullptr);
    std::filesystem::remove_all(dir_);
  }
  // Compresses chosen text, so that a case can get past decompression and fail later, in the JSON
  // or its fields.
  static std::string gzip(const std::string& text) {
    std::string out;
    GzipStream gz(out, 1);
    gz.write(text.data(), text.size());
    gz.finish();
    return out;
  }
  std::string dir_;
  std::string logged_;
};

ClipsDocument sample() {
  ClipsDocument doc;
  doc.slug = "shoot-a1b2c3";
  doc.updated_at = "2027-01-04T10:00:00+00:00";
  doc.sources_hash = "5e1f";
  ClipMedia prores;
  prores.kind = "video";
  prores.video_codec = "Apple ProRes 422 HQ";
  prores.start_timecode = "01:00:00:00";
  // The time is above 2^53 and uses its last digits, so a round trip through a double would change
  // it and fail the comparison.
  doc.clips["DAY01/A004C010_20100610_R1JL.mov"] = {1 << 20, 1700000000123456789, prores};
  ClipMedia bad;
  bad.probe_error = "probe failed: Invalid data found when processing input";
  doc.clips["DAY01/notes.mov"] = {12, 1700000000000000000, bad};
  ClipMedia seq;
  seq.kind = "sequence";
  seq.first_frame = 1001;
  seq.last_frame = 1003;
  // Frames 1001 and 1003 exist and 1002 does not: the span is three numbers, the count two.
  seq.frame_count = 2;
  seq.missing_frames = {{1002, 1002}};
  doc.clips["VFX/SH010_comp_v003.[1001-1003].exr"] = {300, 0, seq};
  return doc;
}

TEST_F(ClipsDocumentFiles, WrittenAtomicallyAndReadBack) {
  ClipsDocument doc = sample();
  write_clips_document(dir_, doc);
  const std::string path = clips_document_path(dir_, doc.slug);
  EXPECT_EQ(path, dir_ + "/shoot-a1b2c3.clips.json.gz");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(read_clips_document(dir_, doc.slug), doc);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);  // no temporary left

  std::string text;
  append_inflated(*read_file(path), text);
  // Pins the field order as well as the values. This clip comes first because the map sorts by
  // path, and "DAY01/A" is before "DAY01/n" and "VFX".
  EXPECT_TRUE(text.starts_with(R"({"version":1,"slug":"shoot-a1b2c3","updatedAt":"2027-01-04T10:00:00+00:00","sourcesHash":"5e1f","clips":[{"path":"DAY01/A004C010_20100610_R1JL.mov","sizeBytes":1048576,"modifiedNs":1700000000123456789,"media":{"kind":"video",)"))
      << text;
  EXPECT_EQ(logged_, "");
  EXPECT_EQ(stored_clips_sources_hash(dir_, doc.slug), "5e1f");

  delete_clips_document(dir_, doc.slug);
  EXPECT_EQ(stored_clips_sources_hash(dir_, doc.slug), "");
  EXPECT_FALSE(path_exists(path));
  delete_clips_document(dir_, doc.slug);  // already gone: fine
  EXPECT_EQ(logged_, "");
}

TEST_F(ClipsDocumentFiles, MissingOrCorruptFilesReadAsAnEmptyCache) {
  const std::string slug = "shoot-a1b2c3";
  ClipsDocument missing = read_clips_document(dir_, slug);
  EXPECT_EQ(missing.slug, slug);
  EXPECT_TRUE(missing.clips.empty());
  EXPECT_EQ(logged_, "");

  const std::string cases[] = {
      "not gzip at all",
      gzip("[1,2,3]"),
      gzip(R"({"version":2,"clips":[]})"),
      gzip(R"({"version":1,"clips":[{"path":"a.mov","sizeBytes":"big","modifiedNs":0}]})"),
      gzip(R"({"version":1,"clips":[{"sizeBytes":1,"modifiedNs":0}]})"),
      compress_clips_document(sample()).substr(0, 40),  // truncated
  };
  for (const std::string& bytes : cases) {
    // Cleared for each case, so that the message of the previous one cannot satisfy the check.
    logged_.clear();
    write_file_atomic(clips_document_path(dir_, slug), bytes);
    ClipsDocument doc = read_clips_document(dir_, slug);
    EXPECT_TRUE(doc.clips.empty());
    EXPECT_EQ(doc.slug, slug);
    EXPECT_NE(logged_.find("Failed reading the clips document of shoot-a1b2c3"), std::string::npos) << logged_;
    EXPECT_EQ(stored_clips_sources_hash(dir_, slug), "");
  }
  // The slug becomes part of the file name, so one that climbs out of the directory has to be
  // refused with an exception.
  ClipsDocument unsafe;
  unsafe.slug = "../x";
  EXPECT_THROW(write_clips_document(dir_, unsafe), std::invalid_argument);
}

TEST(ClipsDocumentCache, AnEntryCountsOnlyWhileSizeAndTimeStayTheSame) {
  ClipsDocument doc = sample();
  const std::string path = "DAY01/A004C010_20100610_R1JL.mov";
  ASSERT_NE(doc.unchanged(path, 1 << 20, 1700000000123456789), nullptr);
  // One byte more, or below one nanosecond later, is already a miss.
  EXPECT_EQ(doc.unchanged(path, (1 << 20) + 1, 1700000000123456789), nullptr);
  EXPECT_EQ(doc.unchanged(path, 1 << 20, 1700000000123456790), nullptr);
  EXPECT_EQ(doc.unchanged("DAY01/other.mov", 1, 1), nullptr);
}

}  // namespace
}  // namespace lumora
