// Timestamps in the service's ISO form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumora {

// Current UTC time as YYYY-MM-DDTHH:MM:SS.ffffff+00:00; the fraction is left
// out when the microseconds are exactly 0.
std::string now_iso();

// Same form for a given instant (microseconds since the epoch).
std::string format_iso_micros(int64_t micros_since_epoch);

// Seconds since the epoch; 0 for empty or unreadable text. "Z" reads as
// +00:00; a value without an offset is local time.
double parse_iso_timestamp(std::string_view value);

}  // namespace lumora
