#include "broker/json_limits.h"

#include <istream>

#include "broker/inflating_input.h"

namespace lumora::broker {
namespace {

// A parse_json filter that keeps nothing and notes whether the top-level
// value is an object.
struct KeepNothing {
  bool top_is_object = false;
  Json::parser_callback_t filter() {
    return [this](int depth, Json::parse_event_t event, Json&) {
      if (depth == 0 && event == Json::parse_event_t::object_start) top_is_object = true;
      return false;
    };
  }
};

// What reading `parse` (a call of parse_json) found.
template <typename Parse>
JsonCheck classify(Parse&& parse) {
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
  return classify([&] {
    KeepNothing keep;
    parse_json(text, keep.filter());
    return keep.top_is_object;
  });
}

std::optional<Json> parse_json_bounded(std::string_view text, JsonCheck* why,
                                       const Json::parser_callback_t& keep) {
  std::optional<Json> value;
  const JsonCheck check = classify([&] {
    value = parse_json(text, keep);
    return value->is_object();
  });
  if (why) *why = check;
  if (check == JsonCheck::TooDeep || check == JsonCheck::Invalid) return std::nullopt;
  return value;
}

JsonCheck check_compressed_json(std::string_view gzip, size_t max_inflated_bytes) {
  try {
    InflatingBuffer inflated(gzip, max_inflated_bytes);
    std::istream in(&inflated);
    in.exceptions(std::ios::badbit);
    return classify([&] {
      KeepNothing keep;
      parse_json(in, keep.filter());
      return keep.top_is_object;
    });
  } catch (const InflatedTooLarge&) {
    return JsonCheck::TooLarge;
  } catch (const std::exception&) {
    return JsonCheck::Invalid;
  }
}

}  // namespace lumora::broker
