// The real lumora-probe worker under the supervisor: bad files, a file that
// hangs the reader and a worker that crashes cost one file each.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "agent/media/probe_supervisor.h"
#include "tests/media/clip_test_media.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using namespace lumora::testing;

class ProbeWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    dir_ = media_cache_dir() + "/probe-worker-" + std::to_string(::getpid());
    make_test_dirs(dir_);
  }
  void TearDown() override {
    // Empty when SetUp skipped before setting it.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string dir_;
};

TEST_F(ProbeWorker, BadFilesAndAHangingReaderFailOneFileEachAndTheWorkGoesOn) {
  const std::string empty = dir_ + "/empty.mov", text = dir_ + "/text.mov", fifo = dir_ + "/fifo.mov";
  std::ofstream(empty).close();
  std::ofstream(text) << "not a movie\n";
  // Opening a FIFO for reading blocks until something opens it for writing, which nothing here
  // does, so the reader hangs. This is an ASSERT because without the FIFO the case would only test
  // a missing file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);

  // A single worker takes the files in turn, so a file that harmed it would show in the next one.
  ProbeSupervisor supervisor(process_probe_launcher(LUMORA_PROBE_WORKER),
                             {.workers = 1, .time_limit = 1500ms});
  // The order matters: good clips follow the FIFO to show that probing goes on after the hung
  // worker was replaced.
  struct Case {
    std::string path;
    std::string error_start;  // "" when the probe must succeed
  } cases[] = {
      {prores_hq_uhd_mov(), ""},
      {truncated_mov(), "probe failed: "},
      {empty, "probe failed: "},
      {text, "probe failed: "},
      {fifo, "probe failed: no answer within 1500 ms"},
      {dnxhr_hqx_mxf(), ""},
      {bext_wav(), ""},
  };
  for (const auto& c : cases) {
    ClipMedia m = supervisor.probe(c.path).media;
    if (c.error_start.empty()) {
      EXPECT_EQ(m.probe_error, "") << c.path;
      EXPECT_FALSE(m.kind.empty()) << c.path;
    } else {
      EXPECT_TRUE(m.probe_error.starts_with(c.error_start)) << c.path << ": " << m.probe_error;
      EXPECT_TRUE(m.kind.empty()) << c.path;
    }
  }
  EXPECT_EQ(supervisor.probe(prores_hq_uhd_mov()).media.start_timecode, "01:02:03:04");
  auto stats = supervisor.stats();
  // The other bad files get an answer from a worker that lives on, so only the hang costs a
  // restart. The two starts are the first worker and its replacement.
  EXPECT_EQ(stats.restarts, 1);  // the FIFO
  EXPECT_EQ(stats.starts, 2);
}

TEST_F(ProbeWorker, AWorkerThatCrashesIsReportedAndReplaced) {
  // A stand-in worker that dies of SIGSEGV on its first request, unless the
  // marker file says an earlier one already did.
  const std::string script = dir_ + "/crashing-worker", marker = dir_ + "/crashed";
  // Creates the marker before killing itself, so the next run finds it. That run has already read
  // the request line, so it hands the line to the real worker through a here-document, which ends
  // after this one request.
  std::ofstream(script) << "#!/bin/sh\nread line\nif [ -e '" << marker << "' ]; then exec '"
                        << LUMORA_PROBE_WORKER << "' <<EOF\n$line\nEOF\nfi\n: > '" << marker
                        << "'\nkill -SEGV $$\n";
  ::chmod(script.c_str(), 0755);
  ProbeSupervisor supervisor(process_probe_launcher(script), {.workers = 1, .time_limit = 20s});
  EXPECT_EQ(supervisor.probe(h264_high_mp4()).media.probe_error,
            "probe failed: the probe worker was killed by signal 11 while reading the file");
  // The same clip now succeeds, so the earlier failure stuck neither to the file nor to the
  // supervisor.
  EXPECT_EQ(supervisor.probe(h264_high_mp4()).media.video_codec, "H.264 High");
}

TEST_F(ProbeWorker, AMissingWorkerProgramIsTheReasonEveryProbeGives) {
  // Making the supervisor does not fail; the missing program shows in the result of the probe.
  ProbeSupervisor supervisor(process_probe_launcher(dir_ + "/no-such-worker"));
  EXPECT_EQ(supervisor.probe(bext_wav()).media.probe_error,
            "probe failed: the probe worker cannot start: " + dir_ + "/no-such-worker is missing");
}

}  // namespace
}  // namespace lumora
