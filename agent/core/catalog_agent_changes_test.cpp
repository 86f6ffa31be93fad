// The change records of catalogs that come from elsewhere than a scan: an
// imported backup and a legacy catalog file converted at start.
#include <gtest/gtest.h>

#include "agent/base/fs.h"
#include "agent/catalog/local_store.h"
#include "agent/core/catalog_agent.h"
#include "agent/core/catalog_agent_test_support.h"

namespace lumora {
namespace {

using coretest::AgentHarness;

Json newest_record(CatalogAgent& a, const std::string& slug) {
  auto page = a.change_recorder().history().records(slug, 0, 1);
  return page.records.empty() ? Json(nullptr) : page.records[0];
}

TEST(ChangeRecords, ImportAndLegacyConversionAreRecordedAsSuch) {
  AgentHarness source;
  CatalogAgent& from = source.make_agent(true);
  const std::string slug = from.add_drive("Film", source.make_drive_folder("F", {{"a.mov", 5}, {"b/c.mov", 7}}))["slug"];
  EXPECT_EQ(newest_record(from, slug)["kind"], "firstCatalogue");
  const Json backup = from.export_drive_backup(slug);

  AgentHarness imported;
  CatalogAgent& to = imported.make_agent(true);
  to.import_drive_backup(backup);
  const Json rec = newest_record(to, slug);
  EXPECT_EQ(rec["kind"], "import");
  EXPECT_EQ(rec["added"], (Json{{"files", 2}, {"folders", 1}, {"bytes", 12}}));

  // A legacy <slug>.json beside a registered drive: converted at start,
  // and recorded once the recorder runs.
  AgentHarness legacy;
  make_dirs(legacy.settings.catalog_dir());
  write_file_atomic(legacy.settings.catalog_dir() + "/" + slug + ".json", backup["catalog"].dump());
  legacy.write_state_file("drives.json", Json::array({backup["drive"]}).dump());
  CatalogAgent& converted = legacy.make_agent(true);
  ASSERT_TRUE(local_catalog_exists(legacy.settings.catalog_dir(), slug));
  converted.change_recorder().start();
  ASSERT_TRUE(converted.change_recorder().wait_idle(60)) << "the recorder never became idle";
  EXPECT_EQ(newest_record(converted, slug)["kind"], "legacyConversion");
  EXPECT_EQ(newest_record(converted, slug)["totalsAfter"], (Json{{"files", 2}, {"folders", 2}, {"bytes", 12}}));
}

}  // namespace
}  // namespace lumora
