/*
 * Checks the volume helpers against tables of inputs and expected results: normalising paths and
 * names, choosing root folders, parsing mount tables, reading diskutil and df output, and looking
 * up usage and availability. Most tests loop over a local Case array and open a SCOPED_TRACE for
 * each row, so a failure names the row it came from. The configured roots outlive the call that
 * sets them, so the test that changes them has to reset them. The tool test feeds in canned
 * command results, while a few others read the real machine: its mount table, "/" and a temporary
 * folder.
 */
#include "agent/catalog/volumes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "agent/base/fs.h"
#include "agent/base/platform/mounts.h"

namespace lumora {
namespace {

// Runs each input through four functions to show where they differ. For "/Volumes/X/Sub/Dir" the
// path keeps everything, while root and key stop at the first name below /Volumes. A path outside
// the roots has no mount root but is its own key, and "/Volumes" itself has neither.
// "Volumes/X/Sub" still finds its root without the leading slash, although its path stays as
// written.
TEST(VolumePathTest, Normalisers) {
  struct Case {
    const char* in;
    const char* path;
    const char* base;
    const char* root;
    const char* key;
  } cases[] = {
      {"/Volumes/X///", "/Volumes/X", "X", "/Volumes/X", "/Volumes/X"},
      {"  /Volumes/X/Sub/Dir ", "/Volumes/X/Sub/Dir", "Dir", "/Volumes/X", "/Volumes/X"},
      {"/", "/", "", "", "/"},
      {"//", "", "", "", ""},
      {"", "", "", "", ""},
      {"/Volumes", "/Volumes", "Volumes", "", ""},
      {"/Volumes/", "/Volumes", "Volumes", "", ""},
      {"/Users/me/Work", "/Users/me/Work", "Work", "", "/Users/me/Work"},
      {"Volumes/X/Sub", "Volumes/X/Sub", "Sub", "/Volumes/X", "/Volumes/X"},
      {"Media/X", "Media/X", "X", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_volume_path(c.in), c.path);
    EXPECT_EQ(volume_path_basename(c.in), c.base);
    EXPECT_EQ(volume_mount_root(c.in), c.root);
    EXPECT_EQ(normalize_mounted_volume_key(c.in), c.key);
  }
}

TEST(VolumeRootsTest, VolumesOnMacElsewhereVolumesWhereItExistsAndTheDesktopMediaFolders) {
  using Roots = std::vector<std::string>;
  struct Case {
    // When this is true the other two inputs do not matter and the list is just /Volumes.
    // Otherwise /Volumes comes first if it exists, followed by the two media folders of the user.
    bool lists_volumes;  // the system keeps /Volumes as its folder of volumes
    bool exists;
    // An empty name or one like "../x" cannot name a media folder, so those rows expect /Volumes
    // alone, even where it does not exist. The list of roots is therefore not empty in any row.
    const char* user;
    Roots roots;
  } cases[] = {
      {true, true, "alice", {"/Volumes"}},
      {true, false, "alice", {"/Volumes"}},
      {false, true, "alice", {"/Volumes", "/media/alice", "/run/media/alice"}},
      {false, false, "alice", {"/media/alice", "/run/media/alice"}},
      {false, true, "", {"/Volumes"}},
      {false, false, "", {"/Volumes"}},
      {false, false, "../x", {"/Volumes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + (c.lists_volumes ? " mac" : " linux") + (c.exists ? " /Volumes" : ""));
    EXPECT_EQ(default_volume_roots(c.lists_volumes, c.exists, c.user), c.roots);
  }
}

// Paths below configured roots are volumes as paths below /Volumes are.
TEST(VolumeRootsTest, ConfiguredRootsNameMountRootsAndKeys) {
  // One list covers the cleaning rules: outer blanks and the trailing slash go, and relative or
  // empty entries are dropped.
  set_volume_roots({" /media/alice/ ", "relative/ignored", "/run/media/alice", ""});
  // The destructor resets the roots on every way out of the test, an exception included, so that
  // tests run later in the same process do not see these folders.
  struct Reset {
    ~Reset() { set_volume_roots({}); }
  } reset_roots;
  EXPECT_EQ(volume_roots(), (std::vector<std::string>{"/media/alice", "/run/media/alice"}));
  // A configured root is not a volume itself, so it has neither root nor key.
  // "/media/alicex/Other" shows that a root matches whole path segments and not just leading text.
  // The /Volumes rows keep working although the configured list does not name that folder.
  struct Case {
    const char* in;
    const char* root;
    const char* key;
  } cases[] = {
      {"/media/alice/USB STICK/Shoot/A", "/media/alice/USB STICK", "/media/alice/USB STICK"},
      {"/run/media/alice/Backup/", "/run/media/alice/Backup", "/run/media/alice/Backup"},
      {"/media/alice", "", ""},
      {"/media/alice/", "", ""},
      {"/media/bob/Other", "", "/media/bob/Other"},
      {"/media/alicex/Other", "", "/media/alicex/Other"},
      {"/Volumes/X/Sub", "/Volumes/X", "/Volumes/X"},
      {"/Volumes", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(volume_mount_root(c.in), c.root);
    EXPECT_EQ(normalize_mounted_volume_key(c.in), c.key);
  }
}

TEST(VolumeRootsTest, MountTableRootsListTheMountPointsDirectlyBelow) {
  // Only two entries should survive. The others are a root itself, a mount deeper than one level,
  // a hidden name, paths outside both roots, and "usb stick", which repeats "USB STICK" in another
  // letter case and loses to the earlier entry.
  const std::vector<std::string> mounts = {
      "/", "/media/alice/USB STICK", "/media/alice/USB STICK/inner", "/media/alice/.hidden",
      "/run/media/alice/backup", "/media/alicex/X", "/media/bob/Y", "/media/alice/usb stick",
      "/media/alice",
  };
  auto rows = list_volumes_under_roots({"/media/alice", "/run/media/alice"}, mounts, false);
  // An assertion that stops the test, because the next lines index rows and would read past the
  // end of a shorter list.
  ASSERT_EQ(rows.size(), 2u);
  // "backup" comes before "USB STICK" although its root is given second and capital letters sort
  // first by byte value: the order is by name without regard to case.
  EXPECT_EQ(rows[0].dump(), R"({"name":"backup","path":"/run/media/alice/backup"})");
  EXPECT_EQ(rows[1].dump(), R"({"name":"USB STICK","path":"/media/alice/USB STICK"})");
  EXPECT_TRUE(list_volumes_under_roots({"/media/carol"}, mounts, false).empty());
  // Where /Volumes is an ordinary folder its volumes are mount points too.
  rows = list_volumes_under_roots({"/Volumes"}, {"/Volumes/Card", "/Volumes/Card/inner", "/media/alice/X"}, false);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].dump(), R"({"name":"Card","path":"/Volumes/Card"})");
}

TEST(MountTableTest, MountinfoFieldsWithEscapes) {
  // The mount point is the fifth field. The kernel writes blanks in it as octal escapes, so \040
  // becomes a space, \011 a tab and \134 a backslash; the doubled backslashes here keep the
  // escapes for the parser. Optional fields such as shared:1 may be absent, and a line with too
  // few fields is skipped.
  const char* text =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "98 22 8:17 / /media/alice/USB\\040STICK rw,nosuid shared:50 - vfat /dev/sdb1 rw\n"
      "99 22 8:18 / /media/alice/tab\\011and\\134slash rw - vfat /dev/sdb2 rw\n"
      "short line\n";
  EXPECT_EQ(mountinfo_mount_points(text),
            (std::vector<std::string>{"/", "/media/alice/USB STICK", "/media/alice/tab\tand\\slash"}));
  EXPECT_FALSE(mount_points().empty());  // this machine's own table
}

// A path is cut to 1024 characters, leading slash included, and a name to 240. Only the accented
// name tells characters from bytes: its 300 letters take 600 bytes, and a limit of 240 bytes would
// leave 120 letters.
TEST(VolumePathTest, LengthLimitsCountCharactersNotBytes) {
  std::string long_path = "/" + std::string(1100, 'a');
  EXPECT_EQ(normalize_volume_path(long_path).size(), 1024u);
  std::string accented;
  for (int i = 0; i < 300; ++i) accented += "\xC3\xA9";  // é
  std::string name = normalize_volume_name(accented);
  EXPECT_EQ(name.size(), 480u);  // 240 characters of two bytes each
}

// The second argument is a path whose last segment steps in when the name is blank. "/" has no
// such segment, so it ends at the generic name just as an empty path does.
TEST(VolumeNameTest, CollapsesWhiteSpaceAndFallsBack) {
  EXPECT_EQ(normalize_volume_name("  My   Disk "), "My Disk");
  EXPECT_EQ(normalize_volume_name("\tMy\n\nDisk"), "My Disk");
  EXPECT_EQ(normalize_volume_name("", "/Volumes/X"), "X");
  EXPECT_EQ(normalize_volume_name("   ", "/Volumes/X/"), "X");
  EXPECT_EQ(normalize_volume_name("", ""), "Mounted volume");
  EXPECT_EQ(normalize_volume_name("", "/"), "Mounted volume");
}

// Null becomes empty text and not the word "null", so it is handled like a missing value. A number
// becomes its digits, which the path normaliser accepts as ordinary text.
TEST(VolumeValueTextTest, NonTextValues) {
  EXPECT_EQ(volume_value_text(Json()), "");
  EXPECT_EQ(volume_value_text(Json("/Volumes/X")), "/Volumes/X");
  EXPECT_EQ(volume_value_text(Json(5)), "5");
  EXPECT_EQ(normalize_volume_path(volume_value_text(Json(5))), "5");
}

// Only the byte count in parentheses matters, not the rounded figure before it. Used is total
// minus free and does not go below zero: 1000 total with 2000 free gives 0. Both a total and a
// free line are needed, and a blank or tab must follow the colon. Trailing blanks and carriage
// returns do no harm.
TEST(DiskutilParserTest, Cases) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<DiskUsage> want;
  } cases[] = {
      {"volume lines",
       "   Volume Name:              Media\n"
       "   Volume Total Space:       2.0 TB (2000000000000 Bytes) (exactly 3906250000 512-Byte-Units)\n"
       "   Container Total Space:    1.0 TB (1000000000000 Bytes)\n"
       "   Container Free Space:     400.0 GB (400000000000 Bytes)\n",
       // The volume line carries more text after the byte count: it does not
       // count, so the container line gives the total.
       DiskUsage{1000000000000, 600000000000, 400000000000}},
      {"first counting total wins",
       "Container Total Space: 1.0 TB (1000 Bytes)\n"
       "Volume Total Space: 2.0 TB (2000 Bytes)\n"
       "Volume Free Space: 1 KB (100 Bytes)\n",
       DiskUsage{1000, 900, 100}},
      {"free larger than total", "Total Size: 1 KB (1000 Bytes)\r\nFree Space: 2 KB (2000 Bytes)\r\n",
       DiskUsage{1000, 0, 2000}},
      {"labels are case and blank insensitive",
       "  CAPACITY  :  x (10 Bytes)  \n  Available:\ty (4   Bytes)\n", DiskUsage{10, 6, 4}},
      {"no free line", "Total Size: 1 KB (1000 Bytes)\n", std::nullopt},
      {"no blank after colon", "Total Size:1 KB (1000 Bytes)\nFree Space: 1 (1 Bytes)\n",
       std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_diskutil_usage_bytes(c.text), c.want);
  }
}

// The three numbers are taken by position from the last line that is not blank and multiplied by
// 1024. Used is read and not derived, so "x 1 2 3 4%" gives 1024, 2048 and 3072. A blank in the
// device name shifts the columns, and the line then gives no result.
TEST(DfParserTest, Cases) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<DiskUsage> want;
  } cases[] = {
      {"data line",
       "Filesystem 1024-blocks Used Available Capacity Mounted on\n"
       "/dev/disk4s1 976762584 500000000 476762584 52% /Volumes/Media\n",
       DiskUsage{976762584LL * 1024, 500000000LL * 1024, 476762584LL * 1024}},
      {"last non-blank line is used",
       "Filesystem 1024-blocks Used Available Capacity Mounted on\nx 1 2 3 4%\n\n  \n",
       DiskUsage{1024, 2048, 3072}},
      {"header only", "Filesystem 1024-blocks Used Available Capacity Mounted on\n", std::nullopt},
      {"first column with a blank",
       "Filesystem 1024-blocks Used Available Capacity Mounted on\nmy disk 1 2 3 4% /x\n",
       std::nullopt},
      {"no fourth column", "Filesystem\nx 1 2 3\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_df_disk_usage_bytes(c.text), c.want);
  }
}

