/*
 * Offers three ways to the same JsonCheck result: reading past plain text, building its value, or
 * inflating gzip data while reading it.
 */
#include "broker/json_limits.h"

#include "broker/json_feed.h"

namespace lumora::broker {
namespace {

// What reading `parse` (a call of parse_json) found.
template <typename Parse>
JsonCheck classify(Parse&& parse) {
  // Turns the outcome of a throwing parser into a JsonCheck; parse() returns whether the top value
  // is an object.
  try {
    return parse() ? JsonCheck::Object : JsonCheck::NotObject;
  } catch (const JsonTooDeep&) {
    return JsonCheck::TooDeep;
  } catch (const std::exception&) {
    return JsonCheck::Invalid;
  }
}

}  // namespace

JsonCheck check_json(std::string_view text) {
  JsonFeed feed;
  feed.feed(text);
  return feed.finish();
}

std::optional<Json> parse_json_bounded(std::string_view text, JsonCheck* why,
                                       const Json::parser_callback_t& keep) {
  std::optional<Json> value;
  const JsonCheck check = classify([&] {
    value = parse_json(text, keep);
    return value->is_object();
  });
  if (why) *why = check;
  // Valid JSON that is not an object, such as "[1]", is still returned, so a caller that needs an
  // object must look at `why` or the value.
  if (check == JsonCheck::TooDeep || check == JsonCheck::Invalid) return std::nullopt;
  return value;
}

JsonCheck check_compressed_json(std::string_view gzip, size_t max_inflated_bytes) {
  CompressedJsonCheck check(max_inflated_bytes);
  check.feed(gzip);
  return check.finish();
}

}  // namespace lumora::broker
