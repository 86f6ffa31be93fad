// The public page's reads of a stored catalog, on compressed documents in
// the agent's form.
#include "broker/catalog_reader.h"

#include <gtest/gtest.h>

#include "agent/catalog/document.h"

namespace lumora::broker {
namespace {

// A page larger than any folder here: the whole folder.
constexpr FolderWindow kWhole{0, 1000};

Json file(const std::string& name, int64_t size) {
  return Json{{"type", "file"}, {"name", name}, {"sizeBytes", size}};
}

Json folder(const std::string& name, Json children) {
  int64_t size = 0;
  for (const Json& c : children) size += c["sizeBytes"].get<int64_t>();
  return Json{{"type", "folder"}, {"name", name}, {"sizeBytes", size}, {"children", std::move(children)}};
}

// Shoot/
//   A001/ (clip <b>1</b>.mov 700, Clip2.MOV 300, sub/ (deep.wav 5))
//   empty/
//   notes.txt 10
std::string catalog() {
  Json tree = folder("Shoot", Json::array({
      folder("A001", Json::array({folder("sub", Json::array({file("deep.wav", 5)})),
                                  file("clip <b>1</b>.mov", 700), file("Clip2.MOV", 300)})),
      folder("empty", Json::array()),
      file("notes.txt", 10),
  }));
  Json doc = Json{{"slug", "shoot-a1b2c3"}, {"projectName", "Night <i>Shoot</i>"}, {"volumeName", "Shoot"},
                  {"volumePath", "/Volumes/Shoot"}, {"includeHidden", false}, {"updatedAt", "2026-01-02T03:04:05+00:00"},
                  {"codec", "ProRes 422 HQ"},
                  {"drive", {{"totalBytes", 4000}, {"usedBytes", 1500}, {"freeBytes", 2500}, {"usedPercentage", 37.5}}},
                  {"projectTotalBytes", 1015}, {"fileCount", 4}, {"folderCount", 4}, {"tree", tree}};
  return compress_catalog_document(doc);
}

// Entries as "type:name:size[:items]" joined by "|".
std::string listing(const Json& entries) {
  std::string listed;
  for (const Json& e : entries) {
    if (!listed.empty()) listed += "|";
    listed += e["type"].get<std::string>() + ":" + e["name"].get<std::string>() + ":" +
              std::to_string(e["sizeBytes"].get<int64_t>());
    if (e.contains("items")) listed += ":" + std::to_string(e["items"].get<int64_t>());
  }
  return listed;
}

TEST(CatalogReader, SummaryHasTheKeysBeforeTheTree) {
  Json s = read_catalog_summary(catalog());
  EXPECT_EQ(s["projectName"], "Night <i>Shoot</i>");
  EXPECT_EQ(s["codec"], "ProRes 422 HQ");
  EXPECT_EQ(s["fileCount"], 4);
  EXPECT_EQ(s["drive"]["freeBytes"], 2500);
  EXPECT_FALSE(s.contains("tree"));
}

// A document of hundreds of thousands of members before its tree is read
// in time linear in its size: what the summary keeps is bounded.
TEST(CatalogReader, SummaryKeepsABoundedNumberOfMembers) {
  std::string members;
  for (int i = 0; i < 300000; ++i) members += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  const std::string text = R"({"projectName":"Wide","drive":{)" + members + R"("freeBytes":1},)" + members +
                           R"("tree":{"type":"folder","name":"W","sizeBytes":0,"children":[]}})";
  Json s = read_catalog_summary(gzip_compress(text));
  EXPECT_EQ(s["projectName"], "Wide");
  EXPECT_EQ(s.size(), kMaxSummaryMembers);
  EXPECT_EQ(s["drive"].size(), kMaxSummaryMembers);
  EXPECT_EQ(s["drive"]["k0"], 0);
}

TEST(CatalogReader, FoldersAreReadOneAtATime) {
  struct Case {
    std::string path;
    std::optional<std::string> entries;  // type:name:size[:items] joined by "|"; nullopt: no such folder
    int64_t size = 0;
  };
  const Case cases[] = {
      {"", "folder:A001:1005:3|folder:empty:0:0|file:notes.txt:10", 1015},
      {"/A001/", "folder:sub:5:1|file:clip <b>1</b>.mov:700|file:Clip2.MOV:300", 1005},
      {"A001/sub", "file:deep.wav:5", 5},
      {"empty", "", 0},
      {"A001/nope", std::nullopt},
      {"notes.txt", std::nullopt},
      {"sub", std::nullopt},
      {"a001", std::nullopt},
  };
  const std::string gzip = catalog();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<Json> got = read_catalog_folder(gzip, split_catalog_path(c.path), kWhole);
    ASSERT_EQ(got.has_value(), c.entries.has_value());
    if (!got) continue;
    EXPECT_EQ(listing((*got)["entries"]), *c.entries);
    EXPECT_EQ((*got)["sizeBytes"], c.size);
    EXPECT_EQ((*got)["path"], Json(split_catalog_path(c.path)));
  }
}

// Only the page asked for is kept; the folder's size and count are those
// of all its entries.
TEST(CatalogReader, AFolderIsReadAPageAtATime) {
  struct Case {
    FolderWindow window;
    std::string entries;
  };
  const Case cases[] = {
      {{0, 2}, "folder:sub:5:1|file:clip <b>1</b>.mov:700"},
      {{1, 1}, "file:clip <b>1</b>.mov:700"},
      {{2, 5}, "file:Clip2.MOV:300"},
      {{3, 1}, ""},
      {{99, 1}, ""},
      {{INT64_MAX, 5000}, ""},
  };
  const std::string gzip = catalog();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.window.offset) + "+" + std::to_string(c.window.limit));
    std::optional<Json> got = read_catalog_folder(gzip, {"A001"}, c.window);
    ASSERT_TRUE(got);
    EXPECT_EQ(listing((*got)["entries"]), c.entries);
    EXPECT_EQ((*got)["offset"], c.window.offset);
    EXPECT_EQ((*got)["limit"], c.window.limit);
    EXPECT_EQ((*got)["total"], 3);
    EXPECT_EQ((*got)["items"], 3);
    EXPECT_EQ((*got)["sizeBytes"], 1005);
  }
}

