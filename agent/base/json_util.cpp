#include "agent/base/json.h"
#include "agent/base/json_skim.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <memory>
#include <unordered_set>
#include <vector>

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

// Builds the value of JSON text from the reader's events, in time linear in
// the text's size. Json::parse inserts each member through the object's own
// lookup, which reads every earlier key, so an object costs the square of
// its member count; here members are appended, and a repeated key is found
// by reading the few keys of a small object or, past kIndexedFrom members,
// through a hash index of the object's keys. A repeated key keeps its first
// place and takes the last value, as with Json::parse.
//
// Nesting beyond kMaxJsonDepth throws JsonTooDeep at the first container
// past the bound. A filter works as the callback of Json::parse: it sees
// each container's start and end, each key and each value, with the depth
// of its container, and what it refuses is read past without being built
// (its member or element is left out). It is not asked about what lies
// inside a value it refused.
class JsonBuilder {
 public:
  using Event = Json::parse_event_t;
  using Members = Json::object_t::Container;

  JsonBuilder(Json& root, const Json::parser_callback_t* filter) : root_(root), filter_(filter) {}

  bool null() { return value(Json(nullptr)); }
  bool boolean(bool v) { return value(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return value(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return value(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return value(Json(v)); }
  bool string(std::string& v) { return value(Json(v)); }
  bool binary(Json::binary_t& v) { return value(Json::binary(v)); }
  bool start_object(std::size_t) { return open(Json::value_t::object, Event::object_start); }
  bool start_array(std::size_t) { return open(Json::value_t::array, Event::array_start); }
  bool end_object() { return close(Event::object_end); }
  bool end_array() { return close(Event::array_end); }

  bool key(std::string& k) {
    Level& level = stack_.back();
    level.slot = nullptr;
    if (!level.container) return true;
    if (filter_) {
      Json name(k);
      if (!admits(Event::key, name)) return true;
    }
    level.slot = &member_slot(level, k);
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    throw e;
  }

 private:
  static constexpr size_t kIndexedFrom = 16;

  // The keys of one object, by their place in it.
  struct KeyIndex {
    struct Hash {
      const Members* members;
      size_t operator()(size_t i) const { return std::hash<std::string>()((*members)[i].first); }
    };
    struct Same {
      const Members* members;
      bool operator()(size_t a, size_t b) const { return (*members)[a].first == (*members)[b].first; }
    };
    explicit KeyIndex(const Members* m) : places(0, Hash{m}, Same{m}) {}
    std::unordered_set<size_t, Hash, Same> places;
  };

  struct Level {
    Json* container = nullptr;  // null: refused, or inside a refused value
    Json* slot = nullptr;       // in an object: where the current member's value goes
    std::unique_ptr<KeyIndex> index;
  };

  int depth() const { return static_cast<int>(stack_.size()); }
  bool admits(Event event, Json& v) const { return !filter_ || (*filter_)(depth(), event, v); }

  static void index_keys(Level& level, const Members& members) {
    level.index = std::make_unique<KeyIndex>(&members);
    for (size_t i = 0; i < members.size(); ++i) level.index->places.insert(i);
  }

  // Where the value of member `k` of the level's object goes.
  static Json& member_slot(Level& level, const std::string& k) {
    Members& members = *level.container->get_ptr<Json::object_t*>();
    if (!level.index) {
      for (auto& m : members) {
        if (m.first == k) return m.second;
      }
      members.emplace_back(k, nullptr);
      if (members.size() >= kIndexedFrom) index_keys(level, members);
      return members.back().second;
    }
    members.emplace_back(k, nullptr);
    auto [at, added] = level.index->places.insert(members.size() - 1);
    if (added) return members.back().second;
    members.pop_back();
    return members[*at].second;
  }

  // Puts a value that begins now in its place, unless its container or
  // member is not kept or `ask` and the filter refuses it; null then.
  Json* place(Json&& v, Event event, bool ask) {
    if (stack_.empty()) {
      if (ask && !admits(event, v)) return nullptr;
      root_ = std::move(v);
      return &root_;
    }
    Level& level = stack_.back();
    if (!level.container) return nullptr;
    const bool in_object = level.container->is_object();
    if (in_object && !level.slot) return nullptr;
    if (ask && !admits(event, v)) {
      drop_member(level);
      return nullptr;
    }
    if (in_object) {
      *level.slot = std::move(v);
      return level.slot;
    }
    auto& elements = *level.container->get_ptr<Json::array_t*>();
    elements.push_back(std::move(v));
    return &elements.back();
  }

  bool value(Json&& v) {
    place(std::move(v), Event::value, true);
    return true;
  }

  bool open(Json::value_t type, Event event) {
    if (stack_.size() >= static_cast<size_t>(kMaxJsonDepth)) throw JsonTooDeep();
    Json* container = nullptr;
    if (stack_.empty() || stack_.back().container) {
      Json start(Json::value_t::discarded);
      if (admits(event, start)) {
        container = place(Json(type), event, false);
      } else if (!stack_.empty()) {
        drop_member(stack_.back());
      }
    }
    stack_.push_back(Level{container, nullptr, nullptr});
    return true;
  }

  bool close(Event event) {
    Json* container = stack_.back().container;
    stack_.pop_back();
    if (container && filter_ && !admits(event, *container)) {
      if (stack_.empty()) {
        root_ = Json(Json::value_t::discarded);
      } else if (stack_.back().container->is_array()) {
        stack_.back().container->get_ptr<Json::array_t*>()->pop_back();
      } else {
        drop_member(stack_.back());
      }
    }
    return true;
  }

  // The level's current member is not kept after all (only a filter does
  // this, so it may cost the object's size).
  static void drop_member(Level& level) {
    if (!level.container || !level.container->is_object() || !level.slot) return;
    Json::object_t& object = *level.container->get_ptr<Json::object_t*>();
    for (auto it = object.begin(); it != object.end(); ++it) {
      if (&it->second != level.slot) continue;
      level.index.reset();  // the places after it move down
      object.erase(it);
      if (object.size() >= kIndexedFrom) index_keys(level, object);
      break;
    }
    level.slot = nullptr;
  }

  Json& root_;
  const Json::parser_callback_t* filter_;
  std::vector<Level> stack_;
};

template <typename Input>
Json build_json(Input&& input, const Json::parser_callback_t& filter) {
  Json root;
  JsonBuilder builder(root, filter ? &filter : nullptr);
  Json::sax_parse(std::forward<Input>(input), &builder);
  if (root.is_discarded()) root = nullptr;  // as Json::parse: a refused top value reads as null
  return root;
}

}  // namespace

Json parse_json(std::string_view text, const Json::parser_callback_t& filter) {
  return build_json(text, filter);
}

Json parse_json(std::istream& in, const Json::parser_callback_t& filter) {
  return build_json(in, filter);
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
