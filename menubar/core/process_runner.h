// ProcessRunner: runs a child program with captured output and writes its
// command line, its non-blank outputs and its exit code to the app log.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "menubar/core/app_logger.h"
#include "menubar/core/platform.h"

namespace lumora::menubar {

struct ProcessResult {
  int exitCode = 0;
  std::string stdout_text;  // UTF-8; empty when the bytes were not UTF-8
  std::string stderr_text;
};

class ProcessRunner {
 public:
  ProcessRunner() = delete;

  // Blocks until the child has exited. A program that cannot be launched
  // gives exit code 1, empty output and the launch error as standard error.
  // Outputs are returned untrimmed.
  static ProcessResult runSync(Platform& platform, AppLogger& logger, const std::string& executable,
                               const std::vector<std::string>& arguments);

  // Returns at once; runs `runSync` on the background queue and hands the
  // result to `completion` on that same background thread.
  static void run(Platform& platform, AppLogger& logger, const std::string& executable,
                  const std::vector<std::string>& arguments, std::function<void(ProcessResult)> completion);
};

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(const std::string& bytes);

}  // namespace lumora::menubar