TEST(CatalogReader, FindMatchesNamesWithoutLetterCase) {
  const std::string gzip = catalog();
  Json clips = find_in_catalog(gzip, " CLIP ", 10);
  ASSERT_EQ(clips["matches"].size(), 2u);
  EXPECT_EQ(clips["matches"][0]["name"], "clip <b>1</b>.mov");
  EXPECT_EQ(clips["matches"][0]["path"], Json::array({"A001"}));
  EXPECT_EQ(clips["matches"][1]["name"], "Clip2.MOV");
  EXPECT_EQ(clips["truncated"], false);
  // Each match's place in its folder, as the folder's pages count.
  EXPECT_EQ(clips["matches"][0]["index"], 1);
  EXPECT_EQ(clips["matches"][1]["index"], 2);
  EXPECT_EQ(find_in_catalog(gzip, "notes", 10)["matches"][0]["index"], 2);

  Json deep = find_in_catalog(gzip, "deep", 10);
  ASSERT_EQ(deep["matches"].size(), 1u);
  EXPECT_EQ(deep["matches"][0]["path"], Json::array({"A001", "sub"}));
  EXPECT_EQ(deep["matches"][0]["index"], 0);

  // A folder is listed with the folder holding it, not its own name.
  Json sub = find_in_catalog(gzip, "sub", 10);
  ASSERT_EQ(sub["matches"].size(), 1u);
  EXPECT_EQ(sub["matches"][0]["type"], "folder");
  EXPECT_EQ(sub["matches"][0]["path"], Json::array({"A001"}));

  Json capped = find_in_catalog(gzip, "e", 2);
  EXPECT_EQ(capped["matches"].size(), 2u);
  EXPECT_EQ(capped["truncated"], true);
  EXPECT_TRUE(find_in_catalog(gzip, "   ", 10)["matches"].empty());
  EXPECT_TRUE(find_in_catalog(gzip, "zzz", 10)["matches"].empty());
}

// Names that look like the text around them: quotes, backslashes (one
// ending a name), brackets, other scripts, names of keys; the folder asked
// for last comes after all of them, so every one is stepped over.
Json tricky_document() {
  Json tree = folder("Shoot", Json::array({
      folder("a\"b\\c", Json::array({file("x]{.mov", 1), file("\\\"", 2)})),
      folder("[brackets}", Json::array({folder("deep", Json::array({file("\"}]", 3)}))})),
      folder("\xC3\x9Cn\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAC", Json::array({file("\xC3\x89t\xC3\xA9.mov", 4)})),
      folder("children", Json::array({file("name", 5), folder("sizeBytes", Json::array())})),
      folder("empty", Json::array()),
      folder("trailing\\", Json::array({file("t.mov", 6)})),
      folder("last", Json::array({file("z.mov", 7)})),
  }));
  return Json{{"slug", "tricky-a1b2c3"}, {"projectName", "Tricky"}, {"tree", tree}};
}

