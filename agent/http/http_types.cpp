/*
 * Implements header matching without regard to case, the choice of how a request body is
 * delimited, and the JSON response builders. Header lookups, has_header() and the duplicate counts
 * in body_framing() all rest on CaseInsensitiveLess, so a change to it affects them together.
 */
#include "agent/http/http_types.h"

#include <algorithm>

#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora::http {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Compared as unsigned, so bytes above 127 sort after ASCII whether or not char is signed.
    auto lx = static_cast<unsigned char>(x >= 'A' && x <= 'Z' ? x + 32 : x);
    auto ly = static_cast<unsigned char>(y >= 'A' && y <= 'Z' ? y + 32 : y);
    return lx < ly;
  });
}

std::string Request::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::optional<std::string> Request::query_value(const std::string& name) const {
  auto it = query.find(name);
  // Keeps an absent parameter apart from one given with an empty value.
  if (it == query.end()) return std::nullopt;
  return it->second;
}

void Response::set_header(const std::string& name, const std::string& value) {
  // Erases every spelling of the name, so setting "content-type" also replaces "Content-Type".
  headers.erase(name);
  headers.emplace(name, value);
}

std::string Response::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

BodyFraming body_framing(const Request& req, size_t max_bytes) {
  using Kind = BodyFraming::Kind;
  if (req.has_header("Transfer-Encoding")) {
    // Only plain chunked framing is spoken; anything else cannot be
    // delimited and is refused rather than read to the end of the stream.
    if (req.headers.count("Transfer-Encoding") != 1 ||
        ascii_lower(trim(req.header("Transfer-Encoding"))) != "chunked") {
      return {Kind::kInvalid, 0};
    }
    return {Kind::kChunked, 0};
  }
  if (!req.has_header("Content-Length")) return {Kind::kNone, 0};
  if (req.headers.count("Content-Length") != 1) return {Kind::kInvalid, 0};
  std::string text = trim(req.header("Content-Length"));
  if (text.empty()) return {Kind::kInvalid, 0};
  for (char c : text) {
    if (c < '0' || c > '9') return {Kind::kInvalid, 0};
  }
  // Nineteen digits always fit in 64 bits, so stoull below cannot overflow. Leading zeros count: a
  // 20-character "00...05" is too large.
  if (text.size() > 19) return {Kind::kTooLarge, 0};
  unsigned long long length = std::stoull(text);
  // A length equal to max_bytes is accepted.
  if (length > max_bytes) return {Kind::kTooLarge, 0};
  if (length == 0) return {Kind::kNone, 0};
  return {Kind::kLength, static_cast<size_t>(length)};
}

Response json_response(int status, const Json& body) {
  Response res;
  res.status = status;
  // Invalid UTF-8 becomes U+FFFD instead of making dump throw.
  res.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  res.content_type = "application/json";
  return res;
}

Response detail_response(int status, const std::string& detail) {
  Json body = Json::object();
  body["detail"] = detail;
  return json_response(status, body);
}

}  // namespace lumora::http
