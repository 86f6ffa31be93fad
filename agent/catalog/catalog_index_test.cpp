/*
 * Drives CatalogIndex against a real SQLite file in a fresh temporary directory for each test.
 * Small Json trees are turned into stored catalogs (compressed bytes), indexed with
 * replace_catalog together with their fingerprint, and read back through search, for_each_match
 * and folder as "slug:path" strings or listings. Where the class's own answers would not be
 * enough, a test opens the same file directly with SQLite, to count tables or to damage it. Many
 * expected numbers come from one shared tree, so a change to that tree has to be carried into
 * those tests.
 */
#include "agent/catalog/catalog_index.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/catalog/document.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

Json file_node(const std::string& name, int64_t size) {
  return Json{{"type", "file"}, {"name", name}, {"sizeBytes", size}};
}
// The size is summed from the direct children, which works at any depth because nested folders
// were built the same way and already carry their sums. Every child therefore needs a sizeBytes
// member. The sum is taken before `children` is moved into the result.
Json folder_node(const std::string& name, Json children) {
  int64_t size = 0;
  for (const Json& c : children) size += c["sizeBytes"].get<int64_t>();
  return Json{{"type", "folder"}, {"name", name}, {"sizeBytes", size}, {"children", std::move(children)}};
}

// A stored catalog (its compressed bytes) holding `tree`.
std::string stored(const std::string& slug, const Json& tree) {
  // The project name is derived from the slug, and the replace test relies on that: "shoot" has to
  // come back as "Project shoot".
  Json doc = {{"slug", slug},           {"projectName", "Project " + slug},
              {"volumeName", "Vol " + slug}, {"volumePath", "/Volumes/" + slug},
              {"includeHidden", false}, {"tree", tree}};
  return compress_catalog_document(doc);
}

// Holds 6 files and 2 folders below the root, 850 bytes in total: A003 has 500 + 300, "Été 2022"
// has 40 + 2, and the two loose files 7 + 1. The names cover accented letters in both cases,
// quotes, and "C012" both at the start of a name and inside one.
Json shoot_tree() {
  return folder_node("SHOOT", Json::array({
      folder_node("A003", Json::array({file_node("A003C012_220815.mov", 500), file_node("A003C013.mov", 300)})),
      folder_node("Été 2022", Json::array({file_node("ÉTÉ_plage.MXF", 40), file_node("notes.txt", 2)})),
      file_node("c012.mov", 7),
      file_node("report \"final\".pdf", 1),
  }));
}

// The filters are positional, so a test that sets only `kind` still passes a limit and
// std::nullopt for the slugs. An empty set in place of nullopt would mean no catalogs rather than
// every catalog.
SearchOptions q(std::string text, size_t limit = 50, std::optional<std::set<std::string>> slugs = {},
                std::optional<EntryKind> kind = {}) {
  SearchOptions o;
  o.text = std::move(text);
  o.limit = limit;
  o.slugs = std::move(slugs);
  o.kind = kind;
  return o;
}

class CatalogIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/catalog-index-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/catalog_index.sqlite3";
  }
  // Runs after the test body, when the indexes local to it are already closed. Removing the whole
  // directory also takes any -wal and -shm files beside the database.
  void TearDown() override { fs::remove_all(dir); }

  // The fingerprint is taken from the same bytes that are indexed, as the index expects. Calling
  // this again with a slug already present replaces that catalog's rows.
  void index(CatalogIndex& ix, const std::string& slug, const Json& tree) {
    const std::string gz = stored(slug, tree);
    ix.replace_catalog(slug, gz, stored_catalog_fingerprint(gz));
  }
  // Keeps the order of the hits, so comparing with an expected vector checks the ranking as well
  // as the matches.
  std::vector<std::string> found(CatalogIndex& ix, SearchOptions o) {
    std::vector<std::string> out;
    for (const SearchHit& h : ix.search(o).hits) out.push_back(h.slug + ":" + h.path);
    return out;
  }

  // The tables that hold rows (one entries and one names table a catalog).
  int row_tables() {
    // A separate read-only connection sees what has been committed, not the state of the index
    // object under test.
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    // In GLOB an underscore is a literal character, unlike in LIKE. The last condition drops names
    // with two underscores, such as the shadow tables FTS5 keeps for itself ("names_1_data"), so
    // each indexed catalog counts as exactly two tables.
    sqlite3_prepare_v2(db, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND"
                           " (name GLOB 'entries_[0-9]*' OR name GLOB 'names_[0-9]*') AND name NOT GLOB '*_*_*'",
                       -1, &s, nullptr);
    // A query that fails gives -1, which no expected count equals.
    const int n = sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int(s, 0) : -1;
    sqlite3_finalize(s);
    sqlite3_close(db);
    return n;
  }

  std::string dir, path;
};