TEST(CatalogReader, NamesThatLookLikeSyntaxAreReadAsNames) {
  struct Case {
    std::vector<std::string> path;
    std::optional<std::string> entries;
  };
  const Case cases[] = {
      {{}, "folder:a\"b\\c:3:2|folder:[brackets}:3:1|folder:\xC3\x9Cn\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAC:4:1|"
           "folder:children:5:2|folder:empty:0:0|folder:trailing\\:6:1|folder:last:7:1"},
      {{"a\"b\\c"}, "file:x]{.mov:1|file:\\\":2"},
      {{"[brackets}", "deep"}, "file:\"}]:3"},
      {{"\xC3\x9Cn\xC3\xAF \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x8E\xAC"}, "file:\xC3\x89t\xC3\xA9.mov:4"},
      {{"children"}, "file:name:5|folder:sizeBytes:0:0"},
      {{"children", "sizeBytes"}, ""},
      {{"empty"}, ""},
      {{"trailing\\"}, "file:t.mov:6"},
      {{"last"}, "file:z.mov:7"},
      {{"deep"}, std::nullopt},
      {{"children", "name"}, std::nullopt},
      {{"trailing"}, std::nullopt},
      {{"a\"b"}, std::nullopt},
  };
  // The agent's compact text, and the same document laid out with white
  // space between every token.
  const Json doc = tricky_document();
  for (const std::string& gzip : {compress_catalog_document(doc), gzip_compress(doc.dump(2))}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(Json(c.path).dump());
      std::optional<Json> got = read_catalog_folder(gzip, c.path, kWhole);
      ASSERT_EQ(got.has_value(), c.entries.has_value());
      if (!got) continue;
      EXPECT_EQ(listing((*got)["entries"]), *c.entries);
    }
    Json quoted = find_in_catalog(gzip, "\"}", 10);
    ASSERT_EQ(quoted["matches"].size(), 1u);
    EXPECT_EQ(quoted["matches"][0]["path"], Json::array({"[brackets}", "deep"}));
    Json accented = find_in_catalog(gzip, "\xC3\x89T\xC3\x89", 10);  // upper case, found in lower
    ASSERT_EQ(accented["matches"].size(), 1u);
    EXPECT_EQ(accented["matches"][0]["name"], "\xC3\x89t\xC3\xA9.mov");
    EXPECT_EQ(find_in_catalog(gzip, "\\", 10)["matches"].size(), 3u);
    EXPECT_EQ(read_catalog_summary(gzip)["projectName"], "Tricky");
  }
}

// The reader takes the inflated text a piece at a time: a name whose
// escapes straddle the end of a piece is read whole where it is listed, and
// stepped over whole where it is not, wherever the piece ends in it.
TEST(CatalogReader, EscapesAcrossPieces) {
  const std::string raw = R"(q\"\\\")";  // the text of q"\" in the document
  const std::string before = R"({"tree":{"type":"folder","name":"Shoot","children":[{"type":"folder","name":"box",)"
                             R"("children":[{"type":"file","name":")";
  const std::string mid = R"(","sizeBytes":1},{"type":"file","name":")";
  const std::string after = R"(","sizeBytes":2}]},{"type":"folder","name":"after","children":[)"
                            R"({"type":"file","name":"a.mov","sizeBytes":3}]}]}})";
  for (size_t shift = 0; shift <= raw.size(); ++shift) {
    SCOPED_TRACE(shift);
    // The name begins `shift` bytes before the end of the first piece.
    const size_t pad = kCatalogReadPiece - shift - before.size() - mid.size();
    const std::string gzip = gzip_compress(before + std::string(pad, 'p') + mid + raw + after);
    std::optional<Json> box = read_catalog_folder(gzip, {"box"}, kWhole);
    ASSERT_TRUE(box);
    ASSERT_EQ((*box)["entries"].size(), 2u);
    EXPECT_EQ((*box)["entries"][1]["name"], "q\"\\\"");
    std::optional<Json> later = read_catalog_folder(gzip, {"after"}, kWhole);
    ASSERT_TRUE(later);
    EXPECT_EQ(listing((*later)["entries"]), "file:a.mov:3");
    EXPECT_EQ(find_in_catalog(gzip, "q\"\\", 10)["matches"].size(), 1u);
  }
}

// Nesting past the service's bound is refused, whether the reader goes
// down into it or steps over it.
TEST(CatalogReader, NestingPastTheBoundIsRefused) {
  std::string deep = R"({"type":"folder","name":"d","children":[)";
  std::string text = R"({"tree":{"type":"folder","name":"Shoot","children":[)";
  for (int i = 0; i < kMaxJsonDepth / 2; ++i) text += deep;
  for (int i = 0; i < kMaxJsonDepth / 2; ++i) text += "]}";
  text += "]}}";
  const std::string gzip = gzip_compress(text);
  EXPECT_THROW(read_catalog_folder(gzip, {"elsewhere"}, kWhole), std::runtime_error);
  EXPECT_THROW(read_catalog_folder(gzip, std::vector<std::string>(kMaxJsonDepth, "d"), kWhole), std::runtime_error);
  EXPECT_THROW(find_in_catalog(gzip, "d", 10), std::runtime_error);
}

TEST(CatalogReader, CorruptDataIsRefused) {
  std::string gzip = catalog();
  std::string cut = gzip.substr(0, gzip.size() / 2);
  EXPECT_THROW(read_catalog_folder(cut, {"A001", "sub"}, kWhole), std::runtime_error);
  EXPECT_THROW(read_catalog_summary("not gzip"), std::runtime_error);
  // Names that are not JSON text: not UTF-8, a raw control character, an
  // unknown escape.
  for (const std::string name : {"bad\xFF", "tab\there", "esc\\q"}) {
    SCOPED_TRACE(name);
    const std::string bad = gzip_compress(R"({"tree":{"type":"folder","name":"Shoot","children":[{"type":"file","name":")" +
                                          name + R"(","sizeBytes":1}]}})");
    EXPECT_THROW(read_catalog_folder(bad, {}, kWhole), std::runtime_error);
    EXPECT_THROW(find_in_catalog(bad, "x", 10), std::runtime_error);
  }
}

}  // namespace
}  // namespace lumora::broker
