/*
 * Answers the informational arguments and reports usage errors. info_request() looks at the first
 * argument alone, and its result is what answer_info_request() takes; the two printing functions
 * return the exit status for the caller to pass on.
 */
#include "agent/base/command_line.h"

namespace lumora {

std::optional<InfoRequest> info_request(int argc, const char* const* argv) {
  if (argc < 2 || !argv[1]) return std::nullopt;
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") return InfoRequest::help;
  if (first == "--version") return InfoRequest::version;
  return std::nullopt;
}

int answer_info_request(InfoRequest request, std::string_view program, std::string_view usage,
                        const std::string& version, std::FILE* out) {
  if (request == InfoRequest::help) {
    std::fwrite(usage.data(), 1, usage.size(), out);
  } else {
    // A string_view need not end in a NUL, so its length is passed along as an int.
    std::fprintf(out, "%.*s %s\n", static_cast<int>(program.size()), program.data(), version.c_str());
  }
  std::fflush(out);
  return 0;
}

int usage_error(std::string_view program, std::string_view message, std::string_view usage, std::FILE* err) {
  std::fprintf(err, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
               static_cast<int>(message.size()), message.data());
  std::fwrite(usage.data(), 1, usage.size(), err);
  return 2;
}

}  // namespace lumora
