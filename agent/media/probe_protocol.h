// The lines the agent and its probe worker (lumora-probe) exchange.
//
// The agent writes one request line per file, {"path": "..."}; the worker
// answers each, in order, with one line {"path": "...", "media": {...}}
// (clip_media_to_json). Lines end with "\n" and are at most kMaxProbeLine
// bytes; JSON escapes keep any file name on one line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/media/clip_media.h"

namespace lumora {

inline constexpr size_t kMaxProbeLine = 64 << 10;

std::string probe_request_line(const std::string& path);
// The path of a request line; nullopt when the line is no request.
std::optional<std::string> parse_probe_request(std::string_view line);

std::string probe_answer_line(const std::string& path, const ClipMedia& media);
struct ProbeAnswer {
  std::string path;
  ClipMedia media;
};
std::optional<ProbeAnswer> parse_probe_answer(std::string_view line);

}  // namespace lumora
