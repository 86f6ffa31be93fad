// The persistent address, end to end: the real agent publishes a real volume
// to the reference broker; the drive's QR code (made by the agent) reads back
// to its address; the address opens the broker's public catalog page, whose
// endpoints serve the catalog a folder at a time and follow the volume's
// mount state.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "agent/base/fs.h"
#include "agent/base/json.h"
#include "agent/base/text.h"
#include "agent/cloud/broker_http.h"
#include "agent/cloud/http_client.h"
#include "tests/agent/agent_process.h"
#include "tests/http/broker_process.h"
#include "tests/http/http_support.h"
#include "tests/support/volumes.h"

namespace lumora::testing {
namespace {

// The same value goes into the agent's environment in SetUp and into the header that admin()
// builds, so the two always match.
const std::string kPassword = "public-page-pw";
// A legal name for a single folder, since it holds no slash. Put unescaped into HTML it would be
// an element with a script handler, so the tests below expect it back as plain text in the JSON
// answers.
const std::string kMarkup = "<img src=x onerror=alert(1)>";

HeaderList admin() { return {{"Authorization", basic_auth("admin", kPassword)}}; }

// A GET over HTTPS to the broker (its test CA is trusted in this test's
// mount namespace).
Answer broker_get(const TempDir& dir, const std::string& url) {
  // One file in the given folder serves each request, so calls that share a folder must run one
  // after another.
  const std::string file = dir.file("answer.raw");
  // With -i the status line and headers land in the file ahead of the body, which is what
  // parse_answer gets to work on. The single quotes keep ? and & in the URL away from the shell,
  // so a URL must not itself contain a single quote.
  shell("curl -s -i --http1.1 -o '" + file + "' '" + url + "'");
  return parse_answer(read_file(file).value_or(""));
}

// The codes zbarimg reads in PNG bytes, one per line.
std::string decode_png(const TempDir& dir, const std::string& png) {
  write_file_atomic(dir.file("code.png"), png);
  std::string out;
  // With --raw there is no code type in front of the text, and each code ends in a newline, which
  // is why callers compare with address + "\n". An image without a readable code gives an empty
  // string and fails that comparison.
  shell("zbarimg --quiet --nodbus --raw '" + dir.file("code.png") + "' 2>/dev/null", &out);
  return out;
}

std::string png_of_data_url(const std::string& url) {
  const std::string prefix = "data:image/png;base64,";
  // Searching backwards from position 0 can only match at the start, so this is a prefix test. It
  // has to be an EXPECT, because ASSERT macros do not compile in a function that returns a value.
  EXPECT_EQ(url.rfind(prefix, 0), 0u) << url.substr(0, 40);
  // The min keeps substr within range: a URL of 5 characters is cut at 5 and gives an empty
  // string, where cutting at the prefix length would throw.
  return base64_decode(url.substr(std::min(url.size(), prefix.size()))).value_or("");
}

// Waits (bounded) until `ok` holds; false when it never did.
template <class F>
bool eventually(F ok, std::chrono::seconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // One last try after the deadline, so a condition that came true during the final pause still
  // counts, and ok runs at least once even with a bound of zero.
  return ok();
}

// Folds type, name and order of the entries into one string, such as "folder:A001|file:notes.txt",
// so a single comparison covers all three.
std::string names_of(const Json& entries) {
  std::string out;
  for (const Json& e : entries) out += (out.empty() ? "" : "|") + e["type"].get<std::string>() + ":" + e["name"].get<std::string>();
  return out;
}

class PublicPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body is not run, so the broker and agent
    // pointers, still null here, are never used.
    if (!VolumeSandbox::unavailable_reason().empty()) GTEST_SKIP() << VolumeSandbox::unavailable_reason();
    // The broker has to exist before the agent, because its URL is part of the agent's
    // environment.
    broker_ = std::make_unique<BrokerProcess>(pki_);
    agent_ = std::make_unique<AgentProcess>(std::map<std::string, std::string>{
        {"CATALOG_AGENT_DATA_DIR", state_.path},
        {"CATALOG_ADMIN_PASSWORD", kPassword},
        {"CATALOG_AGENT_ID", "edit-bay"},
        {"PUBLIC_CATALOG_BASE_URL", broker_->url() + "/d/"},
        {"SCAN_ON_SHUTDOWN", "0"},
    });
    ASSERT_TRUE(agent_->start()) << agent_->log();
    Json pair = {{"pairingKey", broker_->mint("owner-7")}, {"brokerBaseUrl", broker_->url()}};
    Answer paired = call("POST", "/api/agent/pair", admin(), pair.dump());
    ASSERT_EQ(paired.status, 200) << paired.body << agent_->log();
  }

