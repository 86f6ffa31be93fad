/*
 * Checks the codec search from the inside out: first the text made from ffprobe's JSON, then a
 * single probe, then the folder walk, and last the cache over it. No test starts ffprobe: each
 * probe goes to a lambda that returns a prepared CommandResult, or nullopt for a program that
 * could not be found. The walk and the cache work on real files under a temporary folder, because
 * they depend on listing order, links and stat data. FFPROBE_PATH is state of the whole process,
 * so tests that depend on it set or clear it themselves or through the fixture.
 */
#include "agent/catalog/codec.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "agent/base/own_limits.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;

// The encoder is pasted into the JSON unescaped, so it must hold no quote or backslash.
std::string streams(const std::string& encoder) {
  return R"({"streams":[{"codec_name":"prores","tags":{"encoder":")" + encoder + R"("}}]})";
}

// "Apple ProRes 422 HQ" loses its first six characters, then the blank after "422" goes, giving
// "ProRes 422HQ". A "422" at the very end has no blank after it and stays as it is. The ".mxf"
// rule is applied only after a first stream was found, so an ".mxf" with no streams or no output
// still reads as "Unknown".
TEST(CodecTextTest, FromProbeOutput) {
  struct Case {
    const char* file;
    std::string out;
    const char* want;
  } cases[] = {
      {"a.mov", streams("Apple ProRes 422 HQ"), "ProRes 422HQ"},
      {"a.mov", streams("Apple ProRes 422 LT"), "ProRes 422LT"},
      {"a.mov", streams("Apple ProRes 422"), "ProRes 422"},
      {"a.mov", streams("Apple ProRes 4444"), "ProRes 4444"},
      {"a.mov", streams("apple ProRes 422 Proxy"), "ProRes 422Proxy"},
      {"a.mov", streams("APPLE ProRes 4444 XQ"), "ProRes 4444 XQ"},
      {"a.mov", streams("Lavc59.37.100 prores_ks"), "Lavc59.37.100 prores_ks"},
      {"a.mov", streams("Avid 422 DNx"), "Avid 422 DNx"},  // no "ProRes": blank kept
      {"a.mov", streams("Apple "), "Unknown"},
      {"a.mov", R"({"streams":[{"codec_name":"h264"}]})", "Unknown"},
      {"a.MXF", R"({"streams":[{"codec_name":"dnxhd"}]})", "DNX MXF"},
      {"a.mxf", streams("Apple ProRes 422 HQ"), "DNX MXF"},
      {"a.mxf", R"({"streams":[]})", "Unknown"},
      {"a.mxf", "", "Unknown"},
      {"a.mov", "not json", "Unknown"},
      {"a.mov", "[]", "Unknown"},
      {"a.mov", R"({"streams":[{"tags":[]}]})", "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.out);
    EXPECT_EQ(codec_from_ffprobe_output(c.file, c.out), c.want);
  }
}

// The shell characters and the blank in the file name must arrive as part of one argument, since
// the program gets a vector and not a command line.
TEST(CodecProbeTest, RunsFfprobeWithArgumentVector) {
  ::unsetenv("FFPROBE_PATH");
  std::vector<std::string> seen;
  auto run = [&](const std::vector<std::string>& argv) {
    seen = argv;
    CommandResult r;
    r.exit_status = 0;
    r.out = streams("Apple ProRes 422 HQ");
    return std::optional<CommandResult>(r);
  };
  EXPECT_EQ(get_video_codec("/Volumes/X/dailies/A;rm -rf ~.mov", run), "ProRes 422HQ");
  // The program, seven options and the file. The program is left out of the comparison below
  // because it depends on what the machine has installed.
  ASSERT_EQ(seen.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 1, seen.end() - 1),
            (std::vector<std::string>{"-v", "error", "-print_format", "json", "-show_streams",
                                      "-select_streams", "v:0"}));
  EXPECT_EQ(seen.back(), "file:/Volumes/X/dailies/A;rm -rf ~.mov");
}

TEST(CodecProbeTest, FailuresReadAsUnknown) {
  auto missing = [](const std::vector<std::string>&) { return std::optional<CommandResult>(); };
  EXPECT_EQ(get_video_codec("/x.mov", missing), "Unknown");
  auto failing = [](const std::vector<std::string>&) {
    CommandResult r;
    r.exit_status = 1;
    // The output would give a codec if it were read, so "Unknown" shows that the exit status
    // decides first.
    r.out = streams("Apple ProRes 422 HQ");
    return std::optional<CommandResult>(r);
  };
  EXPECT_EQ(get_video_codec("/x.mov", failing), "Unknown");
  auto hung = [](const std::vector<std::string>&) {
    CommandResult r;
    r.exit_status = 137;
    r.timed_out = true;
    return std::optional<CommandResult>(r);
  };
  EXPECT_EQ(get_video_codec("/x.mov", hung), "Unknown");
}

