// Volumes, trees, codecs and the local store on real mounted volumes.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/catalog/codec.h"
#include "agent/catalog/document.h"
#include "agent/catalog/local_store.h"
#include "agent/catalog/tree.h"
#include "agent/catalog/volumes.h"
#include "agent/base/fs.h"
#include "agent/base/platform/mounts.h"
#include "agent/base/log.h"
#include "agent/base/json.h"
#include "agent/base/time.h"
#include "tests/support/volumes.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using testing::VolumeSandbox;

// Checks volume listing, path availability, disk usage, codec probing, tree scans and the local
// store against volumes that VolumeSandbox mounts for each test. SetUp skips where the sandbox
// cannot work; TearDown undoes the log sink, FFPROBE_PATH and the mounts, which would otherwise
// leak into the next test of the process. The codec tests add a drive and ffmpeg's tools. The
// permission tests prepare folders with their own rights, then do the reading inside
// run_unprivileged and compare the one string it returns.
class VolumesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = VolumeSandbox::unavailable_reason();
    // GTEST_SKIP returns from SetUp and the test body is not run, but TearDown still is, so it
    // must cope with a null sandbox_.
    if (!why.empty()) GTEST_SKIP() << why;
    sandbox_ = std::make_unique<VolumeSandbox>();
    ::unsetenv("FFPROBE_PATH");
  }
  void TearDown() override {
    // Sinks installed by tests capture local vectors by reference; one left in place would write
    // to a vector that is gone.
    set_log_sink(nullptr);
    ::unsetenv("FFPROBE_PATH");
    sandbox_.reset();
  }
  std::unique_ptr<VolumeSandbox> sandbox_;
};

