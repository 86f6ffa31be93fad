/*
 * Launches a child program through the platform layer and turns its raw outcome into a logged
 * result. The asynchronous form only wraps the blocking one in a background task, so both log and
 * decode alike. Output that is not UTF-8 is replaced by an empty string before it is trimmed for
 * the log.
 */
#include "menubar/core/process_runner.h"

#include <unicode/utf8.h>

#include "menubar/core/volume_list.h"

namespace lumora::menubar {

bool is_valid_utf8(const std::string& bytes) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  int32_t len = static_cast<int32_t>(bytes.size());
  int32_t i = 0;
  while (i < len) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT yields a negative value for an ill-formed sequence, so one bad byte rejects the
    // whole text, while empty text passes.
    if (c < 0) return false;
  }
  return true;
}

ProcessResult ProcessRunner::runSync(Platform& platform, AppLogger& logger, const std::string& executable,
                                     const std::vector<std::string>& arguments) {
  std::string line = "Launching process: " + executable;
  std::string joined;
  for (size_t i = 0; i < arguments.size(); ++i) joined += (i ? " " : "") + arguments[i];
  logger.log(line + " " + joined);

  SpawnOutcome outcome = platform.spawn(executable, arguments);
  if (!outcome.launched) {
    logger.log("Process launch failed: " + outcome.launch_error);
    return ProcessResult{1, "", outcome.launch_error};
  }
  ProcessResult result{outcome.exit_code, is_valid_utf8(outcome.out) ? outcome.out : "",
                       is_valid_utf8(outcome.err) ? outcome.err : ""};
  if (std::string t = trim_space_and_newlines(result.stdout_text); !t.empty()) logger.log("Process stdout: " + t);
  if (std::string t = trim_space_and_newlines(result.stderr_text); !t.empty()) logger.log("Process stderr: " + t);
  logger.log("Process exited with code " + std::to_string(result.exitCode));
  return result;
}

void ProcessRunner::run(Platform& platform, AppLogger& logger, const std::string& executable,
                        const std::vector<std::string>& arguments, std::function<void(ProcessResult)> completion) {
  // The strings and the callback are held by the task itself, but `platform` and `logger` are
  // captured by reference and must outlive it.
  platform.background([&platform, &logger, executable, arguments, completion = std::move(completion)] {
    completion(runSync(platform, logger, executable, arguments));
  });
}

}  // namespace lumora::menubar
