// lumora-probe: the agent's media probe worker.
//
// Reads request lines on standard input, probes each file's headers
// (media_probe.h) and writes one answer line per request on standard output,
// flushed at once; ends at the end of its input. A line that is no request
// (or longer than kMaxProbeLine) is answered with an empty path and a
// probe error, so the agent's count of answers stays in step. The agent runs
// it and kills it when a file takes too long; a file that crashes it costs
// only this process.
#include <unistd.h>

#include <cerrno>
#include <string>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/mem.h>
}

#include "agent/media/media_probe.h"
#include "agent/media/probe_protocol.h"

namespace {

bool write_all(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool answer(std::string_view line) {
  using namespace lumora;
  auto path = parse_probe_request(line);
  if (!path) {
    ClipMedia bad;
    bad.probe_error = "probe failed: malformed request";
    return write_all(probe_answer_line("", bad));
  }
  return write_all(probe_answer_line(*path, probe_media_file(*path)));
}

}  // namespace

int main() {
  av_log_set_level(AV_LOG_QUIET);
  // No single buffer of a header probe comes near this; a file that claims
  // a huge one fails to read instead of taking the machine's memory.
  av_max_alloc(size_t(256) << 20);
  std::string pending;
  bool skipping = false;  // inside a line that grew too long
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        skipping = false;
        if (!answer("")) return 1;
        continue;
      }
      if (!answer(std::string_view(pending).substr(start, nl - start))) return 1;
    }
    pending.erase(0, start);
    if (pending.size() > lumora::kMaxProbeLine) {
      pending.clear();
      skipping = true;
    }
  }
  return 0;
}
