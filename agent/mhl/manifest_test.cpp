/*
 * Exercises reading of media hash lists against real folders built in a temporary directory, so
 * the files, their C4 ids and their file states all come from disk. Most tests write generation
 * files first and the chain after them, then read the folder and compare the resulting history,
 * above all its list of problems. Changing a manifest after its chain was written is how
 * mismatches are produced. Later tests pass an earlier result back in to see when it is reused,
 * feed malformed documents and special files, and check file names alone.
 */
#include "agent/mhl/manifest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent/mhl/mhl_test_support.h"

namespace lumora::mhl {
namespace {

using namespace lumora::mhl::testing;
using ::testing::HasSubstr;

// The two names differ in the optional "Z", so a card made of both covers either form in one
// history.
const std::string kGen1 = "0001_A002R2EC_2026-12-01_101500.mhl";  // early tools wrote no "Z"
const std::string kGen2 = "0002_A002R2EC_2026-12-02_090000Z.mhl";

// A002R2EC offloaded (generation 1), then checked in place with a new
// sidecar file and one clip renamed (generation 2).
std::string write_card(const std::string& root) {
  const std::string card = root + "/A002R2EC";
  const std::string hist = card + "/ascmhl";
  write_text(hist + "/" + kGen1,
             generation_xml("2026-12-01T10:15:00+00:00", "OffloadTool", "1.2", "dit-cart",
                            {{"Clips/A002C001.mov", 1000, "xxh64", "00000000000000a1"},
                             {"Clips/A002C002.mov", 2000, "xxh64", "00000000000000A2"},
                             {"Clips/old_name.mov", 3000, "md5", "0123456789abcdef0123456789abcdef"}}));
  // C002 is recorded with ...ff and "failed" here, against ...A2 in generation 1. That gives the
  // tests a differing newer value which must not replace the older one.
  std::string gen2 = generation_xml(
      "2026-12-02T09:00:00+00:00", "OffloadTool", "1.3", "dit-cart-2",
      {{"Clips/A002C001.mov", 1000, "xxh64", "00000000000000a1", "verified"},
       {"Clips/A002C002.mov", 2000, "xxh64", "00000000000000ff", "failed"},
       {"Sidecar.xml", 40, "sha1", "0123456789abcdef0123456789abcdef01234567"}},
      {}, "in-place");
  // The renamed clip: its new path with the old one as previousPath.
  gen2.replace(gen2.find("    <directoryhash>"), 0,
               "    <hash>\n      <path size=\"3000\">Clips/A002C003.mov</path>\n"
               "      <md5 action=\"verified\">0123456789abcdef0123456789abcdef</md5>\n"
               "      <previousPath>Clips/old_name.mov</previousPath>\n    </hash>\n");
  // The text must be final before write_chain() runs: the chain call gets just the folder and the
  // names, so the ids it records depend on what is on disk by then.
  write_text(hist + "/" + kGen2, gen2);
  write_chain(hist, {kGen1, kGen2});
  return card;
}

// Folds two generations with a verified file, a failed one, a new one and a renamed one, and
// checks both the per-generation fields and the combined state.
TEST(Manifest, ACardWithTwoGenerationsAndAValidChain) {
  TempDir tmp;
  const History h = read_history(write_card(tmp.path()), "A002R2EC");
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(h.problems.empty()) << h.problems.front();
  // ASSERT rather than EXPECT, because the lines below index the vector and would run past its end
  // if a generation were lost.
  ASSERT_EQ(h.generations.size(), 2u);
  const Generation& g1 = h.generations[0];
  EXPECT_EQ(g1.number, 1);
  EXPECT_EQ(g1.file_name, kGen1);
  EXPECT_EQ(g1.creation_date, "2026-12-01T10:15:00+00:00");
  EXPECT_EQ(g1.tool, "OffloadTool");
  EXPECT_EQ(g1.tool_version, "1.2");
  EXPECT_EQ(g1.host, "dit-cart");
  EXPECT_EQ(g1.process, "transfer");
  ASSERT_EQ(g1.authors.size(), 1u);
  EXPECT_EQ(g1.authors[0].name, "Dana Imager");
  EXPECT_EQ(g1.authors[0].email, "dit@example.com");
  EXPECT_EQ(g1.authors[0].role, "DIT");
  EXPECT_EQ(g1.ignore_patterns, (std::vector<std::string>{".DS_Store", "ascmhl", "ascmhl/"}));
  EXPECT_EQ(h.generations[1].process, "in-place");
  EXPECT_EQ(h.generations[1].tool_version, "1.3");
  // The id is taken over the file's raw bytes, so the test recomputes it from the file instead of
  // from parsed content.
  EXPECT_EQ(h.generations[1].c4, c4_id(read_text(tmp.path() + "/A002R2EC/ascmhl/" + kGen2)));
  // One format per source: xxh64 from both generations, md5 from the renamed clip, sha1 from the
  // sidecar.
  EXPECT_EQ(h.hash_formats, (HashFormats{HashFormat::Xxh64, HashFormat::Md5, HashFormat::Sha1}));

  // The newest known state: the renamed clip under its new path only, the
  // failed value not taken over the original one.
  ASSERT_EQ(h.files.size(), 4u);
  // Generation 1 lists three files and generation 2 adds Sidecar.xml and C003. The previousPath
  // entry retires old_name.mov, so the count is 3 + 2 - 1 = 4.
  EXPECT_FALSE(h.files.count("Clips/old_name.mov"));
  const KnownFile& c1 = h.files.at("Clips/A002C001.mov");
  EXPECT_EQ(c1.size, 1000);
  EXPECT_EQ(c1.generation, 2);
  EXPECT_EQ(value_of(c1.hashes, HashFormat::Xxh64), "00000000000000a1");
  const KnownFile& c2 = h.files.at("Clips/A002C002.mov");
  EXPECT_EQ(value_of(c2.hashes, HashFormat::Xxh64), "00000000000000a2");  // lower-cased
  // The failure is kept as a flag beside the good value, so a caller sees both the hash to expect
  // and that the newest check did not match it.
  EXPECT_TRUE(c2.last_failed);
  EXPECT_EQ(value_of(h.files.at("Clips/A002C003.mov").hashes, HashFormat::Md5), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(h.files.at("Sidecar.xml").size, 40);
}

// Alters one recorded hash and leaves the chain as it was.
TEST(Manifest, AChangedGenerationFileNoLongerMatchesTheChain) {
  TempDir tmp;
  const std::string card = write_card(tmp.path());
  const std::string gen1 = card + "/ascmhl/" + kGen1;
  std::string text = read_text(gen1);
  // Both values have 16 digits, so the manifest stays well formed and keeps its length. The C4 id
  // is then what gives the change away.
  text.replace(text.find("00000000000000a1"), 16, "00000000000000b1");
  write_text(gen1, text);
  const History h = read_history(card, "A002R2EC");
  ASSERT_EQ(h.problems.size(), 1u);
  EXPECT_EQ(h.problems[0], "changed manifest: " + kGen1 + " does not match its C4 id in ascmhl_chain.xml");
  EXPECT_EQ(h.generations.size(), 2u);  // still read: the problem is reported, not hidden
}

// Takes one card through three states in turn: a generation the chain lacks, a chain entry without
// its file, and no chain at all. Each step builds on the files left by the one before.
TEST(Manifest, ChainProblems) {
  TempDir tmp;
  const std::string card = write_card(tmp.path());
  write_chain(card + "/ascmhl", {kGen1});  // a generation added without its chain entry
  History h = read_history(card, "A002R2EC");
  ASSERT_EQ(h.problems.size(), 1u);
  EXPECT_EQ(h.problems[0], "changed manifest: " + kGen2 + " is not in ascmhl_chain.xml");

  // Restores the full chain before the file is deleted, so the entry for generation 2 now points
  // at nothing.
  write_chain(card + "/ascmhl", {kGen1, kGen2});
  std::filesystem::remove(card + "/ascmhl/" + kGen2);
  h = read_history(card, "A002R2EC");
  ASSERT_EQ(h.problems.size(), 1u);
  EXPECT_EQ(h.problems[0], "missing manifest: " + kGen2 + " of ascmhl_chain.xml is missing");

  std::filesystem::remove(card + "/ascmhl/ascmhl_chain.xml");
  h = read_history(card, "A002R2EC");
  // Generation 1 is still there, yet a lost chain file counts as one problem and does not add a
  // "not in" message for the generation.
  ASSERT_EQ(h.problems.size(), 1u);
  EXPECT_EQ(h.problems[0], "missing manifest: ascmhl_chain.xml is missing");
}

// Builds a child folder whose generation is referenced by a parent, then changes the child's
// manifest.
TEST(Manifest, NestedHistoriesAreFollowedAndChecked) {
  TempDir tmp;
  const std::string root = tmp.path();
  const std::string child_gen = "0001_B001_2026-12-01_120000Z.mhl";
  write_text(root + "/Roll/Cards/B001/ascmhl/" + child_gen,
             generation_xml("2026-12-01T12:00:00+00:00", "OffloadTool", "1.2", "dit-cart",
                            {{"B001C001.mov", 10, "xxh64", "00000000000000c1"}}));
  write_chain(root + "/Roll/Cards/B001/ascmhl", {child_gen});
  // The child has to be complete before the parent is written, because the parent's reference
  // carries the C4 id of the child's final bytes.
  const std::string child_c4 = c4_id(read_text(root + "/Roll/Cards/B001/ascmhl/" + child_gen));
  const std::string parent_gen = "0001_Roll_2026-12-01_120500Z.mhl";
  write_text(root + "/Roll/ascmhl/" + parent_gen,
             generation_xml("2026-12-01T12:05:00+00:00", "OffloadTool", "1.2", "dit-cart",
                            {{"Notes.txt", 5, "xxh64", "00000000000000d1"}},
                            {{"Cards/B001/ascmhl/" + child_gen, child_c4}}));
  write_chain(root + "/Roll/ascmhl", {parent_gen});

  // Only the parent is asked for; the child comes through the reference.
  std::vector<History> all = read_histories(root, {"Roll"});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].path, "Roll");
  EXPECT_EQ(all[0].nested, std::vector<std::string>{"Cards/B001"});
  EXPECT_TRUE(all[0].problems.empty()) << all[0].problems.front();
  EXPECT_EQ(all[1].path, "Roll/Cards/B001");
  EXPECT_TRUE(all[1].files.count("B001C001.mov"));
  // Files of a nested folder stay in that folder's own history, keyed relative to it, and are not
  // merged into the parent's map.
  EXPECT_FALSE(all[0].files.count("Cards/B001/B001C001.mov"));