TEST_F(CatalogIndexTest, FindsSubstringsAndPrefixesAcrossCaseAndScripts) {
  CatalogIndex ix(path, CatalogIndex::Mode::ReadWrite);
  index(ix, "shoot", shoot_tree());
  index(ix, "other", folder_node("OTHER", Json::array({file_node("xc012y.mov", 9)})));
  struct Case {
    SearchOptions options;
    std::vector<std::string> expected;
  };
  using Set = std::set<std::string>;
  // Queries of two characters ("A0", "no") take the prefix path, longer ones the substring path.
  // Length counts after separators are dropped: "a_b" becomes "ab", and no name here begins with
  // that. The quotes and "100%" check that characters with a meaning in FTS5 or LIKE are taken as
  // plain text. For "C012", a hit in "shoot" comes before the one in "other", so rank goes before
  // slug order.
  const std::vector<Case> cases = {
      // Exact name first, then a name's beginning, a word's, elsewhere; ties by path.
      {q("c012.mov"), {"shoot:/c012.mov"}},
      {q("C012"), {"shoot:/c012.mov", "shoot:/A003/A003C012_220815.mov", "other:/xc012y.mov"}},
      {q("_220"), {"shoot:/A003/A003C012_220815.mov"}},
      {q("été"), {"shoot:/Été 2022", "shoot:/Été 2022/ÉTÉ_plage.MXF"}},
      {q("plage"), {"shoot:/Été 2022/ÉTÉ_plage.MXF"}},
      {q("\"final\""), {"shoot:/report \"final\".pdf"}},
      {q("A0"), {"shoot:/A003", "shoot:/A003/A003C012_220815.mov", "shoot:/A003/A003C013.mov"}},
      {q("no"), {"shoot:/Été 2022/notes.txt"}},
      {q("zzz"), {}},
      {q("c012", 50, Set{"other"}), {"other:/xc012y.mov"}},
      {q("a003", 50, std::nullopt, EntryKind::Folder), {"shoot:/A003"}},
      {q("a003", 1), {"shoot:/A003"}},
      {q("100%"), {}},
      // The separators _ - . and space count for nothing, in names and queries.
      {q("A003C012220815"), {"shoot:/A003/A003C012_220815.mov"}},
      {q("a003-c012_2208"), {"shoot:/A003/A003C012_220815.mov"}},
      {q("notes txt"), {"shoot:/Été 2022/notes.txt"}},
      {q("été2022"), {"shoot:/Été 2022"}},
      {q("c012mov"), {"shoot:/c012.mov"}},
      {q("a_b"), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(found(ix, c.options), c.expected) << c.options.text;
  }
  // Four names contain "mov": three in "shoot" and one in "other". The limit of 2 shortens the
  // hits but leaves the total alone.
  SearchResult r = ix.search(q("mov", 2));
  EXPECT_EQ(r.hits.size(), 2u);
  EXPECT_EQ(r.total, 4u);
  EXPECT_FALSE(r.capped);
  const SearchHit hit = ix.search(q("A003C013")).hits.at(0);
  EXPECT_EQ(hit.name, "A003C013.mov");
  EXPECT_EQ(hit.kind, EntryKind::File);
  EXPECT_EQ(hit.size_bytes, 300);
}

// The same tree with each node's members in reverse order (children before
// name and type).
Json reversed_members(const Json& node) {
  // The reversal depends on Json keeping members in the order they are inserted, which is why
  // `out` is filled from the last member to the first. The children keep their own order, since
  // that is the tree order both catalogs must share.
  Json out = Json::object();
  std::vector<std::pair<std::string, Json>> members;
  for (const auto& [key, value] : node.items()) members.emplace_back(key, value);
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == "children") {
      Json children = Json::array();
      for (const Json& c : it->second) children.push_back(reversed_members(c));
      out[it->first] = std::move(children);
    } else {
      out[it->first] = it->second;
    }
  }
  return out;
}

