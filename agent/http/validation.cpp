/*
 * Checks request bodies and query values and turns what is wrong into 422 answers. The BodyCheck
 * constructor parses the body or records a single error; the member readers then look up one key
 * each and add their errors to the same list. After a failed parse the readers return at once, so
 * a handler can call them all, test ok() once and return failure(). Values they return are meant
 * to be used only after that test.
 */
#include "agent/http/validation.h"

#include <cmath>

#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/http/auth.h"

namespace lumora::http {

size_t utf8_length(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) {
    // Counts every byte except UTF-8 continuation bytes (binary 10xxxxxx): "é" is the two bytes C3
    // A9 and counts as 1.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::optional<bool> parse_bool_text(const std::string& raw) {
  std::string v = ascii_lower(trim(raw));
  if (v == "1" || v == "true" || v == "yes" || v == "on" || v == "t" || v == "y") return true;
  if (v == "0" || v == "false" || v == "no" || v == "off" || v == "f" || v == "n") return false;
  return std::nullopt;
}

Response query_bool_failure(const std::string& name) {
  return query_failure(name, "Input should be a valid boolean", "bool_parsing");
}

Response query_failure(const std::string& name, const std::string& message, const std::string& type) {
  Json error = {{"loc", Json::array({"query", name})}, {"msg", message}, {"type", type}};
  Json body = Json::object();
  body["detail"] = Json::array({error});
  return json_response(422, body);
}

BodyCheck::BodyCheck(const Request& req, bool empty_is_object,
                     const Json::parser_callback_t& filter) {
  // Comes before the test for an empty body, so even a request that may omit its body must pass
  // the content type check.
  if (!has_json_content_type(req)) {
    add_error(Json::array({"body"}), "Content-Type must be application/json", "content_type");
    return;
  }
  if (trim_view(req.body).empty()) {
    if (empty_is_object) {
      // body_ already starts as {}, so marking it parsed is enough; members are then reported as
      // absent.
      parsed_ = true;
      return;
    }
    add_error(Json::array({"body"}), "Field required", "missing");
    return;
  }
  Json parsed;
  try {
    parsed = parse_json(req.body, filter);
  } catch (const JsonTooDeep& e) {
    add_error(Json::array({"body"}), e.what(), "json_too_deep");
    return;
  } catch (const Json::parse_error&) {
    add_error(Json::array({"body"}), "JSON decode error", "json_invalid");
    return;
  } catch (const Json::out_of_range&) {
    // The reader refuses numbers that overflow a double (1e999, 400 digits).
    add_error(Json::array({"body"}), "A number in the JSON body is too large to be read.",
              "number_out_of_range");
    return;
  }
  if (!parsed.is_object()) {
    add_error(Json::array({"body"}), "Input should be a valid dictionary", "dict_type");
    return;
  }
  body_ = std::move(parsed);
  // Set only on success. The readers rely on it to avoid adding "Field required" errors for a body
  // that was never read.
  parsed_ = true;
}

void BodyCheck::add_error(const Json& loc, const std::string& msg, const std::string& type) {
  errors_.push_back(Json{{"loc", loc}, {"msg", msg}, {"type", type}});
}

Response BodyCheck::failure() const {
  Json body = Json::object();
  body["detail"] = errors_;
  return json_response(422, body);
}

std::optional<std::string> BodyCheck::text(const char* key, bool required, size_t min_len,
                                           size_t max_len) {
  if (!parsed_) return std::nullopt;
  Json loc = Json::array({"body", key});
  auto it = body_.find(key);
  // Null counts as absent only for an optional member. A required one that is null goes on to the
  // string test and is reported as a wrong type, not as missing.
  if (it == body_.end() || (it->is_null() && !required)) {
    if (required) add_error(loc, "Field required", "missing");
    return std::nullopt;
  }
  if (!it->is_string()) {
    add_error(loc, "Input should be a valid string", "string_type");
    return std::nullopt;
  }
  std::string value = it->get<std::string>();
  size_t len = utf8_length(value);
  if (len < min_len) {
    add_error(loc, "String should have at least " + std::to_string(min_len) + " characters",
              "string_too_short");
    return std::nullopt;
  }
  if (len > max_len) {
    add_error(loc, "String should have at most " + std::to_string(max_len) + " characters",
              "string_too_long");
    return std::nullopt;
  }
  return value;
}

// Takes true and false, the integers 0 and 1, and the spellings of parse_bool_text(). A null that
// is present is an error here, unlike in text(). The default is also returned after an error, so
// only ok() tells the two apart.
bool BodyCheck::flag(const char* key, bool def) {
  if (!parsed_) return def;
  auto it = body_.find(key);
  if (it == body_.end()) return def;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number_integer() && (it->get<long long>() == 0 || it->get<long long>() == 1)) {
    return it->get<long long>() == 1;
  }
  if (it->is_string()) {
    if (auto v = parse_bool_text(it->get<std::string>())) return *v;
  }
  add_error(Json::array({"body", key}), "Input should be a valid boolean", "bool_type");
  return def;
}

std::optional<long long> BodyCheck::integer(const char* key, long long min, long long max) {
  if (!parsed_) return std::nullopt;
  Json loc = Json::array({"body", key});
  auto it = body_.find(key);
  if (it == body_.end()) {
    add_error(loc, "Field required", "missing");
    return std::nullopt;
  }
  std::optional<long long> value;
  if (it->is_number_integer()) {
    value = it->get<long long>();
  } else if (it->is_number_float()) {
    double d = it->get<double>();
    // Whole floats are accepted, so 5.0 gives 5 and 5.5 is refused. The bound lies below 2^53,
    // where a double still holds each integer exactly, and keeps the cast in range.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15) value = static_cast<long long>(d);
  } else if (it->is_string()) {
    std::string t = trim(it->get<std::string>());
    if (!t.empty()) {
      size_t i = (t[0] == '-' || t[0] == '+') ? 1 : 0;
      // At most 18 characters, sign included, so the number fits a long long and stoll() can't
      // overflow. "+12" gives 12; a lone "-" has no digits and is refused.
      bool digits = i < t.size() && t.size() < 19;
      for (size_t k = i; k < t.size() && digits; ++k) digits = t[k] >= '0' && t[k] <= '9';
      if (digits) value = std::stoll(t);
    }
  }
  if (!value) {
    add_error(loc, "Input should be a valid integer", "int_type");
    return std::nullopt;
  }
  if (*value < min) {
    add_error(loc, "Input should be greater than or equal to " + std::to_string(min),
              "greater_than_equal");
    return std::nullopt;
  }
  if (*value > max) {
    add_error(loc, "Input should be less than or equal to " + std::to_string(max),
              "less_than_equal");
    return std::nullopt;
  }
  return value;
}

std::optional<Json> BodyCheck::object(const char* key) {
  if (!parsed_) return std::nullopt;
  Json loc = Json::array({"body", key});
  auto it = body_.find(key);
  if (it == body_.end()) {
    add_error(loc, "Field required", "missing");
    return std::nullopt;
  }
  if (!it->is_object()) {
    add_error(loc, "Input should be a valid dictionary", "dict_type");
    return std::nullopt;
  }
  // Returns a copy, so the result stays valid after the BodyCheck is gone.
  return *it;
}

}  // namespace lumora::http
