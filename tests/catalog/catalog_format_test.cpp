// The stored catalog as a boundary: the agent's writer on one side, the
// broker's public page reader and the catalog index on the other. A tree
// walked from disk (non-ASCII names, empty folders, a chain as deep as the
// walker goes) is written as the agent writes it and read back by both; the
// same check on the document with its keys in another order must fail.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent/base/catalog_format.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/catalog/catalog_index.h"
#include "agent/catalog/document.h"
#include "agent/catalog/tree.h"
#include "broker/catalog_reader.h"
#include "tests/support/scratch_dir.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
namespace format = catalog_format;

using lumora::testing::ScratchDir;

void write_file(const fs::path& path, size_t size) {
  std::ofstream(path, std::ios::binary) << std::string(size, 'x');
}

// The drive folder "Dreh Süd":
//   Día 1 — 日本語/ (clip_é.MOV 7, 音声.wav 3, Ünter/ (ß.txt 2))
//   empty/
//   空/
//   d/d/d/... (kMaxTreeDepth levels) / bottom.txt 1
//   notes.txt 10
fs::path make_drive(const fs::path& scratch) {
  const fs::path root = scratch / "Dreh Süd";
  fs::create_directories(root / "Día 1 — 日本語" / "Ünter");
  write_file(root / "Día 1 — 日本語" / "clip_é.MOV", 7);
  write_file(root / "Día 1 — 日本語" / "音声.wav", 3);
  write_file(root / "Día 1 — 日本語" / "Ünter" / "ß.txt", 2);
  fs::create_directories(root / "empty");
  fs::create_directories(root / "空");
  fs::path deep = root;
  for (int i = 0; i < kMaxTreeDepth; ++i) deep /= "d";
  fs::create_directories(deep);
  write_file(deep / "bottom.txt", 1);
  write_file(root / "notes.txt", 10);
  return root;
}

// The agent's document of the drive and the tree as the walker built it
// (the model every reader must reproduce).
struct Written {
  std::string gzip;
  Json model;  // tree_to_json of the walked tree
  std::string slug = "dreh-sud-a1b2c3";
};

Written write_drive(const fs::path& root) {
  BuildResult built = build_tree(root.string());
  CatalogDocument doc = make_catalog_document("dreh-sud-a1b2c3", "Dreh Süd — Tag 1", "Dreh Süd", root.string(),
                                              false, "2027-01-04T10:00:00+00:00", "ProRes 422 HQ",
                                              DiskUsage{4000, 1500, 2500}, built);
  return Written{compress_catalog_document(doc), tree_to_json(*built.tree)};
}

// Every folder of the model with its path below the drive folder.
void each_folder(const Json& node, std::vector<std::string>& path,
                 const std::function<void(const Json&, const std::vector<std::string>&)>& visit) {
  visit(node, path);
  for (const Json& child : node["children"]) {
    if (child["type"] != format::kFolderType) continue;
    path.push_back(child["name"].get<std::string>());
    each_folder(child, path, visit);
    path.pop_back();
  }
}

std::string joined(const std::vector<std::string>& path) {
  std::string text;
  for (const std::string& name : path) text += "/" + name;
  return text.empty() ? "/" : text;
}

// Entries as "type:name:size" joined by "|".
std::string model_entries(const Json& folder) {
  std::string listed;
  for (const Json& c : folder["children"]) {
    if (!listed.empty()) listed += "|";
    listed += c["type"].get<std::string>() + ":" + c["name"].get<std::string>() + ":" +
              std::to_string(c["sizeBytes"].get<int64_t>());
  }
  return listed;
}

// Each check gives the faults it found, one text each; none is a pass.
using Faults = std::vector<std::string>;

void check_node_keys(const Json& node, size_t level, Faults& faults) {
  const bool folder = node.value("type", "") != format::kFileType;
  const size_t expected = folder ? format::kNodeKeys.size() : format::kFileKeyCount;
  size_t i = 0;
  for (const auto& [key, value] : node.items()) {
    if (i >= expected || key != format::kNodeKeys[i]) {
      faults.push_back("node at level " + std::to_string(level) + " has \"" + key + "\" at position " +
                       std::to_string(i));
      return;
    }
    ++i;
  }
  if (i != expected) faults.push_back("node at level " + std::to_string(level) + " lacks members");
  if (folder && node.contains("children"))
    for (const Json& c : node["children"]) check_node_keys(c, level + 1, faults);
}

// The document's members, the drive's and every node's, against the lists
// of catalog_format.h.
Faults key_order_faults(const std::string& gzip) {
  Faults faults;
  const Json doc = parse_json(gzip_decompress(gzip));
  size_t i = 0;
  for (const auto& [key, value] : doc.items()) {
    if (i >= format::kDocumentKeys.size() || key != format::kDocumentKeys[i])
      faults.push_back("document has \"" + key + "\" at position " + std::to_string(i));
    ++i;
  }
  if (i != format::kDocumentKeys.size()) faults.push_back("document has " + std::to_string(i) + " members");
  i = 0;
  for (const auto& [key, value] : doc["drive"].items()) {
    if (i >= format::kDriveKeys.size() || key != format::kDriveKeys[i])
      faults.push_back("drive has \"" + key + "\" at position " + std::to_string(i));
    ++i;
  }
  check_node_keys(doc["tree"], 0, faults);
  return faults;
}

