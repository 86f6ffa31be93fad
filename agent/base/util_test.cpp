/*
 * Tests the base helpers for text, time, paths, digests, JSON and thread priority, mostly through
 * tables of inputs and expected results that print the input on failure. The JSON tests use
 * Json::parse as the reference for parse_json, and small builders generate deep or wide documents
 * that would be unreadable if written out. The local time test changes the time zone of the whole
 * process and clears it again, so it must not run alongside other threads that use local time. The
 * priority test is built on Linux only and does its lowering in a worker thread, leaving the test
 * thread as it was.
 */
#include "agent/base/digest.h"
#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/base/json_skim.h"
#include "agent/base/platform/thread_name.h"
#include "agent/base/text.h"
#include "agent/base/time.h"

#include <gtest/gtest.h>

#include <sstream>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace lumora {
namespace {

TEST(FormatBytes, ChoosesUnitBeforeRounding) {
  // 999999 bytes are 999.999 KB. The unit is picked before rounding, so this prints as "1000.00
  // KB" and only 1000000 moves on to MB.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0 B"},           {999, "999 B"},          {1000, "1.00 KB"},
      {999999, "1000.00 KB"}, {1000000, "1.00 MB"},   {1234567890, "1.23 GB"},
      {2500000000000, "2.50 TB"},
  };
  for (auto [n, want] : cases) EXPECT_EQ(format_bytes(n), want) << n;
}

TEST(Utf8Prefix, CountsCharactersNotBytes) {
  EXPECT_EQ(utf8_prefix("abcdef", 3), "abc");
  EXPECT_EQ(utf8_prefix("ab", 3), "ab");
  EXPECT_EQ(utf8_prefix("\xc3\xa9t\xc3\xa9", 2), "\xc3\xa9t");  // "été" -> "ét"
  // One character here is three bytes long, so a limit of 1 returns three bytes.
  EXPECT_EQ(utf8_prefix("\xe2\x82\xac\xe2\x82\xac", 1), "\xe2\x82\xac");
  EXPECT_EQ(utf8_prefix("abc", 0), "");
}

TEST(IsTruthy, AcceptsOnlyTheFourWords) {
  for (const char* yes : {"1", "on", "YES", " true "}) EXPECT_TRUE(is_truthy(yes)) << yes;
  // "y" and "truthy" show that whole words are compared, not prefixes.
  for (const char* no : {"", "0", "off", "y", "truthy"}) EXPECT_FALSE(is_truthy(no)) << no;
}

TEST(NowIso, LeavesOutZeroFraction) {
  EXPECT_EQ(format_iso_micros(0), "1970-01-01T00:00:00+00:00");
  EXPECT_EQ(format_iso_micros(1700000000123456), "2023-11-14T22:13:20.123456+00:00");
  // The fraction is padded to six digits, so a single microsecond prints as ".000001".
  EXPECT_EQ(format_iso_micros(1700000000000001), "2023-11-14T22:13:20.000001+00:00");
  const std::string now = now_iso();
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
}

