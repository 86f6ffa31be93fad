// The streaming JSON reader against the whole-text parser, and the touch
// and publish bodies read in pieces of every size.
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/base/json.h"
#include "agent/catalog/document.h"
#include "agent/base/base64.h"
#include "broker/device_bodies.h"
#include "broker/json_feed.h"
#include "broker/json_limits.h"
#include "tests/support/scratch_dir.h"

namespace lumora::broker {
namespace {

using lumora::testing::ScratchDir;

// Piece sizes a body is cut into: single bytes, odd sizes that split
// escapes, UTF-8 sequences and Base64 groups anywhere, and one whole piece.
constexpr size_t kPieceSizes[] = {1, 2, 3, 5, 7, 64, 4096, std::string::npos};

template <typename Feed>
void feed_in_pieces(const std::string& text, size_t piece, Feed&& feed) {
  // A piece of npos passes the text in one call: substr() clamps it, and 0 + npos is the largest
  // size_t, which ends the loop. Empty text feeds nothing, so the reader goes straight to
  // finish().
  for (size_t at = 0; at < text.size(); at += piece) feed(std::string_view(text).substr(at, piece));
}

// What the whole-text parser says of `text`.
JsonCheck parsed_check(const std::string& text) {
  JsonCheck why = JsonCheck::Invalid;
  parse_json_bounded(text, &why);
  return why;
}

// Every text is judged as the whole-text parser judges it, however it is
// cut.
TEST(JsonFeed, ChecksAsTheWholeTextParserDoes) {
  const std::string texts[] = {
      R"({"a":[1,-2,3.5,-0,0.25e-3,1E+2,true,false,null,"x"],"b":{}})",
      R"({"esc":"\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00"})",
      "{\"utf8\":\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"}",
      "  {\"a\" : 1 }\r\n\t",
      R"([])",
      R"("text")",
      "12",
      "{\"a\":123456789012345678901234567890}",
      // Long strings, read eight bytes at a time up to what needs a look.
      R"({"long":"abcdefghijklmnopqrstuvwxyz0123456789","k":"0123456789\"abcdefgh\\x"})",
      "{\"utf8\":\"abcdefghijklmnop\xC3\xA9qrstuvwx\xE2\x82\xACyz\"}",
      // Strings ending at every offset of an eight-byte word, and numbers
      // whose digit runs are taken whole.
      R"(["","a","ab","abc","abcd","abcde","abcdef","abcdefg","abcdefgh","abcdefghi","abcdefghijklmnopq"])",
      "[\"abcdefg\\n\",\"abcdefg\xC3\xA9\",\"abcdefgh\xC3\xA9\",\"abcdefg\\u00e9x\"]",
      R"({"a":[123456789012,0.000123456789,-98765.4321e-12,1E+308,12345678901234567890,2.5E7,0]})",
      R"({"a":1.7976931348623157e308,"b":-0.0e0})",
      // Refused:
      R"({"a":1.7976931348623157e309})",
      R"({"a":12345678901234567890123e400})",
      "[\"abcdefg\x01\"]",
      R"({"a":1,})",
      R"({"a":[1,]})",
      R"({"a" 1})",
      R"({"a":1}})",
      R"({"a":1} x)",
      R"({"a":[}})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":.5})",
      R"({"a":1e})",
      R"({"a":1e+})",
      R"({"a":-})",
      R"({"a":+1})",
      R"({"a":1e400})",
      "{\"a\":1" + std::string(400, '0') + "}",
      R"({"a":tru})",
      R"({"a":nul})",
      R"({"a":truex})",
      R"({"a":"\x"})",
      R"({"a":"\u12G4"})",
      R"({"a":"\ud83d"})",
      R"({"a":"\ud83d\u0041"})",
      R"({"a":"\ude00"})",
      "{\"a\":\"tab\there\"}",
      "{\"a\":\"abcdefghijklmnopq\there\"}",
      "{\"a\":\"abcdefghijklmnopq\x7F\x01\"}",
      "{\"a\":\"abcdefghijklmnopq\xC3\"}",
      "{\"a\":\"abcdefghijklmnopqrstuvwxyz\xFF" "0123456789\"}",
      "{\"a\":\"abcdefghijklmnopqrstuvwxyz0123456789",
      "{\"a\":\"\xC3\"}",
      "{\"a\":\"\xC0\xAF\"}",
      "{\"a\":\"\xED\xA0\x80\"}",
      "{\"a\":\"\xF4\x90\x80\x80\"}",
      "{\"a\":\"\xFF\"}",
      "{\xC3\xA9:1}",
      R"({'a':1})",
      R"({"a":1)",
      R"({"a":"open)",
      "",
      "   ",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The expected check comes from the parser and not from the table, so a text's place above or
    // below "Refused:" is not itself tested, only that both readers agree.
    const JsonCheck want = parsed_check(text);
    for (size_t piece : kPieceSizes) {
      // Without an Events object the feed only checks the text. Its state lasts past a fault or a
      // finished value, so each piece size needs a new one.
      JsonFeed feed;
      feed_in_pieces(text, piece, [&](std::string_view p) { feed.feed(p); });
      EXPECT_EQ(feed.finish(), want) << "in pieces of " << piece;
    }
  }
}

