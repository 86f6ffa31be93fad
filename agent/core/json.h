// The JSON value type used for records, API bodies and state files.
// ordered_json keeps key order, so unknown fields survive a load/save cycle
// in the place where they were found.
#pragma once

#include <nlohmann/json.hpp>

namespace lumora {

using Json = nlohmann::ordered_json;

}  // namespace lumora
