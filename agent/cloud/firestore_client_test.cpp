/*
 * Checks the translation between plain JSON and Firestore's typed values, the quoting of field
 * paths, and the requests a client sends for merges, reads, listings and batches. The value and
 * path tests call free functions directly. The client tests pass a FakeService's sender to a
 * FirestoreClient through client_for, then compare the recorded requests and the parsed results,
 * so nothing reaches the network. The fake has to outlive the client, because its sender captures
 * a raw pointer to it, and scripted answers must be set before the call that consumes them.
 */
#include "agent/cloud/firestore_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "agent/cloud/firebase_http.h"

namespace lumora {
namespace {

TEST(FirestoreValues, MapToTypedFormAndBack) {
  struct Case {
    Json plain;
    Json typed;
  };
  // Integers travel as decimal text. 9007199254740993 is 2^53 + 1, which a double would round to
  // 9007199254740992, so the expected string exposes any detour through floating point on the way
  // out.
  const std::vector<Case> cases = {
      {"text", {{"stringValue", "text"}}},
      {"Grüße ✓", {{"stringValue", "Grüße ✓"}}},
      {true, {{"booleanValue", true}}},
      {0, {{"integerValue", "0"}}},
      {-42, {{"integerValue", "-42"}}},
      {int64_t{9007199254740993}, {{"integerValue", "9007199254740993"}}},
      {1.5, {{"doubleValue", 1.5}}},
      {nullptr, {{"nullValue", nullptr}}},
      {Json::array(), {{"arrayValue", {{"values", Json::array()}}}}},
      {Json::object(), {{"mapValue", {{"fields", Json::object()}}}}},
      {Json::array({1, "a"}),
       {{"arrayValue", {{"values", Json::array({{{"integerValue", "1"}}, {{"stringValue", "a"}}})}}}}},
      {Json{{"a", Json{{"b", false}}}},
       {{"mapValue", {{"fields", {{"a", {{"mapValue", {{"fields", {{"b", {{"booleanValue", false}}}}}}}}}}}}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_firestore_value(c.plain), c.typed) << c.plain.dump();
    EXPECT_EQ(from_firestore_value(c.typed), c.plain) << c.typed.dump();
  }
  // A value above the signed range cannot be an integerValue.
  EXPECT_TRUE(to_firestore_value(Json(uint64_t{18446744073709551615ull})).contains("doubleValue"));
}

TEST(FirestoreValues, ReadsTheServiceSpecialForms) {
  EXPECT_EQ(from_firestore_value({{"timestampValue", "2024-01-02T03:04:05Z"}}), "2024-01-02T03:04:05Z");
  // An integer sent as a JSON number is accepted as well as the usual text; text that is no number
  // reads as null instead of throwing.
  EXPECT_EQ(from_firestore_value({{"integerValue", 7}}), 7);
  EXPECT_EQ(from_firestore_value({{"integerValue", "x"}}), nullptr);
  // JSON has no literal for infinity, so it arrives as a string under doubleValue.
  EXPECT_TRUE(std::isinf(from_firestore_value({{"doubleValue", "Infinity"}}).get<double>()));
  // Empty containers may come without their inner "fields" or "values" key and must still read as
  // an empty object or array, not null.
  EXPECT_EQ(from_firestore_value({{"mapValue", Json::object()}}), Json::object());
  EXPECT_EQ(from_firestore_value({{"arrayValue", Json::object()}}), Json::array());
  EXPECT_EQ(from_firestore_value({{"geoPointValue", {{"latitude", 1.0}, {"longitude", 2.0}}}}),
            (Json{{"latitude", 1.0}, {"longitude", 2.0}}));
}

TEST(FirestoreFieldPaths, QuotesNamesOutsideTheSimpleForm) {
  // Only an ASCII letter or underscore followed by letters, digits or underscores stays bare.
  // Anything else is wrapped in backticks, with backtick and backslash escaped by a backslash, so
  // the dot in a.b cannot be taken for a separator.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"volumePath", "volumePath"}, {"_a1", "_a1"},       {"1a", "`1a`"},          {"a-b", "`a-b`"},
      {"we ird", "`we ird`"},       {"a.b", "`a.b`"},     {"a`b", "`a\\`b`"},      {"a\\b", "`a\\\\b`"},
      {"", "``"},                   {"é", "`é`"},
  };
  for (const auto& [name, quoted] : cases) EXPECT_EQ(quote_field_path_segment(name), quoted) << name;
}

TEST(FirestoreFieldPaths, MergeMaskNamesEveryLeaf) {
  Json fields = {{"a", 1}, {"m", {{"x", 1}, {"y", {{"z", 2}}}}}, {"e", Json::object()}, {"b c", {{"d", 1}}},
                 {"list", Json::array({1})}};
  // Paths follow the insertion order of the keys. An empty map and a whole array each count as one
  // leaf, and every segment is quoted on its own, which leaves the dot in `b c`.d as a separator.
  EXPECT_EQ(merge_field_paths(fields),
            (std::vector<std::string>{"a", "m.x", "m.y.z", "e", "`b c`.d", "list"}));
}

// Records requests and answers from a script.
struct FakeService {
  std::mutex mu;
  std::vector<HttpRequest> requests;
  std::vector<HttpResponse> answers;  // consumed in order; then 200 "{}"

  HttpSender sender() {
    return [this](const HttpRequest& req, long) {
      // Guards both vectors while a request is recorded and answered; the tests read them without
      // the lock once the client call has returned.
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(req);
      // The default empty object lets tests that only inspect requests go without a script.
      if (answers.empty()) {
        HttpResponse ok;
        ok.status = 200;
        ok.body = "{}";
        return ok;
      }
      HttpResponse r = answers.front();
      answers.erase(answers.begin());
      return r;
    };
  }
};

HttpResponse answer(long status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

FirestoreClient client_for(FakeService& fake) {
  FirestoreClient::Options o;
  o.project_id = "demo-p";
  // The trailing slash is deliberate input: the expected URLs below hold a single slash before v1.
  o.base_url = "https://firestore.example/";
  o.bearer = [] { return std::string("tok-123"); };
  o.sender = fake.sender();
  return FirestoreClient(o);
}

// Matches the name by exact letter case, unlike HttpResponse::header, and gives "" when it is
// absent.
std::string header(const HttpRequest& req, const std::string& name) {
  for (const auto& [k, v] : req.headers) {
    if (k == name) return v;
  }
  return "";
}

TEST(FirestoreClient, MergeIsACommitWithAnUpdateMask) {
  FakeService fake;
  FirestoreClient db = client_for(fake);
  db.merge({"users", "u 1", "catalogs", "s1"}, {{"slug", "s1"}, {"drive", {{"free Bytes", 5}}}});
  // Stops the test here when nothing was sent, since indexing the empty vector below would be
  // undefined.
  ASSERT_EQ(fake.requests.size(), 1u);
  const HttpRequest& req = fake.requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://firestore.example/v1/projects/demo-p/databases/(default)/documents:commit");
  EXPECT_EQ(header(req, "Authorization"), "Bearer tok-123");
  Json body = Json::parse(*req.body);
  // The document name sits in the JSON body, so the space in "u 1" stays unencoded, while the mask
  // quotes "free Bytes" as a field path segment. Naming the leaf drive.`free Bytes` instead of
  // drive leaves the map's other fields untouched.
  Json expected_write = {
      {"update",
       {{"name", "projects/demo-p/databases/(default)/documents/users/u 1/catalogs/s1"},
        {"fields",
         {{"slug", {{"stringValue", "s1"}}},
          {"drive", {{"mapValue", {{"fields", {{"free Bytes", {{"integerValue", "5"}}}}}}}}}}}}},
      {"updateMask", {{"fieldPaths", Json::array({"slug", "drive.`free Bytes`"})}}}};
  EXPECT_EQ(body, (Json{{"writes", Json::array({expected_write})}}));
}

TEST(FirestoreClient, GetEncodesPathSegmentsAndTellsMissingFromFailed) {
  FakeService fake;
  fake.answers = {answer(200, R"({"name":"x","fields":{"a":{"integerValue":"3"}}})"),
                  answer(404, R"({"error":{"code":404,"message":"not found"}})"),
                  answer(403, R"({"error":{"code":403,"message":"Missing or insufficient permissions."}})")};
  FirestoreClient db = client_for(fake);
  EXPECT_EQ(db.get({"users", "a b?", "preferences", "admin"}), (Json{{"a", 3}}));
  // In a URL the same kind of segment is percent-encoded: the space becomes %20 and the question
  // mark %3F, which would otherwise start the query.
  EXPECT_EQ(fake.requests[0].url,
            "https://firestore.example/v1/projects/demo-p/databases/(default)/documents/users/a%20b%3F/preferences/admin");
  // The second scripted answer, a 404, means no such document and is not an error.
  EXPECT_EQ(db.get({"c", "d"}), std::nullopt);
  try {
    db.get({"c", "d"});
    // Reached only if the 403 did not throw; without it a silent return would pass.
    FAIL();
  } catch (const FirebaseHttpError& e) {
    EXPECT_EQ(e.status, 403);
    EXPECT_STREQ(e.what(), "Firestore get failed (403): Missing or insufficient permissions.");
  }
}

TEST(FirestoreClient, RefusesPathsThatWouldAddressOtherDocuments) {
  FakeService fake;
  FirestoreClient db = client_for(fake);
  // A slash inside one segment would split it in two and shift the rest of the path.
  EXPECT_THROW(db.get({"users", "a/b", "catalogs", "s"}), std::invalid_argument);
  EXPECT_THROW(db.merge({"users", "", "catalogs", "s"}, {{"a", 1}}), std::invalid_argument);
  EXPECT_THROW(db.list_document_ids({}), std::invalid_argument);
  // Refusal has to come before sending, so the fake has seen no request at all.
  EXPECT_TRUE(fake.requests.empty());
}

TEST(FirestoreClient, ListingFollowsPageTokens) {
  FakeService fake;
  std::string prefix = "projects/demo-p/databases/(default)/documents/v/";
  // The first page carries a token, so the client asks again; the second has none, which ends the
  // loop. Ids are what follows the last slash of each full name.
  fake.answers = {answer(200, Json{{"documents", {{{"name", prefix + "a"}}, {{"name", prefix + "b"}}}},
                                   {"nextPageToken", "t/1+"}}.dump()),
                  answer(200, Json{{"documents", {{{"name", prefix + "c"}}}}}.dump())};
  FirestoreClient db = client_for(fake);
  EXPECT_EQ(db.list_document_ids({"v"}), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(fake.requests.size(), 2u);
  // The token's slash and plus must be encoded too. percent_encode_path would leave the slash as
  // it is.
  EXPECT_NE(fake.requests[1].url.find("&pageToken=t%2F1%2B"), std::string::npos) << fake.requests[1].url;
}

TEST(FirestoreBatcher, CommitsAtTheLimitAndTheRestAtTheEnd) {
  // Each pair gives the number of writes and the expected commit sizes. With a limit of 380, 411
  // writes make 380 and 31, while 760 make two full commits with no empty third, and zero writes
  // send nothing.
  for (auto [writes, expected] : std::vector<std::pair<size_t, std::vector<size_t>>>{
           {0, {}}, {1, {1}}, {380, {380}}, {381, {380, 1}}, {411, {380, 31}}, {760, {380, 380}}}) {
    FakeService fake;
    FirestoreClient db = client_for(fake);
    FirestoreBatcher batch(db);
    for (size_t i = 0; i < writes; ++i) {
      batch.add(FirestoreWrite::merge({"c", "d" + std::to_string(i)}, {{"i", static_cast<int64_t>(i)}}));
    }
    batch.flush();
    EXPECT_EQ(batch.committed(), expected) << writes;
    ASSERT_EQ(fake.requests.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      // Compares the writes actually sent with the sizes the batcher reports.
      EXPECT_EQ(Json::parse(*fake.requests[i].body)["writes"].size(), expected[i]);
    }
  }
}

}  // namespace
}  // namespace lumora