// A compressed text checked in pieces: the bound holds across pieces, and
// a cut-short or corrupt stream is refused.
TEST(JsonFeed, CompressedTextIsCheckedInPieces) {
  // Blanks in an array are valid JSON and compress to very little, so a short piece of gzip data
  // can inflate to a long text. The text is 21 + 200,000 + 3 = 200,024 bytes.
  const std::string catalog = R"({"tree":{"children":[)" + std::string(200'000, ' ') + "]}}";
  const std::string gz = gzip_compress(catalog);
  // The bound counts inflated bytes: 200,024 passes and 200,023 is TooLarge. Gzip members are read
  // as one text, so {"a": and 1} from two members join into a valid object. Dropping four bytes
  // cuts the length field that ends the gzip trailer: the JSON has arrived whole, yet the stream
  // has not.
  const struct {
    std::string data;
    size_t bound;
    JsonCheck want;
  } cases[] = {
      {gz, catalog.size(), JsonCheck::Object},
      {gz, catalog.size() - 1, JsonCheck::TooLarge},
      {gz + gz, 2 * catalog.size(), JsonCheck::Invalid},  // two members: two documents
      {gzip_compress("{\"a\":") + gzip_compress("1}"), 100, JsonCheck::Object},
      {gz.substr(0, gz.size() - 4), catalog.size(), JsonCheck::Invalid},
      {gz + "x", catalog.size(), JsonCheck::Invalid},
      {"", 100, JsonCheck::Invalid},
  };
  for (const auto& c : cases) {
    for (size_t piece : kPieceSizes) {
      CompressedJsonCheck check(c.bound);
      feed_in_pieces(c.data, piece, [&](std::string_view p) { check.feed(p); });
      EXPECT_EQ(check.finish(), c.want) << "case of " << c.data.size() << " bytes in pieces of " << piece;
    }
  }
}

std::string read_all(int fd) {
  std::string out;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    // pread() takes its own offset, so the file is read from its start wherever writing left the
    // file position.
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    // A read error ends the loop like the end of the file; the short result then fails the
    // caller's comparison.
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

TEST(DeviceBodies, Base64IsDecodedAsItArrives) {
  const std::string bytes = gzip_compress("{\"a\":\"" + std::string(1000, 'q') + "\"}");
  // nullopt stands for a refusal by feed() or by finish(). In the fourth case breaks and a space
  // are passed over, leaving YWJj ("abc") and ZA== ("d"). YWJ stops inside a group; Y=== has one
  // character, six bits, too few for a byte; YQ==YQ== goes on after a padded group; - and _ belong
  // to the URL-safe alphabet, which is not taken. The longer texts have five whole groups before
  // the break, padding or bad character.
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {base64_encode(bytes), bytes},
      {base64_encode("ab"), "ab"},
      {base64_encode("a"), "a"},
      {"YW\nJj\r\n ZA==", "abcd"},
      {"", ""},
      {"YWJ", std::nullopt},
      {"YW=j", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"YWJj!", std::nullopt},
      {"YWJj-_", std::nullopt},
      {"YWJjZGVmZ2hpamtsbW5v\nYWJj", "abcdefghijklmnoabc"},
      {"YWJjZGVmZ2hpamtsbW5vcA==", "abcdefghijklmnop"},
      {"YWJjZGVmZ2hpamtsbW5vcA==YQ==", std::nullopt},
      {"YWJjZGVmZ2hpamtsbW5v!WJj", std::nullopt},
      {"YWJjZGVmZ2hpamtsbW5vY", std::nullopt},
  };
  for (const auto& c : cases) {
    for (size_t piece : kPieceSizes) {
      Base64Feed b64;
      std::string out;
      bool ok = true;
      // feed() stands left of && so that the pieces after a refusal are still fed; ok stays false
      // once it is.
      feed_in_pieces(c.text, piece, [&](std::string_view p) { ok = b64.feed(p, out) && ok; });
      ok = ok && b64.finish();
      // out is compared only after success, since a refused text may have been decoded in part
      // before its bad character.
      EXPECT_EQ(ok ? std::optional<std::string>(out) : std::nullopt, c.want) << c.text.substr(0, 20) << " / " << piece;
    }
  }
}

// What a streaming reader can get wrong: members in any order, unknown and
// repeated members, Base64 with escapes and cut across pieces, a body cut
// short. Each body is read in pieces of every size.
TEST(DeviceBodies, PublishBodyKeepsTheMembersAndDecodesTheCatalog) {
  ScratchDir dir;
  const std::string catalog = gzip_compress(R"({"tree":{"name":"root","children":[]}})");
  const std::string b64 = base64_encode(catalog);
  // The same Base64 with JSON escapes: "\/" for '/', "\u0041" for 'A' and
  // escaped line breaks, which Base64 passes over.
  std::string escaped;
  for (size_t i = 0; i < b64.size(); ++i) {
    if (b64[i] == '/') {
      escaped += "\\/";
    } else if (b64[i] == 'A') {
      escaped += "\\u0041";
    } else {
      escaped += b64[i];
    }
    if (i % 16 == 15) escaped += "\\n";
  }
  const std::string drive = R"({"slug":"d1","ownerUid":"alice","name":"Caf\u00e9 \"A\""})";
  const std::string meta = R"({"codec":"ProRes","projectTotalBytes":12})";
  // check judges the body's own JSON and catalog_check the gzip data inside it, so a valid body
  // can carry an Invalid catalog. The last two fields are compared only when check is Object.
  struct Case {
    std::string name;
    std::string body;
    JsonCheck check;
    bool base64_valid;
    JsonCheck catalog_check;
  };
  // In the third case the drive and catalogGzipBase64 inside x lie too deep to count,
  // "catalogMeta" in y is an array item and not a name, and z's string holds a quote and a brace
  // that must not end anything. In the repeated case the second catalogGzipBase64 must undo the
  // refusal that "!!" caused. The Base64 of "{}" decodes well but is no gzip stream, so only
  // catalog_check is Invalid.
  const Case cases[] = {
      {"in order", R"({"drive":)" + drive + R"(,"catalogGzipBase64":")" + b64 + R"(","catalogMeta":)" + meta + "}",
       JsonCheck::Object, true, JsonCheck::Object},
      {"reversed, escaped", R"({"catalogMeta":)" + meta + R"(,"catalogGzipBase64":")" + escaped +
                                R"(","drive":)" + drive + "}",
       JsonCheck::Object, true, JsonCheck::Object},
      {"unknown members around", R"({"x":{"drive":1,"catalogGzipBase64":"!!"},"drive":)" + drive +
                                     R"(,"y":[1,"catalogMeta"],"catalogGzipBase64":")" + b64 +
                                     R"(","catalogMeta":)" + meta + R"(,"z":"\"}"})",
       JsonCheck::Object, true, JsonCheck::Object},
      {"repeated: the last counts", R"({"catalogGzipBase64":"!!","drive":{"slug":"old"},"catalogMeta":)" + meta +
                                        R"(,"drive":)" + drive + R"(,"catalogGzipBase64":")" + b64 + "\"}",
       JsonCheck::Object, true, JsonCheck::Object},
      {"not Base64", R"({"drive":)" + drive + R"(,"catalogGzipBase64":"ab$d","catalogMeta":)" + meta + "}",
       JsonCheck::Object, false, JsonCheck::Invalid},
      {"not gzip", R"({"drive":)" + drive + R"(,"catalogGzipBase64":")" + base64_encode("{}") +
                       R"(","catalogMeta":)" + meta + "}",
       JsonCheck::Object, true, JsonCheck::Invalid},
      {"catalog not a string", R"({"drive":)" + drive + R"(,"catalogGzipBase64":["x"],"catalogMeta":)" + meta + "}",
       JsonCheck::Object, true, JsonCheck::Invalid},
      {"cut short", R"({"drive":)" + drive + R"(,"catalogMeta":)" + meta + R"(,"catalogGzipBase64":")" +
                        b64.substr(0, 20),
       JsonCheck::Invalid, true, JsonCheck::Invalid},
      {"not an object", "[" + drive + "]", JsonCheck::NotObject, true, JsonCheck::Invalid},
  };
  for (const Case& c : cases) {
    for (size_t piece : kPieceSizes) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      PublishBody body(dir.path(), 1u << 20);
      feed_in_pieces(c.body, piece, [&](std::string_view p) { body.feed(p); });
      ASSERT_EQ(body.finish(), c.check);
      if (c.check != JsonCheck::Object) continue;
      // The next check dereferences the optional, which is undefined when it is empty, so a
      // failure must stop the test here.
      ASSERT_TRUE(body.drive());
      EXPECT_EQ(*body.drive(), Json::parse(drive));
      EXPECT_EQ(body.meta(), Json::parse(meta));
      EXPECT_EQ(body.base64_valid(), c.base64_valid);
      EXPECT_EQ(body.catalog_check(), c.catalog_check);
      if (c.catalog_check == JsonCheck::Object) {
        // The file holds the Base64-decoded bytes, still compressed, so it is compared with the
        // gzip data and not with its JSON.
        EXPECT_EQ(read_all(body.catalog_fd()), catalog);
      }
    }
  }
  // Nothing is left in the folder: the upload file has no name.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(DeviceBodies, TouchBodyKeepsOnlyTheCatalogsTime) {
  // The tree and its child have an updatedAt of their own; neither may be taken for the catalog's.
  const std::string tree = R"({"name":"root","updatedAt":"tree","children":[{"updatedAt":"child"}]})";
  const struct {
    std::string body;
    JsonCheck check;
    Json catalog;
  } cases[] = {
      {R"({"catalog":{"tree":)" + tree + R"(,"updatedAt":"2030-01-02T00:00:00+00:00"}})", JsonCheck::Object,
       Json{{"updatedAt", "2030-01-02T00:00:00+00:00"}}},
      {R"({"catalog":{"updatedAt":"2030-\u00301-02","tree":)" + tree + "}}", JsonCheck::Object,
       Json{{"updatedAt", "2030-01-02"}}},
      {R"({"x":{"catalog":{"updatedAt":"no"}},"catalog":{"updatedAt":{"at":[1,2]}}})", JsonCheck::Object,
       Json{{"updatedAt", {{"at", {1, 2}}}}}},
      {R"({"catalog":{"updatedAt":"a"},"catalog":{"tree":{}}})", JsonCheck::Object, Json::object()},
      {R"({"catalog":{"updatedAt":"a"},"catalog":"b"})", JsonCheck::Object, Json::object()},
      {" \n ", JsonCheck::Object, Json::object()},
      {R"({"catalog":{"updatedAt":"2030","tree":)" + tree.substr(0, 30), JsonCheck::Invalid, Json::object()},
      {R"({"catalog":{"updatedAt":")" + std::string(kMaxKeptMemberBytes, 'x') + "\"}}", JsonCheck::TooLarge,
       Json::object()},
  };
  for (const auto& c : cases) {
    for (size_t piece : kPieceSizes) {
      // Single bytes would mean over a million feed() calls for such a body, so it is read only in
      // pieces of 4096 and whole.
      if (c.body.size() > 1'000'000 && piece < 4096) continue;
      SCOPED_TRACE(c.body.substr(0, 60) + " in pieces of " + std::to_string(piece));
      TouchBody body;
      feed_in_pieces(c.body, piece, [&](std::string_view p) { body.feed(p); });
      ASSERT_EQ(body.finish(), c.check);
      if (c.check == JsonCheck::Object) {
        EXPECT_EQ(body.catalog(), c.catalog);
      }
    }
  }
}

}  // namespace
}  // namespace lumora::broker