TEST(FfprobeBinaryTest, Setting) {
  ::setenv("FFPROBE_PATH", "  /opt/ff/ffprobe ", 1);
  // The blanks around the setting are trimmed; a setting of blanks alone, as below, counts as not
  // set.
  EXPECT_EQ(get_ffprobe_binary(), "/opt/ff/ffprobe");
  ::setenv("FFPROBE_PATH", "   ", 1);
  std::string fallback = fs::exists("/usr/local/bin/ffprobe") ? "/usr/local/bin/ffprobe" : "ffprobe";
  EXPECT_EQ(get_ffprobe_binary(), fallback);
  ::unsetenv("FFPROBE_PATH");
}

// Gives each test an empty drive folder, named after the process id so that test processes running
// side by side do not share one. Tests put files in with file() and then call search(), which runs
// the real walk with a replaced probe.
class DailiesSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("FFPROBE_PATH");
    root_ = fs::temp_directory_path() / ("dailies-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Creates the parent folders too. The content does not matter, as the walk chooses by name
  // alone.
  void file(const std::string& rel) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << "x";
  }
  // Probes answer with the probed file's name, so the test sees which file
  // was chosen.
  std::string search(bool hidden = false) {
    probed_.clear();
    return find_first_dailies_codec(root_.string(), hidden, [&](const std::vector<std::string>& argv) {
      probed_.push_back(argv.back());
      CommandResult r;
      r.exit_status = 0;
      // A ".mov" name comes back unchanged as the codec, while an ".mxf" reads as "DNX MXF"
      // whatever its name, so tests with one check probed_ for the path.
      r.out = streams(fs::path(argv.back()).filename().string());
      return std::optional<CommandResult>(r);
    });
  }
  fs::path root_;
  std::vector<std::string> probed_;
};

TEST_F(DailiesSearchTest, FirstVideoOfFirstDailiesFolder) {
  file("DAILIES/day1/notes.txt");
  file("DAILIES/day1/clip.MOV");
  EXPECT_EQ(search(), "clip.MOV");
  ASSERT_EQ(probed_.size(), 1u);
  EXPECT_EQ(probed_[0], "file:" + (root_ / "DAILIES/day1/clip.MOV").string());
}

TEST_F(DailiesSearchTest, NoDailiesOrEmptyDailiesIsUnknown) {
  file("footage/clip.mov");
  EXPECT_EQ(search(), "Unknown");
  EXPECT_TRUE(probed_.empty());
  // Two dailies folders: only the first met in the walk counts, even when
  // the second holds a video. Which folder the walk meets first is read
  // from the real listing order.
  fs::remove_all(root_ / "footage");
  fs::create_directories(root_ / "a");
  fs::create_directories(root_ / "b");
  std::string first;
  // Both folders must exist before this listing. The files added later go below them and leave the
  // entries of root_ alone, so the walk should meet them in the same order.
  for (const auto& e : fs::directory_iterator(root_)) {
    first = e.path().filename().string();
    break;
  }
  const std::string second = first == "a" ? "b" : "a";
  file(first + "/dailies/readme.txt");
  file(second + "/dailies/x.mov");
  EXPECT_EQ(search(), "Unknown");
  EXPECT_TRUE(probed_.empty());
  file(first + "/dailies/deeper/y.mov");  // below the first one: found
  EXPECT_EQ(search(), "y.mov");
}

// The walk visits its starting folder like the others, under the last component of its path, so
// the drive folder can itself be the match.
TEST_F(DailiesSearchTest, DriveFolderItselfNamedDailies) {
  root_ /= "Dailies";
  fs::create_directories(root_);
  file("x.mxf");
  EXPECT_EQ(search(), "DNX MXF");
  ASSERT_EQ(probed_.size(), 1u);
  EXPECT_EQ(probed_[0], "file:" + (root_ / "x.mxf").string());
}

// A dailies folder 100 levels down is found under a low open-file limit;
// with no descriptor to spare the search fails instead of finding nothing.
TEST_F(DailiesSearchTest, DeepDailiesUnderALowOpenFileLimit) {
  // The walk keeps at most 32 folders open, so 100 levels also exercise the part where subfolders
  // are opened by path.
  std::string rel;
  for (int i = 0; i < 100; ++i) rel += "level" + std::to_string(i) + "/";
  file(rel + "dailies/clip.mov");
  const std::string expected = (root_ / rel / "dailies/clip.mov").string();
  // Turns the exception into text, so a failed search can be compared like a found path and is
  // told apart from "", which means no video.
  auto find = [&] {
    try {
      return find_first_dailies_video(root_.string());
    } catch (const ServiceUnavailableError& e) {
      return std::string("failed: ") + e.what();
    }
  };
  ASSERT_EQ(find(), expected);
  EXPECT_EQ(testing::run_with_open_file_limit(20, false, find), expected);
  // The message names root_ because opening the starting folder already fails.
  EXPECT_EQ(testing::run_with_open_file_limit(0, true, find, [&] { find(); }),
            "failed: The search for the dailies codec stopped at " + root_.string() +
                ": Too many open files. This is a limit of the agent, not a fault of the drive.");
}

