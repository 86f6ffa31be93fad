#include "agent/cloud/storage_client.h"

#include <gtest/gtest.h>

#include "agent/cloud/firebase_credentials.h"
#include "agent/cloud/firebase_http.h"
#include "tests/firebase/google_standin.h"
#include "tests/firebase/test_keys.h"

namespace lumora {
namespace {

using testing::GoogleStandIn;

const char* kEmail = "agent@demo.iam.gserviceaccount.com";

class StorageClientTest : public ::testing::Test {
 protected:
  StorageClientTest()
      : google_(testing::test_key_pair().public_pem, kEmail, "demo-bucket"),
        tokens_(std::make_shared<TokenSource>(
            ServiceAccount{"service_account", "demo", kEmail, testing::test_key_pair().private_pem, "",
                           google_.token_uri()},
            make_http_sender())) {}

  StorageClient client() {
    StorageClient::Options o;
    o.bucket = "demo-bucket";
    o.base_url = google_.base_url();
    // Copied so that the callback shares ownership of the token source and does not depend on the
    // fixture.
    auto tokens = tokens_;
    o.bearer = [tokens] { return tokens->token(); };
    o.sender = make_http_sender();
    return StorageClient(o);
  }

  // Must be declared before tokens_, whose construction asks it for the token address; members are
  // built in declaration order.
  GoogleStandIn google_;
  std::shared_ptr<TokenSource> tokens_;
};

TEST_F(StorageClientTest, UploadsGzipEncodedObjectsWithTheirMetadata) {
  // Holds NUL bytes and a line that looks like a multipart delimiter. The explicit length keeps
  // what follows the NULs and drops the literal's terminator; without it the string would end
  // after three bytes.
  static const char kBytes[] = "\x1f\x8b\x08\x00 binary \r\n--not-a-boundary\0 tail";
  std::string data(kBytes, sizeof(kBytes) - 1);
  const std::string name = "catalogs/My Drive+1.json";
  client().upload(name, data, {"application/json", "gzip", "no-cache, max-age=0"});
  auto stored = google_.object(name);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->data, data);
  EXPECT_EQ(stored->metadata, (Json{{"name", name},
                                    {"contentType", "application/json"},
                                    {"contentEncoding", "gzip"},
                                    {"cacheControl", "no-cache, max-age=0"}}));
  EXPECT_EQ(google_.tokens_issued(), 1);
  auto problems = google_.problems();
  // The streamed message is evaluated only on failure, so front() is not called on an empty list.
  EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST_F(StorageClientTest, ChecksAndDeletesObjectsByEncodedName) {
  StorageClient storage = client();
  // Slash, space and percent sign each need encoding: "a b%c" must travel as "a%20b%25c".
  const std::string name = "catalogs/a b%c.json";
  EXPECT_FALSE(storage.exists(name));
  google_.put_object(name, "x");
  EXPECT_TRUE(storage.exists(name));
  storage.remove(name);
  EXPECT_FALSE(google_.object(name).has_value());
  try {
    storage.remove(name);
    FAIL() << "deleting a missing object succeeded";
  } catch (const FirebaseHttpError& e) {
    EXPECT_EQ(e.status, 404);
  }
  bool saw_encoded = false;
  for (const std::string& r : google_.requests()) {
    if (r.find("/o/catalogs%2Fa%20b%25c.json") != std::string::npos) saw_encoded = true;
  }
  EXPECT_TRUE(saw_encoded);
  auto problems = google_.problems();
  EXPECT_TRUE(problems.empty()) << problems.front();
}

TEST_F(StorageClientTest, ServiceErrorsCarryTheStatusAndNoToken) {
  StorageClient storage = client();
  // Two failures are arranged, one for the lookup and one for the upload further down.
  google_.fail_storage_requests(2, 503);
  try {
    storage.exists("catalogs/x.json");
    FAIL();
  } catch (const FirebaseHttpError& e) {
    EXPECT_EQ(e.status, 503);
    // Comparing the whole text also shows that no token is part of it.
    EXPECT_STREQ(e.what(), "Storage object lookup failed (503): injected failure");
  }
  EXPECT_THROW(storage.upload("catalogs/x.json", "d", {"application/json", "gzip", ""}), FirebaseHttpError);
  EXPECT_FALSE(google_.object("catalogs/x.json").has_value());
}

// Fixes the order of the JSON keys and the line breaks. The break before a delimiter belongs to
// the delimiter, so the media is exactly "DATA".
TEST(MultipartBody, HasTheMetadataPartThenTheMedia) {
  std::string body = make_multipart_upload_body("BND", "o/n.json", {"application/json", "gzip", "no-cache"}, "DATA");
  EXPECT_EQ(body,
            "--BND\r\nContent-Type: application/json; charset=UTF-8\r\n\r\n"
            R"({"name":"o/n.json","contentType":"application/json","contentEncoding":"gzip","cacheControl":"no-cache"})"
            "\r\n--BND\r\nContent-Type: application/json\r\n\r\nDATA\r\n--BND--\r\n");
  std::string boundary = make_multipart_boundary("payload");
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(boundary.rfind("lumora-", 0), 0u);
  EXPECT_NE(make_multipart_boundary("payload"), boundary);
}

}  // namespace
}  // namespace lumora
