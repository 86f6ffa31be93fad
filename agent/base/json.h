// The JSON value type used for records, API bodies and state files, and the
// few rules for reading it that every part of the service shares.
// ordered_json keeps key order, so unknown fields survive a load/save cycle
// in the place where they were found.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumora {

using Json = nlohmann::ordered_json;

}  // namespace lumora

// The value type's members and its writer are compiled once, in
// json_instances.cpp, instead of in every file that uses them: most of the
// project's files do, and this is a large share of what building them costs.
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<lumora::Json>;

namespace lumora {

// Integers as they are, numbers truncated, integer text parsed; anything else
// gives the default.
int64_t to_int(const Json& value, int64_t def = 0);

// Reads a record field as text: absent or null gives "", strings are
// trimmed, other values are dumped.
std::string text_field(const Json& record, const char* key);

// Reads a record field as a flag: absent gives `def`; booleans as they are;
// numbers non-zero; strings through is_truthy.
bool flag_field(const Json& record, const char* key, bool def = false);

// Compact JSON with every character outside ASCII written as \uXXXX (the
// form of the service's state files). Invalid UTF-8 is replaced by U+FFFD.
std::string dump_ascii(const Json& value, int indent = -1);

// Deepest nesting of arrays and objects accepted in JSON read from outside
// (request bodies, tokens, answers of peers) or from disk. A catalog tree
// stops at 512 folder levels, two JSON levels each, so real documents stay
// near 1030 levels; the bound keeps the recursive copies and serialisation
// of a value well inside a thread's stack.
inline constexpr int kMaxJsonDepth = 2048;

class JsonTooDeep : public std::runtime_error {
 public:
  JsonTooDeep();
};

// JSON text read into a value in time linear in its size (Json::parse's own
// insertion costs the square of an object's member count: seconds for a
// body of a megabyte). A repeated key keeps its first place and takes the
// last value, as with Json::parse. Throws Json::parse_error for text that is
// not JSON, Json::out_of_range for a number beyond a double's range and
// JsonTooDeep for nesting beyond kMaxJsonDepth, found before any part of
// the value is copied. `filter`, when given, works as the callback of
// Json::parse, except that it is not asked about what lies inside a value it
// refused, and a refused value leaves no placeholder behind.
Json parse_json(std::string_view text, const Json::parser_callback_t& filter = nullptr);
Json parse_json(std::istream& in, const Json::parser_callback_t& filter = nullptr);

// The same without exceptions: a discarded value (is_discarded()) for text
// that is not JSON or is nested too deep.
Json parse_json_or_discarded(std::string_view text);

}  // namespace lumora
