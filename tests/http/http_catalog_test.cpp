// Search and folder browsing of the local API against the real agent
// process, with drives scanned from real tmpfs volumes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/catalog/file_csv.h"
#include "tests/agent/agent_process.h"
#include "tests/http/broker_process.h"
#include "tests/http/http_support.h"
#include "tests/support/volumes.h"

namespace lumora::testing {
namespace {

// Runs the agent as a child process and checks its search, folder, CSV and PDF answers over HTTP
// against files the tests wrote themselves. The fixture starts the agent on a fresh data
// directory; a test then pairs it with a broker, creates a drive, which scans the volume, and
// queries the result. The search index trails the store, so a test waits with search_until before
// it relies on search results. The terminal tool is run on the same data directory and must agree
// with the HTTP answers.
const std::string kPassword = "search-pw";

HeaderList admin() { return {{"Authorization", basic_auth("admin", kPassword)}}; }

// Encodes byte by byte, so UTF-8 text needs no special care: é is C3 A9 and becomes %C3%A9, each
// byte split into its high and low four bits. The slash is kept, which leaves folder paths
// readable in a query. The unsigned char matters, because a negative char would index hex out of
// range.
std::string url_encode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Only the query is encoded; more is appended as it stands, so it must start with & and already be
// valid in a URL.
Answer search(const std::string& query, const std::string& more = "") {
  return call("GET", "/api/search?q=" + url_encode(query) + more, admin());
}

// Waits until a search answers with `count` results (the index follows the
// store on its own thread).
Json search_until(const std::string& query, size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  Answer a;
  while (std::chrono::steady_clock::now() < deadline) {
    a = search(query);
    // The status is tested first, so an error body is not parsed. The right count is not enough
    // while indexing is still true, since the results could yet change. The count is that of the
    // returned page, not the total: 900 matches for take_1 show up as 50.
    if (a.status == 200 && a.json()["results"].size() == count && !a.json()["indexing"].get<bool>()) {
      return a.json();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // This failure does not end the test: the caller goes on with an empty object, so one that reads
  // into the results needs its own assertion on their size.
  ADD_FAILURE() << "no " << count << " results for " << query << " within 60 s: " << a.status << " " << a.body;
  return Json::object();
}

// Each test has its own agent process and data directory. state_ is declared before agent_, so the
// directory outlives the process object. Brokers and volumes are locals of the test body and are
// gone before the agent is.
class CatalogApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VolumeSandbox::unavailable_reason().empty()) GTEST_SKIP() << VolumeSandbox::unavailable_reason();
    start_agent();
  }
  void start_agent() {
    agent_ = std::make_unique<AgentProcess>(std::map<std::string, std::string>{
        {"CATALOG_AGENT_DATA_DIR", state_.path},
        {"CATALOG_ADMIN_PASSWORD", kPassword},
        {"SCAN_ON_SHUTDOWN", "0"},
    });
    ASSERT_TRUE(agent_->start()) << agent_->log();
  }

  // A drive made over HTTP (its first scan done); null when refused.
  Json create_drive(const std::string& project, const std::string& volume) {
    // EXPECT is used because ASSERT cannot stand in a function that returns a value. Callers must
    // check for the null result themselves, as they do with is_object().
    Answer created = call("POST", "/api/drives", admin(), Json{{"projectName", project}, {"volumePath", volume}}.dump());
    EXPECT_EQ(created.status, 200) << created.body;
    return created.status == 200 ? created.json()["drive"] : Json();
  }

  // An ASSERT in here leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
  // otherwise the test would go on with an unpaired agent.
  void pair_with(BrokerProcess& broker) {
    Json pair = {{"pairingKey", broker.mint("owner-1")}, {"brokerBaseUrl", broker.url()}};
    ASSERT_EQ(call("POST", "/api/agent/pair", admin(), pair.dump()).status, 200) << agent_->log();
  }