TEST_F(DailiesSearchTest, HiddenNamesAndLinks) {
  file(".hidden/dailies/a.mov");
  file("dailies/.b.mov");
  file("elsewhere/c.mov");
  // The hidden folder is not entered, the hidden clip in "dailies" is skipped, and c.mov lies in
  // no dailies folder.
  EXPECT_EQ(search(false), "Unknown");
  EXPECT_EQ(search(true), "a.mov");
  fs::remove_all(root_ / ".hidden");
  // Leading dots do not start an extension, so ".b.mov" still counts as a ".mov".
  EXPECT_EQ(search(true), ".b.mov");
  fs::remove_all(root_ / "dailies");
  // A link named dailies is never entered.
  fs::create_directory_symlink(root_ / "elsewhere", root_ / "dailies");
  // The listing drops a link to a folder altogether, and the walk does enter "elsewhere" itself,
  // but under a name that does not match.
  EXPECT_EQ(search(), "Unknown");
}

// The cache answers from memory only while neither the video nor the
// program could give another answer, and never keeps a probe that did not run
// to its end.
TEST_F(DailiesSearchTest, CodecCacheProbesAgainOnlyWhenSomethingChanged) {
  // These files are only looked at with stat, never run. Their paths hold a slash, so they are
  // taken as they are, without a search on PATH.
  const fs::path program = root_ / "ffprobe-a", other = root_ / "ffprobe-b";
  std::ofstream(program) << "#!/bin/sh\n";
  std::ofstream(other) << "#!/bin/sh\n";
  ::setenv("FFPROBE_PATH", program.c_str(), 1);
  file("dailies/clip.mov");
  const std::string clip = (root_ / "dailies/clip.mov").string();
  int probes = 0;
  std::optional<CommandResult> answer;
  auto run = [&](const std::vector<std::string>&) {
    ++probes;
    return answer;
  };
  auto ran = [](const std::string& encoder, int status = 0) {
    CommandResult r;
    r.exit_status = status;
    r.out = streams(encoder);
    return std::optional<CommandResult>(r);
  };
  CodecCache cache;
  struct Step {
    const char* what;
    std::function<void()> change;
    std::optional<CommandResult> answer;
    const char* want;
    // A total that stays the same from one step to the next proves that the answer came from the
    // cache.
    int probes;  // in all, after this step
  };
  CommandResult hung;
  hung.exit_status = 137;
  hung.timed_out = true;
  // The steps build on each other and must stay in this order. Where the cache should answer, the
  // probe is set to "other", which would show up as the codec if it were asked. The rewrite takes
  // the clip from 1 to 14 bytes, so its identity changes even if the times do not. With the
  // program missing there is no identity, so nothing is looked up or stored and the total goes to
  // 5 and then 6.
  const Step steps[] = {
      {"first probe", [] {}, ran("Apple ProRes 422 HQ"), "ProRes 422HQ", 1},
      {"nothing changed", [] {}, ran("other"), "ProRes 422HQ", 1},
      {"video rewritten", [&] { std::ofstream(clip) << "longer content"; }, ran("Apple ProRes 4444"),
       "ProRes 4444", 2},
      {"nothing changed again", [] {}, ran("other"), "ProRes 4444", 2},
      {"another program", [&] { ::setenv("FFPROBE_PATH", other.c_str(), 1); }, hung, "Unknown", 3},
      {"a timed-out probe is not kept", [] {}, ran("Avid"), "Avid", 4},
      {"kept after it ran", [] {}, ran("other"), "Avid", 4},
      {"program missing: probed each time", [&] { fs::remove(other); }, std::nullopt, "Unknown", 5},
      {"still missing", [] {}, std::nullopt, "Unknown", 6},
      {"a failing run is an answer", [&] { ::setenv("FFPROBE_PATH", program.c_str(), 1);
                                          // The old clip keeps its inode under the new name, so
                                          // the file written next is certain to have another one.
                                          fs::rename(clip, clip + ".old");
                                          std::ofstream(clip) << "y"; },
       ran("Apple ProRes 422", 1), "Unknown", 7},
      {"and is kept", [] {}, ran("other"), "Unknown", 7},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // The change has to come before the call, because codec_of() takes the identity of the file
    // and the program at its start.
    step.change();
    answer = step.answer;
    EXPECT_EQ(cache.codec_of(clip, run), step.want);
    EXPECT_EQ(probes, step.probes);
  }
  ::unsetenv("FFPROBE_PATH");
}

}  // namespace
}  // namespace lumora