TEST_F(VolumesTest, ListingAndAvailability) {
  const std::string media = sandbox_->mount_volume("Media Drive");
  const std::string old = sandbox_->add_ejected_folder("Old");
  sandbox_->add_ejected_folder(".hidden");
  fs::create_directories(media + "/Sub/Dir");
  fs::create_directories(old + "/inside");

  // The listing shows Old although nothing is mounted there and leaves out only the dot folder.
  // Whether a volume is really mounted is answered by volume_path_is_available.
  auto rows = list_mounted_volumes();
  // ASSERT rather than EXPECT, because the next lines index the rows.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].dump(), R"({"name":"Media Drive","path":"/Volumes/Media Drive"})");
  EXPECT_EQ(rows[1].dump(), R"({"name":"Old","path":"/Volumes/Old"})");

  // A path below a volume needs both the mount and the path itself: /Sub/Dir passes, /missing
  // fails for want of the path, and Old/inside fails for want of the mount although the folder
  // exists.
  struct Case {
    std::string path;
    bool available;
  } cases[] = {
      {media, true},
      {media + "/", true},
      {media + "/Sub/Dir", true},
      {media + "/Sub/../Sub", true},
      {media + "/missing", false},
      {old, false},
      {old + "/inside", false},
      {"/Volumes", true},  // not below a volume: any existing path counts
      {"/Volumes/Nothing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(volume_path_is_available(c.path), c.available);
  }
  // Links resolve to where they lead.
  const std::string link = "/tmp/catalog-link-" + std::to_string(::getpid());
  fs::create_directory_symlink(media + "/Sub", link);
  EXPECT_TRUE(volume_path_is_available(link));
  fs::remove(link);
  // The same link name now leads into a folder that exists but is not mounted. Judged by its own
  // place in /tmp the link would pass, so the refusal shows that the target decides.
  fs::create_directory_symlink(old + "/inside", link);
  EXPECT_FALSE(volume_path_is_available(link));
  fs::remove(link);

  // Ejecting leaves a plain folder behind that no longer counts.
  sandbox_->eject_volume("Media Drive", /*leave_folder=*/true);
  // The folder must still exist here, or the refusal on the next line could come from a missing
  // path instead of the missing mount.
  EXPECT_TRUE(fs::is_directory(media));
  EXPECT_FALSE(volume_path_is_available(media));
}

// A Linux desktop mounts a USB drive at /media/<user>/<Label> (or
// /run/media/<user>/<Label>): with the default roots of a machine without
// /Volumes, it is listed from the mount table and accepted as a volume, and
// a folder left there after unmounting is neither.
TEST(LinuxVolumeRootsTest, DesktopMountedDrivesAreListedAndAccepted) {
  // This test has no fixture, so it makes the sandbox check itself.
  std::string why = VolumeSandbox::unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  VolumeSandbox media("/media");
  VolumeSandbox run_media("/run/media");
  const std::string usb = media.mount_volume("alice/USB STICK");
  const std::string other = run_media.mount_volume("alice/backup");
  // Two mounts that must not be listed: bob's lies outside the roots made for alice, and the
  // nested one lies inside a volume instead of directly in a root.
  media.mount_volume("bob/Not Mine");
  media.mount_volume("alice/USB STICK/nested");
  fs::create_directories("/media/alice/Unplugged/inside");
  fs::create_directories(usb + "/Shoot/A");
  set_volume_roots(default_volume_roots(/*volumes_folder_lists_volumes=*/false, /*volumes_folder_exists=*/false,
                                        "alice"));
  // The roots are process-wide. A destructor puts them back even when an ASSERT below returns
  // early.
  struct Reset {
    ~Reset() { set_volume_roots({}); }
  } reset_roots;

  auto rows = list_system_volumes();
  // backup comes before USB STICK, which is neither the order of the roots nor byte order, where
  // capital U sorts before small b: the names are ordered without regard to case.
  ASSERT_EQ(rows.size(), 2u) << Json(rows).dump();
  EXPECT_EQ(rows[0].dump(), R"({"name":"backup","path":"/run/media/alice/backup"})");
  EXPECT_EQ(rows[1].dump(), R"({"name":"USB STICK","path":"/media/alice/USB STICK"})");

  struct Case {
    std::string path;
    bool available;
  } cases[] = {
      {usb, true},
      {usb + "/Shoot/A", true},
      {other, true},
      {"/media/alice/Unplugged", false},
      {"/media/alice/Unplugged/inside", false},
      {"/media/alice/Nothing", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(volume_path_is_available(c.path), c.available);
  }
  // A path deep in a volume is cut back to its mount point, here from /media/alice/USB
  // STICK/Shoot/A to /media/alice/USB STICK.
  EXPECT_EQ(normalize_mounted_volume_key(usb + "/Shoot/A"), usb);

  // The inner mount goes first, since a volume with another one mounted inside it is busy.
  media.eject_volume("alice/USB STICK/nested");
  media.eject_volume("alice/USB STICK", /*leave_folder=*/true);
  EXPECT_FALSE(volume_path_is_available(usb));
  // The folder left at the old mount point is not listed, unlike in list_mounted_volumes, which
  // shows plain folders too.
  rows = list_system_volumes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["path"], other);
}

// The trap of a fresh Linux machine: an empty /Volumes folder (some tool
// made it) beside a desktop-mounted USB drive. /Volumes there is an ordinary
// folder: the drive under /media/<user> is listed, and so is a volume
// mounted under /Volumes, while a plain folder there is not.
TEST_F(VolumesTest, EmptyVolumesFolderHidesNoDesktopMountedDrive) {
  if (volumes_folder_lists_volumes()) GTEST_SKIP() << "/Volumes is the system's folder of volumes here";
  VolumeSandbox media("/media");
  const std::string usb = media.mount_volume("alice/USB STICK");
  // The fixture's sandbox provides /Volumes, so the second argument is true. An existing /Volumes
  // becomes the first root and takes nothing away from the two desktop roots after it.
  std::vector<std::string> roots = default_volume_roots(false, fs::is_directory("/Volumes"), "alice");
  EXPECT_EQ(roots, (std::vector<std::string>{"/Volumes", "/media/alice", "/run/media/alice"}));
  set_volume_roots(roots);
  struct Reset {
    ~Reset() { set_volume_roots({}); }
  } reset_roots;

  auto rows = list_system_volumes();
  ASSERT_EQ(rows.size(), 1u) << Json(rows).dump();
  EXPECT_EQ(rows[0].dump(), R"({"name":"USB STICK","path":"/media/alice/USB STICK"})");
  EXPECT_TRUE(volume_path_is_available(usb));

  // Roots stay as set while volumes come and go: the new mount is picked up by the next listing
  // without another call to set_volume_roots.
  const std::string card = sandbox_->mount_volume("Card");
  sandbox_->add_ejected_folder("Left Behind");
  rows = list_system_volumes();
  ASSERT_EQ(rows.size(), 2u) << Json(rows).dump();
  EXPECT_EQ(rows[0]["path"], card);
  EXPECT_EQ(rows[1]["path"], usb);
  EXPECT_FALSE(volume_path_is_available("/Volumes/Left Behind"));
}

// Of names that differ only in case, the listing keeps the one the directory yields first. That
// order is up to the file system, so the test reads it from /Volumes instead of assuming Alpha.
TEST_F(VolumesTest, NamesDifferingInCaseGiveOneRow) {
  sandbox_->mount_volume("Alpha", 1 << 20);
  sandbox_->mount_volume("alpha", 1 << 20);
  sandbox_->add_ejected_folder("beta");
  std::string first_listed;
  for (const auto& e : fs::directory_iterator("/Volumes")) {
    auto n = e.path().filename().string();
    if (n == "Alpha" || n == "alpha") {
      first_listed = n;
      break;
    }
  }
  auto rows = list_mounted_volumes();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["name"], first_listed);
  EXPECT_EQ(rows[1]["name"], "beta");
}

