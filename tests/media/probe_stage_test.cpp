// The probe stage over a real folder of clips made with ffmpeg, through the
// real worker.
#include "agent/media/probe_stage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/media/probe_supervisor.h"
#include "tests/media/clip_test_media.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

using namespace std::chrono_literals;
using namespace lumora::testing;

class ProbeStage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_ffmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    // The process id keeps parallel runs apart. The drive is the Shoot folder one level down, so
    // the silent worker and the catalogs folder can lie beside it without being found by the walk.
    drive_ = media_cache_dir() + "/probe-stage-" + std::to_string(::getpid()) + "/Shoot";
    make_test_dirs(drive_);
    copy_test_file(prores_hq_uhd_mov(), drive_ + "/DAY01/A004C010_20100610_R1JL.mov");
    copy_test_file(dnxhr_hqx_mxf(), drive_ + "/DAY01/B001C001_20100610_R2AB.mxf");
    copy_test_file(h264_high_mp4(), drive_ + "/DAY01/phone.mp4");
    copy_test_file(bext_wav(), drive_ + "/SOUND/sc1_t2.wav");
    // The same sound without an extension: only its content can show that it is a clip.
    copy_test_file(bext_wav(), drive_ + "/SOUND/recorder_take_without_extension");
    // The counterpart: no extension and no media content, so it is looked at but must not become a
    // clip.
    write("/DOCS/readme", "plain text with no extension\n");
    write("/DOCS/notes.mov", "text with a movie's name\n");
    // Frames 1004 and 1005 are left out, which makes eight files with one gap.
    for (int f = 1001; f <= 1010; ++f)
      if (f != 1004 && f != 1005) write("/VFX/SH010_comp_v003." + std::to_string(f) + ".exr", "frame");
    // One camera clip in two segments of 1000 and 500 bytes with a sidecar beside them. The
    // segments hold no real footage, so probing the clip must fail while its name still gives
    // camera, reel and clip number.
    const std::string clip = "/RED/A001_12046M.RDM/A001_C001_12046M.RDC/A001_C001_12046M_";
    write(clip + "001.R3D", std::string(1000, 'r'));
    write(clip + "002.R3D", std::string(500, 'r'));
    write(clip + "002.RMD", "sidecar");
    write("/BMD/A002_08221540_C007.braw", "raw frames");
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when drive_ is still empty and there is nothing to
    // remove. Removing the parent takes the files beside the drive with it.
    if (!drive_.empty()) std::filesystem::remove_all(std::filesystem::path(drive_).parent_path());
  }
  // `rel` starts with a slash and is appended to the drive's path as it stands. Missing folders
  // are made, and an existing file is replaced.
  void write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(drive_ + rel).parent_path());
    std::ofstream(drive_ + rel, std::ios::binary) << text;
  }
  // Walks the drive anew on each call, so files changed between two scans are seen. The time is
  // fixed, which lets whole documents be compared.
  ProbeStageResult scan(const ClipsDocument& previous, ProbeProgress& progress, const ProbeFunction& probe) {
    BuildResult walked = build_tree(drive_);
    return run_probe_stage(drive_, *walked.tree, previous, probe, 3, progress, "2027-01-04T12:00:00+00:00");
  }
  // A stand-in worker that reads nothing and answers nothing.
  std::string silent_worker() {
    const std::string path = std::filesystem::path(drive_).parent_path().string() + "/silent-worker";
    // exec puts sleep in the shell's place, so killing the worker's process ends the sleep too.
    // Without it the sleep would live on as an orphan.
    std::ofstream(path) << "#!/bin/sh\nexec sleep 600\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // Holds the supervisor by reference, so the supervisor must outlive the returned function. The
  // stage's stop flag is passed on, which is how a stop reaches a probe under way.
  static ProbeFunction through(ProbeSupervisor& supervisor) {
    return [&supervisor](const std::string& path, const std::atomic<bool>& stop) {
      return supervisor.probe(path, &stop);
    };
  }
  std::string drive_;
};