TEST_F(CatalogIndexTest, MembersInAnyOrderIndexTheSameRows) {
  CatalogIndex ix(path, CatalogIndex::Mode::ReadWrite);
  // "after_deep.wav" and "last.mov" come after deeper folders have closed, so they end up under
  // the wrong parent if the indexer does not step back out of each level correctly.
  const Json tree = folder_node("SHOOT", Json::array({
      shoot_tree(),
      folder_node("DEEP", Json::array({folder_node("D1", Json::array({folder_node("D2", Json::array({
          file_node("deep_clip.mov", 3)}))})), file_node("after_deep.wav", 4)})),
      file_node("last.mov", 1),
  }));
  index(ix, "plain", tree);
  index(ix, "reversed", reversed_members(tree));
  for (const char* text : {"SHOOT", "A003", "C012", "été", "plage", "DEEP", "D1", "D2", "deep_clip", "after_deep",
                           "last", "mov", "notes"}) {
    std::vector<std::string> plain, reversed;
    for (const SearchHit& h : ix.search(q(text, 50, std::set<std::string>{"plain"})).hits) plain.push_back(h.path);
    for (const SearchHit& h : ix.search(q(text, 50, std::set<std::string>{"reversed"})).hits) {
      reversed.push_back(h.path);
    }
    // Without this check, two searches that both found nothing would pass as equal.
    EXPECT_FALSE(plain.empty()) << text;
    EXPECT_EQ(plain, reversed) << text;
  }
  FolderListing listing;
  ASSERT_EQ(ix.folder("reversed", "/DEEP/D1/D2", FolderSort::Catalog, 0, 10, listing), FolderLookup::Found);
  ASSERT_EQ(listing.children.size(), 1u);
  EXPECT_EQ(listing.children[0].name, "deep_clip.mov");
}

TEST_F(CatalogIndexTest, CapsTheCountOfCommonMatches) {
  CatalogIndex ix(path, CatalogIndex::Mode::ReadWrite);
  Json files = Json::array();
  // Five files more than the cap, so the total stops at 1000 and `capped` has to be set, while the
  // limit of 3 cuts the hits separately.
  for (size_t i = 0; i < kSearchMatchCap + 5; ++i) files.push_back(file_node("clip" + std::to_string(i), 1));
  index(ix, "big", folder_node("BIG", files));
  SearchResult r = ix.search(q("clip", 3));
  EXPECT_TRUE(r.capped);
  EXPECT_EQ(r.total, kSearchMatchCap);
  EXPECT_EQ(r.hits.size(), 3u);
}

