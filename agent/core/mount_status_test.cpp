/*
 * Tests the mount-status functions on hand-built JSON and compares their results, mostly whole
 * rows. A lambda stands in for the mount probe, so no case depends on real drives. The
 * state-change test runs two passes over one registry, because the second pass depends on what the
 * first wrote back. The inventory tests also depend on the configured volume roots, which one of
 * them changes and restores.
 */
#include "agent/core/mount_status.h"

#include <gtest/gtest.h>

#include "agent/catalog/volumes.h"

namespace lumora {
namespace {

TEST(MountStatus, StateChangesAndHeartbeats) {
  Json drives = Json::object();
  drives["a"] = Json{{"slug", "a"}, {"volumePath", "/Volumes/A"}, {"isMounted", true},
                     {"mountStatusUpdatedAt", "old"}};
  drives["b"] = Json{{"slug", "b"}, {"volumePath", "/Volumes/B"}, {"isMounted", true},
                     {"mountStatusUpdatedAt", "old"}};
  drives["c"] = Json{{"slug", "c"}, {"volumePath", "/Volumes/C"}};  // state never stored
  auto mounted = [](const std::string& p) { return p != "/Volumes/B"; };

  // "a" is stored as mounted and is mounted, so without a heartbeat it yields nothing. "b" flips
  // to false and "c" has no stored boolean, which gives two changes.
  MountStatusCollection quiet = collect_mount_status_updates(drives, mounted, false, "T1");
  EXPECT_EQ(quiet.state_changes, 2);
  ASSERT_EQ(quiet.updates.size(), 2u);
  EXPECT_EQ(quiet.updates[0].payload["slug"], "b");
  EXPECT_TRUE(quiet.updates[0].priority);
  EXPECT_EQ(quiet.updates[0].reason, "state-change");
  EXPECT_EQ(drives["b"]["isMounted"], false);
  EXPECT_EQ(drives["b"]["mountStatusUpdatedAt"], "T1");
  EXPECT_EQ(drives["c"]["isMounted"], true);
  EXPECT_EQ(quiet.slugs, (std::vector<std::string>{"a", "b", "c"}));

  // The first pass wrote the new states into "b" and "c", so the same probe now finds no
  // difference and all three records come back as heartbeats.
  MountStatusCollection beat = collect_mount_status_updates(drives, mounted, true, "T2");
  EXPECT_EQ(beat.state_changes, 0);
  ASSERT_EQ(beat.updates.size(), 3u);
  EXPECT_FALSE(beat.updates[0].priority);
  EXPECT_EQ(beat.updates[0].reason, "heartbeat");
  EXPECT_EQ(beat.updates[0].payload["mountStatusUpdatedAt"], "T2");
  EXPECT_EQ(drives["a"]["mountStatusUpdatedAt"], "old");  // heartbeats leave records alone
}

// Without names, the rows take theirs from the path. Lower-cased, the order is éa, été, éz.
// Lower-casing only ASCII would put both capital É names first and keep "été" as a separate
// volume. "/Volumes/ÉTÉ/Sub" is reduced to its volume, and its spelling survives because it came
// first.
TEST(MountStatus, RowsCompareInFullUnicodeLowerCase) {
  const Json volumes = Json::array({
      Json{{"path", "/Volumes/Éz"}},
      Json{{"path", "/Volumes/éa"}},
      Json{{"path", "/Volumes/ÉTÉ/Sub"}},
      Json{{"path", "/Volumes/été"}},  // the same volume as "ÉTÉ": dropped
  });
  std::string got;
  for (const Json& row : normalize_mounted_volume_rows(volumes)) {
    got += row["name"].get<std::string>() + "=" + row["path"].get<std::string>() + " ";
  }
  EXPECT_EQ(got, "éa=/Volumes/éa ÉTÉ=/Volumes/ÉTÉ Éz=/Volumes/Éz ");
}

// The trailing slash and the doubled space are normalised away, and the empty name falls back to
// the last path component, "B". "/" and "/home/me" are mounted but lie below no volume root.
TEST(MountStatus, InventoryOnlyMountedVolumesBelowVolumes) {
  Json cache = Json::array({Json{{"name", "A  Drive"}, {"path", "/Volumes/A/"}, {"isMounted", true}},
                            Json{{"name", "Gone"}, {"path", "/Volumes/Gone"}, {"isMounted", false}},
                            Json{{"name", "Root"}, {"path", "/"}, {"isMounted", true}},
                            Json{{"name", "Home"}, {"path", "/home/me"}, {"isMounted", true}},
                            Json{{"name", ""}, {"path", "/Volumes/B"}, {"isMounted", true}}});
  Json rows = mounted_volume_inventory_rows(cache);
  EXPECT_EQ(rows, (Json::array({Json{{"volumePath", "/Volumes/A"}, {"volumeName", "A Drive"}, {"isMounted", true}},
                                Json{{"volumePath", "/Volumes/B"}, {"volumeName", "B"}, {"isMounted", true}}})));
  EXPECT_EQ(mounted_volume_inventory_signature(Json::array()), "[]");
  EXPECT_EQ(mounted_volume_inventory_rows(Json::object()), Json::array());
}

// A drive a Linux desktop mounted under a volume root is reported as
// /Volumes drives are; other folders of the root's parent are not.
TEST(MountStatus, InventoryTakesVolumesUnderConfiguredRoots) {
  set_volume_roots({"/media/alice"});
  // The destructor restores the roots even if the body is left by an exception, so later tests
  // don't see "/media/alice".
  struct Reset {
    ~Reset() { set_volume_roots({}); }
  } reset_roots;
  Json cache = Json::array({Json{{"name", "USB"}, {"path", "/media/alice/USB"}, {"isMounted", true}},
                            Json{{"name", "Bob"}, {"path", "/media/bob/X"}, {"isMounted", true}},
                            Json{{"name", "Alice"}, {"path", "/media/alice"}, {"isMounted", true}},
                            Json{{"name", "A"}, {"path", "/Volumes/A"}, {"isMounted", true}}});
  // "/media/alice" is itself a root rather than a volume below one, so it is left out.
  // "/Volumes/A" still counts with another root configured.
  EXPECT_EQ(mounted_volume_inventory_rows(cache),
            (Json::array({Json{{"volumePath", "/media/alice/USB"}, {"volumeName", "USB"}, {"isMounted", true}},
                          Json{{"volumePath", "/Volumes/A"}, {"volumeName", "A"}, {"isMounted", true}}})));
}

TEST(MountStatus, InventoryOwnerResolution) {
  struct Case {
    std::string broker, persisted;
    std::vector<std::string> drives;
    std::string owner;
  };
  // Both "" and "local-admin" count as unowned. The third row therefore skips two drives and takes
  // "u3", the first real owner, not "u4".
  for (const Case& c : std::vector<Case>{{"u1", "u2", {"u3"}, "u1"},
                                         {"local-admin", "u2", {"u3"}, "u2"},
                                         {"", "local-admin", {"local-admin", "", "u3", "u4"}, "u3"},
                                         {"local-admin", "local-admin", {"local-admin"}, ""}}) {
    EXPECT_EQ(resolve_inventory_owner(c.broker, c.persisted, c.drives), c.owner) << c.broker << c.persisted;
  }
}

}  // namespace
}  // namespace lumora
