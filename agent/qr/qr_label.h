// QR codes and printable drive labels, made offline.
//
// Text in, image bytes out: the QR code of an address as a PNG, and a label
// (the code, two lines of text and the short address) as a PNG at 300 dpi or
// as a PDF, for a 62 mm label-printer roll or an A4 sheet of labels. Nothing
// here knows what a drive is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumora {

// The QR code of `text` (byte mode, error correction M) as a PNG:
// `module_px` pixels per module (1 to 64) and the 4-module quiet zone, black on
// white. Throws std::runtime_error when the text does not fit a QR code.
std::string qr_png(std::string_view text, int module_px = 8);

// The paper a label is laid out for. Roll62: one label 62 mm wide and
// 90 mm long (a continuous roll of a common label printer). A4: a sheet of
// 210 x 297 mm holding nine such labels, three across and three down.
enum class LabelPaper { Roll62, A4 };

struct LabelPaperSize {
  double width_mm;
  double height_mm;
};
LabelPaperSize label_paper_size(LabelPaper paper);

// The resolution of label PNGs.
inline constexpr double kLabelDpi = 300;

struct LabelText {
  std::string address;        // encoded in the QR code
  std::string title;          // the largest line (a project name)
  std::string subtitle;       // the line under it (a volume name)
  std::string short_address;  // printed under the text
};

// Labels on one A4 sheet.
inline constexpr size_t kLabelsPerA4 = 9;

// The label as a PNG (kLabelDpi) or a one-page PDF; on A4, a sheet of
// kLabelsPerA4 copies. Every text is shown in full: wrapped at spaces
// (title and subtitle to two lines each), then all set smaller together
// until they fit. Throws std::runtime_error as qr_png does.
std::string label_png(const LabelText& text, LabelPaper paper);
std::string label_pdf(const LabelText& text, LabelPaper paper);

// Different labels in the order given, as a PDF: one per page of the roll,
// or kLabelsPerA4 to an A4 sheet, rows from the top left, as many sheets as
// they need. Throws std::invalid_argument for no labels, std::runtime_error
// as qr_png does.
std::string labels_pdf(const std::vector<LabelText>& labels, LabelPaper paper);

}  // namespace lumora
