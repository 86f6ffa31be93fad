// The public page's reads of a stored catalog, on compressed documents in
// the agent's form.
#include "broker/catalog_reader.h"

#include <gtest/gtest.h>

#include "agent/catalog/document.h"

namespace lumora::broker {
namespace {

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

TEST(CatalogReader, SummaryHasTheKeysBeforeTheTree) {
  Json s = read_catalog_summary(catalog());
  EXPECT_EQ(s["projectName"], "Night <i>Shoot</i>");
  EXPECT_EQ(s["codec"], "ProRes 422 HQ");
  EXPECT_EQ(s["fileCount"], 4);
  EXPECT_EQ(s["drive"]["freeBytes"], 2500);
  EXPECT_FALSE(s.contains("tree"));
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
    std::optional<Json> got = read_catalog_folder(gzip, split_catalog_path(c.path));
    ASSERT_EQ(got.has_value(), c.entries.has_value());
    if (!got) continue;
    std::string listed;
    for (const Json& e : (*got)["entries"]) {
      if (!listed.empty()) listed += "|";
      listed += e["type"].get<std::string>() + ":" + e["name"].get<std::string>() + ":" +
                std::to_string(e["sizeBytes"].get<int64_t>());
      if (e.contains("items")) listed += ":" + std::to_string(e["items"].get<int64_t>());
    }
    EXPECT_EQ(listed, *c.entries);
    EXPECT_EQ((*got)["sizeBytes"], c.size);
    EXPECT_EQ((*got)["path"], Json(split_catalog_path(c.path)));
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

  Json deep = find_in_catalog(gzip, "deep", 10);
  ASSERT_EQ(deep["matches"].size(), 1u);
  EXPECT_EQ(deep["matches"][0]["path"], Json::array({"A001", "sub"}));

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

TEST(CatalogReader, CorruptDataIsRefused) {
  std::string gzip = catalog();
  std::string cut = gzip.substr(0, gzip.size() / 2);
  EXPECT_THROW(read_catalog_folder(cut, {"A001", "sub"}), std::runtime_error);
  EXPECT_THROW(read_catalog_summary("not gzip"), std::runtime_error);
}

}  // namespace
}  // namespace lumora::broker