TEST(DiskUsageTest, ToolsPreferredInOrderWithFallback) {
  const DiskUsage fallback{7, 3, 4};
  auto result = [](int status, std::string out) {
    CommandResult r;
    r.exit_status = status;
    r.out = std::move(out);
    return std::optional<CommandResult>(r);
  };
  const std::string good_info = "Total Size: x (100 Bytes)\nFree Space: y (40 Bytes)\n";
  const std::string good_df = "Filesystem 1024-blocks Used Available\nd 10 4 6 40% /\n";
  struct Case {
    const char* name;
    // No value means the tool gave no result at all, unlike a result with a failing exit status.
    // Either way the next source is tried, and good output from a failed command does not count.
    std::optional<CommandResult> info, df;
    DiskUsage want;
  } cases[] = {
      {"diskutil wins", result(0, good_info), result(0, good_df), {100, 60, 40}},
      {"diskutil without free line", result(0, "Total Size: x (100 Bytes)\n"), result(0, good_df),
       {10240, 4096, 6144}},
      {"diskutil failing", result(1, good_info), result(0, good_df), {10240, 4096, 6144}},
      {"both missing", std::nullopt, std::nullopt, fallback},
      {"df header only", std::nullopt, result(0, "Filesystem 1024-blocks Used\n"), fallback},
      {"df failing", result(1, ""), result(1, good_df), fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Records the command lines so that the order and exact arguments can be checked, not just the
    // result.
    std::vector<std::vector<std::string>> calls;
    auto run = [&](const std::vector<std::string>& argv) {
      calls.push_back(argv);
      return argv[0] == "diskutil" ? c.info : c.df;
    };
    EXPECT_EQ(disk_usage_from_tools("/Volumes/M", fallback, run), c.want);
    ASSERT_GE(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"diskutil", "info", "/Volumes/M"}));
    // df need not be called when diskutil has already answered, so its command line is checked
    // only if a second call was made.
    if (calls.size() > 1) {
      EXPECT_EQ(calls[1], (std::vector<std::string>{"df", "-kP", "/Volumes/M"}));
    }
  }
}