// A missing folder gives no rows and no exception.
TEST_F(VolumesTest, NoVolumesFolderGivesEmptyList) {
  EXPECT_TRUE(list_mounted_volumes("/Volumes/not-there").empty());
}

TEST_F(VolumesTest, DiskUsageOfRealVolume) {
  const std::string v = sandbox_->mount_volume("Usage", 64ull << 20);
  DiskUsage before = disk_usage_bytes(v);
  // The volume was mounted with 64 MiB, so the total is exactly 67108864 bytes.
  EXPECT_EQ(before.total, 64ll << 20);
  EXPECT_EQ(before.used + before.free, before.total);
  // The file must not be sparse: a sparse one takes up no blocks and the used figure would hardly
  // move.
  testing::write_test_file(v + "/data.bin", 8 << 20, /*sparse=*/false);
  // Asking for a file gives the figures of the volume that holds it. Used space may grow by more
  // than the 8 MiB written, hence GE below, while the total stays.
  DiskUsage after = disk_usage_bytes(v + "/data.bin");
  EXPECT_GE(after.used - before.used, 8ll << 20);
  EXPECT_EQ(after.total, before.total);
  EXPECT_THROW(disk_usage_bytes(v + "/missing"), std::system_error);
}

class CodecOnVolumeTest : public VolumesTest {
 protected:
  void SetUp() override {
    VolumesTest::SetUp();
    // A skip in the base SetUp returns only from that function. Without this check the code would
    // go on and use a null sandbox_.
    if (IsSkipped()) return;
    if (!testing::have_ffmpeg()) GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    drive_ = sandbox_->mount_volume("Shoot");
  }
  std::string drive_;
};

TEST_F(CodecOnVolumeTest, RealProbes) {
  // The expected names drop "Apple" and join the variant to the number, as in 422HQ, while 4444
  // has no variant and keeps its space.
  struct Case {
    std::string encoder;
    std::string want;
  } cases[] = {
      {"Apple ProRes 422 HQ", "ProRes 422HQ"},
      {"Apple ProRes 422 LT", "ProRes 422LT"},
      {"Apple ProRes 4444", "ProRes 4444"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoder);
    // The dailies folder is in capitals and one level down here, and in small letters at the root
    // further below, so both the case and the depth of the search are covered.
    const std::string clip = drive_ + "/Day 1/DAILIES/A001 C003.mov";
    testing::copy_test_file(testing::prores_mov(c.encoder), clip);
    EXPECT_EQ(get_video_codec(clip), c.want);
    EXPECT_EQ(find_first_dailies_codec(drive_), c.want);
    // Clears the clip so that the next round, and the MXF check after the loop, cannot find this
    // one first.
    fs::remove_all(drive_ + "/Day 1");
  }
  testing::copy_test_file(testing::dnxhd_mxf(), drive_ + "/dailies/reel.MXF");
  EXPECT_EQ(find_first_dailies_codec(drive_), "DNX MXF");
}

TEST_F(CodecOnVolumeTest, NamesFfprobeWouldMisread) {
  // Names that look like options or protocols are still read as files.
  for (const std::string name : {"-i.mov", "concat:x.mov", "http:a.mov"}) {
    SCOPED_TRACE(name);
    // Leaves the current name as the only clip the search can find.
    fs::remove_all(drive_ + "/dailies");
    testing::copy_test_file(testing::prores_mov(), drive_ + "/dailies/" + name);
    EXPECT_EQ(find_first_dailies_codec(drive_), "ProRes 422HQ");
  }
}

