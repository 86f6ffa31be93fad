// The common part of the SAX readers of stored catalog text (the index, the
// change walk, file lists): every number is read as a whole number (clamped
// to int64, fractions cut), null, flags and binary values are read past, and
// a parse error is thrown with its position.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "agent/base/json.h"

namespace lumora {

class CatalogSax : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) override { return number(v); }
  bool number_unsigned(number_unsigned_t v) override {
    return number(v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t&) override {
    return number(v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(v));
  }
  bool binary(binary_t&) override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    throw std::runtime_error("catalog text unreadable at byte " + std::to_string(position) + ": " + e.what());
  }

 protected:
  // Every number of the text, as a whole number.
  virtual bool number(int64_t v) = 0;
};

}  // namespace lumora
