// QR codes and labels are read back as a person's scanner would: zbarimg
// decodes the PNG (and the PDF rendered by pdftoppm) to the address.
#include "agent/qr/qr_label.h"
#include "agent/qr/report_pdf.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>
#include <algorithm>

#include "agent/base/process.h"

namespace lumora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives each test a scratch directory for the files that outside tools read. The process id keeps
// test processes running at once apart; tests in one process can reuse the name because TearDown
// removes the directory before the next SetUp.
class QrLabelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("qr-label-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string save(const std::string& name, const std::string& bytes) {
    std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a tool opens it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // Every code zbarimg finds in the image, one per line.
  static std::string decode(const std::string& png_path) {
    auto r = run_command({"zbarimg", "--quiet", "--nodbus", "--raw", png_path}, 60s);
    // A fatal assertion needs a void function, so this one records the failure and goes on to
    // return an empty string, which then fails the caller's comparison too.
    if (!r) ADD_FAILURE() << "zbarimg is not installed";
    return r ? r->out : "";
  }

  fs::path dir_;
};

struct PngSize {
  uint32_t width;
  uint32_t height;
};

// Reads the size straight from the header bytes: 8 of signature, 4 of chunk length, 4 of chunk
// type, then the width at 16 and the height at 20, which is why 24 bytes are needed.
PngSize png_size(const std::string& png) {
  auto be32 = [&](size_t at) {
    // Each byte goes through unsigned char first, since a plain char of 0x80 or more may be
    // negative and would set all the higher bits.
    return static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  return {be32(16), be32(20)};
}

TEST_F(QrLabelTest, CodeDecodesBackToTheText) {
  // A short address, one long enough to need a much larger code, and one beyond ASCII, for which
  // encode puts a UTF-8 marker before the bytes.
  const std::string cases[] = {
      "http://127.0.0.1:8790/d/night-shoot-a1b2c3",
      "https://catalogs.example.test/d/" + std::string(300, 'x'),
      "https://catalogs.example.test/d/caf\xC3\xA9-\xE6\x97\xA5\xE6\x9C\xAC",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    std::string png = qr_png(text);
    PngSize size = png_size(png);
    EXPECT_EQ(size.width, size.height);
    // The default is 8 pixels a module and the side is a whole number of modules: the first text
    // takes 29 + 8 of quiet zone = 37, so 296 pixels.
    EXPECT_EQ(size.width % 8, 0u);
    EXPECT_EQ(decode(save("code.png", png)), text + "\n");
  }
}

// The code is drawn pixel-exact at any module size: a white quiet zone of
// four modules, then the top-left finder pattern (seven dark modules across,
// a white separator after them). Read with another PNG reader than the
// scanner's, it stays small enough to send one per drive.
TEST_F(QrLabelTest, CodeIsPixelExactAndSmall) {
  const std::string text = "http://127.0.0.1:8790/d/night-shoot-a1b2c3";
  for (int px : {1, 3, 8}) {
    SCOPED_TRACE(px);
    const std::string png = qr_png(text, px);
    if (px == 8) {
      // Uncompressed, the 296 rows of 38 bytes would take 11248 bytes.
      EXPECT_LT(png.size(), 1024u);
    }
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> image(
        cairo_image_surface_create_from_png(save("code.png", png).c_str()), &cairo_surface_destroy);
    ASSERT_EQ(cairo_surface_status(image.get()), CAIRO_STATUS_SUCCESS);
    const unsigned char* data = cairo_image_surface_get_data(image.get());
    // Rows are found by the stride, not by width times 4, because cairo may pad them.
    const int stride = cairo_image_surface_get_stride(image.get());
    auto dark = [&](int module_x, int module_y) {
      // Samples the middle of a module: offset 0, 1 or 4 for 1, 3 or 8 pixels. Modules count from
      // the image corner, so the code itself starts at (4, 4).
      const int x = module_x * px + px / 2, y = module_y * px + px / 2;
      uint32_t pixel;
      std::memcpy(&pixel, data + y * stride + x * 4, 4);
      // The mask drops the top byte of cairo's 32-bit pixel, which is alpha or unused.
      return (pixel & 0xFFFFFF) == 0;
    };
    EXPECT_EQ(cairo_image_surface_get_width(image.get()) % px, 0);
    for (int m = 0; m < 4; ++m) EXPECT_FALSE(dark(m, m)) << "quiet zone at module " << m;
    for (int m = 4; m < 11; ++m) EXPECT_TRUE(dark(m, 4)) << "finder pattern at module " << m;
    EXPECT_FALSE(dark(11, 4)) << "separator";
    EXPECT_FALSE(dark(5, 5)) << "finder pattern's white ring";
    EXPECT_TRUE(dark(7, 7)) << "finder pattern's centre";
  }
}

TEST_F(QrLabelTest, TextTooLongForAnyCodeIsRefused) {
  // Even the largest QR code holds only 2331 bytes at error correction M.
  EXPECT_THROW(qr_png(std::string(8000, 'a')), std::runtime_error);
}

// A hard label to set: the title has characters that matter in markup but are drawn as they stand,
// and the subtitle's 200 unbroken Ws make wrap_words split a word and fit_blocks shrink the text.
const LabelText kLabel{"http://127.0.0.1:8790/d/night-shoot-a1b2c3", "Night Shoot <b>&amp;</b>",
                       "A001 \xE2\x80\x94 " + std::string(200, 'W'), "127.0.0.1:8790/d/night-shoot-a1b2c3"};

struct PaperCase {
  LabelPaper paper;
  uint32_t width_px, height_px;  // at 300 dpi
  double width_pt, height_pt;
  size_t codes;
};

const PaperCase kPapers[] = {
    {LabelPaper::Roll62, 732, 1063, 175.748, 255.118, 1},
    {LabelPaper::A4, 2480, 3508, 595.276, 841.89, 9},
};

TEST_F(QrLabelTest, LabelPngHasThePaperSizeAndItsCodesDecode) {
  for (const PaperCase& c : kPapers) {
    std::string png = label_png(kLabel, c.paper);
    PngSize size = png_size(png);
    EXPECT_EQ(size.width, c.width_px);
    EXPECT_EQ(size.height, c.height_px);
    std::string expected;
    // All copies carry the same address, so the order in which the scanner reports them does not
    // matter.
    for (size_t i = 0; i < c.codes; ++i) expected += kLabel.address + "\n";
    EXPECT_EQ(decode(save("label.png", png)), expected);
  }
}

TEST_F(QrLabelTest, LabelPdfIsOnePageOfThePaperSizeAndItsCodesDecode) {
  for (const PaperCase& c : kPapers) {
    std::string pdf = label_pdf(kLabel, c.paper);
    // With position 0, rfind can match only at the start, so this is a prefix test.
    ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);
    std::smatch box;
    // Fatal, because std::stod below would throw on an empty capture.
    ASSERT_TRUE(std::regex_search(pdf, box, std::regex(R"(/MediaBox \[ *0 0 ([0-9.]+) ([0-9.]+) *\])")));
    EXPECT_NEAR(std::stod(box[1]), c.width_pt, 0.01);
    EXPECT_NEAR(std::stod(box[2]), c.height_pt, 0.01);
    EXPECT_NE(pdf.find("/Count 1"), std::string::npos);
    std::string pdf_path = save("label.pdf", pdf);
    // With -singlefile the output name gets no page number, so the image is page.png. At 200 dpi a
    // module of 50 / 37 mm is about 10.6 pixels.
    auto r = run_command({"pdftoppm", "-r", "200", "-png", "-singlefile", pdf_path, (dir_ / "page").string()}, 60s);
    ASSERT_TRUE(r && r->exit_status == 0) << (r ? r->err : "pdftoppm is not installed");
    std::string expected;
    for (size_t i = 0; i < c.codes; ++i) expected += kLabel.address + "\n";
    EXPECT_EQ(decode((dir_ / "page.png").string()), expected);
  }
}

