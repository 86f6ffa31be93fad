#include "broker/json_limits.h"

#include <iterator>

#include "agent/catalog/gzip_stream.h"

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

std::optional<Json> parse_json_bounded(std::string_view text, JsonCheck* why, int max_depth,
                                       const Json::parser_callback_t& keep) {
  if (keep) {
    // One pass: what the filter refuses is never built, so the value
    // cannot be deep enough to matter; the bound is kept as it reads.
    struct TooDeep {};
    JsonCheck check = JsonCheck::Invalid;
    std::optional<Json> value;
    try {
      value = Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
        const bool opens = event == Json::parse_event_t::object_start ||
                           event == Json::parse_event_t::array_start;
        if (opens && depth + 1 > max_depth) throw TooDeep{};
        return keep(depth, event, parsed);
      });
      check = value->is_object() ? JsonCheck::Object : JsonCheck::NotObject;
    } catch (const TooDeep&) {
      check = JsonCheck::TooDeep;
      value.reset();
    } catch (const std::exception&) {
      value.reset();
    }
    if (why) *why = check;
    return value;
  }
  JsonCheck check = check_json(text, max_depth);
  if (why) *why = check;
  if (check == JsonCheck::TooDeep || check == JsonCheck::Invalid) return std::nullopt;
  return Json::parse(text);
}

namespace {

struct InflatedTooLarge {};

// Inflated text a piece at a time, with a running total.
class InflatingSource {
 public:
  InflatingSource(std::string_view gzip, size_t max_bytes) : reader_(gzip), max_bytes_(max_bytes) {}
  // Reads the next piece; false at the end. Throws InflatedTooLarge past
  // the bound, std::runtime_error for corrupt data.
  bool fill() {
    len_ = reader_.read(buf_, sizeof buf_);
    pos_ = 0;
    if (len_ > max_bytes_ - total_) throw InflatedTooLarge{};
    total_ += len_;
    return len_ > 0;
  }
  char current() const { return buf_[pos_]; }
  bool advance() { return ++pos_ < len_ || fill(); }

 private:
  GzipReader reader_;
  const size_t max_bytes_;
  size_t total_ = 0;
  char buf_[1 << 16];
  size_t pos_ = 0;
  size_t len_ = 0;
};

// An input iterator over an InflatingSource, for the JSON reader.
class InflatingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  InflatingIterator() = default;  // the end
  explicit InflatingIterator(InflatingSource* source) : source_(source->fill() ? source : nullptr) {}
  char operator*() const { return source_->current(); }
  InflatingIterator& operator++() {
    if (!source_->advance()) source_ = nullptr;
    return *this;
  }
  bool operator==(const InflatingIterator& other) const { return source_ == other.source_; }
  bool operator!=(const InflatingIterator& other) const { return source_ != other.source_; }

 private:
  InflatingSource* source_ = nullptr;
};

}  // namespace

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