  TempDir state_;
  std::unique_ptr<AgentProcess> agent_;
};

// The rows of a CSV answer as Python's csv module reads them; fails the
// test unless the bytes are exactly what an RFC 4180 writer makes of them.
Json csv_rows(const TempDir& dir, const std::string& body) {
  write_file_atomic(dir.file("list.csv"), body);
  std::string out;
  const char* source = std::getenv("LUMORA_SOURCE_DIR");
  // The script reports through its exit status whether the bytes are as expected, and through its
  // output what the rows are. The source directory falls back to the current one.
  const int status = shell("python3 '" + std::string(source ? source : ".") + "/tests/http/scripts/read_csv.py' '" +
                               dir.file("list.csv") + "'",
                           &out);
  EXPECT_EQ(status, 0) << "not RFC 4180 as written:\n" << body.substr(0, 600);
  return parse_json_or_discarded(out);
}

std::string csv_header_line() {
  std::string line;
  append_file_csv_header(line);
  return line;
}

// A drive's files and a search's matches as CSV lists, read back by a
// CSV reader we did not write: names with commas, quotation marks, line
// breaks and non-ASCII letters survive, every file once, in tree order.
TEST_F(CatalogApiTest, CsvListsOfADriveAndOfASearch) {
  TempDir pki, scratch;
  BrokerProcess broker(pki);
  VolumeSandbox volumes;
  const std::string volume = volumes.mount_volume("Card, \"A\"");
  write_test_file(volume + "/A001/clip, with comma.mov", 10);
  write_test_file(volume + "/A001/say \"cut\".mov", 20);
  write_test_file(volume + "/A001/line\nbreak.mov", 30);
  write_test_file(volume + "/\xC3\x89t\xC3\xA9/\xC3\x89T\xC3\x89 plage.mxf", 40);
  // Names run from take_1000 to take_1899, all four digits long, so order by name is also order by
  // number. File i is i bytes long, which makes the first one empty.
  for (int i = 0; i < 900; ++i) write_test_file(volume + "/bulk/take_" + std::to_string(1000 + i) + ".wav", i);
  write_test_file(volume + "/notes.txt", 5);
  ASSERT_NO_FATAL_FAILURE(pair_with(broker));
  const Json drive = create_drive("Feature, \"Night\" 24-118", volume);
  ASSERT_TRUE(drive.is_object());
  const std::string slug = drive["slug"];

  Answer list = call("GET", "/api/drives/" + slug + "/export.csv", admin());
  ASSERT_EQ(list.status, 200) << list.body.substr(0, 300);
  EXPECT_EQ(list.header("content-type"), "text/csv; charset=utf-8; header=present");
  // Spaces become hyphens and quotation marks are dropped in both names. The comma is dropped from
  // the plain name but kept as %2C in the filename* form, which can carry any character.
  EXPECT_EQ(list.header("content-disposition"),
            "attachment; filename=\"Feature-Night-24-118-Card-A-files.csv\"; "
            "filename*=UTF-8''Feature%2C-Night-24-118-Card%2C-A-files.csv");
  Json rows = csv_rows(scratch, list.body);
  // One header row, then 3 files in A001, 1 in Été, 900 in bulk and notes.txt: 905.
  ASSERT_EQ(rows.size(), 1u + 905u);
  const std::vector<std::string> header = rows[0];
  // 27 columns, so the last index is 26. The loop below expects columns 7 to 26 to be present but
  // empty for these files.
  ASSERT_EQ(header.size(), 7u + 18u + 2u);
  EXPECT_EQ(header[0], "driveSlug");
  EXPECT_EQ(header[6], "sizeBytes");
  EXPECT_EQ(header[7], "mediaKind");
  EXPECT_EQ(header[16], "startTimecode");
  EXPECT_EQ(header[26], "verification");
  const std::vector<std::string> first = rows[1];
  EXPECT_EQ(first[0], slug);
  EXPECT_EQ(first[1], "Feature, \"Night\" 24-118");
  EXPECT_EQ(first[2], "Card, \"A\"");
  std::vector<std::string> paths;
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), header.size()) << i;
    EXPECT_EQ(rows[i][5], "file");
    for (size_t c = 7; c < header.size(); ++c) EXPECT_EQ(rows[i][c], "") << i << " " << header[c];
    paths.push_back(rows[i][3]);
  }
  // Folders first, then files, each by name: the catalog's order.
  EXPECT_EQ(paths[0], "/A001/clip, with comma.mov");
  EXPECT_EQ(paths[1], "/A001/line\nbreak.mov");
  EXPECT_EQ(paths[2], "/A001/say \"cut\".mov");
  EXPECT_EQ(rows[2][4], "line\nbreak.mov");
  EXPECT_EQ(rows[2][6], "30");
  // paths has no header row, so paths[i] is rows[i + 1]. Three files of A001 come first, and the
  // 900 of bulk fill 3 to 902.
  EXPECT_EQ(paths[3], "/bulk/take_1000.wav");
  EXPECT_EQ(paths[903], "/\xC3\x89t\xC3\xA9/\xC3\x89T\xC3\x89 plage.mxf");
  EXPECT_EQ(paths[904], "/notes.txt");

  // A search's list holds every match, beyond a search's own limits.
  search_until("take_1", 50);
  Answer found = call("GET", "/api/search/export.csv?q=take_1&kind=file&limit=1", admin());
  ASSERT_EQ(found.status, 200) << found.body.substr(0, 300);
  EXPECT_EQ(found.header("content-disposition"), "attachment; filename=\"search-take_1-files.csv\"");
  Json matches = csv_rows(scratch, found.body);
  // The limit=1 in the request must not shorten the list: the header and all 900 matches are
  // there, though the search above returned a page of 50.
  ASSERT_EQ(matches.size(), 1u + 900u);
  EXPECT_EQ(matches[1][3], "/bulk/take_1000.wav");
  EXPECT_EQ(matches[900][3], "/bulk/take_1899.wav");
  Json commas = csv_rows(scratch, call("GET", "/api/search/export.csv?q=%2C%20with", admin()).body);
  ASSERT_EQ(commas.size(), 2u);
  EXPECT_EQ(commas[1][4], "clip, with comma.mov");

  // The terminal's list is the same, byte for byte.
  std::string out;
  const std::string find = std::string(std::getenv("LUMORA_BINARY_DIR")) + "/agent/lumora-find";
  ASSERT_EQ(shell("CATALOG_AGENT_DATA_DIR=" + state_.path + " " + find + " --csv --kind file take_1", &out), 0);
  EXPECT_EQ(out, found.body);
  // No match gives exit status 1, but the header line is still printed, so the output remains a
  // valid CSV list.
  EXPECT_EQ(shell("CATALOG_AGENT_DATA_DIR=" + state_.path + " " + find + " --csv zzzz", &out), 1);
  EXPECT_EQ(out, csv_header_line());

  EXPECT_EQ(call("GET", "/api/drives/no-such-drive/export.csv", admin()).status, 404);
  EXPECT_EQ(call("GET", "/api/search/export.csv?q=", admin()).status, 422);
  EXPECT_EQ(call("GET", "/api/drives/" + slug + "/export.csv").status, 401);
}