// The text of a page's region (in points from the top left) as pdftotext
// reads it, runs of white space as one space.
std::string region_text(const std::string& pdf_path, int page, double x, double y, double w, double h) {
  // At pdftotext's default of 72 dpi one unit is one point; the casts drop the fraction.
  auto r = run_command({"pdftotext", "-f", std::to_string(page), "-l", std::to_string(page), "-x",
                        std::to_string(static_cast<int>(x)), "-y", std::to_string(static_cast<int>(y)), "-W",
                        std::to_string(static_cast<int>(w)), "-H", std::to_string(static_cast<int>(h)), pdf_path, "-"},
                       60s);
  if (!r || r->exit_status != 0) {
    ADD_FAILURE() << (r ? r->err : "pdftotext is not installed");
    return "";
  }
  // A line break from wrapping becomes a space, so callers can search for a wrapped text as one
  // string.
  return std::regex_replace(r->out, std::regex(R"(\s+)"), " ");
}

// A shelf of different drives on A4: nine to a sheet in the order given,
// each label's own code and its names in full, however long.
TEST_F(QrLabelTest, SheetOfDifferentDrivesShowsEachInFull) {
  std::vector<LabelText> labels;
  // The last name is one long word that may be broken between characters; i % 4 gives it to labels
  // 3 and 7.
  const std::string names[] = {"Northwind Feature 24-118", "Night Shoot", "Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC Documentary Series",
                               std::string("Supercalifragilisticexpialidocious-Unbroken-Title-Word")};
  for (int i = 0; i < 11; ++i) {
    const std::string address = "http://127.0.0.1:8786/d/drive-" + std::to_string(i) + "-a1b2c3";
    labels.push_back({address, names[i % 4] + " " + std::to_string(i), "Shuttle Drive Volume " + std::to_string(i),
                      address.substr(7)});
  }
  const std::string pdf = labels_pdf(labels, LabelPaper::A4);
  EXPECT_NE(pdf.find("/Count 2"), std::string::npos) << "eleven labels take two sheets";
  const std::string pdf_path = save("sheet.pdf", pdf);
  auto r = run_command({"pdftoppm", "-r", "200", "-png", "-f", "1", "-l", "1", "-singlefile", pdf_path,
                        (dir_ / "sheet").string()},
                       60s);
  ASSERT_TRUE(r && r->exit_status == 0) << (r ? r->err : "pdftoppm is not installed");
  std::string found = decode((dir_ / "sheet.png").string());
  std::vector<std::string> codes;
  for (size_t at = 0, end; (end = found.find('\n', at)) != std::string::npos; at = end + 1) {
    codes.push_back(found.substr(at, end - at));
  }
  // The scanner need not report codes in drawing order, so both lists are sorted; a missing or
  // repeated code still shows.
  std::sort(codes.begin(), codes.end());
  std::vector<std::string> expected;
  // Only the first sheet is rendered, so labels 9 and 10 are checked by their text alone, below.
  for (int i = 0; i < 9; ++i) expected.push_back(labels[i].address);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(codes, expected);

  const double pt = 72 / 25.4;
  for (int i = 0; i < 11; ++i) {
    SCOPED_TRACE(i);
    // The region follows draw_page's grid: gaps of (210 - 3 * 62) / 4 = 6 mm and (297 - 3 * 90) /
    // 4 = 6.75 mm, so labels repeat every 68 by 96.75 mm. Label 5 is row 1, column 2, at 142 and
    // 103.5 mm; label 10 is slot 1 of page 2. A change to the layout there must be made here too.
    const int slot = i % 9, row = slot / 3, col = slot % 3;
    const std::string text =
        region_text(pdf_path, 1 + i / 9, (6 + col * 68) * pt, (6.75 + row * 96.75) * pt, 62 * pt, 90 * pt);
    const std::string& title = labels[i].title;
    if (i % 4 == 3) {
      // A break inside the word reads back as a space the title does not have, so spaces are
      // removed from both sides.
      const auto joined = [](const std::string& t) { return std::regex_replace(t, std::regex(" "), ""); };
      EXPECT_NE(joined(text).find(joined(title)), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(title), std::string::npos) << text;
    }
    EXPECT_NE(text.find(labels[i].subtitle), std::string::npos) << text;
    EXPECT_NE(text.find(labels[i].short_address), std::string::npos) << text;
  }
}