  // A changed child manifest shows in its own chain and in the parent,
  // though the parent's own files did not change since the last scan.
  std::vector<History> last = all;
  std::string text = read_text(root + "/Roll/Cards/B001/ascmhl/" + child_gen);
  // White space after the root element is legal XML, so the child still parses. Its C4 id changes,
  // which is the difference under test.
  write_text(root + "/Roll/Cards/B001/ascmhl/" + child_gen, text + "\n");
  // B001 is now asked for directly and also referenced by Roll, yet it must appear once. The
  // parent is read again because its signature covers the nested generation files it references.
  all = read_histories(root, {"Roll", "Roll/Cards/B001"}, {}, &last);
  ASSERT_EQ(all.size(), 2u);
  ASSERT_EQ(all[0].problems.size(), 1u);
  // The parent's message names the generation holding the reference, while the child's own problem
  // is measured against its chain file.
  EXPECT_EQ(all[0].problems[0], "changed manifest: Cards/B001/ascmhl/" + child_gen + " does not match its C4 id in " +
                                    parent_gen);
  ASSERT_EQ(all[1].problems.size(), 1u);
  EXPECT_THAT(all[1].problems[0], HasSubstr("changed manifest: " + child_gen));
}

// Plants an entry that no manifest contains: it survives if the old history is moved over and
// vanishes if the folder is parsed again.
TEST(Manifest, UnchangedHistoriesAreTakenOverFromTheLastScan) {
  TempDir tmp;
  write_card(tmp.path());
  std::vector<History> last = read_histories(tmp.path(), {"A002R2EC"});
  ASSERT_EQ(last.size(), 1u);
  EXPECT_FALSE(last[0].signature.empty());
  last[0].files["marker"] = {};  // shows whether the history was taken over
  // A copy is handed in because read_histories() uses up the vector; "last" stays intact for the
  // second round.
  std::vector<History> previous = last;
  std::vector<History> now = read_histories(tmp.path(), {"A002R2EC"}, {}, &previous);
  EXPECT_TRUE(now[0].files.count("marker"));

  // Any write to a manifest, even one of the same size, reads it again.
  const std::string gen2 = tmp.path() + "/A002R2EC/ascmhl/" + kGen2;
  std::string text = read_text(gen2);
  // Old and new host names are both 10 characters, so the file size stays equal and the signature
  // has to differ through the file's times or number.
  text.replace(text.find("dit-cart-2"), 10, "dit-cart-3");
  write_text(gen2, text);
  // Refilled from "last", since the earlier call has spent the vector.
  previous = last;
  now = read_histories(tmp.path(), {"A002R2EC"}, {}, &previous);
  EXPECT_FALSE(now[0].files.count("marker"));
  ASSERT_EQ(now[0].problems.size(), 1u);
  EXPECT_THAT(now[0].problems[0], HasSubstr("changed manifest: " + kGen2));
}

// Wraps a fragment in an otherwise valid hash list. The fragment goes in unescaped, so a caller
// can place broken entries or entity references there.
std::string with_hashes(const std::string& hashes) {
  return "<?xml version=\"1.0\"?>\n<hashlist version=\"2.0\" xmlns=\"urn:ASC:MHL:v2.0\"><creatorinfo>"
         "<creationdate>2026-12-01T10:15:00+00:00</creationdate><hostname>h</hostname><tool version=\"1\">t</tool>"
         "</creatorinfo><processinfo><process>in-place</process></processinfo><hashes>" +
         hashes + "</hashes></hashlist>";
}

// Adds "depth" nested elements inside a metadata element. With hashlist and metadata around them,
// nested(40) is 42 levels deep and nested(20) is 22.
std::string nested(int depth) {
  std::string open, close;
  for (int i = 0; i < depth; ++i) open += "<a>", close += "</a>";
  // The position is searched in a second, identical document; replacing zero characters there
  // inserts the metadata before the closing tag.
  return with_hashes("") .replace(with_hashes("").find("</hashlist>"), 0, "<metadata>" + open + close + "</metadata>");
}

// Builds a small document with huge expansion: lol1 is ten times "lol" and each further entity is
// ten times the one before, so lol9 stands for 10^9 copies, about 3 GB of text. The source itself
// stays below the 4096 byte limit used by the test, so the refusal comes from the DOCTYPE and not
// from the size.
std::string billion_laughs() {
  std::string dtd = "<!DOCTYPE hashlist [\n<!ENTITY lol \"lol\">\n";
  for (int i = 1; i < 10; ++i) {
    dtd += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) dtd += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
    dtd += "\">\n";
  }
  dtd += "]>\n";
  std::string doc = with_hashes("<hash><path size=\"1\">&lol9;</path><xxh64>0000000000000001</xxh64></hash>");
  // The DOCTYPE must stand after the XML declaration and before the root element, hence the
  // insertion at "<hashlist".
  return doc.insert(doc.find("<hashlist"), dtd);
}

