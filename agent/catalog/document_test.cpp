/*
 * Builds small, wide, deep and odd catalog documents in memory and checks that every way of
 * writing them yields identical bytes. The helpers fill a tree, finish it and hand it with its
 * counts to make_catalog_document; the tests then pass the typed document, and often its JSON
 * value, through the compact text, gzip and fingerprint functions and compare the results. Fixed
 * texts and one fixed hash anchor these comparisons, so a change made alike to both writers still
 * shows. The later tests do the same for CatalogPayload, whose typed, JSON and stored forms must
 * agree on text, compressed bytes, streams and summary, and which must refuse damaged stored
 * bytes.
 */
#include "agent/catalog/document.h"

#include <gtest/gtest.h>

#include <functional>

#include "agent/catalog/catalog_payload.h"

namespace lumora {
namespace {

// The catalog of an empty volume X registered as demo-a1b2c3.
CatalogDocument empty_demo() {
  auto tree = std::make_shared<CatalogTree>();
  tree->add_root("X");
  tree->finish();
  // No files and one folder: the root itself counts as a folder, which is why the expected texts
  // below hold folderCount 1 for an empty volume.
  BuildResult built{tree, 0, 1};
  return make_catalog_document("demo-a1b2c3", "Demo", "X", "/Volumes/X", false,
                               "2026-01-02T03:04:05.123456+00:00", "Unknown",
                               DiskUsage{1000, 250, 750}, built);
}

// A small tree with names that need escaping and non-ASCII text.
CatalogDocument sample() {
  auto tree = std::make_shared<CatalogTree>();
  tree->add_root("Média \"1\"");
  // Node 0 is the root. The call returns the index of the first of three consecutive children, so
  // the others are first + 1 and first + 2.
  uint32_t first = tree->append_children(0, 3);
  // The folder is given size 0, yet the document's total is expected to be 142 (12 + 30 + 100).
  // Folder sizes are therefore summed from the files below, not taken from the caller.
  tree->set_node(first, CatalogTree::Kind::Folder, "dailies", 0);
  // One name holds the cases of JSON escaping: a backslash, a control character without a short
  // escape (0x01), the five with one, and 0x7f, which JSON lets stand as it is.
  tree->set_node(first + 1, CatalogTree::Kind::File, "a\\b\x01\t\n\r\b\f\x7f.mov", 12);
  // The name starts with U+2028, which some JSON writers escape for JavaScript's sake; here it
  // must stay as its three raw bytes.
  tree->set_node(first + 2, CatalogTree::Kind::File, "\xE2\x80\xA8line-sep", 30);
  uint32_t inner = tree->append_children(first, 1);
  tree->set_node(inner, CatalogTree::Kind::File, "clip.mxf", 100);
  tree->finish();
  // Three files, and two folders: the root and "dailies". The counts are stated by hand and have
  // to be changed together with the tree above.
  BuildResult built{tree, 3, 2};
  return make_catalog_document("m-1", "Proj é", "Média", "/Volumes/Média", true,
                               "2026-01-02T03:04:05+00:00", "ProRes 422HQ",
                               DiskUsage{3, 1, 2}, built);
}

// One folder of `n` files with non-ASCII names: with 20000 files its text
// spans several compressor blocks.
CatalogDocument wide_document(uint32_t n) {
  auto tree = std::make_shared<CatalogTree>();
  tree->add_root("Big");
  uint32_t first = tree->append_children(0, n);
  // Each file's size is its index, so neighbouring entries differ in both name and size and a lost
  // or swapped entry changes the text.
  for (uint32_t i = 0; i < n; ++i)
    tree->set_node(first + i, CatalogTree::Kind::File, "Plan é " + std::to_string(i) + "_clip.mov", i);
  tree->finish();
  return make_catalog_document("big", "Big", "Big", "/Volumes/Big", false, "t", "H.264",
                               DiskUsage{8, 1, 7}, BuildResult{tree, n, 1});
}

// Keys are sorted in the tree as well as at the top level, and updatedAt and drive are absent.
// Changing this text means that fingerprints computed earlier no longer match.
const char kExampleText[] =
    R"({"codec":"Unknown","fileCount":0,"folderCount":1,"includeHidden":false,)"
    R"("projectName":"Demo","projectTotalBytes":0,"slug":"demo-a1b2c3",)"
    R"("tree":{"children":[],"name":"X","sizeBytes":0,"type":"folder"},)"
    R"("volumeName":"X","volumePath":"/Volumes/X"})";
// SHA-256 of the text above. The two constants belong together: an edit to one needs the other
// recomputed.
const char kExampleHash[] = "a73a76d91204d6e8237414061b41cc7f1c66a41b5ad88ec3e46f9ec41dd131b6";

TEST(FingerprintTest, WorkedExample) {
  CatalogDocument doc = empty_demo();
  EXPECT_EQ(catalog_fingerprint_text(doc), kExampleText);
  EXPECT_EQ(catalog_content_fingerprint(doc), kExampleHash);
  Json j = catalog_document_to_json(doc);
  EXPECT_EQ(catalog_fingerprint_text(j), kExampleText);
  EXPECT_EQ(catalog_content_fingerprint(j), kExampleHash);
}

TEST(FingerprintTest, TypedAndJsonFormsAgree) {
  CatalogDocument doc = sample();
  Json j = catalog_document_to_json(doc);
  EXPECT_EQ(catalog_fingerprint_text(doc), catalog_fingerprint_text(j));
  EXPECT_EQ(catalog_content_fingerprint(doc), catalog_content_fingerprint(j));
  EXPECT_EQ(catalog_document_compact_json(doc), catalog_document_compact_json(j));
  // The compact text is what the JSON library itself writes (no escaping of
  // non-ASCII), and it reads back to the same document.
  EXPECT_EQ(catalog_document_compact_json(doc), j.dump());
  EXPECT_EQ(Json::parse(catalog_document_compact_json(doc)), j);
}

TEST(FingerprintTest, Escapes) {
  std::string text = catalog_fingerprint_text(sample());
  // The raw literal holds the escapes as they appear in the JSON text. It is interrupted for the
  // 0x7f byte, because a raw string would take \x7f as four plain characters.
  EXPECT_NE(text.find(R"("name":"a\\b\u0001\t\n\r\b\f)" "\x7f" R"(.mov")"), std::string::npos) << text;
  EXPECT_NE(text.find("\"name\":\"\xE2\x80\xA8line-sep\""), std::string::npos);
  EXPECT_NE(text.find(R"("name":"Média \"1\"")"), std::string::npos);
}

TEST(FingerprintTest, WhatCountsAsAChange) {
  const std::string base = catalog_content_fingerprint(sample());
  CatalogDocument later = sample();
  later.updatedAt = "2030-01-01T00:00:00+00:00";
  // Only the drive's use moves here, as it does whenever anything on the volume is written. If
  // that counted, an unchanged catalog would get a new fingerprint.
  later.drive = DiskUsage{3, 2, 1};
  EXPECT_EQ(catalog_content_fingerprint(later), base);
  Json with_extra = catalog_document_to_json(sample());
  // An unknown key is ignored at the top level only. Inside the tree such keys do count, as
  // JsonDefaultsAndKeyOrder shows with "Zeta" and "alpha".
  with_extra["restoredFrom"] = "backup";
  EXPECT_EQ(catalog_content_fingerprint(with_extra), base);

  CatalogDocument renamed = sample();
  renamed.projectName = "Other";
  EXPECT_NE(catalog_content_fingerprint(renamed), base);
  CatalogDocument hidden = sample();
  hidden.includeHidden = false;
  EXPECT_NE(catalog_content_fingerprint(hidden), base);
  Json resized = catalog_document_to_json(sample());
  // Changes clip.mxf from 100 to 101 in the JSON value alone. projectTotalBytes stays 142, so the
  // new fingerprint can come only from the tree, two levels down.
  resized["tree"]["children"][0]["children"][0]["sizeBytes"] = 101;
  EXPECT_NE(catalog_content_fingerprint(resized), base);
}

TEST(FingerprintTest, JsonDefaultsAndKeyOrder) {
  // The numbers arrive in loose forms: the string "7" counts as 7, and 2.9 is cut to 2 rather than
  // rounded to 3. The tree's keys sort by code point, so "Zeta" (Z is 0x5A) precedes "alpha" (a is
  // 0x61) and "é" (U+00E9) comes last.
  Json doc = Json::parse(R"({"tree":{"type":"file","Zeta":1,"alpha":2,"é":3,"name":"n"},
                             "fileCount":"7","folderCount":2.9})");
  EXPECT_EQ(catalog_fingerprint_text(doc),
            R"({"codec":"Unknown","fileCount":7,"folderCount":2,"includeHidden":false,)"
            R"("projectName":"","projectTotalBytes":0,"slug":"",)"
            R"("tree":{"Zeta":1,"alpha":2,"name":"n","type":"file","é":3},)"
            R"("volumeName":"","volumePath":""})");
  // A missing folderCount gives 0 in the JSON form, although a typed CatalogDocument starts at 1.
  // A missing tree becomes "{}".
  EXPECT_EQ(catalog_fingerprint_text(Json::object()),
            R"({"codec":"Unknown","fileCount":0,"folderCount":0,"includeHidden":false,)"
            R"("projectName":"","projectTotalBytes":0,"slug":"","tree":{},)"
            R"("volumeName":"","volumePath":""})");
}

TEST(DocumentTest, CompactFormAndUsage) {
  EXPECT_EQ(catalog_document_compact_json(empty_demo()),
            R"({"slug":"demo-a1b2c3","projectName":"Demo","volumeName":"X",)"
            R"("volumePath":"/Volumes/X","includeHidden":false,)"
            R"("updatedAt":"2026-01-02T03:04:05.123456+00:00","codec":"Unknown",)"
            R"("drive":{"totalBytes":1000,"usedBytes":250,"freeBytes":750,"usedPercentage":25.0},)"
            R"("projectTotalBytes":0,"fileCount":0,"folderCount":1,)"
            R"("tree":{"type":"folder","name":"X","sizeBytes":0,"children":[]}})");
  CatalogDocument zero = empty_demo();
  zero.drive = {};
  // The brace in the searched text matters: with a total of 0 the percentage is the integer 0, not
  // 0.0, whereas a computed value keeps its decimal point, as in 25.0 above.
  EXPECT_NE(catalog_document_compact_json(zero).find(R"("usedPercentage":0})"), std::string::npos);
  EXPECT_EQ(sample().projectTotalBytes, 142);
}

TEST(DocumentTest, UsedPercentageRounding) {
  // The values are total, used and free; free plays no part in the result. A total of 0 gives 0
  // even with 5 bytes used, and 1 of 800 is 0.125, which goes to the even neighbour 0.12 and not
  // to 0.13.
  struct Case {
    DiskUsage u;
    double want;
  } cases[] = {
      {{3, 1, 2}, 33.33},   {{3, 2, 1}, 66.67},        {{8, 1, 7}, 12.5},
      {{0, 5, 0}, 0},       {{1000000000, 1, 0}, 0.0}, {{200, 200, 0}, 100.0},
      {{800, 1, 0}, 0.12},      // exactly half: to even
      {{40000, 107, 0}, 0.27},  // 0.26749999999999996
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // Exact comparison is intended: the result has to be the very double that the literal denotes,
    // because its printed digits end up in the stored text.
    EXPECT_EQ(used_percentage(c.u), c.want);
  }
}

TEST(CompressedFormTest, GzipLevelSixOfCompactText) {
  CatalogDocument doc = sample();
  std::string gz = compress_catalog_document(doc);
  // A gzip member without optional fields spends 10 bytes on its header and 8 on its trailer, so
  // anything longer than 18 holds deflate data.
  ASSERT_GT(gz.size(), 18u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[2], 8);               // deflate
  // Bit 3 of the flag byte announces a stored file name. One in the header would make the bytes
  // depend on more than the document.
  EXPECT_EQ(gz[3] & 0x08, 0);        // no file name
  EXPECT_EQ(gzip_decompress(gz), catalog_document_compact_json(doc));
  // Streaming gives the very bytes of a one-shot level-6 compression.
  EXPECT_EQ(gz, gzip_compress(catalog_document_compact_json(doc)));
  EXPECT_EQ(compress_catalog_document(catalog_document_to_json(doc)), gz);
}

TEST(CompressedFormTest, CorruptInputThrows) {
  std::string gz = compress_catalog_document(sample());
  EXPECT_THROW(gzip_decompress(gz.substr(0, gz.size() / 2)), std::runtime_error);
  EXPECT_THROW(gzip_decompress("not gzip at all"), std::runtime_error);
  EXPECT_THROW(gzip_decompress(""), std::runtime_error);
  // Joined gzip members are valid input and decompress to their joined texts.
  // StoredFormRefusesCorruptBytes checks the stricter rule for stored catalogs, where two JSON
  // values in a row are refused.
  EXPECT_EQ(gzip_decompress(gz + gz), catalog_document_compact_json(sample()) +
                                          catalog_document_compact_json(sample()));
}

TEST(CompressedFormTest, LargeDocumentRoundTrips) {
  const uint32_t n = 20000;
  CatalogDocument doc = wide_document(n);
  std::string gz = compress_catalog_document(doc);
  std::string text = gzip_decompress(gz);
  EXPECT_EQ(text, catalog_document_compact_json(doc));
  EXPECT_EQ(Json::parse(text)["tree"]["children"].size(), n);
}

// A document whose tree is built by `fill` below a root named `root`.
CatalogDocument document_of(const std::string& root, const std::function<void(CatalogTree&)>& fill,
                            int64_t files, int64_t folders, DiskUsage usage = DiskUsage{1000, 250, 750}) {
  auto tree = std::make_shared<CatalogTree>();
  tree->add_root(root);
  // The callback runs when the root already exists as node 0 and before finish(), so it can append
  // below 0 but must leave finishing to this function.
  fill(*tree);
  tree->finish();
  // includeHidden follows from whether the file count is even: 6 files give true, 1 or 3 give
  // false. The cases thus cover both values without another parameter. The file and folder counts
  // are the caller's and are not checked against the tree.
  return make_catalog_document("s-1", "Proj " + root, root, "/Volumes/" + root, files % 2 == 0,
                               "2026-01-02T03:04:05+00:00", "ProRes 422HQ", usage,
                               BuildResult{tree, files, folders});
}

// A chain of `depth` folders below the root with one file at the bottom.
void nest(CatalogTree& tree, int depth, const std::string& name) {
  // Each round hangs one folder below the previous one and makes it the next parent. With depth 2
  // and name "d" the result is root, d0, d1 and then the file "last d", so callers state depth + 1
  // folders and one file.
  uint32_t parent = 0;
  for (int i = 0; i < depth; ++i) {
    const uint32_t child = tree.append_children(parent, 1);
    tree.set_node(child, CatalogTree::Kind::Folder, name + std::to_string(i), 0);
    parent = child;
  }
  tree.set_node(tree.append_children(parent, 1), CatalogTree::Kind::File, "last " + name, 7);
}

// The typed writer (scans) and the JSON-value writer (documents read back from
// legacy files and backups) must give the same bytes for the same document:
// the stored file, the text sent to the cloud and the fingerprint that decides
// whether a scan publishes all follow from them.
TEST(SerialisersTest, TypedAndJsonValueWritersGiveTheSameBytes) {
  const struct {
    const char* what;
    CatalogDocument doc;
  } cases[] = {
      {"no tree", [] {
         CatalogDocument d = empty_demo();
         // Only the tree is removed; the counts stay as they were. Both writers must put "{}"
         // where the tree would stand.
         d.tree = nullptr;
         return d;
       }()},
      {"empty root", empty_demo()},
      {"escapes and line separators", sample()},
      {"non-ASCII names", document_of("Été 日本", [](CatalogTree& t) {
         const uint32_t c = t.append_children(0, 6);
         // The same word with a combining accent and with a single accented letter. Writers must
         // keep both byte sequences, since normalising them would change the name.
         t.set_node(c, CatalogTree::Kind::Folder, "Cafe\xCC\x81 (decomposed) Caf\xC3\xA9", 0);
         t.set_node(c + 1, CatalogTree::Kind::File, "\xF0\x9F\x8E\xAC clap.mov", 1);
         t.set_node(c + 2, CatalogTree::Kind::File, "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D.mxf", 2);
         // A byte order mark and the noncharacter U+FFFF are both well-formed UTF-8 and must pass
         // through, neither dropped nor replaced.
         t.set_node(c + 3, CatalogTree::Kind::File, "\xEF\xBB\xBF bom \xEF\xBF\xBF", 3);
         t.set_node(c + 4, CatalogTree::Kind::File, "", 0);
         // The size is 2^53 + 1, which a double cannot hold: a writer going through floating point
         // would print a final 2 in place of the 3. The name contains a literal backslash before
         // u0000, which must come out doubled and not be taken for an escape.
         t.set_node(c + 5, CatalogTree::Kind::File, "\x1f/\"\\u0000", INT64_C(9007199254740993));
         // Appended to the first child after all six siblings were set, so node order in memory
         // differs from the nested order in the text.
         t.set_node(t.append_children(c, 1), CatalogTree::Kind::File, "Ω inside", 4);
       }, 6, 2)},
      {"deepest tree", document_of("Deep", [](CatalogTree& t) { nest(t, kMaxTreeDepth, "d"); }, 1,
                                   kMaxTreeDepth + 1)},
      {"deep non-ASCII tree", document_of("Tief", [](CatalogTree& t) { nest(t, 200, "Ordner ü "); }, 1, 201,
                                          DiskUsage{3, 1, 2})},
      {"unknown usage", document_of("Zero", [](CatalogTree& t) { nest(t, 3, "z"); }, 1, 4, DiskUsage{})},
      {"wide", wide_document(3000)},
      // Not reachable from a scan (names are mended when read), but both
      // writers must still agree.
      {"ill-formed UTF-8", document_of("Bad", [](CatalogTree& t) {
         const uint32_t c = t.append_children(0, 3);
         // The three names break off a two-, three- and four-byte sequence, the last also adding
         // bytes that never occur in UTF-8. The literals are split where the next letter is a hex
         // digit, as "d" after \x82 would otherwise join the escape.
         t.set_node(c, CatalogTree::Kind::File, "a\xC3" "(b", 1);
         t.set_node(c + 1, CatalogTree::Kind::File, "c\xE2\x82" "d", 1);
         t.set_node(c + 2, CatalogTree::Kind::File, "e\xF0\x9F\x8E" "f\xFF\xFE", 1);
       }, 3, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Json as_json = catalog_document_to_json(c.doc);
    const std::string text = catalog_document_compact_json(c.doc);
    EXPECT_EQ(catalog_document_compact_json(as_json), text);
    // The replace handler is needed for the ill-formed names, on which a plain dump() throws. It
    // also fixes how many U+FFFD each broken sequence becomes. The next check can use plain
    // dump(), since the text written is valid by then.
    EXPECT_EQ(as_json.dump(-1, ' ', false, Json::error_handler_t::replace), text);
    EXPECT_EQ(Json::parse(text).dump(), text);
    const std::string gz = compress_catalog_document(c.doc);
    EXPECT_EQ(compress_catalog_document(as_json), gz);
    // Reading a stored file, parsing it and compressing it again must reproduce the file byte for
    // byte, so rewriting an unchanged catalog leaves its stored fingerprint alone.
    EXPECT_EQ(compress_catalog_document(Json::parse(gzip_decompress(gz))), gz);
    EXPECT_EQ(catalog_fingerprint_text(as_json), catalog_fingerprint_text(c.doc));
    EXPECT_EQ(catalog_content_fingerprint(as_json), catalog_content_fingerprint(c.doc));
    // A document read back from its stored bytes keeps its fingerprint.
    EXPECT_EQ(catalog_content_fingerprint(Json::parse(gzip_decompress(gz))), catalog_content_fingerprint(c.doc));
  }
}

// The cloud gets a catalog in either form; both must give the same bytes and
// the same summary, and the summary of a JSON document keeps its values as
// they are (each backend applies its own defaults).
TEST(CatalogPayloadTest, TypedAndJsonFormsAgree) {
  CatalogDocument unknown_usage = sample();
  unknown_usage.drive = {};
  for (const CatalogDocument& doc : {sample(), empty_demo(), unknown_usage}) {
    SCOPED_TRACE(doc.slug + " " + std::to_string(doc.drive.total));
    const Json as_json = catalog_document_to_json(doc);
    const CatalogPayload typed(doc), json(as_json);
    EXPECT_EQ(typed.compressed(), json.compressed());
    // Both buffers start with a prefix, so the checks also show that the text is appended and that
    // what the caller wrote before is kept.
    std::string a = "{\"catalog\":", b = a;
    typed.append_compact_json(a, 1);
    json.append_compact_json(b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, "{\"catalog\":" + as_json.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_GE(a.capacity(), a.size() + 1);  // room for the closing brace
    EXPECT_EQ(typed.summary().dump(), json.summary().dump());
    // Of the four drive values the summary carries only these two; totalBytes and usedBytes are
    // left out.
    EXPECT_EQ(typed.summary()["drive"],
              Json({{"freeBytes", as_json["drive"]["freeBytes"]},
                    {"usedPercentage", as_json["drive"]["usedPercentage"]}}));
  }
  // The summary picks members but does not convert them: updatedAt stays the number 5 and
  // freeBytes the string "9", while a drive that is not an object is copied whole. A missing
  // member stays missing, and a document that is no object gives null.
  struct Case {
    const char* doc;
    const char* summary;
  } cases[] = {
      {R"({"tree":{"name":"x"},"updatedAt":5,"slug":"s","drive":{"totalBytes":1,"freeBytes":"9"}})",
       R"({"updatedAt":5,"drive":{"freeBytes":"9"}})"},
      {R"({"codec":null,"projectTotalBytes":1.5,"drive":"odd"})",
       R"({"codec":null,"projectTotalBytes":1.5,"drive":"odd"})"},
      {R"({})", R"({})"},
      {R"([1,2])", R"(null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    const Json doc = Json::parse(c.doc);
    EXPECT_EQ(CatalogPayload(doc).summary().dump(), Json::parse(c.summary).dump());
  }
}

// Every form streams the text it appends, in reads of any size, and a
// reader dropped half-way stops its writer. The typed form measured by the
// fingerprint states the same size without measuring it again.
TEST(CatalogPayloadTest, CompactTextStreamsAsItAppends) {
  CatalogDocument treeless = sample();
  treeless.tree = nullptr;
  treeless.drive = DiskUsage{0, 0, 0};
  for (const CatalogDocument& doc : {sample(), empty_demo(), wide_document(20000), treeless}) {
    SCOPED_TRACE(doc.slug);
    const Json as_json = catalog_document_to_json(doc);
    const FingerprintAndSize measured = catalog_content_fingerprint_and_size(doc);
    // The same document as typed, JSON, stored bytes, and typed with its text length already known
    // from the fingerprint pass. A wrong length from that pass would show in stream.size below.
    const CatalogPayload forms[] = {CatalogPayload(doc), CatalogPayload(as_json),
                                    CatalogPayload::from_compressed(compress_catalog_document(doc)),
                                    CatalogPayload(doc).with_compact_text_bytes(measured.compact_text_bytes)};
    std::string want;
    CatalogPayload(doc).append_compact_json(want);
    for (const CatalogPayload& form : forms) {
      const TextStream stream = form.compact_json_stream();
      EXPECT_EQ(stream.size, want.size());
      EXPECT_EQ(drain(stream), want);
      // One byte at a time cuts through every escape and multi-byte character, 7 cuts at shifting
      // places, and 100000 exceeds the whole text of the small documents but not that of the wide
      // one.
      for (size_t step : {size_t{1}, size_t{7}, size_t{100000}}) {
        // Every open() gives a reader that starts again at the first byte, so one stream can be
        // read repeatedly. A read that returns 0 marks the end.
        TextStream::Reader read = stream.open();
        std::string got;
        std::string buf(step, '\0');
        while (size_t n = read(buf.data(), step)) got.append(buf, 0, n);
        EXPECT_EQ(got, want) << step;
      }
      TextStream::Reader dropped = stream.open();
      char one;
      EXPECT_EQ(dropped(&one, 1), 1u);
    }  // the dropped readers end here without reading on
  }
}

// A document whose tree comes as text keeps its members' order: the tree's
// text goes where its member stands, or last when the document has none.
TEST(CatalogPayloadTest, TreeTextTakesTheTreeMembersPlace) {
  // The blanks are deliberate: they are gone from the expected texts, so the tree's text is
  // rewritten in compact form and not pasted in as it came.
  const std::string tree = R"({ "name": "A", "children": [] })";
  struct Case {
    std::string doc;
    std::string text;
  } cases[] = {
      {R"({"slug":"s","tree":{},"updatedAt":"t","codec":"c"})",
       R"({"slug":"s","tree":{"name":"A","children":[]},"updatedAt":"t","codec":"c"})"},
      {R"({"tree":null,"slug":"s"})", R"({"tree":{"name":"A","children":[]},"slug":"s"})"},
      {R"({"slug":"s","codec":"c"})", R"({"slug":"s","codec":"c","tree":{"name":"A","children":[]}})"},
      {R"({})", R"({"tree":{"name":"A","children":[]}})"},
  };
  for (const Case& c : cases) {
    const Json doc = Json::parse(c.doc);
    const CatalogPayload payload = CatalogPayload::with_tree_text(doc, tree);
    EXPECT_EQ(drain(payload.compact_json_stream()), c.text) << c.doc;
    EXPECT_EQ(gzip_decompress(payload.compressed()), c.text) << c.doc;
  }
}

TEST(CatalogPayloadTest, CompressedOnceIsSharedNotRemade) {
  const CatalogDocument doc = wide_document(20000);
  auto gz = std::make_shared<const std::string>(compress_catalog_document(doc));
  const CatalogPayload payload(doc, gz);
  // This compares the shared pointers, not the strings, so a payload that compressed again or
  // copied would fail here even with equal bytes.
  EXPECT_EQ(payload.compressed_bytes(), gz);  // the same bytes, not a copy
  EXPECT_EQ(payload.compressed(), *gz);
  EXPECT_EQ(payload.summary().dump(), CatalogPayload(doc).summary().dump());
  const CatalogPayload stored = CatalogPayload::from_compressed(*gz);
  // Here only the contents can be compared, since from_compressed is given the string and not the
  // shared pointer.
  EXPECT_EQ(*stored.compressed_bytes(), *gz);
}

TEST(TextStreamTest, FramedAndStringStreams) {
  const TextStream inner = string_stream("middle");
  const TextStream framed = framed_stream("{", inner, "}");
  EXPECT_EQ(framed.size, 8u);
  EXPECT_EQ(drain(framed), "{middle}");
  EXPECT_EQ(drain(framed), "{middle}");  // every pass alike
  EXPECT_EQ(drain(framed_stream("", string_stream(""), "")), "");
  TextStream lying = string_stream("abc");
  // The stream now claims 4 bytes but delivers 3. drain() must throw on the mismatch, because a
  // size announced ahead of the text would otherwise be wrong unnoticed.
  lying.size = 4;
  EXPECT_THROW(drain(lying), std::runtime_error);
}

// The stored form reads the summary from the compressed text itself; it
// must give what the other two forms give for the same document.
TEST(CatalogPayloadTest, StoredFormAgreesWithTypedAndJson) {
  CatalogDocument unknown_usage = sample();
  unknown_usage.drive = {};
  CatalogDocument fractional = empty_demo();
  // 107 of 40000 is 0.2675 percent, stored as 0.27. The stored form reads it back from decimal
  // digits and must arrive at the same double as the typed form.
  fractional.drive = DiskUsage{40000, 107, 39893};  // 0.27
  for (const CatalogDocument& doc :
       {sample(), empty_demo(), unknown_usage, fractional, wide_document(20000)}) {
    SCOPED_TRACE(doc.slug + " " + std::to_string(doc.drive.total));
    const Json as_json = catalog_document_to_json(doc);
    const std::string gz = compress_catalog_document(doc);
    const CatalogPayload typed(doc), json(as_json);
    const CatalogPayload stored = CatalogPayload::from_compressed(gz);
    EXPECT_EQ(stored.compressed(), gz);
    EXPECT_EQ(stored.summary().dump(), typed.summary().dump());
    EXPECT_EQ(stored.summary().dump(), json.summary().dump());
    std::string a = "{\"catalog\":", b = a;
    typed.append_compact_json(a, 1);
    stored.append_compact_json(b, 1);
    EXPECT_EQ(a, b);
    EXPECT_GE(b.capacity(), b.size() + 1);
  }
  EXPECT_EQ(CatalogPayload::from_compressed(compress_catalog_document(fractional))
                .summary()["drive"]["usedPercentage"]
                .get<double>(),
            0.27);

  // Documents that did not come from a scan: whatever they hold, the
  // stored text gives the summary of its JSON value.
  const char* texts[] = {
      R"({"tree":{"name":"x"},"updatedAt":5,"slug":"s","drive":{"totalBytes":1,"freeBytes":"9"}})",
      R"({"codec":null,"projectTotalBytes":1.5,"drive":"odd"})",
      R"({"slug":"no-drive","projectName":"Été","updatedAt":"2026-01-02T03:04:05+00:00","tree":{}})",
      R"({"codec":"ProRes \"4444\" — XQ","drive":{"usedPercentage":12.34,"freeBytes":18446744073709551615}})",
      R"({"drive":{"freeBytes":{"nested":[1,{"a":null}]},"x":{"freeBytes":1}},"updatedAt":[true,"é"]})",
      R"({"drive":{"freeBytes":1},"codec":"a","drive":[2,3],"codec":"b"})",
      R"({"drive":7,"drive":{"usedPercentage":-0.5}})",
      R"({"drive":{"freeBytes":1},"drive":{"usedPercentage":2}})",
      R"({"tree":{"updatedAt":"inner","children":[{"codec":"inner"}]},"projectTotalBytes":-3})",
      " \n{ \"updatedAt\" : \"spaced\" ,\n \"drive\" : { } }\n ",
      R"({})",
      R"([{"updatedAt":"in an array"}])",
      R"("text")",
      R"(null)",
  };
  // The texts probe what a reader that skims for a few keys could get wrong. For a repeated key
  // the last value stands whole: a drive of {"freeBytes":1} followed by {"usedPercentage":2} keeps
  // only the latter, with no merging. Keys of the same name inside the tree or a nested object
  // must not be picked up, and 18446744073709551615 (2^64 - 1) does not fit a signed 64-bit
  // integer.
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const Json doc = Json::parse(text);
    const std::string want = CatalogPayload(doc).summary().dump();
    EXPECT_EQ(CatalogPayload::from_compressed(gzip_compress(text)).summary().dump(), want);
    // The same text cut into two gzip members reads the same.
    const std::string_view t(text);
    // The cut ignores the text's structure and can fall inside a key, number or string, so the
    // parser's state has to carry over from one member to the next.
    const size_t half = t.size() / 2;
    EXPECT_EQ(CatalogPayload::from_compressed(gzip_compress(t.substr(0, half)) +
                                              gzip_compress(t.substr(half)))
                  .summary()
                  .dump(),
              want);
  }
}

// Bytes that do not read back to exactly one JSON text never give a summary.
TEST(CatalogPayloadTest, StoredFormRefusesCorruptBytes) {
  const std::string gz = compress_catalog_document(sample());
  std::string flipped = gz;
  // Inverts one bit in the middle of the member, within the deflate data, leaving header and
  // trailer as they were.
  flipped[gz.size() / 2] = static_cast<char>(flipped[gz.size() / 2] ^ 0x20);
  std::string bad_crc = gz;
  // The last 8 bytes are the CRC-32 and then the length, 4 bytes each. Position size - 6 is thus
  // the third checksum byte, and the data itself still inflates correctly.
  bad_crc[gz.size() - 6] = static_cast<char>(bad_crc[gz.size() - 6] ^ 0x01);
  const std::string text = catalog_document_compact_json(sample());
  // Up to "bytes after the member" the gzip layer is at fault; from "text cut" on the gzip is
  // intact and only its text is not exactly one JSON value. The cases broken inside the tree
  // matter because the summary takes nothing from the tree: it must still be parsed to its end.
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not gzip", "{\"updatedAt\":\"x\"}"},
      {"cut in half", gz.substr(0, gz.size() / 2)},
      {"trailer cut", gz.substr(0, gz.size() - 3)},
      {"flipped byte", flipped},
      {"wrong checksum", bad_crc},
      {"bytes after the member", gz + "junk"},
      {"text cut", gzip_compress(text.substr(0, text.size() - 1))},
      {"text cut in the tree", gzip_compress(text.substr(0, text.find("\"tree\"") + 20))},
      {"text after the value", gzip_compress(text + "x")},
      {"two values", gzip_compress(text + text)},
      {"invalid UTF-8", gzip_compress(R"({"updatedAt":"t","tree":{"name":")" "\xC3\x28" R"("}})")},
      {"not JSON", gzip_compress("updatedAt=t")},
      {"empty text", gzip_compress("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The refusal comes from from_compressed itself, before a summary is asked for, so a payload
    // made from such bytes never exists.
    EXPECT_THROW(CatalogPayload::from_compressed(c.bytes), std::runtime_error);
  }
}

}  // namespace
}  // namespace lumora