// One drive is taken through five runs, each building on the document or the files the earlier
// ones left, so the order of the blocks matters.
TEST_F(ProbeStage, FindsEveryClipProbesItAndARescanProbesOnlyWhatChanged) {
  ProbeSupervisor supervisor(process_probe_launcher(LUMORA_PROBE_WORKER), {.workers = 2, .time_limit = 20s});
  ProbeFunction probe = through(supervisor);
  ClipsDocument empty;
  // A previous document with nothing but a slug stands for a first scan; the slug must carry over
  // into the result.
  empty.slug = "shoot-a1b2c3";
  ProbeProgress first;
  ProbeStageResult r = scan(empty, first, probe);
  ASSERT_FALSE(r.stopped);
  const ClipsDocument& doc = r.document;
  EXPECT_EQ(doc.slug, "shoot-a1b2c3");
  EXPECT_EQ(doc.updated_at, "2027-01-04T12:00:00+00:00");

  // The expected list is in path order. The two R3D segments appear as one entry under their .RDC
  // folder, the frames as one entry with their range, and DOCS/readme not at all.
  std::vector<std::string> paths;
  for (const auto& [path, entry] : doc.clips) paths.push_back(path);
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "BMD/A002_08221540_C007.braw", "DAY01/A004C010_20100610_R1JL.mov", "DAY01/B001C001_20100610_R2AB.mxf",
                       "DAY01/phone.mp4", "DOCS/notes.mov", "RED/A001_12046M.RDM/A001_C001_12046M.RDC",
                       "SOUND/recorder_take_without_extension", "SOUND/sc1_t2.wav",
                       "VFX/SH010_comp_v003.[1001-1010].exr"}));

  const ClipMedia& prores = doc.clips.at("DAY01/A004C010_20100610_R1JL.mov").media;
  EXPECT_EQ(prores.video_codec, "Apple ProRes 422 HQ");
  EXPECT_EQ(prores.reel, "A003");  // the file's reel, not the name's A004
  EXPECT_EQ(prores.camera, "A");
  EXPECT_EQ(prores.clip_number, "C010");
  EXPECT_EQ(prores.start_timecode, "01:02:03:04");
  const ClipMedia& dnx = doc.clips.at("DAY01/B001C001_20100610_R2AB.mxf").media;
  EXPECT_EQ(dnx.video_codec, "Avid DNxHR HQX");
  EXPECT_EQ(dnx.start_timecode, "10:00:00:00");
  EXPECT_EQ(dnx.camera, "B");
  EXPECT_EQ(doc.clips.at("DAY01/phone.mp4").media.start_timecode, "");
  EXPECT_EQ(doc.clips.at("SOUND/sc1_t2.wav").media.start_timecode, "01:00:00:00");
  EXPECT_EQ(doc.clips.at("SOUND/recorder_take_without_extension").media.kind, "audio");
  // A file that fails for good still gets an entry, with the error as its result.
  EXPECT_TRUE(doc.clips.at("DOCS/notes.mov").media.probe_error.starts_with("probe failed: "));

  const ClipEntry& red = doc.clips.at("RED/A001_12046M.RDM/A001_C001_12046M.RDC");
  EXPECT_EQ(red.size_bytes, 1500);  // both segments, not the sidecar
  EXPECT_EQ(red.media.camera, "A");
  EXPECT_EQ(red.media.reel, "A001");
  EXPECT_EQ(red.media.clip_number, "C001");

  const ClipMedia& braw = doc.clips.at("BMD/A002_08221540_C007.braw").media;
  EXPECT_EQ(braw.container, "Blackmagic RAW");
  EXPECT_EQ(braw.reel, "A002");
  EXPECT_EQ(braw.clip_number, "C007");

  const ClipMedia& seq = doc.clips.at("VFX/SH010_comp_v003.[1001-1010].exr").media;
  EXPECT_EQ(seq.kind, "sequence");
  // 1001 to 1010 is ten numbers, less the two missing. The gap is given as first and last missing
  // frame, both included.
  EXPECT_EQ(seq.frame_count, 8);
  EXPECT_EQ(seq.missing_frames, (std::vector<std::pair<int64_t, int64_t>>{{1004, 1005}}));

  // Three clips in DAY01, two in SOUND, notes.mov and the R3D clip. The .braw file and the
  // sequence get their entries without a probe.
  EXPECT_EQ(first.to_probe.load(), 7);
  EXPECT_EQ(first.probed.load(), 7);
  EXPECT_EQ(first.failed.load(), 2);  // notes.mov and the fake R3D
  EXPECT_EQ(first.cached.load(), 0);
  EXPECT_EQ(first.sequences.load(), 1);

  // Unchanged: nothing is probed, the document is the same.
  ProbeProgress again;
  ProbeStageResult r2 = scan(doc, again, probe);
  EXPECT_EQ(again.to_probe.load(), 0);
  EXPECT_EQ(again.cached.load(), 9);  // every file looked at: the raw clip and the plain text too
  EXPECT_TRUE(r2.unchanged);
  // Two empty hashes would also be equal, so this makes sure that the match rests on a real one.
  EXPECT_FALSE(doc.sources_hash.empty());
  EXPECT_EQ(r2.document, doc);

  // One clip replaced: only it is probed.
  copy_test_file(h264_high_mp4(), drive_ + "/DAY01/A004C010_20100610_R1JL.mov");
  ProbeProgress changed;
  ProbeStageResult r3 = scan(doc, changed, probe);
  EXPECT_EQ(changed.to_probe.load(), 1);
  // Seven cached and one probed make eight, one less than the nine of the unchanged rescan. The
  // two cases count differently, so the numbers cannot be carried from one to the other.
  EXPECT_EQ(changed.cached.load(), 7);
  EXPECT_EQ(r3.document.clips.at("DAY01/A004C010_20100610_R1JL.mov").media.video_codec, "H.264 High");
  EXPECT_EQ(r3.document.clips.at("DAY01/A004C010_20100610_R1JL.mov").media.reel, "A004");  // now the name's
  EXPECT_FALSE(r3.unchanged);
  EXPECT_NE(r3.document.sources_hash, doc.sources_hash);

  // Through the stored file: an unchanged drive reads only its start.
  const std::string catalogs = std::filesystem::path(drive_).parent_path().string() + "/catalogs";
  make_test_dirs(catalogs);
  write_clips_document(catalogs, r3.document);
  bool loaded = false;
  // The stored hash is given at once, the document only through a function. The flag shows whether
  // the stage called it.
  PreviousClips stored{stored_clips_sources_hash(catalogs, "shoot-a1b2c3"), [&] {
                         loaded = true;
                         return read_clips_document(catalogs, "shoot-a1b2c3");
                       }};
  ProbeProgress quiet;
  BuildResult walked = build_tree(drive_);
  ProbeStageResult r4 = run_probe_stage(drive_, *walked.tree, stored, probe, 3, quiet, "later");
  // The hash of the walked drive equals the stored one, so the stage can answer without loading
  // the document.
  EXPECT_TRUE(r4.unchanged);
  EXPECT_FALSE(loaded);
  EXPECT_EQ(quiet.to_probe.load(), 0);
  // A new sequence frame changes the sources: the document is read and made again.
  write("/VFX/SH010_comp_v003.1004.exr", "frame");
  // The tree is a snapshot, so the new frame is seen only after another walk.
  walked = build_tree(drive_);
  ProbeProgress after;
  ProbeStageResult r5 = run_probe_stage(drive_, *walked.tree, stored, probe, 3, after, "later");
  EXPECT_FALSE(r5.unchanged);
  EXPECT_TRUE(loaded);
  // Frames are counted from the tree, so even a changed sequence needs no probe. The count goes
  // from 8 to 9 while the name keeps its range, as the first and last frames are the same.
  EXPECT_EQ(after.to_probe.load(), 0);
  EXPECT_EQ(r5.document.clips.at("VFX/SH010_comp_v003.[1001-1010].exr").media.frame_count, 9);
}

