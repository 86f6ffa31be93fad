#include "agent/base/json.h"
#include "agent/base/json_skim.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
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

// The most containers open at once in `text`, read as JSON as far as its
// tokens go. Up to a syntax error it equals the parser's own depth, so text
// it finds shallow enough can take the parser's faster path without a
// callback.
size_t deepest_nesting(std::string_view text) {
  size_t open = 0, deepest = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        for (++i; i < text.size() && text[i] != '"'; ++i) i += text[i] == '\\';
        break;
      case '[':
      case '{': deepest = std::max(deepest, ++open); break;
      case ']':
      case '}': open -= open > 0; break;
      default: break;
    }
  }
  return deepest;
}

}  // namespace

Json parse_json(std::string_view text, const Json::parser_callback_t& filter) {
  if (!filter && deepest_nesting(text) < static_cast<size_t>(kMaxJsonDepth)) return Json::parse(text);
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

namespace {

// A cursor over JSON text that steps over values without building them.
class JsonSkimmer {
 public:
  explicit JsonSkimmer(std::string_view t) : t_(t) {}
  size_t pos = 0;

  void space() {
    while (pos < t_.size() && (t_[pos] == ' ' || t_[pos] == '\t' || t_[pos] == '\n' || t_[pos] == '\r'))
      ++pos;
  }
  bool at(char c) {
    space();
    return pos < t_.size() && t_[pos] == c;
  }
  // A string at pos (its raw contents, escapes as written); false when none.
  bool string(std::string_view& raw) {
    if (!at('"')) return false;
    const size_t start = ++pos;
    while (pos < t_.size() && t_[pos] != '"') pos += t_[pos] == '\\' ? 2 : 1;
    if (pos >= t_.size()) return false;
    raw = t_.substr(start, pos - start);
    ++pos;
    return true;
  }
  // Steps over one value; false on text that is not JSON enough to tell.
  bool value() {
    space();
    if (pos >= t_.size()) return false;
    const char c = t_[pos];
    if (c == '"') {
      std::string_view ignored;
      return string(ignored);
    }
    if (c != '{' && c != '[') {  // number, true, false, null
      while (pos < t_.size() && std::strchr(",]} \t\n\r", t_[pos]) == nullptr) ++pos;
      return true;
    }
    // Containers: count brackets outside strings.
    int depth = 0;
    while (pos < t_.size()) {
      const char d = t_[pos];
      if (d == '"') {
        std::string_view ignored;
        if (!string(ignored)) return false;
        continue;
      }
      ++pos;
      if (d == '{' || d == '[') ++depth;
      if ((d == '}' || d == ']') && --depth == 0) return true;
    }
    return false;
  }

 private:
  std::string_view t_;
};

}  // namespace

std::optional<std::string_view> json_member_text(std::string_view text,
                                                 const std::vector<std::string>& path) {
  JsonSkimmer s(text);
  std::optional<std::string_view> found;
  for (size_t level = 0; level < path.size(); ++level) {
    // At an object: find its one member named path[level].
    if (!s.at('{')) return std::nullopt;
    ++s.pos;
    std::optional<size_t> member;
    bool first = true;
    while (!s.at('}')) {
      if (!first) {
        if (!s.at(',')) return std::nullopt;
        ++s.pos;
      }
      first = false;
      std::string_view key;
      if (!s.string(key) || !s.at(':')) return std::nullopt;
      ++s.pos;
      s.space();
      if (key == path[level]) {
        if (member) return std::nullopt;  // twice: which one counts is not ours to say
        member = s.pos;
      }
      if (!s.value()) return std::nullopt;
    }
    if (!member) return std::nullopt;
    if (level + 1 == path.size()) {
      JsonSkimmer v(text);
      v.pos = *member;
      if (!v.value()) return std::nullopt;
      found = text.substr(*member, v.pos - *member);
    }
    s.pos = *member;
  }
  return found;
}

}  // namespace lumora