// Puts each bad document in front of a good generation and expects exactly one problem and the
// good file's entry. The utf-16 case passes its length of 6 explicitly, because the literal
// contains zero bytes and would otherwise end at the first one.
TEST(Manifest, MalformedAndHostileManifestsAreRecordedAndReadingGoesOn) {
  const std::string good_file = "<hash><path size=\"1\">a.mov</path><xxh64>0000000000000001</xxh64></hash>";
  struct Case {
    const char* name;
    std::string xml;
    std::string reason;
  } cases[] = {
      {"truncated", with_hashes(good_file).substr(0, 200), "line "},
      {"not xml", "this is no manifest", "line 1"},
      {"wrong root", "<ascmhldirectory xmlns=\"urn:ASC:MHL:v2.0\"/>", "the root element is not hashlist"},
      {"wrong namespace", "<hashlist xmlns=\"urn:other\"/>", "the root element is not in urn:ASC:MHL:v2.0"},
      {"bad size", with_hashes("<hash><path size=\"-4\">a.mov</path><xxh64>0000000000000001</xxh64></hash>"),
       "the size of a file is not a byte count"},
      {"bad hash", with_hashes("<hash><path size=\"1\">a.mov</path><xxh64>123</xxh64></hash>"),
       "the xxh64 hash of a.mov is malformed"},
      {"escaping path", with_hashes("<hash><path size=\"1\">../a.mov</path><xxh64>0000000000000001</xxh64></hash>"),
       "a hash entry has no usable path"},
      {"no hash", with_hashes("<hash><path size=\"1\">a.mov</path></hash>"), "the hash entry of a.mov has no hash"},
      {"entities", billion_laughs(), "document type declarations are not allowed"},
      {"external entity",
       "<!DOCTYPE hashlist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>" +
           with_hashes("<hash><path size=\"1\">&x;</path><xxh64>0000000000000001</xxh64></hash>"),
       "document type declarations are not allowed"},
      {"utf-16", std::string("\xFF\xFE<\0h\0", 6), "not UTF-8"},
      {"deep", nested(40), "nested deeper than 32"},
      {"huge", with_hashes(std::string(5000, ' ')), "larger than 4096 bytes"},
  };
  ReadLimits limits;
  // Low enough for the 5000 spaces of the "huge" case to exceed it, while the other documents fit
  // and fail for their own reason.
  limits.max_manifest_bytes = 4096;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per case keeps one case's manifests out of the next one's history.
    TempDir tmp;
    const std::string hist = tmp.path() + "/CARD/ascmhl";
    // The bad file has the lower number, so the good one is reached only if reading continues past
    // the failure.
    const std::string bad = "0001_CARD_2026-12-01_101500Z.mhl", good = "0002_CARD_2026-12-02_101500Z.mhl";
    write_text(hist + "/" + bad, c.xml);
    write_text(hist + "/" + good, with_hashes(good_file));
    // Both files are chained with their actual bytes, so a chain mismatch cannot add a second
    // problem.
    write_chain(hist, {bad, good});
    History h;
    // "h" is declared outside because the macro runs its statement in a scope of its own.
    ASSERT_NO_THROW(h = read_history(tmp.path() + "/CARD", "CARD", limits));
    ASSERT_EQ(h.problems.size(), 1u);
    // The prefix and file name are checked exactly and the reason as a substring, which lets the
    // truncated case ask for no more than "line ".
    EXPECT_THAT(h.problems[0], ::testing::StartsWith("unreadable manifest: " + bad + ": "));
    EXPECT_THAT(h.problems[0], HasSubstr(c.reason));
    ASSERT_EQ(h.generations.size(), 1u);
    EXPECT_EQ(h.generations[0].number, 2);
    EXPECT_TRUE(h.files.count("a.mov"));
  }
  // Within the limits, a deep but bounded document reads.
  EXPECT_NO_THROW(parse_generation(nested(20)));
}