// Lists take every match, beyond the cap and the limit, drive by drive in
// slug order and each in tree order, prefixes and substrings alike.
TEST_F(CatalogIndexTest, EveryMatchInTreeOrderForLists) {
  CatalogIndex ix(path, CatalogIndex::Mode::ReadWrite);
  Json files = Json::array();
  // Starting at 10000 gives each number five digits (10000 to 11004), so tree order is also string
  // order. With plain numbers "clip10" would sort before "clip9" and the is_sorted check below
  // would fail.
  for (size_t i = 0; i < kSearchMatchCap + 5; ++i) files.push_back(file_node("clip" + std::to_string(10000 + i), 1));
  index(ix, "zz-big", folder_node("BIG", Json::array({folder_node("CARD", files)})));
  index(ix, "aa-shoot", shoot_tree());
  struct Case {
    SearchOptions options;
    size_t count;
    std::string first, last;
  };
  // The first case has a limit of 3 and still expects 1005 matches, since for_each_match ignores
  // both limit and cap. "c0" is too short for substrings, so the "C012" inside
  // "A003C012_220815.mov" does not count.
  const Case cases[] = {
      {q("clip", 3), kSearchMatchCap + 5, "zz-big:/CARD/clip10000", "zz-big:/CARD/clip11004"},
      {q("c0"), 1, "aa-shoot:/c012.mov", "aa-shoot:/c012.mov"},  // a prefix of names only
      {q("a003", 50, std::nullopt, EntryKind::Folder), 1, "aa-shoot:/A003", "aa-shoot:/A003"},
      {q("clip", 50, std::set<std::string>{"aa-shoot"}), 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options.text);
    std::vector<std::string> seen;
    ix.for_each_match(c.options, [&](const SearchHit& h) { seen.push_back(h.slug + ":" + h.path); });
    ASSERT_EQ(seen.size(), c.count);
    // front() and back() must not be called on an empty vector, and the last case expects no
    // match.
    if (seen.empty()) continue;
    EXPECT_EQ(seen.front(), c.first);
    EXPECT_EQ(seen.back(), c.last);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  }
}

TEST_F(CatalogIndexTest, BrowsesFoldersWithTotalsSortsAndPages) {
  CatalogIndex ix(path, CatalogIndex::Mode::ReadWrite);
  index(ix, "shoot", shoot_tree());
  FolderListing root;
  ASSERT_EQ(ix.folder("shoot", "/", FolderSort::Catalog, 0, 100, root), FolderLookup::Found);
  EXPECT_EQ(root.path, "/");
  EXPECT_EQ(root.name, "SHOOT");
  // File and folder counts cover everything below the root without the root itself, while
  // child_count covers direct children: 2 folders and 2 files.
  EXPECT_EQ(root.size_bytes, 850);
  EXPECT_EQ(root.file_count, 6);
  EXPECT_EQ(root.folder_count, 2);
  EXPECT_EQ(root.child_count, 4);
  std::vector<std::string> names;
  for (const FolderEntry& e : root.children) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"A003", "Été 2022", "c012.mov", "report \"final\".pdf"}));
  EXPECT_EQ(root.children[0].kind, EntryKind::Folder);
  EXPECT_EQ(root.children[0].file_count, 2);
  EXPECT_EQ(root.children[0].size_bytes, 800);

  FolderListing sized;
  // By size the largest comes first: 800, 42, 7, 1. Offset 1 with limit 2 skips A003 and returns
  // the entries of 42 and 7 bytes; child_count still tells the whole folder's 4.
  ASSERT_EQ(ix.folder("shoot", "/", FolderSort::Size, 1, 2, sized), FolderLookup::Found);
  ASSERT_EQ(sized.children.size(), 2u);
  EXPECT_EQ(sized.children[0].name, "Été 2022");
  EXPECT_EQ(sized.children[1].name, "c012.mov");
  EXPECT_EQ(sized.child_count, 4);

  FolderListing nested;
  // The path lacks the leading slash and has a trailing one, and comes back normalised. In the
  // tree "ÉTÉ_plage.MXF" comes first, so "notes.txt" in front shows that the name sort was
  // applied.
  ASSERT_EQ(ix.folder("shoot", "Été 2022/", FolderSort::Name, 0, 100, nested), FolderLookup::Found);
  EXPECT_EQ(nested.path, "/Été 2022");
  EXPECT_EQ(nested.children.at(0).name, "notes.txt");
  EXPECT_EQ(nested.file_count, 2);

  FolderListing none;
  EXPECT_EQ(ix.folder("shoot", "/A003/missing", FolderSort::Catalog, 0, 10, none), FolderLookup::NoSuchPath);
  // A ".." component is refused rather than resolved, although the folder it would lead to exists.
  // Below, going through a file is NoSuchPath, while naming the file itself is NotAFolder.
  EXPECT_EQ(ix.folder("shoot", "/A003/../A003", FolderSort::Catalog, 0, 10, none), FolderLookup::NoSuchPath);
  EXPECT_EQ(ix.folder("shoot", "/c012.mov/x", FolderSort::Catalog, 0, 10, none), FolderLookup::NoSuchPath);
  EXPECT_EQ(ix.folder("shoot", "/c012.mov", FolderSort::Catalog, 0, 10, none), FolderLookup::NotAFolder);
  EXPECT_EQ(ix.folder("nope", "/", FolderSort::Catalog, 0, 10, none), FolderLookup::NoCatalog);
}

