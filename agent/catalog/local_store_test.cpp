/*
 * Checks the on-disk store of drive catalogs against real files in a temporary folder. Tests place
 * files there through the store's own writes or as raw bytes, then compare what the read, stats,
 * migration and cleanup functions return with what is left on disk. The fixture also collects log
 * lines, which lets a test tell an absence that is passed over quietly from a failure that is
 * reported. Folder and log sink are set up before a test body runs and taken down after it.
 */
#include "agent/catalog/local_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agent/base/fs.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

class LocalStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep test processes that run side by side out of each
    // other's folders.
    dir_ = (fs::temp_directory_path() /
            ("store-test-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    // Files left under the same name by a run that ended early would upset the exact counts below.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    set_log_sink([this](LogLevel level, const std::string& message) {
      logs_.push_back({level, message});
    });
  }
  void TearDown() override {
    // The sink holds `this`, so it goes first: a line logged after the fixture is gone would write
    // into a dead logs_.
    set_log_sink(nullptr);
    fs::remove_all(dir_);
  }
  // Writes past the store, so corrupt, legacy and unrelated files can be planted. The stream is a
  // temporary, closed at the end of the statement, so the file is complete on return.
  void put(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << bytes;
  }
  bool exists(const std::string& name) { return fs::exists(dir_ + "/" + name); }
  // Counts Error lines only. Tests expect exactly 1 where a failure must be reported once, and 0
  // where nothing may fail.
  size_t error_lines_with(const std::string& text) {
    size_t n = 0;
    for (auto& [level, message] : logs_)
      if (level == LogLevel::Error && message.find(text) != std::string::npos) ++n;
    return n;
  }

  // The name goes into the JSON text unescaped, so it must hold no quote or backslash. The slug
  // inside stays "x" even when the document is stored under another slug such as "kept".
  static Json doc(const std::string& name) {
    return Json::parse(R"({"slug":"x","projectName":")" + name + R"(","tree":{}})");
  }

  std::string dir_;
  std::vector<std::pair<LogLevel, std::string>> logs_;
};

TEST_F(LocalStoreTest, WriteReadDelete) {
  EXPECT_FALSE(local_catalog_exists(dir_, "x"));
  EXPECT_EQ(read_local_catalog_payload(dir_, "x"), std::nullopt);
  write_local_catalog_payload(dir_, "x", doc("Démo"));
  EXPECT_TRUE(local_catalog_exists(dir_, "x"));
  EXPECT_EQ(local_catalog_gzip_path(dir_, "x"), dir_ + "/x.json.gz");
  EXPECT_EQ(read_local_catalog_payload(dir_, "x"), doc("Démo"));
  // Pins the stored bytes: compact, keys in the order given, and "é" as plain UTF-8 rather than an
  // escape.
  EXPECT_EQ(gzip_decompress(*read_file(dir_ + "/x.json.gz")),
            R"({"slug":"x","projectName":"Démo","tree":{}})");
  // The compressed read hands over the file's bytes as they are, without unpacking.
  EXPECT_EQ(read_local_catalog_compressed(dir_, "x"), read_file(dir_ + "/x.json.gz"));
  delete_local_catalog_payload(dir_, "x");
  EXPECT_FALSE(local_catalog_exists(dir_, "x"));
  delete_local_catalog_payload(dir_, "x");  // nothing there: fine
  // Also covers the read before the first write: a catalog that is not there is no error.
  EXPECT_TRUE(logs_.empty());
}

TEST_F(LocalStoreTest, FileCountIsReadFromTheDocumentsStart) {
  // A tree far larger than the part that is read: the count comes first.
  Json big = Json::parse(R"({"slug":"x","projectName":"\"fileCount\":9","fileCount":3,"folderCount":1})");
  Json children = Json::array();
  for (int i = 0; i < 3000; ++i)
    children.push_back(Json{{"type", "file"}, {"name", "fileCount" + std::to_string(i)}, {"sizeBytes", 1}});
  // Added last, so the tree is serialised after fileCount; the count has to be found without
  // reaching the tree's end.
  big["tree"] = Json{{"type", "folder"}, {"name", "X"}, {"sizeBytes", 3000}, {"children", children}};
  write_local_catalog_payload(dir_, "big", big);
  EXPECT_EQ(read_local_catalog_file_count(dir_, "big"), 3);

  write_local_catalog_payload(dir_, "nocount", doc("A"));
  put("corrupt.json.gz", "not gzip at all");
  put("legacy.json", R"({"fileCount":4})");
  // In order: no count in the document, not gzip, only an uncompressed file, no file, and an
  // unsafe slug. The legacy file does hold a count of 4, but this function does not consult it.
  for (const char* slug : {"nocount", "corrupt", "legacy", "missing", ".."}) {
    SCOPED_TRACE(slug);
    EXPECT_EQ(read_local_catalog_file_count(dir_, slug), std::nullopt);
  }
}