// Places a pipe and a symbolic link among the generation files, and a linked folder behind a
// reference. Each must be reported without being opened as a manifest.
TEST(Manifest, PipesAndLinksAreNotFollowed) {
  TempDir tmp;
  const std::string root = tmp.path();
  write_text(root + "/outside/secret/ascmhl/0001_secret_2026-12-01_101500Z.mhl", "<hashlist/>");
  const std::string hist = root + "/drive/CARD/ascmhl";
  const std::string fifo = "0002_CARD_2026-12-01_101500Z.mhl", link = "0003_CARD_2026-12-01_101500Z.mhl";
  // Created by hand because mkfifo() does not make parent folders.
  std::filesystem::create_directories(hist);
  // Opening a pipe for reading normally blocks until a writer appears, so a reader that did not
  // check the file type first could hang here.
  ASSERT_EQ(::mkfifo((hist + "/" + fifo).c_str(), 0644), 0);
  std::filesystem::create_directory_symlink(root + "/outside/secret", root + "/drive/CARD/Away");
  std::filesystem::create_symlink(root + "/outside/secret/ascmhl/0001_secret_2026-12-01_101500Z.mhl",
                                  hist + "/" + link);
  const std::string good = "0001_CARD_2026-12-01_101500Z.mhl";
  write_text(hist + "/" + good,
             generation_xml("2026-12-01T10:15:00+00:00", "t", "1", "h", {{"a.mov", 1, "xxh64", "0000000000000001"}},
                            {{"Away/ascmhl/0001_secret_2026-12-01_101500Z.mhl",
                              c4_id(read_text(root + "/outside/secret/ascmhl/0001_secret_2026-12-01_101500Z.mhl"))}}));
  // The pipe and the link are left out of the chain, yet the expected list has no "is not in"
  // message for them: being unreadable is reported once.
  write_chain(hist, {good});
  const std::vector<History> all = read_histories(root + "/drive", {"CARD"});
  // The reference carries the correct C4 id of the outside file, so its location is the ground for
  // rejecting it, and no second history may appear.
  ASSERT_EQ(all.size(), 1u);  // nothing read outside the drive
  EXPECT_THAT(all[0].problems, ::testing::UnorderedElementsAre(
                                   "unreadable manifest: " + fifo + ": not a regular file",
                                   "unreadable manifest: " + link + ": a symbolic link",
                                   "unreadable manifest: " + good +
                                       ": the reference Away/ascmhl/0001_secret_2026-12-01_101500Z.mhl leads outside the folder"));
}

