// Request-body validation: 422 answers with a list of field errors.
//
// A body is accepted only when it is declared as application/json and
// parses to a JSON object; every member rule that fails adds one entry
// {"loc": [...], "msg": ..., "type": ...} to the list, so the caller sees all
// problems at once. Lengths count Unicode characters, before any trimming.
#pragma once

#include <optional>
#include <string>

#include "agent/base/json.h"
#include "agent/http/http_types.h"

namespace lumora::http {

class BodyCheck {
 public:
  // Parses the request body. `empty_is_object`: an empty body reads as {}.
  // `filter` works as the callback of Json::parse (what it refuses is read
  // past without being built).
  BodyCheck(const Request& req, bool empty_is_object = false,
            const Json::parser_callback_t& filter = nullptr);

  bool ok() const { return errors_.empty(); }
  const Json& body() const { return body_; }
  Response failure() const;  // 422 {"detail": [...]}

  // Text member; nullopt when absent (or null and not required).
  std::optional<std::string> text(const char* key, bool required, size_t min_len, size_t max_len);
  // Boolean member with its default.
  bool flag(const char* key, bool def);
  // Integer member in [min, max]; nullopt after an error.
  std::optional<long long> integer(const char* key, long long min, long long max);
  // Object member, required.
  std::optional<Json> object(const char* key);

  void add_error(const Json& loc, const std::string& msg, const std::string& type);

 private:
  Json body_ = Json::object();
  Json errors_ = Json::array();
  bool parsed_ = false;
};

// Unicode characters in UTF-8 text.
size_t utf8_length(const std::string& text);

// The common boolean spellings (1/0, true/false, yes/no, on/off, any case);
// nullopt for anything else.
std::optional<bool> parse_bool_text(const std::string& text);

// 422 for a query parameter that is not a boolean.
Response query_bool_failure(const std::string& name);
// 422 for a query parameter: {"detail": [{"loc": ["query", name], "msg", "type"}]}.
Response query_failure(const std::string& name, const std::string& message, const std::string& type);

}  // namespace lumora::http