TEST_F(LocalStoreTest, CompressedFileWinsAndStatsCountBoth) {
  put("x.json", doc("legacy").dump());
  // Written directly, because write_local_catalog_payload() would remove x.json and leave nothing
  // to choose between.
  write_file_atomic(dir_ + "/x.json.gz", compress_catalog_document(doc("current")));
  put("notes.txt", "ignored");
  EXPECT_EQ(read_local_catalog_payload(dir_, "x"), doc("current"));
  Json stats = local_catalog_storage_stats(dir_);
  // Two files of one slug make one catalog: catalogCount 1, fileCount 2. notes.txt is in neither
  // number, nor in totalBytes.
  EXPECT_EQ(stats["catalogCount"], 1);
  EXPECT_EQ(stats["fileCount"], 2);
  EXPECT_EQ(stats["compressedFileCount"], 1);
  EXPECT_EQ(stats["legacyFileCount"], 1);
  const int64_t total = fs::file_size(dir_ + "/x.json") + fs::file_size(dir_ + "/x.json.gz");
  EXPECT_EQ(stats["totalBytes"], total);
  EXPECT_EQ(stats["totalFormatted"], format_bytes(total));
  // The first 16 characters reach just past the first key and its colon, which pins catalogCount
  // as the leading key.
  EXPECT_EQ(stats.dump().substr(0, 16), R"({"catalogCount":)");
  // The next write removes the stale legacy file.
  write_local_catalog_payload(dir_, "x", doc("newer"));
  EXPECT_FALSE(exists("x.json"));
  EXPECT_EQ(local_catalog_storage_stats(dir_)["fileCount"], 1);
}

TEST_F(LocalStoreTest, CorruptCompressedFallsBackToLegacy) {
  // The first two bytes are gzip's magic number, so the file passes for gzip until it is unpacked.
  put("x.json.gz", "\x1f\x8b garbage");
  put("x.json", doc("legacy").dump());
  EXPECT_EQ(read_local_catalog_payload(dir_, "x"), doc("legacy"));
  // The fallback gives a good result, yet the damaged file is still reported.
  EXPECT_EQ(error_lines_with("Failed reading compressed local catalog for x."), 1u);
  // With both files unreadable there is nothing left to fall back to. The two messages differ in
  // the word "compressed", so neither search text matches the other's line.
  put("x.json", "{not json");
  EXPECT_EQ(read_local_catalog_payload(dir_, "x"), std::nullopt);
  EXPECT_EQ(error_lines_with("Failed reading local catalog for x."), 1u);
}

// A stored catalog nested past the bound is refused as it is read, before
// anything walks it.
TEST_F(LocalStoreTest, DeeplyNestedCatalogReadsAsNothing) {
  // The brackets balance, so the text is well formed and can only be refused for its depth. It is
  // stored in both forms, so the fallback must refuse it as well.
  const std::string deep = R"({"slug":"x","tree":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  write_file_atomic(dir_ + "/x.json.gz", gzip_compress(deep));
  put("x.json", deep);
  EXPECT_FALSE(read_local_catalog_payload(dir_, "x").has_value());
  EXPECT_EQ(error_lines_with("Failed reading compressed local catalog for x."), 1u);
  EXPECT_EQ(error_lines_with("Failed reading local catalog for x."), 1u);
}

TEST_F(LocalStoreTest, NonObjectsReadAsNothing) {
  write_file_atomic(dir_ + "/x.json.gz", gzip_compress("[1,2]"));
  // This file is readable but is not used: a compressed file that parses to a non-object settles
  // the answer as nullopt, with no fallback and no log line, unlike a corrupt one.
  put("x.json", doc("legacy").dump());
  EXPECT_EQ(read_local_catalog_payload(dir_, "x"), std::nullopt);
  EXPECT_TRUE(logs_.empty());
  put("y.json", "\"text\"");
  EXPECT_EQ(read_local_catalog_payload(dir_, "y"), std::nullopt);
}

TEST_F(LocalStoreTest, UnsafeSlugsNeverLeaveTheFolder) {
  fs::create_directories(dir_ + "/inner");
  const std::string inner = dir_ + "/inner";
  // Lies one level above `inner`, exactly where the slug "../victim" would lead if it were joined
  // to the path.
  put("victim.json.gz", compress_catalog_document(doc("victim")));
  // The three calls refuse differently: a read gives nullopt, a write throws, and a delete returns
  // quietly. A caller that writes must therefore be ready for std::invalid_argument.
  for (const char* slug : {"", ".", "..", "../victim", "a/b"}) {
    SCOPED_TRACE(slug);
    EXPECT_FALSE(is_safe_catalog_slug(slug));
    EXPECT_EQ(read_local_catalog_payload(inner, slug), std::nullopt);
    EXPECT_THROW(write_local_catalog_payload(inner, slug, doc("evil")), std::invalid_argument);
    delete_local_catalog_payload(inner, slug);
  }
  // Neither the write nor the delete through "../victim" reached the file.
  EXPECT_EQ(read_local_catalog_payload(dir_, "victim"), doc("victim"));
}