// Covers accepted and rejected names. Number 0 means "no generation file", which is why "0000" is
// rejected too.
TEST(Manifest, GenerationFileNames) {
  struct Case {
    const char* name;
    int number;
    const char* folder;
  } cases[] = {
      {"0001_A002R2EC_2026-12-01_101500Z.mhl", 1, "A002R2EC"},
      {"0012_A002R2EC_2026-12-01_101500.mhl", 12, "A002R2EC"},
      {"0003_Day_01_Card_2026-12-01_101500Z.mhl", 3, "Day_01_Card"},
      {"0001_A_2026-12-01_1015Z.mhl", 0, ""},
      {"0000_A_2026-12-01_101500Z.mhl", 0, ""},
      {"x001_A_2026-12-01_101500Z.mhl", 0, ""},
      {"0001_A_2026-12-01_101500Z.xml", 0, ""},
      {"0001_2026-12-01_101500Z.mhl", 0, ""},
  };
  for (const auto& c : cases) {
    // "0003_Day_01_Card_..." shows that the folder part may contain underscores: cutting at the
    // first one after the number would give "Day". A four-digit time, a missing folder, a letter
    // in the number or another extension yields number 0 and an empty folder.
    const GenerationName n = parse_generation_name(c.name);
    EXPECT_EQ(n.number, c.number) << c.name;
    EXPECT_EQ(n.folder, c.folder) << c.name;
  }
}

}  // namespace
}  // namespace lumora::mhl