TEST_F(ProbeStage, AStopEndsTheStageAfterTheProbesUnderWay) {
  ProbeProgress progress;
  std::atomic<int> calls{0};
  // Called from several threads at once, hence the atomic counter. The first call asks for the
  // stop itself, so the stop surely falls while probes are running.
  auto probe = [&](const std::string&, const std::atomic<bool>&) {
    ++calls;
    progress.stop = true;
    ProbeOutcome o;
    o.media.kind = "video";
    return o;
  };
  ProbeStageResult r = scan(ClipsDocument{}, progress, probe);
  EXPECT_TRUE(r.stopped);
  EXPECT_LE(calls.load(), 3);  // one a thread at most
  // A probe that had begun is still counted after the stop.
  EXPECT_EQ(progress.probed.load(), calls.load());
  // A full scan gives nine clips, so a stopped one must hold fewer.
  EXPECT_LT(r.document.clips.size(), 9u);
}

TEST_F(ProbeStage, TransientFailuresAreLeftOutAndProbedAgainNextTime) {
  // Every probe runs out of time.
  ProbeSupervisor stalled(process_probe_launcher(silent_worker()), {.workers = 3, .time_limit = 300ms});
  ProbeProgress progress;
  ProbeStageResult r = scan(ClipsDocument{}, progress, through(stalled));
  // A time-out says nothing about the file itself, so all seven count as deferred and none as
  // failed, and no error is stored for them.
  EXPECT_EQ(progress.deferred.load(), 7);
  EXPECT_EQ(progress.failed.load(), 0);
  EXPECT_EQ(r.document.sources_hash, "");  // to be made again, whatever the drive holds then
  EXPECT_EQ(r.deferred_reason, "probe failed: no answer within 300 ms");
  // Only what needed no probe is in the document.
  EXPECT_EQ(r.document.clips.size(), 2u);
  EXPECT_TRUE(r.document.clips.contains("BMD/A002_08221540_C007.braw"));

  ProbeSupervisor working(process_probe_launcher(LUMORA_PROBE_WORKER), {.workers = 2, .time_limit = 20s});
  ProbeProgress again;
  // The first result serves as the previous document. Its empty hash cannot match the drive, so
  // the seven files left out are probed now, with a worker that answers.
  ProbeStageResult r2 = scan(r.document, again, through(working));
  EXPECT_EQ(again.to_probe.load(), 7);
  EXPECT_EQ(again.deferred.load(), 0);
  EXPECT_EQ(r2.document.clips.size(), 9u);
}