// A drive's printed report: the names, totals, volume use and folders a
// person reads in it (pdftotext), its code read back (zbarimg).
TEST_F(CatalogApiTest, PrintedReportOfADrive) {
  TempDir pki, scratch;
  BrokerProcess broker(pki);
  VolumeSandbox volumes;
  const std::string volume = volumes.mount_volume("Card A");
  // The sizes add up to 3000 + 2000 + 500 + 1000 = 6500 bytes, printed as 6.50 KB with 1000 bytes
  // to the KB. The 4 folders include deeper, which counts in the totals although depth=2 keeps it
  // off the list.
  write_test_file(volume + "/A001/CLIPS/A001C001.mov", 3000);
  write_test_file(volume + "/A001/CLIPS/A001C002.mov", 2000);
  write_test_file(volume + "/A001/CLIPS/deeper/proxy.mov", 500);
  write_test_file(volume + "/Sound/take1.wav", 1000);
  ASSERT_NO_FATAL_FAILURE(pair_with(broker));
  const Json drive = create_drive("Northwind Feature 24-118", volume);
  ASSERT_TRUE(drive.is_object());
  const std::string slug = drive["slug"];
  const std::string address = drive["publicUrl"];

  Answer report = call("GET", "/api/drives/" + slug + "/report.pdf?paper=letter&depth=2", admin());
  ASSERT_EQ(report.status, 200) << report.body.substr(0, 300);
  EXPECT_EQ(report.header("content-type"), "application/pdf");
  EXPECT_EQ(report.header("content-disposition"),
            "inline; filename=\"Northwind-Feature-24-118-Card-A-report-letter.pdf\"");
  write_file_atomic(scratch.file("report.pdf"), report.body);
  std::string text;
  ASSERT_EQ(shell("pdftotext -layout '" + scratch.file("report.pdf") + "' -", &text), 0);
  for (const std::string& want : {std::string("Northwind Feature 24-118"), std::string("Card A"), address,
                                 std::string("4 files in 4 folders, 6.50 KB"), std::string(" free"),
                                 std::string("Folders, 2 levels down"), std::string("Page 1 of 1")}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in\n" << text;
  }
  // Two levels: A001 and its CLIPS, Sound; not CLIPS/deeper.
  EXPECT_NE(text.find("A001"), std::string::npos);
  EXPECT_NE(text.find("CLIPS"), std::string::npos);
  EXPECT_NE(text.find("Sound"), std::string::npos);
  EXPECT_EQ(text.find("deeper"), std::string::npos);
  const char* binary = std::getenv("LUMORA_BINARY_DIR");
  const std::string shot = std::string(binary ? binary : "/tmp") + "/drive-report-page1";
  ASSERT_EQ(shell("pdftoppm -r 100 -png -singlefile '" + scratch.file("report.pdf") + "' '" + shot + "'"), 0);
  std::string codes;
  // The exit status is not looked at, because the comparison below covers it: the output must be
  // the drive's address and one line break, so an unread code or a second one fails.
  shell("zbarimg --quiet --nodbus --raw '" + shot + ".png'", &codes);
  EXPECT_EQ(codes, address + "\n");

  EXPECT_EQ(call("GET", "/api/drives/" + slug + "/report.pdf?paper=legal", admin()).status, 400);
  EXPECT_EQ(call("GET", "/api/drives/" + slug + "/report.pdf?depth=0", admin()).status, 422);
  EXPECT_EQ(call("GET", "/api/drives/no-such-drive/report.pdf", admin()).status, 404);
}