// A path that cannot be examined is reported by an exception, so it cannot be mistaken for a disk
// with zero bytes.
TEST(DiskUsageTest, StatvfsOfExistingAndMissingPath) {
  DiskUsage u = disk_usage_bytes("/");
  EXPECT_GT(u.total, 0);
  EXPECT_GE(u.total, u.free);
  EXPECT_THROW(disk_usage_bytes("/nonexistent/path/for/usage"), std::system_error);
}

TEST(AvailabilityTest, PathsOutsideVolumes) {
  // The process id keeps test runs going on at the same time out of each other's folders.
  auto dir = std::filesystem::temp_directory_path() / ("avail-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  // The link's target is never created. The link itself exists, so expecting it to be unavailable
  // shows that links are followed.
  std::filesystem::create_symlink(dir / "missing", dir / "broken");
  EXPECT_TRUE(volume_path_is_available(dir.string()));
  EXPECT_TRUE(volume_path_is_available("  " + (dir / "sub").string() + "/ "));
  EXPECT_TRUE(volume_path_is_available((dir / "sub" / ".." / "sub").string()));
  EXPECT_FALSE(volume_path_is_available((dir / "nothing").string()));
  EXPECT_FALSE(volume_path_is_available((dir / "broken").string()));
  EXPECT_FALSE(volume_path_is_available(""));
  EXPECT_FALSE(volume_path_is_available("   "));
  // A leading "~" is the home folder.
  const std::string home = home_dir();
  // Some environments have no usable home folder, and the "~" checks would fail there for reasons
  // unrelated to the function.
  if (!home.empty() && std::filesystem::is_directory(home)) {
    EXPECT_TRUE(volume_path_is_available("~"));
    EXPECT_TRUE(volume_path_is_available("~/"));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lumora
