// Bounds on what the reference broker accepts from the network: request
// body size, JSON nesting depth and the inflated size of an uploaded
// catalog. Nesting is checked with a streaming pass that builds nothing,
// before any JSON value is made (copies, dumps and comparisons of a value
// recurse once per level); a compressed catalog is checked as it inflates,
// a piece at a time, and never held inflated.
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
inline constexpr size_t kMaxInflatedCatalogBytes = 1024u * 1024 * 1024;
// The deepest catalog the agent writes has 512 folder levels below the
// drive folder, two JSON levels each (the folder object and its children
// list), plus the document, its tree and the request around it: about
// 1030 levels. Twice that is far above any real document and still a
// shallow recursion.
inline constexpr int kMaxJsonDepth = 2048;

enum class JsonCheck { Object, NotObject, TooDeep, TooLarge, Invalid };

// Reads `text` once without building a value: whether it is JSON, nested
// no deeper than `max_depth`, and an object at the top.
JsonCheck check_json(std::string_view text, int max_depth = kMaxJsonDepth);

// The JSON value of `text` when check_json finds it valid and within the
// depth bound; nullopt otherwise (`why` then says which).
// `keep`, when given, is the parser's filter (what it refuses is read past
// without being built).
std::optional<Json> parse_json_bounded(std::string_view text, JsonCheck* why = nullptr,
                                       int max_depth = kMaxJsonDepth,
                                       const Json::parser_callback_t& keep = nullptr);

// check_json of the inflated text of gzip data, read as it inflates;
// TooLarge as soon as that text exceeds `max_inflated_bytes`, Invalid for
// corrupt or truncated gzip data.
JsonCheck check_compressed_json(std::string_view gzip, size_t max_inflated_bytes,
                                int max_depth = kMaxJsonDepth);

}  // namespace lumora::broker