TEST_F(CodecOnVolumeTest, BrokenOrMissingProbeIsUnknown) {
  testing::copy_test_file(testing::prores_mov(), drive_ + "/dailies/a.mov");
  const std::string bin = drive_ + "/bin";
  fs::create_directories(bin);

  ::setenv("FFPROBE_PATH", (bin + "/no-such-ffprobe").c_str(), 1);
  // A probe program that does not exist is an unknown codec and no exception.
  EXPECT_EQ(find_first_dailies_codec(drive_), "Unknown");

  // The output is well-formed and names an encoder, but the exit status is 1: a failed probe is
  // not believed whatever it printed.
  std::ofstream(bin + "/failing") << "#!/bin/sh\necho '{\"streams\":[{\"tags\":{\"encoder\":\"X\"}}]}'\nexit 1\n";
  fs::permissions(bin + "/failing", fs::perms::owner_all);
  ::setenv("FFPROBE_PATH", (bin + "/failing").c_str(), 1);
  EXPECT_EQ(find_first_dailies_codec(drive_), "Unknown");

  // The opposite case: the script succeeds, but its output cannot be parsed.
  std::ofstream(bin + "/garbage") << "#!/bin/sh\necho 'not json'\n";
  fs::permissions(bin + "/garbage", fs::perms::owner_all);
  ::setenv("FFPROBE_PATH", (bin + "/garbage").c_str(), 1);
  EXPECT_EQ(find_first_dailies_codec(drive_), "Unknown");

  // A probe that hangs is killed at the time limit.
  std::ofstream(bin + "/hung") << "#!/bin/sh\nexec sleep 600\n";
  fs::permissions(bin + "/hung", fs::perms::owner_all);
  ::setenv("FFPROBE_PATH", (bin + "/hung").c_str(), 1);
  auto start = std::chrono::steady_clock::now();
  // The passed runner replaces the usual one to cut the limit to 300 ms. The script uses exec, so
  // the process that gets killed is the sleep itself and no child stays behind.
  EXPECT_EQ(find_first_dailies_codec(drive_, false,
                                     [](const std::vector<std::string>& argv) {
                                       return run_command(argv, std::chrono::milliseconds(300));
                                     }),
            "Unknown");
  // Thirty seconds is generous for a slow machine yet far below the 600 the script would sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));

  // A program that exists but cannot be started is a failure of its own.
  std::ofstream(bin + "/not-executable") << "#!/bin/sh\n";
  fs::permissions(bin + "/not-executable", fs::perms::owner_read);
  ::setenv("FFPROBE_PATH", (bin + "/not-executable").c_str(), 1);
  // Root can pass permission checks that stop others, so for root the throw is expected only if
  // access() also says the file cannot be run.
  if (::geteuid() != 0 || ::access((bin + "/not-executable").c_str(), X_OK) != 0) {
    EXPECT_THROW(find_first_dailies_codec(drive_), std::system_error);
  }

  // A file that is no video makes ffprobe fail.
  ::unsetenv("FFPROBE_PATH");
  fs::remove_all(drive_ + "/dailies");
  std::ofstream(drive_ + "/dailies/b.mov") << "this is no quicktime file";
  EXPECT_EQ(find_first_dailies_codec(drive_), "Unknown");
}