TEST_F(QrLabelTest, RollTakesOneDrivePerPageAndNoLabelsIsRefused) {
  const std::vector<LabelText> labels = {kLabel, {"http://x.test/d/b", "B", "Vol B", "x.test/d/b"}};
  // On A4 these two labels would share one sheet.
  EXPECT_NE(labels_pdf(labels, LabelPaper::Roll62).find("/Count 2"), std::string::npos);
  EXPECT_THROW(labels_pdf({}, LabelPaper::A4), std::invalid_argument);
}

// A report of many rows on either paper: numbered pages, the table run
// over them in order, the heading's code and every text readable.
TEST_F(QrLabelTest, ReportRunsItsTableOverNumberedPages) {
  struct PaperCase {
    ReportPaper paper;
    double width_pt, height_pt;
  };
  for (const PaperCase& p : {PaperCase{ReportPaper::A4, 595.276, 841.89}, PaperCase{ReportPaper::Letter, 612, 792}}) {
    ReportContent c;
    c.title = "Northwind Feature 24-118";
    c.subtitle = "Shuttle Drive A \xE2\x80\x94 Caf\xC3\xA9";
    c.address = "http://127.0.0.1:8786/d/northwind-a1b2c3";
    c.facts = {{"Catalog ID", "northwind-a1b2c3"}, {"Catalogued", "1200 files in 130 folders, 1.20 GB"}};
    c.table_title = "Folders, 2 levels down";
    c.name_heading = "Folder";
    c.size_heading = "Size";
    c.count_heading = "Files";
    // With the closing note the table has 131 lines. A4 has room for 37 on page 1 and 49 on later
    // ones, giving 3 pages; Letter has room for 33 and 45, giving 4. The names are distinct and
    // equally long, so none is found inside another.
    for (int i = 0; i < 130; ++i) c.rows.push_back({"CARD_" + std::to_string(1000 + i), i % 2, "9.00 MB", std::to_string(i)});
    c.after_table = "... and 5 more folders not listed.";
    c.generated = "Generated 2027-01-04 22:50 UTC";
    const std::string pdf = report_pdf(c, p.paper);
    std::smatch box;
    ASSERT_TRUE(std::regex_search(pdf, box, std::regex(R"(/MediaBox \[ *0 0 ([0-9.]+) ([0-9.]+) *\])")));
    EXPECT_NEAR(std::stod(box[1]), p.width_pt, 0.01);
    EXPECT_NEAR(std::stod(box[2]), p.height_pt, 0.01);
    const std::string path = save("report.pdf", pdf);
    auto text = run_command({"pdftotext", "-layout", path, "-"}, 60s);
    ASSERT_TRUE(text && text->exit_status == 0) << (text ? text->err : "pdftotext is not installed");
    const std::string& t = text->out;
    std::smatch pages;
    ASSERT_TRUE(std::regex_search(t, pages, std::regex(R"(Page 1 of (\d+))"))) << t.substr(0, 2000);
    const int count = std::stoi(pages[1]);
    EXPECT_GE(count, 3);
    EXPECT_NE(t.find("Page " + std::to_string(count) + " of " + std::to_string(count)), std::string::npos);
    // White space is not folded here as in region_text, so each of these texts must come out on a
    // single line.
    for (const std::string& want : {c.title, c.subtitle, c.address, std::string("1200 files in 130 folders, 1.20 GB"),
                                    std::string("Generated 2027-01-04 22:50 UTC"), c.after_table}) {
      EXPECT_NE(t.find(want), std::string::npos) << want;
    }
    size_t at = 0;
    for (const ReportRow& r : c.rows) {
      // Searching on from the previous hit makes a row that comes out of order fail.
      at = t.find(r.name, at);
      ASSERT_NE(at, std::string::npos) << r.name << " in order";
    }
    auto png = run_command({"pdftoppm", "-r", "150", "-png", "-f", "1", "-l", "1", "-singlefile", path,
                            (dir_ / "report").string()},
                           60s);
    ASSERT_TRUE(png && png->exit_status == 0);
    // At 150 dpi a module of 38 / 37 mm is about 6 pixels.
    EXPECT_EQ(decode((dir_ / "report.png").string()), c.address + "\n");
  }
}

}  // namespace
}  // namespace lumora
