// The clip endpoints: GET /api/drives/{slug}/clips, /clips/summary and the
// clip search (GET /api/search?kind=clip). They read the drives' clips
// documents, never a drive; drive checks and owner scope are those of the
// drive routes.
#include <charconv>
#include <system_error>

#include "agent/base/log.h"
#include "agent/base/text.h"
#include "agent/media/clip_media.h"
#include "agent/http/routes.h"
#include "agent/http/validation.h"

namespace lumora::http {

namespace {

// A limit in characters, while the folder limit below is in bytes.
constexpr size_t kMaxTextChars = 200;
constexpr size_t kMaxFolderBytes = 4096;
constexpr long long kMaxClipPage = 5000;
constexpr long long kMaxClipResults = 200;
// 1 << 20 is 1048576, the largest width or height that a filter accepts.
constexpr long long kMaxPixels = 1 << 20;

// A text parameter: valid UTF-8 without NUL, at most kMaxTextChars
// characters; nullopt (with `failure` set) otherwise.
std::optional<std::string> text_parameter(const Request& req, const std::string& name, Response& failure) {
  // An absent parameter gives an empty string, not nullopt. Callers can thus take nullopt to mean
  // a refusal, with `failure` filled in.
  std::string text = trim(req.query_value(name).value_or(""));
  // The text is longer than allowed when its prefix of kMaxTextChars characters differs from it.
  // The validity test comes first, so that utf8_prefix works on well-formed text.
  if (!is_valid_utf8(text) || utf8_prefix(text, kMaxTextChars) != text) {
    failure = query_failure(name, strfmt("The value may be at most %zu characters.", kMaxTextChars),
                            "string_too_long");
    return std::nullopt;
  }
  if (text.find('\0') != std::string::npos) {
    failure = query_failure(name, "The value may not contain a NUL character.", "string_pattern_mismatch");
    return std::nullopt;
  }
  return text;
}

// The path is not trimmed, unlike the text parameters, because blanks at either end can belong to
// a folder's name.
std::optional<std::string> folder_parameter(const Request& req, Response& failure) {
  std::string path = req.query_value("path").value_or("/");
  if (path.size() > kMaxFolderBytes || !is_valid_utf8(path) || path.find('\0') != std::string::npos) {
    failure = query_failure("path", strfmt("The path may be at most %zu bytes of text.", kMaxFolderBytes),
                            "string_too_long");
    return std::nullopt;
  }
  // "path=" is present but empty, so value_or did not replace it; it means the root folder as
  // well.
  return path.empty() ? std::string("/") : path;
}

}  // namespace

// Answers the search route when kind is "clip". The filters are read and checked one after
// another, the first bad one ends the request, and the index is asked only when they have passed.
Response clip_search(const ApiContext& api, const Request& req, RequestContext& ctx) {
  ClipSearchRequest request;
  Response failure;
  // The first pair is spelled out so that the list's element type can be deduced; the braces after
  // it convert to that type. The pointers lead into `request`, so the loop fills its fields
  // directly.
  for (auto [name, field] : {std::pair{"q", &request.text}, {"codec", &request.codec}, {"fps", &request.fps},
                             {"reel", &request.reel}, {"camera", &request.camera},
                             {"timecode", &request.timecode}}) {
    auto value = text_parameter(req, name, failure);
    if (!value) return failure;
    *field = std::move(*value);
  }
  // Static, so the expression is built once and not for each search. It takes 25 and 23.976 but
  // not 23.9761, which has four decimals, nor 24000/1001, which is left to parse_frame_rate.
  static const std::regex decimal_rate("[0-9]{1,4}(\\.[0-9]{1,3})?");
  if (!request.fps.empty() && !parse_frame_rate(request.fps).valid() &&
      !std::regex_match(request.fps, decimal_rate)) {
    return query_failure("fps", "Enter a frame rate such as 23.976, 25 or 24000/1001.", "value_error");
  }
  if (!request.timecode.empty()) {
    auto tc = normalize_timecode(request.timecode);
    // The length is that of the text as typed: 01:00:00:00 has 11 characters. A shorter or longer
    // form is refused even if normalize_timecode can read it.
    if (!tc || request.timecode.size() != 11) {
      return query_failure("timecode", "Enter a timecode as HH:MM:SS:FF (HH:MM:SS;FF for drop frame).",
                           "value_error");
    }
    // The search uses the normalized form, not the text as typed.
    request.timecode = *tc;
  }
  for (auto [name, field] : {std::pair{"width", &request.width}, {"height", &request.height}}) {
    // query_integer refuses a blank value, so "width=" is skipped here to mean no filter. The
    // default of 0 passed below is therefore never used.
    if (trim(req.query_value(name).value_or("")).empty()) continue;
    auto v = query_integer(req, name, 0, 1, kMaxPixels);
    if (!v) return integer_failure(name, 1, kMaxPixels);
    *field = *v;
  }
  // A drive or a limit alone is not enough: without a clip name or one of these filters there is
  // nothing to search for.
  if (request.text.empty() && request.codec.empty() && request.fps.empty() && !request.width &&
      !request.height && request.reel.empty() && request.camera.empty() && request.timecode.empty()) {
    return query_failure("q", "Enter part of a clip name or a filter (codec, fps, width, height, reel, "
                              "camera or timecode).", "missing");
  }
  auto limit = query_integer(req, "limit", 50, 1, kMaxClipResults);
  if (!limit) return integer_failure("limit", 1, kMaxClipResults);
  request.limit = static_cast<size_t>(*limit);
  if (auto drive = req.query_value("drive"); drive && !trim(*drive).empty()) request.drive = trim(*drive);
  return index_answer([&] { return api.clips.search_clips(request, api.auth.owner_scope_for_request(ctx)); });
}

std::vector<Route> clip_routes(const ApiContext& api) {
  const ApiContext* a = &api;
  std::vector<Route> routes;
  routes.push_back({"GET", std::regex("/api/drives/([^/]+)/clips"), [a](const Request& req, RequestContext& ctx) {
    Response failure;
    auto folder = folder_parameter(req, failure);
    // folder_parameter has filled `failure` whenever it returns nothing, so that answer can be
    // returned as it is.
    if (!folder) return failure;
    auto offset = query_integer(req, "offset", 0, 0, INT32_MAX);
    if (!offset) return integer_failure("offset", 0, INT32_MAX);
    auto limit = query_integer(req, "limit", 500, 1, kMaxClipPage);
    if (!limit) return integer_failure("limit", 1, kMaxClipPage);
    const std::string slug = req.path_params.at(0);
    return index_answer([&] {
      // The offset is at least 0 and the limit at least 1 by now, so neither cast can wrap.
      return a->clips.drive_clips(slug, *folder, static_cast<size_t>(*offset), static_cast<size_t>(*limit),
                                  a->auth.owner_scope_for_request(ctx));
    });
  }});
  routes.push_back({"GET", std::regex("/api/drives/([^/]+)/clips/summary"),
                    [a](const Request& req, RequestContext& ctx) {
    Response failure;
    // The folder follows the same rules as in the clip list, so one path value works for both;
    // there is no paging here.
    auto folder = folder_parameter(req, failure);
    if (!folder) return failure;
    const std::string slug = req.path_params.at(0);
    return index_answer([&] {
      return a->clips.drive_clip_summary(slug, *folder, a->auth.owner_scope_for_request(ctx));
    });
  }});
  return routes;
}

}  // namespace lumora::http
