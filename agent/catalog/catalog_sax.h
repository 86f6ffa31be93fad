// The common part of the SAX readers of stored catalog text (the index, the
// change walk): every number is read as a whole number (clamped to int64,
// fractions cut), and null, flags and binary values are read past.
#pragma once

#include <cstdint>

#include "agent/base/json.h"

namespace lumora {

class CatalogSax : public nlohmann::json_sax<Json> {
 public:
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t v) final { return number(v); }
  bool number_unsigned(number_unsigned_t v) final {
    return number(v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v));
  }
  bool number_float(number_float_t v, const string_t&) final {
    return number(v >= 9.2e18 ? INT64_MAX : v <= -9.2e18 ? INT64_MIN : static_cast<int64_t>(v));
  }
  bool binary(binary_t&) override { return true; }

 protected:
  virtual bool number(int64_t v) = 0;
};

}  // namespace lumora