TEST_F(LocalStoreTest, ConcurrentWritersNeverTearTheFile) {
  // Two scans of one drive write the same slug at once; every read sees one
  // whole document.
  auto big = [](const std::string& name) {
    Json d = doc(name);
    Json children = Json::array();
    // Each name starts with the document's own letter, so a mix of the two documents would equal
    // neither `a` nor `b`.
    for (int i = 0; i < 3000; ++i)
      children.push_back({{"type", "file"}, {"name", name + std::to_string(i)}, {"sizeBytes", i}});
    d["tree"] = {{"type", "folder"}, {"name", "r"}, {"sizeBytes", 0}, {"children", children}};
    return d;
  };
  const Json a = big("a"), b = big("b");
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  // `d` is captured by value because the loop variable changes while the first thread is already
  // running.
  for (const Json* d : {&a, &b})
    writers.emplace_back([&, d] {
      for (int i = 0; i < 15; ++i) write_local_catalog_payload(dir_, "x", *d);
    });
  int reads = 0;
  std::thread reader([&] {
    while (!done) {
      auto got = read_local_catalog_payload(dir_, "x");
      // A read before the first write finds nothing and is skipped. A torn file would give nothing
      // too, which is why the error count is checked at the end.
      if (got) {
        EXPECT_TRUE(*got == a || *got == b);
        ++reads;
      }
    }
  });
  for (auto& w : writers) w.join();
  // Set only after the writers are joined, so the reader overlaps all 30 writes; joining the
  // reader first would never return.
  done = true;
  reader.join();
  // Without this the test could pass having compared no document at all.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(error_lines_with("Failed reading"), 0u);
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename(), "x.json.gz");  // no temporary files left
}

// A missing folder gives a full set of zero stats and one Error line, not an exception.
TEST_F(LocalStoreTest, StatsOfMissingFolderAreZero) {
  Json stats = local_catalog_storage_stats(dir_ + "/missing");
  EXPECT_EQ(stats["fileCount"], 0);
  EXPECT_EQ(stats["totalFormatted"], format_bytes(0));
  EXPECT_EQ(error_lines_with("Failed listing local catalog directory at"), 1u);
}