TEST_F(VolumesTest, CatalogOfRealVolumeRoundTrips) {
  const std::string drive = sandbox_->mount_volume("Cat", 32 << 20);
  // Three gigabytes on a 32 MiB volume works because the file is sparse by default. The catalog
  // adds up file lengths, not space taken, and this one is too large for a signed 32-bit number.
  testing::write_test_file(drive + "/Dailies/A/clip1.mov", 3'000'000'000ull);
  testing::write_test_file(drive + "/Dailies/A/clip2.mov", 1234);
  testing::write_test_file(drive + "/VFX/plate.exr", 99);
  testing::write_test_file(drive + "/.DS_Store", 10);
  BuildResult built = build_tree(drive);
  // The hidden .DS_Store is not counted. The four folders are the drive itself, Dailies, A and
  // VFX.
  EXPECT_EQ(built.file_count, 3);
  EXPECT_EQ(built.folder_count, 4);
  CatalogDocument doc = make_catalog_document("cat-1", "Cat", "Cat", drive, false, now_iso(),
                                              "Unknown", disk_usage_bytes(drive), built);
  // 3000000000 + 1234 + 99 = 3000001333, without the 10 bytes of .DS_Store.
  EXPECT_EQ(doc.projectTotalBytes, 3'000'001'333ll);
  // The store lies outside the drive, so writing it cannot change what a rescan sees.
  const std::string store = "/tmp/catalog-store-" + std::to_string(::getpid());
  make_dirs(store);
  write_local_catalog_payload(store, "cat-1", doc);
  auto back = read_local_catalog_payload(store, "cat-1");
  fs::remove_all(store);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, catalog_document_to_json(doc));
  // The fingerprint must be the same whether taken from the document or from the JSON read back.
  EXPECT_EQ(catalog_content_fingerprint(*back), catalog_content_fingerprint(doc));

  // A rescan with less free space and a later scan time has the same
  // fingerprint; one file changing size does not.
  auto rescan = [&] {
    return make_catalog_document("cat-1", "Cat", "Cat", drive, false, now_iso(), "Unknown",
                                 disk_usage_bytes(drive), build_tree(drive));
  };
  // Takes real space on the drive but stays out of the tree, so only the drive figures change.
  testing::write_test_file(drive + "/.Trashes/filler", 4 << 20, /*sparse=*/false);
  CatalogDocument later = rescan();
  // Proves that the filler reached the document; without it, equal fingerprints below would show
  // nothing.
  EXPECT_NE(later.drive, doc.drive);
  EXPECT_EQ(catalog_content_fingerprint(later), catalog_content_fingerprint(doc));
  // One byte more, 99 to 100, is enough to change the fingerprint.
  testing::write_test_file(drive + "/VFX/plate.exr", 100);
  EXPECT_NE(catalog_content_fingerprint(rescan()), catalog_content_fingerprint(doc));
}

// Root may read everything; these run as an unprivileged user.
class UnreadableTest : public VolumesTest {};

// Keeps the first line of each message, since what follows may carry system error text. Without a
// line break find gives npos and substr takes the whole message.
std::string joined_logs(const std::vector<std::pair<LogLevel, std::string>>& logs) {
  std::string out;
  for (auto& [level, message] : logs) {
    out += level == LogLevel::Error ? "E " : level == LogLevel::Warning ? "W " : "I ";
    out += message.substr(0, message.find('\n'));
    out += '\n';
  }
  return out;
}

// The locked folder stays in the tree with size 0 and no children, and its 1400 bytes count
// nowhere. The result ends in 1 file, 3 folders (Locked, open, secret; deeper is never seen) and
// an empty log.
TEST_F(UnreadableTest, UnreadableSubfolderIsEmptyNode) {
  const std::string drive = sandbox_->mount_volume("Locked");
  testing::write_test_file(drive + "/open/a.mov", 5);
  testing::write_test_file(drive + "/secret/b.mov", 700);
  testing::write_test_file(drive + "/secret/deeper/c.mov", 700);
  ::chmod((drive + "/secret").c_str(), 0700);
  std::string out = testing::run_unprivileged([&] {
    std::vector<std::pair<LogLevel, std::string>> logs;
    set_log_sink([&](LogLevel l, const std::string& m) { logs.push_back({l, m}); });
    BuildResult b = build_tree(drive);
    return tree_to_json(*b.tree).dump() + "|" + std::to_string(b.file_count) + "|" +
           std::to_string(b.folder_count) + "|" + joined_logs(logs);
  });
  EXPECT_EQ(out,
            R"({"type":"folder","name":"Locked","sizeBytes":5,"children":[)"
            R"({"type":"folder","name":"open","sizeBytes":5,"children":[{"type":"file","name":"a.mov","sizeBytes":5}]},)"
            R"({"type":"folder","name":"secret","sizeBytes":0,"children":[]}]}|1|3|)");
}

// Mode 0744 lets others read the names but not reach the entries. All 6 names count as visible,
// yet no file is cataloged: f1 to f3 are logged one by one, f4 and f5 only as "2 additional". The
// folder sub is not among the failures and makes 2 folders with the root.
TEST_F(UnreadableTest, FailingRootEntriesAreLoggedThreeTimesThenCounted) {
  const std::string drive = sandbox_->mount_volume("Half");
  for (int i = 1; i <= 5; ++i) testing::write_test_file(drive + "/f" + std::to_string(i), 1);
  fs::create_directory(drive + "/sub");
  // Names can be listed but entries cannot be looked at.
  ::chmod(drive.c_str(), 0744);
  std::string out = testing::run_unprivileged([&] {
    std::vector<std::pair<LogLevel, std::string>> logs;
    set_log_sink([&](LogLevel l, const std::string& m) { logs.push_back({l, m}); });
    BuildResult b = build_tree(drive);
    VisibleEntries v = visible_root_entries(drive);
    return std::to_string(b.file_count) + " " + std::to_string(b.folder_count) + " " +
           std::to_string(v.count) + "\n" + joined_logs(logs);
  });
  EXPECT_EQ(out,
            "0 2 6\n"
            "E Catalog scan skipped root entry due to error: /Volumes/Half/f1\n"
            "E Catalog scan skipped root entry due to error: /Volumes/Half/f2\n"
            "E Catalog scan skipped root entry due to error: /Volumes/Half/f3\n"
            "W Catalog scan skipped 2 additional root entries while scanning /Volumes/Half.\n");
}

// The same closed root is met in three ways: build_tree logs one error and returns the root alone,
// visible_root_entries throws, and the codec search answers Unknown without a log line of its own.
TEST_F(UnreadableTest, UnlistableRoot) {
  const std::string drive = sandbox_->mount_volume("Closed");
  testing::write_test_file(drive + "/a", 1);
  ::chmod(drive.c_str(), 0700);
  std::string out = testing::run_unprivileged([&] {
    std::vector<std::pair<LogLevel, std::string>> logs;
    set_log_sink([&](LogLevel l, const std::string& m) { logs.push_back({l, m}); });
    BuildResult b = build_tree(drive);
    std::string threw = "no";
    try {
      visible_root_entries(drive);
    } catch (const std::system_error&) {
      threw = "yes";
    }
    return std::to_string(b.file_count) + " " + std::to_string(b.folder_count) + " " + threw +
           " " + find_first_dailies_codec(drive) + "\n" + joined_logs(logs);
  });
  EXPECT_EQ(out, "0 1 yes Unknown\nE Catalog scan failed listing root folder: /Volumes/Closed\n");
}

// Both folders have mode 0, so only the mount can tell them apart. A check that had to look inside
// would report the sealed volume as ejected.
TEST_F(UnreadableTest, VolumeRootThatMayNotBeSearchedIsStillMounted) {
  const std::string sealed = sandbox_->mount_volume("Sealed");
  const std::string left = sandbox_->add_ejected_folder("Left");
  ::chmod(sealed.c_str(), 0);
  ::chmod(left.c_str(), 0);
  std::string out = testing::run_unprivileged([&] {
    std::string r;
    for (const std::string& p : {sealed, sealed + "/", left}) {
      r += p + "=" + (volume_path_is_available(p) ? "1" : "0") + " ";
    }
    return r;
  });
  EXPECT_EQ(out, sealed + "=1 " + sealed + "/=1 " + left + "=0 ");
}

TEST_F(UnreadableTest, StoreFailuresKeepWhatIsStored) {
  const std::string drive = sandbox_->mount_volume("State");
  const std::string store = drive + "/catalogs";
  make_dirs(store);
  Json kept = Json::parse(R"({"slug":"x","projectName":"kept"})");
  write_local_catalog_payload(store, "x", kept);
  write_local_catalog_payload(store, "y", kept);
  ::chmod((store + "/y.json.gz").c_str(), 0600);  // unreadable for others
  std::string out = testing::run_unprivileged([&] {
    std::vector<std::pair<LogLevel, std::string>> logs;
    set_log_sink([&](LogLevel l, const std::string& m) { logs.push_back({l, m}); });
    std::string result;
    try {
      write_local_catalog_payload(store, "x", Json::parse(R"({"projectName":"lost"})"));
      result += "written ";
    } catch (const std::system_error&) {
      result += "refused ";
    }
    // value_or turns a missing catalog into "null" in the result, so a lost x shows up in the
    // comparison instead of ending the test with an exception.
    result += read_local_catalog_payload(store, "x").value_or(Json()).dump() + " ";
    // An unreadable file gives no catalog and one error in the log, not an exception as a refused
    // write does.
    result += read_local_catalog_payload(store, "y") ? "y-read" : "y-none";
    return result + "\n" + joined_logs(logs);
  });
  EXPECT_EQ(out,
            "refused {\"slug\":\"x\",\"projectName\":\"kept\"} y-none\n"
            "E Failed reading compressed local catalog for y.\n");
  // Failing to read y must not delete it.
  EXPECT_TRUE(fs::exists(store + "/y.json.gz"));
  // Exactly two names may remain: a leftover temporary file from the refused write would be a
  // third. Directory order is not fixed, hence the sort.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"x.json.gz", "y.json.gz"}));
}

}  // namespace
}  // namespace lumora