TEST(ParseIsoTimestamp, ReadsTheServiceFormAndCommonVariants) {
  EXPECT_DOUBLE_EQ(parse_iso_timestamp("2023-11-14T22:13:20.5+00:00"), 1700000000.5);
  EXPECT_DOUBLE_EQ(parse_iso_timestamp("2023-11-14T22:13:20Z"), 1700000000);
  // 00:13:20 at +02:00 is 22:13:20 UTC on the day before, the same instant as the line above.
  EXPECT_DOUBLE_EQ(parse_iso_timestamp("2023-11-15T00:13:20+02:00"), 1700000000);
  // The exact value depends on the zone of the machine. Even 14 hours ahead of UTC it is 86400 -
  // 50400 = 36000, so the check holds anywhere.
  EXPECT_GT(parse_iso_timestamp("1970-01-02"), 0);  // a date alone is local midnight
  for (const char* bad : {"", "  ", "yesterday", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20+0x"})
    EXPECT_EQ(parse_iso_timestamp(bad), 0) << bad;
}

TEST(ParseIsoTimestamp, WithoutOffsetIsLocalTime) {
  // November in New York is five hours behind UTC, so 17:13:20 there is 22:13:20 UTC. The C
  // library picks up the changed variable through tzset.
  setenv("TZ", "America/New_York", 1);
  tzset();
  EXPECT_DOUBLE_EQ(parse_iso_timestamp("2023-11-14T17:13:20"), 1700000000);
  // Cleared so that the zone does not carry over into later tests in this process.
  unsetenv("TZ");
  tzset();
}

TEST(ParseIsoTimestamp, RoundTripsNowIso) {
  // A quarter second has an exact binary form, so the round trip loses nothing.
  EXPECT_DOUBLE_EQ(parse_iso_timestamp(format_iso_micros(1700000000250000)), 1700000000.25);
}

TEST(ParseIsoTimestamp, RefusesDatesAndTimesThatDoNotExist) {
  // Leap years follow the full rule: 1900 is refused here, while 2000 is accepted below. Hour 24
  // is valid only as exactly 24:00:00, so 24:30 and a fraction after 24:00:00 fail. Second 60 is
  // refused at 12:00.
  for (const char* bad :
       {"2023-02-29T00:00:00Z", "2024-02-30T00:00:00Z", "1900-02-29", "2023-04-31", "2023-06-31T12:00:00Z",
        "2023-13-01", "2023-00-10", "2023-01-32", "2023-01-00", "2023-01-01T25:00:00Z", "2023-01-01T24:30:00Z",
        "2023-01-01T24:00:00.5Z", "2023-01-01T12:60:00Z", "2023-01-01T12:00:61Z", "2023-01-01T12:00:60Z",
        "2023-01-01T12:00:00+24:00", "2023-01-01T12:00:00+05:60"})
    EXPECT_EQ(parse_iso_timestamp(bad), 0) << bad;
  // 24:00:00 on 31 December 2023 is midnight of 1 January 2024, or 1704067200. Likewise 23:59:60
  // reads as the first second of 2017, and 09:43:20 at +11:30 is 22:13:20 UTC the day before.
  const std::pair<const char*, double> good[] = {
      {"2024-02-29T00:00:00Z", 1709164800},      {"2000-02-29T00:00:00Z", 951782400},
      {"2023-12-31T24:00:00Z", 1704067200},      {"2016-12-31T23:59:60Z", 1483228800},
      {"2023-11-15T09:43:20+11:30", 1700000000}, {"2023-04-30T00:00:00Z", 1682812800},
  };
  for (auto [text, want] : good) EXPECT_DOUBLE_EQ(parse_iso_timestamp(text), want) << text;
}

TEST(PathText, ExpandsHomeAndTakesTheLastComponent) {
  // "~" stands for the home folder only when alone or followed by "/", so "~user/x" and a later
  // "~" stay as they are.
  const std::pair<const char*, const char*> homes[] = {
      {"~", "/home/u"}, {"~/Films", "/home/u/Films"}, {"~user/x", "~user/x"}, {"/a/~", "/a/~"}, {"", ""},
  };
  for (auto [in, want] : homes) EXPECT_EQ(expand_home(in, "/home/u"), want) << in;
  // Trailing slashes are skipped before the last component is taken; a path made only of slashes
  // has none.
  const std::pair<const char*, const char*> lasts[] = {
      {"/Volumes/X", "X"}, {"/Volumes/X///", "X"}, {"clip.mov", "clip.mov"}, {"a/b/.c", ".c"},
      {"/", ""},           {"//", ""},             {"", ""},
  };
  for (auto [in, want] : lasts) EXPECT_EQ(last_path_component(in), want) << in;
}

TEST(IdentifierForm, LowerCasesWithTheFullRuleThenKeepsOnlyTheAllowedCharacters) {
  struct Case {
    const char* in;
    const char* also_kept;
    size_t max;
    const char* want;
  };
  // Keeping "-" changes "a--b": the dashes are then allowed characters, not a run to be replaced
  // by one. In the "abc def" case the text becomes "abc-def" first and is then cut to four
  // characters, which leaves the dash at the end.
  const Case cases[] = {
      {"  My Film: Part 2  ", "", 40, "my-film-part-2"},
      {"a--b", "", 40, "a-b"},
      {"a--b", "-", 40, "a--b"},
      {"Host.Local_1", "._-", 160, "host.local_1"},
      {"\xe2\x84\xaa" "elvin", "", 40, "kelvin"},  // KELVIN SIGN lower-cases to "k"
      {"\xc3\x89T\xc3\x89", "", 40, "t"},       // "ÉTÉ": é is no ASCII letter
      {"abc def", "", 4, "abc-"},
      {"!!!", "", 40, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(identifier_form(c.in, c.also_kept, c.max), c.want) << c.in;
}

TEST(Digests, AreLowerCaseHex) {
  // The length is given because the first byte is NUL and would otherwise end the string at once.
  EXPECT_EQ(hex_lower(std::string("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(ToInt, CoercesAsDocumented) {
  EXPECT_EQ(to_int(Json(42)), 42);
  // A number is cut towards zero, but text such as "4.5" below is not an integer and yields the
  // fallback.
  EXPECT_EQ(to_int(Json(-3.9)), -3);
  EXPECT_EQ(to_int(Json(" +17 ")), 17);
  EXPECT_EQ(to_int(Json("-5")), -5);
  EXPECT_EQ(to_int(Json("4.5"), 9), 9);
  EXPECT_EQ(to_int(Json(""), 7), 7);
  EXPECT_EQ(to_int(Json(nullptr), 7), 7);
  // A boolean does not count as 0 or 1; it gives the fallback like null and arrays do.
  EXPECT_EQ(to_int(Json(true), 7), 7);
  EXPECT_EQ(to_int(Json::array(), 7), 7);
}

TEST(Fields, ReadAbsentAndNullAsEmpty) {
  Json r = {{"a", nullptr}, {"b", "  x "}, {"c", true}, {"d", "yes"}};
  EXPECT_EQ(text_field(r, "a"), "");
  EXPECT_EQ(text_field(r, "missing"), "");
  EXPECT_EQ(text_field(r, "b"), "x");
  EXPECT_TRUE(flag_field(r, "c"));
  EXPECT_TRUE(flag_field(r, "d"));
  EXPECT_FALSE(flag_field(r, "missing"));
  // The third argument is the result for an absent member.
  EXPECT_TRUE(flag_field(r, "missing", true));
}

TEST(DumpAscii, EscapesNonAsciiAndReplacesInvalidUtf8) {
  EXPECT_EQ(dump_ascii(Json("Café ✓")), "\"Caf\\u00e9 \\u2713\"");
  EXPECT_EQ(dump_ascii(Json(std::string("a\xff" "b"))), "\"a\\ufffdb\"");
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nested_objects(int depth) {
  std::string text;
  // Each round opens one more level, so a depth of 2 gives {"a":{"a":1}}.
  for (int i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

TEST(ParseJson, RefusesNestingBeyondTheBound) {
  // At the bound: read whole, and copies and dumps of it are fine.
  Json deepest = parse_json(nested_arrays(kMaxJsonDepth));
  Json copy = deepest;
  EXPECT_EQ(copy.dump(), nested_arrays(kMaxJsonDepth));
  EXPECT_NO_THROW(parse_json(nested_objects(kMaxJsonDepth - 1)));

  // In the last text the outer array adds one level to kMaxJsonDepth. A depth count that took the
  // brackets in the string as closing ones would come out too low and let it through.
  for (const std::string& text : {nested_arrays(kMaxJsonDepth + 1), nested_objects(kMaxJsonDepth + 1),
                                  "{\"x\":" + nested_arrays(100000) + "}", nested_objects(100000),
                                  // Closing brackets inside a string, after an escaped quote, close nothing.
                                  "[\"\\\"]]]]\"," + nested_arrays(kMaxJsonDepth) + "]"}) {
    EXPECT_THROW(parse_json(text), JsonTooDeep) << text.size();
    EXPECT_TRUE(parse_json_or_discarded(text).is_discarded());
  }
  // The opposite case: brackets inside a string open nothing, so this text is only one level deep
  // and must be accepted.
  const std::string brackets_in_a_string = "{\"s\":\"" + nested_arrays(kMaxJsonDepth + 1) + "\\\"{\"}";
  EXPECT_EQ(parse_json(brackets_in_a_string), Json::parse(brackets_in_a_string));
  EXPECT_THROW(parse_json("{\"a\":"), Json::parse_error);
  EXPECT_TRUE(parse_json_or_discarded("not json").is_discarded());
  EXPECT_EQ(parse_json_or_discarded(R"({"a":[1,{"b":null}]})"), Json::parse(R"({"a":[1,{"b":null}]})"));
}

TEST(ParseJson, AppliesTheCallersFilter) {
  auto only_a = [](int depth, Json::parse_event_t event, Json& parsed) {
    // Keys of the outermost object are reported at depth 1, and refusing a key drops its whole
    // member.
    return !(depth == 1 && event == Json::parse_event_t::key && parsed != "a");
  };
  EXPECT_EQ(parse_json(R"({"a":1,"b":[2],"c":{}})", only_a), Json::parse(R"({"a":1})"));
  // The depth bound covers parts the filter drops as well: "b" is refused, yet its nesting still
  // counts.
  EXPECT_THROW(parse_json("{\"b\":" + nested_arrays(kMaxJsonDepth) + "}", only_a), JsonTooDeep);
}

// An object of `n` members "k0", "k1", ... with the given values text.
std::string wide_object(size_t n, const std::string& value = "0") {
  std::string text = "{";
  // For n = 2 this gives {"k0":0,"k1":0}.
  for (size_t i = 0; i < n; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + value;
  return text + "}";
}

// `v` without the placeholders that Json::parse may leave where a filter
// refused a container (parse_json leaves the member out).
Json without_discarded(const Json& v) {
  if (v.is_object()) {
    Json out = Json::object();
    for (const auto& [k, m] : v.items()) {
      if (!m.is_discarded()) out[k] = without_discarded(m);
    }
    return out;
  }
  if (v.is_array()) {
    Json out = Json::array();
    for (const Json& m : v) {
      if (!m.is_discarded()) out.push_back(without_discarded(m));
    }
    return out;
  }
  return v;
}

// The same value as Json::parse builds, key order, repeated keys (first
// place, last value) and the filter's refusals included, for objects below
// and above the size from which keys are looked up through an index.
TEST(ParseJson, BuildsWhatJsonParseBuilds) {
  using E = Json::parse_event_t;
  // An empty function tests as false, which selects Json::parse without a filter when the expected
  // value is built.
  const Json::parser_callback_t none;
  const Json::parser_callback_t no_b_keys = [](int, E event, Json& parsed) {
    return !(event == E::key && parsed == "b");
  };
  // Depth 0 is the document itself, so an outermost array survives and only nested ones are
  // refused.
  const Json::parser_callback_t no_arrays = [](int depth, E event, Json&) {
    return !(depth > 0 && event == E::array_start);
  };
  // The refusal comes at the closing brace because only then is it known whether the object stayed
  // empty.
  const Json::parser_callback_t no_empty_objects = [](int, E event, Json& parsed) {
    return !(event == E::object_end && parsed.empty());
  };
  const Json::parser_callback_t no_top_array = [](int depth, E event, Json&) {
    return !(depth == 0 && event == E::array_start);
  };
  const std::string wide = wide_object(40, R"({"b":1,"c":[2]})");
  const std::string texts[] = {
      R"({"a":1,"b":[2,{"b":3,"c":{}}],"c":{"d":[],"b":null}})",
      R"({"a":1,"a":2,"b":3,"a":{"x":4}})",
      R"([1,2.5,-3,18446744073709551615,"s\u00e9",true,false,null,{},[]])",
      R"("just text")",
      R"(  {"b":{"b":{"b":[]}}}  )",
      wide,
      wide.substr(0, wide.size() - 1) + R"(,"k3":"again","k39":[],"k0":{}})",
      wide_object(16) + "",
      "[" + wide_object(17) + "," + wide_object(15) + "]",
  };
  for (const std::string& text : texts) {
    for (const auto* filter : {&none, &no_b_keys, &no_arrays, &no_empty_objects, &no_top_array}) {
      const Json want = without_discarded(*filter ? Json::parse(text, *filter) : Json::parse(text));
      // Comparing the dumped text checks key order and the form of numbers along with the values.
      EXPECT_EQ(parse_json(text, *filter).dump(), want.dump()) << text;
      // The stream overload has to give the same result as the one that takes text.
      std::istringstream in(text);
      EXPECT_EQ(parse_json(in, *filter).dump(), want.dump()) << text;
    }
  }
  for (const std::string bad : {"", "{", "{\"a\":1,}", "[1 2]", "{} {}", "{\"a\":01}"}) {
    EXPECT_THROW(parse_json(bad), Json::parse_error) << bad;
  }
  // 1e999 is well-formed JSON but too large for a double, hence a different exception from the
  // malformed texts above.
  EXPECT_THROW(parse_json("[1e999]"), Json::out_of_range);
}

// Objects far wider than any record (an untrusted body of a few megabytes)
// are read in time linear in their size; repeated keys among them still
// keep their first place.
TEST(ParseJson, WideObjectsAreReadWhole) {
  const size_t n = 300000;
  std::string text = wide_object(n);
  // The closing brace becomes a comma so that two repeated keys can follow.
  text.back() = ',';
  text += "\"k7\":1,\"k299999\":2}";
  const Json value = parse_json(text);
  // The repeats replace values and add no members, so the size stays n.
  ASSERT_EQ(value.size(), n);
  EXPECT_EQ(value["k7"], 1);
  EXPECT_EQ(value["k299999"], 2);
  EXPECT_EQ(value.begin().key(), "k0");
  // Sorted keys would end with "k99999", so this also shows that members keep the order of the
  // text.
  EXPECT_EQ((--value.end()).key(), "k299999");
}

}  // namespace
TEST(JsonMemberText, FindsTheRawTextOfAUniquePath) {
  // The path is matched from the outermost object down, so the "tree" inside "x" below is not
  // taken. A key repeated on the path gives no result, even when just one of the two holds the
  // rest of the path. What is returned is the raw text with its inner blanks, as in "[ 1 , 2 ]".
  const std::vector<std::string> path = {"backup", "catalog", "tree"};
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {R"({"backup":{"catalog":{"tree":{"a":[1,"}]\"",{"b":null}]}}}})", R"({"a":[1,"}]\"",{"b":null}]})"},
      {"{ \"x\" : [ {\"tree\":1} ] ,\n \"backup\" : { \"catalog\" : { \"slug\":\"t\", \"tree\" : [ 1 , 2 ] , \"z\":0 } } }",
       "[ 1 , 2 ]"},
      {R"({"backup":{"catalog":{"tree":"text \\ \" {"}}})", R"("text \\ \" {")"},
      {R"({"backup":{"catalog":{"tree":-1.5e3}}})", "-1.5e3"},
      {R"({"backup":{"catalog":{"tree":1,"tree":2}}})", std::nullopt},      // twice
      {R"({"backup":{"catalog":{}},"backup":{"catalog":{"tree":1}}})", std::nullopt},
      {R"({"backup":{"catalog":null}})", std::nullopt},
      {R"({"backup":{"catalog":{"trees":1}}})", std::nullopt},
      {R"({"backup":{"catalog":{"tree":{"a":1})", std::nullopt},           // cut short
      {R"({"backup":{"catalog":{"tree":"unterminated)", std::nullopt},
      {R"([{"backup":1}])", std::nullopt},
      {"", std::nullopt},
      {R"({"backup":{"catalog":{"tree" 1}}})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<std::string_view> got = json_member_text(c.text, path);
    // Stops this test on a mismatch, so the comparison below runs only when both sides hold a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(std::string(*got), *c.want);
    }
  }
}

#if defined(__linux__)
// A background thread that lowers its priority lowers its own alone: the
// threads that answer requests keep theirs.
TEST(ThreadPriorityTest, LoweringOneThreadLeavesTheOthers) {
  // Linux keeps a nice value per thread, and passing a thread id here reads that thread's own
  // value.
  const int before = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  const int policy = sched_getscheduler(0);
  // Starting from the unlowered values means a worker that changes nothing is not mistaken for a
  // lowered one.
  int lowered = before, lowered_policy = policy;
  std::thread worker([&] {
    lower_this_thread_priority();
    lowered = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
    lowered_policy = sched_getscheduler(0);  // this thread's
  });
  // The worker writes both results by reference, so they may be read only after the join.
  worker.join();
  // The idle class, or where that is refused a higher nice value.
  EXPECT_TRUE(lowered_policy == SCHED_IDLE || lowered > before) << lowered_policy << " " << lowered;
  EXPECT_EQ(sched_getscheduler(0), policy);
  EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), before);
  EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
}
#endif

}  // namespace lumora