// The broker's reader: the summary, every folder's listing and a search
// for each non-ASCII name.
Faults broker_reader_faults(const Written& w) {
  Faults faults;
  const Json summary = broker::read_catalog_summary(w.gzip);
  for (std::string_view key : format::kDocumentKeys) {
    if (key != "tree" && !summary.contains(key)) faults.push_back("summary lacks \"" + std::string(key) + "\"");
  }
  std::vector<std::string> path;
  size_t folders = 0;
  each_folder(w.model, path, [&](const Json& folder, const std::vector<std::string>& at) {
    ++folders;
    std::optional<Json> read = broker::read_catalog_folder(w.gzip, at, broker::FolderWindow{0, INT64_MAX});
    if (!read) {
      faults.push_back("reader finds no folder " + joined(at));
      return;
    }
    std::string listed;
    for (const Json& e : (*read)["entries"]) {
      if (!listed.empty()) listed += "|";
      listed += e["type"].get<std::string>() + ":" + e["name"].get<std::string>() + ":" +
                std::to_string(e["sizeBytes"].get<int64_t>());
    }
    if (listed != model_entries(folder)) faults.push_back("reader lists " + joined(at) + " as " + listed);
    if ((*read)["sizeBytes"] != folder["sizeBytes"]) faults.push_back("reader sizes " + joined(at) + " wrongly");
  });
  for (const char* name : {"clip_é.MOV", "音声.wav", "ß.txt", "空"}) {
    const Json found = broker::find_in_catalog(w.gzip, unicode_lower(name), 10);
    if (found["matches"].size() != 1 || found["matches"][0]["name"] != name)
      faults.push_back(std::string("reader search for ") + name + " gives " + found.dump());
  }
  if (folders < static_cast<size_t>(kMaxTreeDepth)) faults.push_back("the model is not as deep as the walker goes");
  return faults;
}

// The catalog index: every folder's listing and a search for a name.
Faults index_faults(const Written& w, const fs::path& scratch) {
  Faults faults;
  fs::remove(scratch / "index.sqlite3");
  CatalogIndex index((scratch / "index.sqlite3").string(), CatalogIndex::Mode::ReadWrite);
  index.replace_catalog(w.slug, w.gzip, stored_catalog_fingerprint(w.gzip));
  std::vector<std::string> path;
  each_folder(w.model, path, [&](const Json& folder, const std::vector<std::string>& at) {
    FolderListing listing;
    if (index.folder(w.slug, joined(at), FolderSort::Catalog, 0, 1000, listing) != FolderLookup::Found) {
      faults.push_back("index finds no folder " + joined(at));
      return;
    }
    std::string listed;
    for (const FolderEntry& e : listing.children) {
      if (!listed.empty()) listed += "|";
      listed += std::string(entry_kind_name(e.kind)) + ":" + e.name + ":" + std::to_string(e.size_bytes);
    }
    if (listed != model_entries(folder)) faults.push_back("index lists " + joined(at) + " as " + listed);
  });
  SearchOptions search;
  search.text = "音声";
  SearchResult result = index.search(search);
  if (result.hits.size() != 1 || result.hits[0].path != "/Día 1 — 日本語/音声.wav")
    faults.push_back("index search for 音声 finds " + std::to_string(result.hits.size()) + " hits");
  return faults;
}

std::string listed(const Faults& faults) {
  std::string text;
  for (size_t i = 0; i < faults.size() && i < 5; ++i) text += faults[i] + "\n";
  return text;
}

class CatalogFormatTest : public ::testing::Test {
 protected:
  void SetUp() override { written_ = write_drive(make_drive(scratch_.path())); }
  ScratchDir scratch_;
  Written written_;
};

TEST_F(CatalogFormatTest, TheWritersOutputReadsTheSameOnEveryReader) {
  EXPECT_EQ(listed(key_order_faults(written_.gzip)), "");
  EXPECT_EQ(listed(broker_reader_faults(written_)), "");
  EXPECT_EQ(listed(index_faults(written_, scratch_.path())), "");
}

// The document with its keys moved: what a writer change of order would
// store. Both the key check and the broker's reader must notice it.
Json reordered(const Json& doc, const std::function<Json(const Json&)>& node_order, bool tree_first) {
  std::function<Json(const Json&)> nodes = [&](const Json& node) {
    Json copy = node;
    if (copy.contains("children")) {
      Json children = Json::array();
      for (const Json& c : copy["children"]) children.push_back(nodes(c));
      copy["children"] = std::move(children);
    }
    return node_order(copy);
  };
  Json out = Json::object();
  if (tree_first) out["tree"] = nodes(doc["tree"]);
  for (const auto& [key, value] : doc.items()) {
    if (key != "tree") out[key] = value;
  }
  if (!tree_first) out["tree"] = nodes(doc["tree"]);
  return out;
}

TEST_F(CatalogFormatTest, AChangeOfKeyOrderFailsTheBoundary) {
  const auto same = [](const Json& node) { return node; };
  const auto children_first = [](const Json& node) {
    Json out = Json::object();
    if (node.contains("children")) out["children"] = node["children"];
    for (const auto& [key, value] : node.items()) {
      if (key != "children") out[key] = value;
    }
    return out;
  };
  struct Case {
    const char* change;
    std::function<Json(const Json&)> node_order;
    bool tree_first;
  } cases[] = {
      {"a folder's children before its name", children_first, false},
      {"the tree before the document's other members", same, true},
  };
  const Json doc = parse_json(gzip_decompress(written_.gzip));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Written planted = written_;
    planted.gzip = compress_catalog_document(reordered(doc, c.node_order, c.tree_first));
    EXPECT_NE(listed(key_order_faults(planted.gzip)), "");
    EXPECT_NE(listed(broker_reader_faults(planted)), "");
  }
}

}  // namespace
}  // namespace lumora