TEST_F(ProbeStage, AStopInterruptsAProbeThatHangs) {
  // With a limit of ten minutes, only the stop can end this probe in reasonable time.
  ProbeSupervisor stalled(process_probe_launcher(silent_worker()), {.workers = 1, .time_limit = 600s});
  ProbeProgress progress;
  // Waits until the stage has counted work to do, so that the stop does not come before the
  // probing. The loop has no time limit and relies on the fixture's clips to make to_probe rise.
  std::thread stopper([&] {
    while (progress.to_probe.load() == 0) std::this_thread::sleep_for(10ms);
    progress.stop = true;
  });
  ProbeStageResult r = scan(ClipsDocument{}, progress, through(stalled));
  stopper.join();
  EXPECT_TRUE(r.stopped);
  // An interrupted probe is deferred like a timed-out one, so the next scan takes the file up
  // again.
  EXPECT_EQ(progress.deferred.load(), progress.probed.load());
  EXPECT_EQ(r.deferred_reason, "probe failed: stopped");
}

TEST(MediaSniffing, FirstBytesTellMediaFromOtherFiles) {
  using namespace std::string_literals;
  // The heads hold zero bytes, which would end a plain C string, hence the s suffix. Some literals
  // are split because a hex escape takes in every hex digit that follows: \x14 joined to ftyp
  // would swallow the f. A leading G alone is not enough, as the greeting shows; the last row has
  // a second G at offset 1 + 187 = 188.
  struct Case {
    std::string head;
    bool media;
  } cases[] = {
      {"\0\0\0\x14" "ftypqt  \0\0\0\0"s, true},
      {"\x06\x0e\x2b\x34\x02\x05\x01\x01\x0d\x01\x02\x01"s, true},
      {"RIFF\x10\0\0\0WAVEfmt "s, true},
      {"FORM\0\0\0\x10" "AIFFCOMM"s, true},
      {"\x1a\x45\xdf\xa3\x01\0\0\0\0\0\0\x1f"s, true},
      {"fLaC\0\0\0\x22\x10\0\x10\0"s, true},
      {"Plain text, no media at all", false},
      {"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n", false},
      {"short", false},
      {"Good morning, this is text", false},
      {"G" + std::string(187, 'x') + "G", true},  // transport stream: sync bytes 188 apart
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_media(c.head), c.media) << c.head;
  // With true the answer is 1 even for 16. With false, 16 is held to 4, while 2 stays 2.
  EXPECT_EQ(probe_threads_for(true, 16), 1u);
  EXPECT_EQ(probe_threads_for(false, 16), 4u);
  EXPECT_EQ(probe_threads_for(false, 2), 2u);
}

}  // namespace
}  // namespace lumora