  // Members are destroyed in reverse order: the agent goes first, then the broker, and the folders
  // they were given last. Keep the folders declared above the processes.
  TempDir pki_;
  TempDir state_;
  TempDir scratch_;
  std::unique_ptr<BrokerProcess> broker_;
  std::unique_ptr<AgentProcess> agent_;
};

// Follows one address through the places the agent hands it out: the create answer, the listing
// and the printed label. Each image is decoded again rather than compared byte by byte.
TEST_F(PublicPageTest, QrCodeAndLabelsCarryTheAddress) {
  VolumeSandbox volumes;
  std::string volume = volumes.mount_volume("Shoot A");
  Answer created = call("POST", "/api/drives", admin(), Json{{"projectName", "Night Shoot"}, {"volumePath", volume}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const Json drive = created.json()["drive"];
  const std::string slug = drive["slug"];
  const std::string address = drive["publicUrl"];
  EXPECT_EQ(address, broker_->url() + "/d/" + slug);
  EXPECT_EQ(created.json()["qrDataUrl"], drive["qrDataUrl"]);
  EXPECT_EQ(decode_png(scratch_, png_of_data_url(drive["qrDataUrl"])), address + "\n");

  Answer listed = call("GET", "/api/drives", admin());
  ASSERT_EQ(listed.json()["drives"].size(), 1u);
  EXPECT_EQ(decode_png(scratch_, png_of_data_url(listed.json()["drives"][0]["qrDataUrl"])), address + "\n");

  struct Case {
    std::string target;
    int status;
    std::string type;
  };
  // The paper name is accepted in either case. An unknown paper is a bad request (400), while an
  // unknown file type is simply not found (404).
  const Case cases[] = {
      {"/label.png", 200, "image/png"},
      {"/label.png?paper=A4", 200, "image/png"},
      {"/label.pdf", 200, "application/pdf"},
      {"/label.pdf?paper=a4", 200, "application/pdf"},
      {"/label.png?paper=letter", 400, "application/json"},
      {"/label.gif", 404, "application/json"},
  };
  for (const Case& c : cases) {
    Answer a = call("GET", "/api/drives/" + slug + c.target, admin());
    EXPECT_EQ(a.status, c.status) << c.target << " " << a.body.substr(0, 200);
    // Only the start is compared, so a parameter such as a charset after the type does not matter.
    EXPECT_EQ(a.header("content-type").rfind(c.type, 0), 0u) << c.target << " " << a.header("content-type");
  }
  Answer roll = call("GET", "/api/drives/" + slug + "/label.png", admin());
  EXPECT_EQ(decode_png(scratch_, roll.body), address + "\n");
  EXPECT_EQ(call("GET", "/api/drives/nope-123456/label.png", admin()).detail(), "Drive not found");
  EXPECT_EQ(call("GET", "/api/drives/" + slug + "/label.png").status, 401);
}

// Labels of several drives on one sheet: each drive's own code, in the
// order asked; a slug the agent does not know refuses the sheet, naming it.
TEST_F(PublicPageTest, LabelSheetOfSeveralDrives) {
  VolumeSandbox volumes;
  std::vector<std::string> slugs, addresses;
  // The two escapes are the UTF-8 bytes of an accented e. The space after them matters: a hex
  // escape takes in every hex digit that follows, and C is one.
  for (const char* name : {"Card A", "Card B", "Caf\xC3\xA9 C"}) {
    Answer created = call("POST", "/api/drives", admin(),
                          Json{{"projectName", "Northwind Feature 24-118"}, {"volumePath", volumes.mount_volume(name)}}.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    slugs.push_back(created.json()["drive"]["slug"]);
    addresses.push_back(created.json()["drive"]["publicUrl"]);
  }
  // The slugs are asked for out of creation order, and the last has an encoded space before it,
  // which the agent must tolerate.
  Answer sheet = call("GET", "/api/labels.pdf?paper=a4&slugs=" + slugs[2] + "," + slugs[0] + ",%20" + slugs[1], admin());
  ASSERT_EQ(sheet.status, 200) << sheet.body.substr(0, 300);
  EXPECT_EQ(sheet.header("content-type"), "application/pdf");
  EXPECT_EQ(sheet.header("content-disposition"), "inline; filename=\"Northwind-Feature-24-118-labels-a4.pdf\"");
  write_file_atomic(scratch_.file("sheet.pdf"), sheet.body);
  // -singlefile renders one page and writes it as sheet.png without a page number, so all three
  // codes must fit on the first page.
  shell("pdftoppm -r 200 -png -singlefile '" + scratch_.file("sheet.pdf") + "' '" + scratch_.file("sheet") + "'");
  std::string codes;
  shell("zbarimg --quiet --nodbus --raw '" + scratch_.file("sheet.png") + "' 2>/dev/null | sort", &codes);
  // Both sides are sorted, so this checks which codes are on the sheet, not where they stand.
  std::vector<std::string> sorted = addresses;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(codes, sorted[0] + "\n" + sorted[1] + "\n" + sorted[2] + "\n");

  // The file name carries project and volume; non-ASCII goes in filename*.
  Answer roll = call("GET", "/api/drives/" + slugs[2] + "/label.pdf", admin());
  EXPECT_EQ(roll.header("content-disposition"),
            "inline; filename=\"Northwind-Feature-24-118-Caf-C-label-62mm.pdf\"; "
            "filename*=UTF-8''Northwind-Feature-24-118-Caf%C3%A9-C-label-62mm.pdf");

  Answer unknown = call("GET", "/api/labels.pdf?slugs=" + slugs[0] + ",nope-123456", admin());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.detail(), "Drive not found: nope-123456");
  // A lone comma names no drive at all, which is refused as invalid input rather than as an
  // unknown drive.
  EXPECT_EQ(call("GET", "/api/labels.pdf?slugs=,", admin()).status, 422);
  std::string many;
  // The slug is a known one, so the refusal of these 91 entries cannot come from a drive that was
  // not found.
  for (int i = 0; i < 91; ++i) many += slugs[0] + ",";
  EXPECT_EQ(call("GET", "/api/labels.pdf?slugs=" + many, admin()).status, 422);
  EXPECT_EQ(call("GET", "/api/labels.pdf?slugs=" + slugs[0] + "&paper=letter", admin()).status, 400);
  EXPECT_EQ(call("GET", "/api/labels.pdf?slugs=" + slugs[0]).status, 401);
}

TEST_F(PublicPageTest, AddressOpensTheCatalogAFolderAtATime) {
  VolumeSandbox volumes;
  std::string volume = volumes.mount_volume("Shoot B");
  // The tree is A001 with clip1.mov (3000 bytes) and the markup folder holding deep clip.mov
  // (4000), then notes.txt (10) and an empty B002. The counts and sizes expected below follow from
  // it.
  make_test_dirs(volume + "/A001/" + kMarkup);
  write_test_file(volume + "/A001/" + kMarkup + "/deep clip.mov", 4000);
  write_test_file(volume + "/A001/clip1.mov", 3000);
  write_test_file(volume + "/notes.txt", 10);
  make_test_dirs(volume + "/B002");

  Answer created = call("POST", "/api/drives", admin(), Json{{"projectName", "Doc <b>Feature</b>"}, {"volumePath", volume}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string slug = created.json()["drive"]["slug"];
  const std::string address = created.json()["drive"]["publicUrl"];
  Answer scanned = call("POST", "/api/drives/" + slug + "/scan?forcePublish=true", admin());
  ASSERT_EQ(scanned.status, 200) << scanned.body << agent_->log();

  Answer page = broker_get(scratch_, address);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  const std::string csp = page.header("content-security-policy");
  EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << csp;
  EXPECT_NE(csp.find("script-src 'self'"), std::string::npos) << csp;
  // The project name contains this tag, so finding it raw in the page would mean it was inserted
  // without escaping.
  EXPECT_EQ(page.body.find("Doc <b>"), std::string::npos);
  EXPECT_EQ(page.body.find("http://"), std::string::npos) << "the page loads nothing from elsewhere";
  EXPECT_EQ(page.body.find("https://"), std::string::npos) << "the page loads nothing from elsewhere";
  for (const char* asset : {"/d/assets/catalog.js", "/d/assets/catalog.css"}) {
    EXPECT_EQ(broker_get(scratch_, broker_->url() + asset).status, 200) << asset;
  }

  // The summary follows the mount state the agent reports.
  Json summary;
  // The mount state arrives through the agent's own reports, so the test polls. A summary without
  // the field counts as not mounted yet, and the last answer stays in summary for the checks that
  // follow.
  ASSERT_TRUE(eventually([&] {
    summary = broker_get(scratch_, address + "/summary").json();
    return summary.value("isMounted", false);
  }, std::chrono::seconds(90))) << summary.dump();
  EXPECT_EQ(summary["projectName"], "Doc <b>Feature</b>");
  EXPECT_EQ(summary["volumeName"], "Shoot B");
  EXPECT_EQ(summary["fileCount"], 3);
  // A001, the markup folder and B002 make three; the fourth is the volume's root.
  EXPECT_EQ(summary["folderCount"], 4);
  EXPECT_EQ(summary["projectTotalBytes"], 7010);
  EXPECT_GT(summary["drive"]["totalBytes"].get<int64_t>(), 0);
  EXPECT_FALSE(summary["lastScanAt"].get<std::string>().empty());

  Json root = broker_get(scratch_, address + "/folder").json();
  EXPECT_EQ(names_of(root["entries"]), "folder:A001|folder:B002|file:notes.txt");
  // Size covers the whole subtree, 3000 + 4000, while items counts direct children only: the
  // markup folder and clip1.mov.
  EXPECT_EQ(root["entries"][0]["sizeBytes"], 7000);
  EXPECT_EQ(root["entries"][0]["items"], 2);
  Json a001 = broker_get(scratch_, address + "/folder?path=A001").json();
  EXPECT_EQ(names_of(a001["entries"]), "folder:" + kMarkup + "|file:clip1.mov");
  Answer deep = broker_get(scratch_, address + "/folder?path=A001/" + percent_encode_path(kMarkup));
  ASSERT_EQ(deep.status, 200) << deep.body;
  EXPECT_EQ(names_of(deep.json()["entries"]), "file:deep clip.mov");
  EXPECT_EQ(deep.header("content-type"), "application/json");
  EXPECT_EQ(broker_get(scratch_, address + "/folder?path=A001/nope").status, 404);

  Json found = broker_get(scratch_, address + "/find?q=CLIP").json();
  ASSERT_EQ(found["matches"].size(), 2u) << found.dump();
  // The upper-case query finds lower-case names. A match's path lists its parent folders from the
  // top and leaves out the file name.
  EXPECT_EQ(found["matches"][0]["name"], "deep clip.mov");
  EXPECT_EQ(found["matches"][0]["path"], Json::array({"A001", kMarkup}));

  // Unknown addresses get the plain 404 page, with the same policy.
  for (std::string target : {"/d/no-such-drive-123456", "/d/no-such-drive-123456/folder", "/d/"}) {
    Answer missing = broker_get(scratch_, broker_->url() + target);
    EXPECT_EQ(missing.status, 404) << target;
    EXPECT_FALSE(missing.header("content-security-policy").empty()) << target;
  }
  EXPECT_NE(broker_get(scratch_, broker_->url() + "/d/no-such-drive-123456").body.find("Catalog not found"),
            std::string::npos);

  // Unmounted: the page says so once the agent has reported it.
  volumes.eject_volume("Shoot B");
  // Here the field must be present and false. Defaulting a missing one to false, as the wait above
  // does, would end this wait too early.
  ASSERT_TRUE(eventually([&] {
    summary = broker_get(scratch_, address + "/summary").json();
    return summary.contains("isMounted") && !summary["isMounted"].get<bool>();
  }, std::chrono::seconds(90))) << summary.dump();
  // The catalog stays browsable while the drive is away.
  EXPECT_EQ(broker_get(scratch_, address + "/folder?path=A001").status, 200);

  // A deleted drive's address no longer opens anything.
  ASSERT_EQ(call("DELETE", "/api/drives/" + slug, admin()).status, 200);
  // Polled as well, so the address may take a while to close after the agent has confirmed the
  // delete.
  ASSERT_TRUE(eventually([&] { return broker_get(scratch_, address).status == 404; }, std::chrono::seconds(90)));
}

}  // namespace
}  // namespace lumora::testing