TEST_F(CatalogApiTest, SearchAndBrowseScannedDrivesMountedOrNot) {
  TempDir pki;
  BrokerProcess broker(pki);
  VolumeSandbox volumes;
  const std::string volume = volumes.mount_volume("Shoot A");
  write_test_file(volume + "/A003/A003C012_220815_R1AB.mov", 5000);
  write_test_file(volume + "/A003/A003C013_220815_R1AB.mov", 3000);
  write_test_file(volume + "/Été/ÉTÉ <b>plage<i>.mxf", 100);
  ASSERT_NO_FATAL_FAILURE(pair_with(broker));
  Answer created = call("POST", "/api/drives", admin(), Json{{"projectName", "Feature"}, {"volumePath", volume}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string slug = created.json()["drive"]["slug"];

  Json found = search_until("c012", 1);
  ASSERT_EQ(found["results"].size(), 1u);
  const Json& hit = found["results"][0];
  EXPECT_EQ(hit["slug"], slug);
  EXPECT_EQ(hit["projectName"], "Feature");
  EXPECT_EQ(hit["volumeName"], "Shoot A");
  EXPECT_EQ(hit["volumePath"], volume);
  EXPECT_EQ(hit["isMounted"], true);
  EXPECT_EQ(hit["path"], "/A003/A003C012_220815_R1AB.mov");
  EXPECT_EQ(hit["kind"], "file");
  EXPECT_EQ(hit["sizeBytes"], 5000);
  EXPECT_EQ(found["total"], 1);
  EXPECT_EQ(found["totalCapped"], false);
  EXPECT_TRUE(found["tookMs"].is_number());
  // Both words must match without regard to case, accented letters included, and the name comes
  // back with its angle brackets unescaped.
  EXPECT_EQ(search("été <B>").json()["results"][0]["name"], "ÉTÉ <b>plage<i>.mxf");
  EXPECT_EQ(search("220815", "&kind=folder").json()["results"].size(), 0u);
  EXPECT_EQ(search("220815", "&limit=1").json()["results"].size(), 1u);
  // The limit cuts the returned results, not the total: one result of two matches.
  EXPECT_EQ(search("220815", "&limit=1").json()["total"], 2);
  EXPECT_EQ(search("A0", "&drive=" + slug).json()["results"].size(), 3u);

  struct Refusal {
    std::string target;
    int status;
    std::string detail;  // part of the answer's text
  };
  // Each row sits just past a rule: 201 characters against a limit of 200, a limit of 0 where 1 is
  // the lowest, and a NUL both inside and at the end of the text.
  const std::vector<Refusal> refusals = {
      {"/api/search?q=", 422, "Enter the text to search for"},
      {"/api/search?q=%20%20", 422, "Enter the text to search for"},
      {"/api/search?q=" + std::string(201, 'x'), 422, "at most 200 characters"},
      {"/api/search?q=abc%00def", 422, "may not contain a NUL"},
      {"/api/search?q=a%00", 422, "may not contain a NUL"},
      {"/api/search?q=abc&limit=0", 422, "from 1 to 200"},
      {"/api/search?q=abc&kind=link", 422, "'file', 'folder' or 'clip'"},
      {"/api/search?q=abc&drive=no-such-drive", 404, "Drive not found"},
      {"/api/drives/no-such-drive/tree", 404, "Drive not found"},
      {"/api/drives/" + slug + "/tree?path=/A004", 404, "holds no folder /A004"},
      {"/api/drives/" + slug + "/tree?path=/A003/A003C013_220815_R1AB.mov", 404, "is a file"},
      {"/api/drives/" + slug + "/tree?sort=date", 422, "'catalog', 'name' or 'size'"},
  };
  for (const Refusal& r : refusals) {
    Answer a = call("GET", r.target, admin());
    EXPECT_EQ(a.status, r.status) << r.target << " " << a.body;
    EXPECT_NE(a.body.find(r.detail), std::string::npos) << r.target << " " << a.body;
  }
  EXPECT_EQ(call("GET", "/api/search?q=abc").status, 401);
  EXPECT_EQ(call("GET", "/api/drives/" + slug + "/tree").status, 401);

  volumes.eject_volume("Shoot A");
  // Asked right after the eject and without waiting, so the mounted state must be current in the
  // answer and not the one from the scan.
  EXPECT_EQ(search("C012").json()["results"][0]["isMounted"], false);
  Answer tree = call("GET", "/api/drives/" + slug + "/tree?path=" + url_encode("/A003") + "&sort=size", admin());
  ASSERT_EQ(tree.status, 200) << tree.body;
  Json t = tree.json();
  EXPECT_EQ(t["isMounted"], false);
  EXPECT_EQ(t["path"], "/A003");
  EXPECT_EQ(t["sizeBytes"], 8000);
  EXPECT_EQ(t["fileCount"], 2);
  EXPECT_EQ(t["childCount"], 2);
  EXPECT_EQ(t["children"][0]["name"], "A003C012_220815_R1AB.mov");
  EXPECT_EQ(t["children"][1]["sizeBytes"], 3000);
  Json root = call("GET", "/api/drives/" + slug + "/tree", admin()).json();
  EXPECT_EQ(root["path"], "/");
  // Counts at the root cover the whole tree: two files in A003 and one in Été, with those two
  // folders.
  EXPECT_EQ(root["fileCount"], 3);
  EXPECT_EQ(root["folderCount"], 2);
  EXPECT_EQ(root["children"][0]["fileCount"], 2);

  // The terminal's way: the same results, read from the index directly.
  std::string out;
  const std::string find = std::string(std::getenv("LUMORA_BINARY_DIR")) + "/agent/lumora-find";
  ASSERT_EQ(shell("CATALOG_AGENT_DATA_DIR=" + state_.path + " " + find + " --json C012", &out), 0) << out;
  EXPECT_EQ(parse_json(out)["results"], search("C012").json()["results"]);
  ASSERT_EQ(shell("CATALOG_AGENT_DATA_DIR=" + state_.path + " " + find + " 'a003c013 '", &out), 0) << out;
  // The query above is in lower case with a trailing space and still finds the file. The drive
  // reads offline because its volume was ejected, and 3000 bytes print as 3.00 KB.
  EXPECT_NE(out.find("Feature \xe2\x80\x94 Shoot A (" + slug + ", offline)\n  /A003/A003C013_220815_R1AB.mov  3.00 KB\n"),
            std::string::npos) << out;
  EXPECT_EQ(shell("CATALOG_AGENT_DATA_DIR=" + state_.path + " " + find + " zzzz", &out), 1) << out;

  // Lost while the agent is stopped: rebuilt at start, same answers.
  const Json before = search("220815").json()["results"];
  ASSERT_EQ(agent_->stop(SIGTERM), 0);
  // Removed while no agent has it open. The volume is still ejected, so the rebuilt index can come
  // only from stored catalogs, not from a new scan, and must give the same results in the same
  // order.
  std::filesystem::remove(state_.file("catalog_index.sqlite3"));
  start_agent();
  EXPECT_EQ(search_until("220815", 2)["results"], before);

  ASSERT_EQ(call("DELETE", "/api/drives/" + slug, admin()).status, 200);
  // The index follows the deletion on its own thread, so this waits for the matches to go instead
  // of checking once.
  search_until("220815", 0);
}

}  // namespace
}  // namespace lumora::testing
