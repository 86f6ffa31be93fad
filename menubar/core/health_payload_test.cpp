/*
 * Feeds hand-built responses through evaluate_health_response() and compares the verdict, the
 * version and the status line. The helpers of the fake platform build the responses; no platform
 * object or network is involved. Both main tests are tables, so a new rule needs just a new row.
 */
#include "menubar/core/health_payload.h"

#include <gtest/gtest.h>

#include "menubar/core/fake_platform.h"

namespace lumora::menubar {
namespace {

using testing::http;
using testing::transport_error;

// The rows cover trimming and case folding, null and mistyped members, bodies that are not
// objects, and answers rejected before decoding. In the raw strings \n is a JSON escape, so the
// decoded status ends in a real newline that must be trimmed.
TEST(HealthPayloadTest, Answers) {
  // Has a response but leaves is_http false, which is enough for rejection.
  HttpResponse not_http;
  not_http.has_response = true;
  struct Case {
    HttpResponse response;
    bool healthy;
    std::string version;
  } cases[] = {
      {http(200, R"({"status":"ok","version":"1.2.3","authMode":"basic"})"), true, "1.2.3"},
      {http(200, R"({"status":" OK\n","version":" 1.2.3 "})"), true, "1.2.3"},
      {http(200, R"({"status":"starting","version":"2.0"})"), false, "2.0"},
      {http(200, R"({"status":null,"version":null})"), false, ""},
      {http(200, R"({"status":"ok"})"), true, ""},
      {http(200, R"({"status":"ok","version":7})"), false, ""},  // wrong type: no members
      {http(200, "not json"), false, ""},
      {http(200, R"(["ok"])"), false, ""},
      {http(200, ""), false, ""},
      {http(200, std::nullopt), false, ""},
      {http(503, R"({"status":"ok","version":"9"})"), false, ""},
      {http(199, R"({"status":"ok"})"), false, ""},
      {transport_error(), false, ""},
      {not_http, false, ""},
  };
  for (const Case& c : cases) {
    HealthAnswer a = evaluate_health_response(c.response);
    // Some rows have no body, hence the fallback text in the message.
    EXPECT_EQ(a.healthy, c.healthy) << c.response.body.value_or("<none>") << " " << c.response.status;
    EXPECT_EQ(a.version, c.version) << c.response.body.value_or("<none>");
  }
}

// Counts that are text, negative or fractional are dropped without harming the health verdict, so
// those rows stay healthy and read as not scanning.
TEST(HealthPayloadTest, RunningScansMakeTheStatusLine) {
  struct Case {
    HttpResponse response;
    std::string title;
  } cases[] = {
      {http(200, R"({"status":"ok","version":"1","scansRunning":2})"), "Status: Scanning 2 drives\u2026"},
      {http(200, R"({"status":"ok","scansRunning":1})"), "Status: Scanning 1 drive\u2026"},
      {http(200, R"({"status":"ok","scansRunning":0})"), "Status: Running"},
      {http(200, R"({"status":"ok"})"), "Status: Running"},  // an agent that does not tell
      {http(200, R"({"status":"ok","scansRunning":"2"})"), "Status: Running"},
      {http(200, R"({"status":"ok","scansRunning":-3})"), "Status: Running"},
      {http(200, R"({"status":"ok","scansRunning":1.5})"), "Status: Running"},
  };
  for (const Case& c : cases) {
    HealthAnswer a = evaluate_health_response(c.response);
    // Each row here has a body, so it can be dereferenced directly.
    EXPECT_TRUE(a.healthy) << *c.response.body;
    EXPECT_EQ(running_status_title(a.scans_running), c.title) << *c.response.body;
  }
  // An unhealthy answer counts no scans.
  EXPECT_EQ(evaluate_health_response(http(200, R"({"status":"down","scansRunning":4})")).scans_running, 0);
}

}  // namespace
}  // namespace lumora::menubar
