// The arguments every program here answers before doing its work:
// "--help" (or "-h") prints the program's usage to standard output and
// "--version" prints "<program> <version>"; both end the program with
// status 0 before it reads a setting, opens a file or listens anywhere.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "agent/base/settings.h"

namespace lumora {

enum class InfoRequest { help, version };

// The request of a command line whose first argument (after the program's
// name) is "--help", "-h" or "--version"; nullopt otherwise.
std::optional<InfoRequest> info_request(int argc, const char* const* argv);

// Prints the answer to `request` on `out` and returns the exit status, 0.
int answer_info_request(InfoRequest request, std::string_view program, std::string_view usage,
                        const std::string& version, std::FILE* out);

// Prints "<program>: <message>" and the usage on `err`; returns 2, the
// status of a usage error.
int usage_error(std::string_view program, std::string_view message, std::string_view usage, std::FILE* err);

}  // namespace lumora
