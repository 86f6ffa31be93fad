/*
 * Builds and reads the one-line JSON messages of the probe exchange; a parser returns nullopt when
 * a line is too long, is no JSON object or lacks a field of the needed type.
 */
#include "agent/media/probe_protocol.h"

namespace lumora {

std::string probe_request_line(const std::string& path) {
  return dump_ascii(Json{{"path", path}}) + "\n";
}

std::optional<std::string> parse_probe_request(std::string_view line) {
  // Checked before parsing, so an overlong line costs no JSON work.
  if (line.size() > kMaxProbeLine) return std::nullopt;
  Json value = parse_json_or_discarded(line);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("path");
  if (it == value.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::nullopt;
  return it->get<std::string>();
}

std::string probe_answer_line(const std::string& path, const ClipMedia& media) {
  return dump_ascii(Json{{"path", path}, {"media", clip_media_to_json(media)}}) + "\n";
}

std::optional<ProbeAnswer> parse_probe_answer(std::string_view line) {
  if (line.size() > kMaxProbeLine) return std::nullopt;
  Json value = parse_json_or_discarded(line);
  if (!value.is_object()) return std::nullopt;
  auto path = value.find("path");
  auto media = value.find("media");
  // Unlike a request, an answer may carry an empty path; the supervisor compares it with the path
  // it sent.
  if (path == value.end() || !path->is_string() || media == value.end() || !media->is_object())
    return std::nullopt;
  return ProbeAnswer{path->get<std::string>(), clip_media_from_json(*media)};
}

}  // namespace lumora
