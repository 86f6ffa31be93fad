#include "broker/json_limits.h"

#include "broker/inflating_input.h"

namespace lumora::broker {
namespace {

// A SAX handler that keeps only the nesting depth and the top-level kind.
class DepthCheck {
 public:
  explicit DepthCheck(int max_depth) : max_depth_(max_depth) {}

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  bool number_float(Json::number_float_t, const Json::string_t&) { return value(); }
  bool string(Json::string_t&) { return value(); }
  bool binary(Json::binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(true); }
  bool key(Json::string_t&) { return true; }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool too_deep = false;
  bool top_is_object = false;

 private:
  bool value() { return true; }
  bool open(bool object) {
    if (depth_ == 0 && !seen_) top_is_object = object;
    seen_ = true;
    if (++depth_ > max_depth_) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  const int max_depth_;
  int depth_ = 0;
  bool seen_ = false;
};

}  // namespace

JsonCheck check_json(std::string_view text, int max_depth) {
  DepthCheck check(max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &check);
  } catch (const std::exception&) {
    ok = false;
  }
  if (check.too_deep) return JsonCheck::TooDeep;
  if (!ok) return JsonCheck::Invalid;
  return check.top_is_object ? JsonCheck::Object : JsonCheck::NotObject;
}

std::optional<Json> parse_json_bounded(std::string_view text, JsonCheck* why, int max_depth) {
  JsonCheck check = check_json(text, max_depth);
  if (why) *why = check;
  if (check == JsonCheck::TooDeep || check == JsonCheck::Invalid) return std::nullopt;
  return Json::parse(text);
}

JsonCheck check_compressed_json(std::string_view gzip, size_t max_inflated_bytes, int max_depth) {
  DepthCheck check(max_depth);
  bool ok = false;
  try {
    InflatingSource source(gzip, max_inflated_bytes);
    ok = Json::sax_parse(InflatingIterator(&source), InflatingIterator(), &check);
  } catch (const InflatedTooLarge&) {
    return JsonCheck::TooLarge;
  } catch (const std::exception&) {
    return JsonCheck::Invalid;
  }
  if (check.too_deep) return JsonCheck::TooDeep;
  if (!ok) return JsonCheck::Invalid;
  return check.top_is_object ? JsonCheck::Object : JsonCheck::NotObject;
}

}  // namespace lumora::broker