TEST_F(CatalogIndexTest, ReplacesAndRemovesOneCatalogsRows) {
  CatalogIndex ix(path, CatalogIndex::Mode::ReadWrite);
  index(ix, "shoot", shoot_tree());
  index(ix, "keep", folder_node("K", Json::array({file_node("A003C012_keep.mov", 1)})));
  index(ix, "shoot", folder_node("SHOOT", Json::array({file_node("B001C001.mov", 5)})));
  EXPECT_EQ(found(ix, q("C012")), (std::vector<std::string>{"keep:/A003C012_keep.mov"}));
  EXPECT_EQ(found(ix, q("B001")), (std::vector<std::string>{"shoot:/B001C001.mov"}));
  // The root folder has a row of its own, so one file makes two entries.
  EXPECT_EQ(ix.catalog("shoot")->entry_count, 2);
  EXPECT_EQ(ix.catalog("shoot")->project_name, "Project shoot");
  EXPECT_EQ(row_tables(), 4) << "the replaced rows' tables are dropped";
  ix.remove_catalog("shoot");
  EXPECT_TRUE(found(ix, q("B001")).empty());
  EXPECT_FALSE(ix.catalog("shoot"));
  ASSERT_EQ(ix.catalogs().size(), 1u);
  EXPECT_EQ(row_tables(), 2);

  // A catalog that does not read, or an interrupted one, changes nothing.
  std::string gz = stored("keep", shoot_tree());
  // Half of the gzip data, then a node with only a name followed by a stray byte after the gzip
  // data. Both must throw and leave the "keep" rows as they were, which the search at the end of
  // the test confirms.
  EXPECT_THROW(ix.replace_catalog("keep", gz.substr(0, gz.size() / 2), "x"), std::runtime_error);
  EXPECT_THROW(ix.replace_catalog("keep", compress_catalog_document(Json{{"tree", {{"name", "x"}}}}) + "]", "x"),
               std::runtime_error);
  // The flag is already true when indexing starts, and 10000 files give the indexer plenty of rows
  // during which to notice it.
  std::atomic<bool> cancel{true};
  Json many = Json::array();
  for (int i = 0; i < 10000; ++i) many.push_back(file_node("f" + std::to_string(i), 1));
  gz = stored("keep", folder_node("K", many));
  EXPECT_THROW(ix.replace_catalog("keep", gz, "y", &cancel), CatalogIndexCancelled);
  EXPECT_EQ(found(ix, q("C012")), (std::vector<std::string>{"keep:/A003C012_keep.mov"}));
  EXPECT_EQ(ix.catalogs().size(), 1u);
}