TEST_F(LocalStoreTest, FileNamesOfTheFolder) {
  using K = CatalogFileName::Kind;
  // The part before ".json.gz" is split into slug and document only when "clips" follows a
  // non-empty slug: ".clips" would leave an empty one, so it is a slug as a whole. "...clips"
  // leaves "..", which is refused outright. Documents exist in compressed form only, so
  // "a.clips.json" is a legacy catalog with the slug "a.clips".
  const struct {
    const char* name;
    std::optional<K> kind;
    const char* slug;
    const char* document;
  } cases[] = {
      {"a-1f2e3d.json.gz", K::Compressed, "a-1f2e3d", ""},
      {"a-1f2e3d.json", K::Legacy, "a-1f2e3d", ""},
      {"a-1f2e3d.clips.json.gz", K::Document, "a-1f2e3d", "clips"},
      {"a.b.json.gz", K::Compressed, "a.b", ""},  // a kind the store does not know
      {"clips.json.gz", K::Compressed, "clips", ""},
      {".clips.json.gz", K::Compressed, ".clips", ""},
      {"...clips.json.gz", std::nullopt, "", ""},  // slug ".."
      {"..json.gz", std::nullopt, "", ""},
      {".json.gz", std::nullopt, "", ""},
      {"a.clips.json", K::Legacy, "a.clips", ""},
      {"notes.txt", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = classify_catalog_file_name(c.name);
    // ASSERT rather than EXPECT: after a mismatch the code below would dereference an empty kind.
    ASSERT_EQ(file.has_value(), c.kind.has_value());
    if (!file) continue;
    EXPECT_EQ(file->kind, *c.kind);
    EXPECT_EQ(file->slug, c.slug);
    EXPECT_EQ(file->document, c.document);
  }
  EXPECT_EQ(drive_document_path(dir_, "a", "clips"), dir_ + "/a.clips.json.gz");
}

TEST_F(LocalStoreTest, DriveDocumentsBelongToTheirDrive) {
  write_local_catalog_payload(dir_, "kept", doc("K"));
  write_local_catalog_payload(dir_, "gone", doc("G"));
  // These three are plain text, not gzip: the counts and the removal go by file name and do not
  // need the content.
  put("kept.clips.json.gz", "clips of kept");
  put("gone.clips.json.gz", "clips of gone");
  put("orphan.clips.json.gz", "clips without a catalog");
  Json stats = local_catalog_storage_stats(dir_);
  EXPECT_EQ(stats["catalogCount"], 2);
  EXPECT_EQ(stats["fileCount"], 2);
  EXPECT_EQ(stats["compressedFileCount"], 2);
  // Documents are counted apart from fileCount, but their bytes are part of totalBytes. The orphan
  // counts here and is still no catalog.
  EXPECT_EQ(stats["documentFileCount"], 3);
  int64_t total = 0;
  for (const char* name : {"kept.json.gz", "gone.json.gz", "kept.clips.json.gz", "gone.clips.json.gz",
                           "orphan.clips.json.gz"})
    total += fs::file_size(dir_ + "/" + name);
  EXPECT_EQ(stats["totalBytes"], total);
  // Sorted by slug, and without "orphan", which has only a document.
  EXPECT_EQ(stored_catalog_slugs(dir_), (std::vector<std::string>{"gone", "kept"}));

  std::vector<std::string> asked;
  const auto removed = remove_unregistered_local_catalog_files(dir_, [&](const std::string& slug) {
    asked.push_back(slug);
    return slug == "kept";
  });
  // Compared as sets, since the order of removal is not promised. A document goes with its drive,
  // and the orphan goes because its slug is not registered either.
  EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
            (std::set<std::string>{dir_ + "/gone.json.gz", dir_ + "/gone.clips.json.gz",
                                   dir_ + "/orphan.clips.json.gz"}));
  // The callback must be asked about "gone", not "gone.clips"; otherwise the documents of a
  // registered drive would look unregistered.
  for (const std::string& slug : asked) EXPECT_EQ(slug.find('.'), std::string::npos) << slug;
  EXPECT_TRUE(exists("kept.json.gz"));
  EXPECT_TRUE(exists("kept.clips.json.gz"));

  // Deleting a catalog takes the drive's documents with it.
  delete_local_catalog_payload(dir_, "kept");
  EXPECT_FALSE(exists("kept.json.gz"));
  EXPECT_FALSE(exists("kept.clips.json.gz"));
  EXPECT_TRUE(logs_.empty() || error_lines_with("Failed") == 0);
}

TEST_F(LocalStoreTest, LegacyMigration) {
  put("a.json", R"({ "slug" : "a", "name": "é" })");
  put("arr.json", "[1, 2]");
  put("bad.json", "{oops");
  put("kept.json", doc("old").dump());
  write_local_catalog_payload(dir_, "kept", doc("new"));
  // Put a second time because the write above removed the first one.
  put("kept.json", doc("old").dump());  // x.json beside an existing x.json.gz
  // Counts a.json and arr.json. bad.json does not parse, and kept.json is passed over because a
  // compressed file already has its slug.
  EXPECT_EQ(migrate_legacy_local_catalog_files(dir_), 2);
  // Objects are re-serialised compactly; other JSON is kept byte for byte.
  EXPECT_EQ(gzip_decompress(*read_file(dir_ + "/a.json.gz")), R"({"slug":"a","name":"é"})");
  EXPECT_FALSE(exists("a.json"));
  EXPECT_EQ(gzip_decompress(*read_file(dir_ + "/arr.json.gz")), "[1, 2]");
  // Migration accepts any valid JSON, but a catalog read still wants an object.
  EXPECT_EQ(read_local_catalog_payload(dir_, "arr"), std::nullopt);
  EXPECT_TRUE(exists("bad.json"));
  EXPECT_FALSE(exists("bad.json.gz"));
  EXPECT_EQ(error_lines_with("Failed migrating legacy local catalog file " + dir_ + "/bad.json."), 1u);
  // The older file neither replaces the compressed one nor is deleted.
  EXPECT_TRUE(exists("kept.json"));
  EXPECT_EQ(read_local_catalog_payload(dir_, "kept"), doc("new"));
  Json stats = local_catalog_storage_stats(dir_);
  EXPECT_EQ(stats["legacyFileCount"], 2);  // bad.json and kept.json
  bool logged = false;
  for (auto& [level, message] : logs_)
    logged |= level == LogLevel::Info && message == "Migrated 2 local catalog file(s) to compressed format.";
  EXPECT_TRUE(logged);
  // A second run finds only the two files it cannot migrate, so repeating the migration changes
  // nothing.
  EXPECT_EQ(migrate_legacy_local_catalog_files(dir_), 0);
}

}  // namespace
}  // namespace lumora
