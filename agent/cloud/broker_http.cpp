/*
 * Turns broker error answers into operator text and supplies the Base64, random-text and JSON-body
 * helpers. An error body is parsed first, its `detail` is then formatted, and whatever yields no
 * usable text ends in the trimmed fallback. Parse failures become an empty optional, whereas a
 * failing random source throws, because no weaker value may take its place.
 */
#include "agent/cloud/broker_http.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>

#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/text.h"

namespace lumora {

std::string _format_broker_error_detail(const Json& detail, const std::string& fallback) {
  std::string fallback_text = trim(fallback);
  if (detail.is_object()) {
    // Lower-cased so that the comparison below accepts the code in any letter case.
    std::string code = ascii_lower(text_field(detail, "code"));
    std::string message = text_field(detail, "message");
    if (message.empty()) message = fallback_text;
    std::string required = text_field(detail, "requiredVersion");
    std::string current = text_field(detail, "currentVersion");
    std::string upgrade = text_field(detail, "upgradeUrl");
    if (code == "agent_update_required" && !required.empty()) {
      // A current version of "unknown", in any letter case, counts as absent, so the sentence
      // never reads "Local agent unknown".
      if (!current.empty() && ascii_lower(current) != "unknown") {
        message = strfmt("Local agent %s is no longer supported. Update to %s or newer.",
                         current.c_str(), required.c_str());
      } else {
        message = strfmt("Local agent update required. Install version %s or newer.",
                         required.c_str());
      }
    }
    // Skipped when the message already contains the address, so it is not shown twice.
    if (!upgrade.empty() && message.find(upgrade) == std::string::npos) {
      message += " Update: " + upgrade;
    }
    message = trim(message);
    return message.empty() ? fallback_text : message;
  }
  std::string text;
  if (detail.is_string()) {
    text = trim(detail.get<std::string>());
  } else if (!detail.is_null()) {
    // Numbers, arrays and other values are shown as their JSON text, so 42 gives "42".
    text = trim(detail.dump());
  }
  return text.empty() ? fallback_text : text;
}

std::optional<std::string> base64_decode(std::string_view in, bool url_safe) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  // One left-over character carries 6 bits, too few for a byte, so no valid input has this length.
  if (in.size() % 4 == 1) return std::nullopt;
  const char c62 = url_safe ? '-' : '+';
  const char c63 = url_safe ? '_' : '/';
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == c62) v = 62;
    else if (c == c63) v = 63;
    else return std::nullopt;
    // `bits` counts the bits not yet written out; older ones shift out of the unsigned accumulator
    // harmlessly. For "TWE" (19, 22, 4), two characters give 1238 with 12 bits, and 1238 >> 4 is
    // 77, "M". The third gives 79236 with 10 bits, and its next byte is 97, "a".
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  // The extra byte is for the terminating NUL that EVP_EncodeBlock writes but does not count. Four
  // input bytes need 8 + 1, and the resize below cuts the result back to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string random_urlsafe_text(size_t nbytes) {
  std::string bytes(nbytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(nbytes)) != 1) {
    throw std::runtime_error("secure random source failed");
  }
  std::string b64 = base64_encode(bytes);
  // Swaps the two characters that are not URL-safe; the padding goes next. 16 random bytes encode
  // to 24 characters, 22 of them without "=".
  for (auto& ch : b64) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

std::optional<Json> parse_json_body(const std::string& body) {
  try {
    return parse_json(body);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string _extract_http_error_detail(const HttpResponse& answer, const std::string& fallback) {
  std::string start = trim(fallback);
  try {
    std::optional<Json> parsed = parse_json_body(answer.body);
    if (!parsed) return start;
    if (parsed->is_object()) {
      auto it = parsed->find("detail");
      // A missing `detail` is replaced by the fallback as a JSON string, so both cases pass
      // through the same formatter.
      return _format_broker_error_detail(it == parsed->end() ? Json(start) : *it, start);
    }
    if (parsed->is_string()) {
      std::string text = trim(parsed->get<std::string>());
      return text.empty() ? start : text;
    }
  } catch (const std::exception&) {
  }
  // Reached by arrays, numbers and null at the top level, and after an exception.
  return start;
}

}  // namespace lumora