TEST_F(CatalogIndexTest, UnusableFileIsRebuiltPrivateAndReadOnlyOpenRefusesIt) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
  };
  // Garbage has no SQLite header, and truncation cuts off pages the database still needs. The two
  // layout cases leave a sound SQLite file with another user_version and an extra table, so there
  // it is the layout that has to be noticed, not damage.
  const std::vector<Case> cases = {
      {"garbage", [](const std::string& p) { write_file_atomic(p, std::string(8192, 'x')); }},
      {"older layout",
       [](const std::string& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "PRAGMA user_version=0; CREATE TABLE old(x);", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       }},
      {"earlier layout, one table of rows for every catalog",
       [](const std::string& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "PRAGMA user_version=1; CREATE TABLE entries(id INTEGER PRIMARY KEY);", nullptr, nullptr,
                      nullptr);
         sqlite3_close(db);
       }},
      {"truncated", [](const std::string& p) { ::truncate(p.c_str(), 4096); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner scope closes the index before the file is damaged. The 3000 files make the
      // database larger than the 4096 bytes the truncating case keeps.
      CatalogIndex ix(path, CatalogIndex::Mode::ReadWrite);
      Json files = Json::array();
      for (int i = 0; i < 3000; ++i) files.push_back(file_node("clip_" + std::to_string(i) + ".mov", 1));
      index(ix, "shoot", folder_node("S", files));
    }
    c.damage(path);
    // Opening and searching stand in one expression, so the error may come from either. This has
    // to run before the ReadWrite open, which replaces the damaged file.
    EXPECT_THROW(CatalogIndex(path, CatalogIndex::Mode::ReadOnly).search(q("clip")), CatalogIndexError);
    CatalogIndex ix(path, CatalogIndex::Mode::ReadWrite);
    EXPECT_TRUE(ix.rebuilt());
    EXPECT_TRUE(ix.catalogs().empty());
    index(ix, "shoot", shoot_tree());
    EXPECT_EQ(found(ix, q("plage")).size(), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves out the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The next case has to start without a database. fs::remove just returns false for a file that
    // is not there, so either side file may be missing.
    fs::remove(path);
    fs::remove(path + "-wal");
    fs::remove(path + "-shm");
  }
}

TEST_F(CatalogIndexTest, ReadOnlyOpenSeesWhatTheWriterCommitted) {
  CatalogIndex writer(path, CatalogIndex::Mode::ReadWrite);
  index(writer, "shoot", shoot_tree());
  // Opened after the first commit, because a ReadOnly index does not create the file. It stays
  // open across the second replace, so its next search must see the new state and not hold on to
  // an earlier one.
  CatalogIndex reader(path, CatalogIndex::Mode::ReadOnly);
  EXPECT_EQ(found(reader, q("plage")), (std::vector<std::string>{"shoot:/Été 2022/ÉTÉ_plage.MXF"}));
  index(writer, "shoot", folder_node("SHOOT", Json::array()));
  EXPECT_TRUE(found(reader, q("plage")).empty());
}

TEST_F(CatalogIndexTest, SearchAndBrowseBesideReplacesSeeWholeCatalogs) {
  // Each request reads one committed state: never a catalog whose tables a
  // replace has just dropped, never half of one.
  CatalogIndex writer(path, CatalogIndex::Mode::ReadWrite);
  // Indexed once before the thread starts, so the reader finds the catalog from its first request
  // on. From then on only the thread uses `writer`, which keeps to the rule of one writing thread.
  index(writer, "shoot", shoot_tree());
  std::atomic<bool> done{false};
  std::thread replacing([&] {
    for (int i = 0; i < 300; ++i) index(writer, "shoot", shoot_tree());
    done = true;
  });
  CatalogIndex reader(path, CatalogIndex::Mode::ReadOnly);
  int failures = 0, requests = 0;
  while (!done) {
    ++requests;
    try {
      // Every replace writes the same tree, so the right answer never changes and any other result
      // means a request saw a state between two commits. The search and the folder call are
      // separate requests and may each see a different commit.
      if (found(reader, q("plage")) != std::vector<std::string>{"shoot:/Été 2022/ÉTÉ_plage.MXF"}) ++failures;
      FolderListing listing;
      if (reader.folder("shoot", "/A003", FolderSort::Catalog, 0, 10, listing) != FolderLookup::Found ||
          listing.children.size() != 2) {
        ++failures;
      }
    } catch (const std::exception& e) {
      // The text of an exception is reported only when it is the first failure; later ones are
      // just counted, so a broken run does not flood the output.
      if (failures++ == 0) ADD_FAILURE() << e.what();
    }
  }
  // `done` is set inside the thread, which may still be finishing when the loop ends. It has to be
  // joined before the locals it captured by reference go away, and destroying a joinable
  // std::thread would end the program.
  replacing.join();
  EXPECT_EQ(failures, 0) << "of " << requests << " requests";
}

}  // namespace
}  // namespace lumora
