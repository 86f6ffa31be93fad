/*
 * Table tests for the broker error texts, followed by small checks of path encoding and header
 * lookup. Each detail or body is written as raw text beside the line an operator should see, and
 * the input is printed when a case fails.
 */
#include "agent/cloud/broker_http.h"

#include <gtest/gtest.h>

namespace lumora {
namespace {

struct DetailCase {
  const char* detail_json;
  const char* expected;
};

TEST(FormatBrokerErrorDetail, Cases) {
  // The upgrade sentence needs both the code and a required version: without the version, the
  // broker's own "Old." stands. An upgrade address is trimmed and can follow the generated
  // sentence too.
  const DetailCase cases[] = {
      {R"({"code":"AGENT_UPDATE_REQUIRED","requiredVersion":"2.0.0"})",
       "Local agent update required. Install version 2.0.0 or newer."},
      {R"({"code":"agent_update_required","requiredVersion":"2.0.0","currentVersion":"Unknown"})",
       "Local agent update required. Install version 2.0.0 or newer."},
      {R"({"code":"agent_update_required","requiredVersion":"2.0.0","currentVersion":"1.2.0"})",
       "Local agent 1.2.0 is no longer supported. Update to 2.0.0 or newer."},
      {R"({"code":"agent_update_required","currentVersion":"1.2.0","message":"Old."})", "Old."},
      {R"({"message":"Get it at https://x.example/dl","upgradeUrl":"https://x.example/dl"})",
       "Get it at https://x.example/dl"},
      {R"({"message":"Too old.","upgradeUrl":"https://x.example/dl"})",
       "Too old. Update: https://x.example/dl"},
      {R"({"code":"agent_update_required","requiredVersion":"3","upgradeUrl":" https://u "})",
       "Local agent update required. Install version 3 or newer. Update: https://u"},
      {R"({"message":"  "})", "fallback"},
      {R"({})", "fallback"},
      {R"("  Device token is invalid.  ")", "Device token is invalid."},
      {R"("   ")", "fallback"},
      {R"(null)", "fallback"},
      {R"(42)", "42"},
  };
  for (const auto& c : cases) {
    // The fallback is passed with blanks around it, so the cases expecting "fallback" also check
    // the trimming.
    EXPECT_EQ(_format_broker_error_detail(Json::parse(c.detail_json), "  fallback "), c.expected)
        << c.detail_json;
  }
}

TEST(ExtractHttpErrorDetail, Bodies) {
  // Bodies that fall back include an object without `detail`, a null `detail`, HTML, an empty
  // body, an array, and a quoted string whose bytes are not valid UTF-8.
  const DetailCase cases[] = {
      {R"({"detail":"Pairing expired."})", "Pairing expired."},
      {R"({"detail":{"message":"No such device.","code":"x"}})", "No such device."},
      {R"({"error":"other shape"})", "Broker request failed (500)."},
      {R"({"detail":null})", "Broker request failed (500)."},
      {R"("  plain text answer ")", "plain text answer"},
      {R"("   ")", "Broker request failed (500)."},
      {"<html>Bad gateway</html>", "Broker request failed (500)."},
      {"", "Broker request failed (500)."},
      {"[1,2]", "Broker request failed (500)."},
      {"\"\xff\xfe\"", "Broker request failed (500)."},
  };
  for (const auto& c : cases) {
    HttpResponse answer;
    answer.status = 500;
    answer.body = c.detail_json;
    EXPECT_EQ(_extract_http_error_detail(answer, "Broker request failed (500). "), c.expected)
        << c.detail_json;
  }
}

TEST(PercentEncodePath, KeepsSlashesAndUnreserved) {
  EXPECT_EQ(percent_encode_path("my drive/x"), "my%20drive/x");
  EXPECT_EQ(percent_encode_path("a-b_c.d~e"), "a-b_c.d~e");
  // Encoding works on bytes, so "é", two bytes in UTF-8, becomes two escapes, and a literal "%" is
  // itself escaped.
  EXPECT_EQ(percent_encode_path("?#%é"), "%3F%23%25%C3%A9");
}

TEST(HttpResponse, HeaderLookupIgnoresCase) {
  HttpResponse r;
  // Stored in lower case and looked up as "Location", so an exact comparison would fail here. An
  // absent header gives "" and not an error.
  r.headers = {{"location", "https://elsewhere/"}};
  EXPECT_EQ(r.header("Location"), "https://elsewhere/");
  EXPECT_EQ(r.header("X-Missing"), "");
}

}  // namespace
}  // namespace lumora
