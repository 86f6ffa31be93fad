#include "agent/base/json.h"

#include <charconv>
#include <cmath>
#include <istream>

#include "agent/base/text.h"

namespace lumora {

int64_t to_int(const Json& value, int64_t def) {
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    const double d = value.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.2e18) return def;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value.is_string()) {
    std::string s = trim(value.get_ref<const std::string&>());
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc() && p == s.data() + s.size() && !s.empty()) return out;
  }
  return def;
}

std::string text_field(const Json& record, const char* key) {
  if (!record.is_object()) return "";
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return "";
  if (it->is_string()) return trim(it->get_ref<const std::string&>());
  return trim(it->dump());
}

bool flag_field(const Json& record, const char* key, bool def) {
  if (!record.is_object()) return def;
  auto it = record.find(key);
  if (it == record.end()) return def;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_null()) return false;
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string()) return is_truthy(it->get_ref<const std::string&>());
  return !it->empty();
}

std::string dump_ascii(const Json& value, int indent) {
  return value.dump(indent, ' ', /*ensure_ascii=*/true, Json::error_handler_t::replace);
}

JsonTooDeep::JsonTooDeep()
    : std::runtime_error("JSON is nested deeper than " + std::to_string(kMaxJsonDepth) + " levels.") {}

namespace {

template <typename Input>
Json parse_json_bounded(Input&& input, const Json::parser_callback_t& filter) {
  // The parser keeps its own stack, one entry a level, even for values a
  // filter drops; reading stops at the first container past the bound, so
  // neither that stack nor what is built grows beyond it.
  auto bounded = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxJsonDepth) {
      throw JsonTooDeep();
    }
    return filter ? filter(depth, event, parsed) : true;
  };
  return Json::parse(std::forward<Input>(input), bounded);
}

}  // namespace

Json parse_json(std::string_view text, const Json::parser_callback_t& filter) {
  return parse_json_bounded(text, filter);
}

Json parse_json(std::istream& in, const Json::parser_callback_t& filter) {
  return parse_json_bounded(in, filter);
}

Json parse_json_or_discarded(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const std::exception&) {
    return Json(Json::value_t::discarded);
  }
}

}  // namespace lumora
