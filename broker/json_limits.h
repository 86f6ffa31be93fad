// Bounds on what the reference broker accepts from the network: request
// body size, JSON nesting depth (the service-wide kMaxJsonDepth of
// parse_json, which refuses deeper text as soon as it meets it) and the
// inflated size of an uploaded catalog. A compressed catalog is checked as
// it inflates, a piece at a time, and never held inflated nor built.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/json.h"

namespace lumora::broker {

// Request bodies and inflated catalogs: a touch carries a catalog's whole
// text (about 70 bytes a file), so the bound is the agent's limit for the
// largest backup, a catalog of about 15 million files.
inline constexpr size_t kMaxBodyBytes = 1024u * 1024 * 1024;
// The JSON bodies of the other routes (pairing, settings, drive records,
// mounted volumes, commands), read whole.
inline constexpr size_t kMaxJsonBodyBytes = 64u * 1024 * 1024;
inline constexpr size_t kMaxInflatedCatalogBytes = 1024u * 1024 * 1024;
// The members of a streamed body that are kept whole (a drive record, a
// catalog's summary, its time): far more than any of them needs.
inline constexpr size_t kMaxKeptMemberBytes = 16u * 1024 * 1024;

enum class JsonCheck { Object, NotObject, TooDeep, TooLarge, Invalid };

// Reads `text` once without building a value: whether it is JSON, nested
// no deeper than kMaxJsonDepth, and an object at the top.
JsonCheck check_json(std::string_view text);

// The JSON value of `text`, read once, when it is valid and within the
// depth bound; nullopt otherwise. `why` says what check_json would. `keep`,
// when given, is the parser's filter (what it refuses is read past without
// being built).
std::optional<Json> parse_json_bounded(std::string_view text, JsonCheck* why = nullptr,
                                       const Json::parser_callback_t& keep = nullptr);

// check_json of the inflated text of gzip data, read as it inflates;
// TooLarge as soon as that text exceeds `max_inflated_bytes`, Invalid for
// corrupt or truncated gzip data.
JsonCheck check_compressed_json(std::string_view gzip, size_t max_inflated_bytes);

}  // namespace lumora::broker
