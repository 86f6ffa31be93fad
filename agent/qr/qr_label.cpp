#include "agent/qr/qr_label.h"
#include "agent/qr/report_pdf.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <fontconfig/fontconfig.h>
#include <qrencode.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>

#include <algorithm>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

namespace lumora {
namespace {

constexpr int kQuietModules = 4;
constexpr double kMmPerInch = 25.4;
constexpr double kPointsPerInch = 72;

// The dark modules of a QR code, row by row.
struct QrModules {
  int width = 0;
  std::vector<bool> dark;
  bool at(int x, int y) const { return dark[static_cast<size_t>(y) * width + x]; }
};

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  }
  return true;
}

QrModules encode(std::string_view text) {
  std::unique_ptr<QRinput, decltype(&QRinput_free)> input(QRinput_new2(0, QR_ECLEVEL_M), &QRinput_free);
  if (!input) throw std::runtime_error("Out of memory for a QR code.");
  // Text beyond ASCII is marked as UTF-8 (ECI 26): readers otherwise guess
  // another character set for bytes.
  constexpr unsigned kUtf8Eci = 26;
  if (!is_ascii(text) && QRinput_appendECIheader(input.get(), kUtf8Eci) != 0) {
    throw std::runtime_error("The text cannot be put in a QR code.");
  }
  if (QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                     reinterpret_cast<const unsigned char*>(text.data())) != 0) {
    throw std::runtime_error("The text cannot be put in a QR code.");
  }
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(QRcode_encodeInput(input.get()), &QRcode_free);
  if (!code) throw std::runtime_error("The address does not fit in a QR code.");
  QrModules m;
  m.width = code->width;
  m.dark.resize(static_cast<size_t>(m.width) * m.width);
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = code->data[i] & 1;
  return m;
}

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

cairo_status_t append_bytes(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void check(cairo_status_t status) {
  if (status != CAIRO_STATUS_SUCCESS) {
    throw std::runtime_error(std::string("Drawing failed: ") + cairo_status_to_string(status));
  }
}

std::string png_bytes(cairo_surface_t* surface) {
  std::string out;
  cairo_surface_flush(surface);
  check(cairo_surface_write_to_png_stream(surface, append_bytes, &out));
  return out;
}

// The modules as filled squares of `module` units from (x, y), quiet zone
// not included.
void draw_modules(cairo_t* cr, const QrModules& m, double x, double y, double module) {
  cairo_set_source_rgb(cr, 0, 0, 0);
  for (int row = 0; row < m.width; ++row) {
    for (int col = 0; col < m.width; ++col) {
      if (m.at(col, row)) cairo_rectangle(cr, x + col * module, y + row * module, module, module);
    }
  }
  cairo_fill(cr);
}

// Cuts `text` after whole UTF-8 characters, leaving `keep` bytes or fewer.
std::string cut_utf8(const std::string& text, size_t keep) {
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  return text.substr(0, keep);
}

// The font machinery keeps caches for the life of the process; they are
// released at exit so leak checkers see nothing left behind.
void release_fonts_at_exit() {
  static const bool registered = [] {
    std::atexit([] {
      cairo_debug_reset_static_data();
      FcFini();
    });
    return true;
  }();
  (void)registered;
}

// The words of `text` (split at spaces) set in lines no wider than
// `width` at the font size set on `cr`; a word wider than a line is broken
// between characters.
std::vector<std::string> wrap_words(cairo_t* cr, const std::string& text, double width) {
  auto measure = [cr](const std::string& s) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    return e.x_advance;
  };
  std::vector<std::string> lines;
  std::string line;
  auto put = [&](std::string word) {
    std::string joined = line.empty() ? word : line + " " + word;
    if (measure(joined) <= width) {
      line = std::move(joined);
      return;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    line.clear();
    // A word too wide on its own: as many whole characters as fit per line.
    while (measure(word) > width) {
      size_t keep = word.size();
      while (keep > 1 && measure(cut_utf8(word, keep)) > width) keep = cut_utf8(word, keep - 1).size();
      keep = std::max<size_t>(cut_utf8(word, keep).size(), 1);
      while (keep < word.size() && (static_cast<unsigned char>(word[keep]) & 0xC0) == 0x80) ++keep;
      lines.push_back(word.substr(0, keep));
      word.erase(0, keep);
    }
    line = std::move(word);
  };
  size_t at = 0;
  while (at < text.size()) {
    size_t space = text.find(' ', at);
    if (space == std::string::npos) space = text.size();
    if (space > at) put(text.substr(at, space - at));
    at = space + 1;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

void select_font(cairo_t* cr, bool bold) {
  release_fonts_at_exit();
  cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL,
                         bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
}

// One text of a label: its size at full scale, whether bold, and at most
// how many lines it may wrap to.
struct TextBlock {
  const std::string* text;
  double size;
  bool bold;
  size_t max_lines;
};

struct SetBlock {
  std::vector<std::string> lines;
  double size = 0;
};

// Sets the blocks in full, one under the other, in `width` x `height`: at
// full size when they fit, wrapped to their line counts, then all smaller
// together until they fit (down to a third); a text is never cut.
std::vector<SetBlock> fit_blocks(cairo_t* cr, const std::vector<TextBlock>& blocks, double width, double height) {
  constexpr double kLineHeight = 1.25;  // of the font size
  std::vector<SetBlock> set(blocks.size());
  for (double scale = 1.0;; scale -= 0.05) {
    const bool last = scale < 0.34;
    double used = 0;
    bool within_lines = true;
    for (size_t i = 0; i < blocks.size(); ++i) {
      set[i].size = blocks[i].size * scale;
      set[i].lines.clear();
      if (blocks[i].text->empty()) continue;
      select_font(cr, blocks[i].bold);
      cairo_set_font_size(cr, set[i].size);
      set[i].lines = wrap_words(cr, *blocks[i].text, width);
      within_lines = within_lines && set[i].lines.size() <= blocks[i].max_lines;
      used += static_cast<double>(set[i].lines.size()) * set[i].size * kLineHeight;
    }
    if ((within_lines && used <= height) || last) return set;
  }
}

// Draws set blocks centred on `centre_x` from `top` down.
void draw_blocks(cairo_t* cr, const std::vector<TextBlock>& blocks, const std::vector<SetBlock>& set,
                 double centre_x, double top) {
  constexpr double kLineHeight = 1.25;
  cairo_set_source_rgb(cr, 0, 0, 0);
  double y = top;
  for (size_t i = 0; i < blocks.size(); ++i) {
    select_font(cr, blocks[i].bold);
    cairo_set_font_size(cr, set[i].size);
    for (const std::string& line : set[i].lines) {
      y += set[i].size * kLineHeight;
      cairo_text_extents_t e;
      cairo_text_extents(cr, line.c_str(), &e);
      cairo_move_to(cr, centre_x - e.x_advance / 2, y - set[i].size * 0.25);
      cairo_show_text(cr, line.c_str());
    }
  }
}

constexpr double kLabelWidthMm = 62;
constexpr double kLabelHeightMm = 90;

// One label in millimetres with its top left corner at (x, y): the code
// (quiet zone included) 50 mm across, then title, subtitle and short
// address in full, in the 32 mm below it.
void draw_label(cairo_t* cr, const QrModules& m, const LabelText& text, double x, double y) {
  const double side = 50;
  const double module = side / (m.width + 2 * kQuietModules);
  const double left = x + (kLabelWidthMm - side) / 2;
  draw_modules(cr, m, left + kQuietModules * module, y + 3 + kQuietModules * module, module);
  const std::vector<TextBlock> blocks = {
      {&text.title, 6.5, true, 2}, {&text.subtitle, 5, false, 2}, {&text.short_address, 3.2, false, 2}};
  const double top = y + 3 + side + 2;
  const std::vector<SetBlock> set = fit_blocks(cr, blocks, kLabelWidthMm - 6, y + kLabelHeightMm - 2 - top);
  draw_blocks(cr, blocks, set, x + kLabelWidthMm / 2, top);
}

// A label to draw: its code and its text.
struct PlacedLabel {
  const QrModules* modules;
  const LabelText* text;
};

// One page of the paper with `labels` on it (one for the roll, up to
// kLabelsPerA4 on A4, in rows from the top left), drawn in millimetres on
// `cr`; the page white.
void draw_page(cairo_t* cr, std::span<const PlacedLabel> labels, LabelPaper paper) {
  const LabelPaperSize size = label_paper_size(paper);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (paper == LabelPaper::Roll62) {
    if (!labels.empty()) draw_label(cr, *labels[0].modules, *labels[0].text, 0, 0);
    return;
  }
  // Three across and three down, the gaps shared out evenly; a thin cut line
  // around each label.
  const int across = 3, down = 3;
  const double gap_x = (size.width_mm - across * kLabelWidthMm) / (across + 1);
  const double gap_y = (size.height_mm - down * kLabelHeightMm) / (down + 1);
  for (size_t i = 0; i < labels.size() && i < kLabelsPerA4; ++i) {
    const int row = static_cast<int>(i) / across, col = static_cast<int>(i) % across;
    const double x = gap_x + col * (kLabelWidthMm + gap_x);
    const double y = gap_y + row * (kLabelHeightMm + gap_y);
    cairo_set_source_rgb(cr, 0.75, 0.75, 0.75);
    cairo_set_line_width(cr, 0.2);
    cairo_rectangle(cr, x, y, kLabelWidthMm, kLabelHeightMm);
    cairo_stroke(cr);
    draw_label(cr, *labels[i].modules, *labels[i].text, x, y);
  }
}

// The labels of one page of the paper for `text`: the roll's one, or a
// sheet of nine copies.
std::vector<PlacedLabel> copies_for(const QrModules& m, const LabelText& text, LabelPaper paper) {
  return std::vector<PlacedLabel>(paper == LabelPaper::A4 ? kLabelsPerA4 : 1, PlacedLabel{&m, &text});
}

// Draws the page on `surface`, `units_per_mm` surface units to the
// millimetre.
void draw_page_on(cairo_surface_t* surface, double units_per_mm, std::span<const PlacedLabel> labels,
                  LabelPaper paper) {
  check(cairo_surface_status(surface));
  Context cr(cairo_create(surface), &cairo_destroy);
  cairo_scale(cr.get(), units_per_mm, units_per_mm);
  draw_page(cr.get(), labels, paper);
  check(cairo_status(cr.get()));
}

void append_be32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A PNG chunk: length, type, data and the CRC of type and data.
void append_png_chunk(std::string& out, const char (&type)[5], std::string_view data) {
  append_be32(out, static_cast<uint32_t>(data.size()));
  const size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  append_be32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.data() + start),
                                               static_cast<uInt>(out.size() - start))));
}

// The modules with their quiet zone, `module_px` pixels each, as a one-bit
// greyscale PNG. A code is only ever black or white, and at one bit a pixel
// its PNG is a fraction of a full-colour one's size: a drive listing carries
// one for every drive.
std::string two_tone_png(const QrModules& m, int module_px) {
  const int modules = m.width + 2 * kQuietModules;
  const uint32_t side = static_cast<uint32_t>(modules) * static_cast<uint32_t>(module_px);
  const size_t row_bytes = 1 + (side + 7) / 8;  // the filter byte, then the pixels
  std::string rows(row_bytes * side, '\0');
  for (uint32_t y = 0; y < side; ++y) {
    char* row = rows.data() + y * row_bytes;  // row[0] = 0: no filter
    const int my = static_cast<int>(y) / module_px - kQuietModules;
    for (uint32_t x = 0; x < side; ++x) {
      const int mx = static_cast<int>(x) / module_px - kQuietModules;
      const bool dark = my >= 0 && my < m.width && mx >= 0 && mx < m.width && m.at(mx, my);
      if (!dark) row[1 + x / 8] |= static_cast<char>(0x80 >> (x % 8));  // 1 is white
    }
  }
  uLongf packed_size = compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                static_cast<uLong>(rows.size()), Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("Out of memory for a QR code.");
  }
  packed.resize(packed_size);

  std::string header;
  append_be32(header, side);
  append_be32(header, side);
  header += std::string("\x01\x00\x00\x00\x00", 5);  // 1 bit, greyscale, deflate, no filter, no interlace
  std::string out("\x89PNG\r\n\x1a\n", 8);
  append_png_chunk(out, "IHDR", header);
  append_png_chunk(out, "IDAT", packed);
  append_png_chunk(out, "IEND", {});
  return out;
}

// A PDF of the pages, each of the paper's size.
std::string pages_pdf(const std::vector<std::vector<PlacedLabel>>& pages, LabelPaper paper) {
  const LabelPaperSize size = label_paper_size(paper);
  const double pt_per_mm = kPointsPerInch / kMmPerInch;
  std::string out;
  {
    Surface surface(cairo_pdf_surface_create_for_stream(append_bytes, &out, size.width_mm * pt_per_mm,
                                                        size.height_mm * pt_per_mm),
                    &cairo_surface_destroy);
    check(cairo_surface_status(surface.get()));
    Context cr(cairo_create(surface.get()), &cairo_destroy);
    cairo_scale(cr.get(), pt_per_mm, pt_per_mm);
    for (const std::vector<PlacedLabel>& page : pages) {
      cairo_save(cr.get());
      draw_page(cr.get(), page, paper);
      cairo_restore(cr.get());
      cairo_show_page(cr.get());
    }
    check(cairo_status(cr.get()));
    cr.reset();
    cairo_surface_finish(surface.get());
    check(cairo_surface_status(surface.get()));
  }
  return out;
}

}  // namespace

LabelPaperSize label_paper_size(LabelPaper paper) {
  if (paper == LabelPaper::A4) return {210, 297};
  return {kLabelWidthMm, kLabelHeightMm};
}

std::string qr_png(std::string_view text, int module_px) {
  if (module_px < 1 || module_px > 64) throw std::invalid_argument("module_px must be from 1 to 64.");
  const QrModules m = encode(text);
  return two_tone_png(m, module_px);
}

std::string label_png(const LabelText& text, LabelPaper paper) {
  const QrModules m = encode(text.address);
  const LabelPaperSize size = label_paper_size(paper);
  const double px_per_mm = kLabelDpi / kMmPerInch;
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(size.width_mm * px_per_mm + 0.5),
                                             static_cast<int>(size.height_mm * px_per_mm + 0.5)),
                  &cairo_surface_destroy);
  draw_page_on(surface.get(), px_per_mm, copies_for(m, text, paper), paper);
  return png_bytes(surface.get());
}

std::string label_pdf(const LabelText& text, LabelPaper paper) {
  const QrModules m = encode(text.address);
  return pages_pdf({copies_for(m, text, paper)}, paper);
}

std::string labels_pdf(const std::vector<LabelText>& labels, LabelPaper paper) {
  if (labels.empty()) throw std::invalid_argument("No labels to lay out.");
  std::vector<QrModules> codes;
  codes.reserve(labels.size());
  for (const LabelText& text : labels) codes.push_back(encode(text.address));
  const size_t per_page = paper == LabelPaper::A4 ? kLabelsPerA4 : 1;
  std::vector<std::vector<PlacedLabel>> pages;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i % per_page == 0) pages.emplace_back();
    pages.back().push_back({&codes[i], &labels[i]});
  }
  return pages_pdf(pages, paper);
}

namespace {

// One line of text from (x, baseline), cut with an ellipsis to `width`.
void show_cut(cairo_t* cr, const std::string& text, double x, double baseline, double width, bool right = false) {
  auto measure = [cr](const std::string& t) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, t.c_str(), &e);
    return e.x_advance;
  };
  std::string shown = text;
  for (size_t keep = text.size(); measure(shown) > width && keep > 0;) {
    keep = cut_utf8(text, keep - 1).size();
    shown = cut_utf8(text, keep) + "\xE2\x80\xA6";
  }
  cairo_move_to(cr, right ? x - measure(shown) : x, baseline);
  cairo_show_text(cr, shown.c_str());
}

struct ReportLayout {
  double width, height;           // the page, mm
  double margin = 15;
  double line = 5;                // a table row
  double table_top_first = 0;     // where the table's rows start on page 1
  double table_top_next = 0;      // and on the pages after it
  size_t rows_first = 0, rows_next = 0;
};

}  // namespace

std::string report_pdf(const ReportContent& c, ReportPaper paper) {
  const QrModules code = encode(c.address);
  ReportLayout l;
  l.width = paper == ReportPaper::A4 ? 210 : 215.9;
  l.height = paper == ReportPaper::A4 ? 297 : 279.4;
  const double qr_side = 38;
  const double facts_top = l.margin + qr_side + 8;
  l.table_top_first = facts_top + static_cast<double>(c.facts.size()) * 6 + 14;
  l.table_top_next = l.margin + 14;
  const double table_bottom = l.height - l.margin - 8;
  l.rows_first = static_cast<size_t>(std::max(1.0, (table_bottom - l.table_top_first) / l.line));
  l.rows_next = static_cast<size_t>(std::max(1.0, (table_bottom - l.table_top_next) / l.line));
  const size_t rows_with_note = c.rows.size() + (c.after_table.empty() ? 0 : 1);
  size_t pages = 1;
  if (rows_with_note > l.rows_first) pages += (rows_with_note - l.rows_first + l.rows_next - 1) / l.rows_next;

  const double pt_per_mm = kPointsPerInch / kMmPerInch;
  std::string out;
  {
    Surface surface(cairo_pdf_surface_create_for_stream(append_bytes, &out, l.width * pt_per_mm, l.height * pt_per_mm),
                    &cairo_surface_destroy);
    check(cairo_surface_status(surface.get()));
    Context context(cairo_create(surface.get()), &cairo_destroy);
    cairo_t* cr = context.get();
    cairo_scale(cr, pt_per_mm, pt_per_mm);
    const double right = l.width - l.margin;
    const double size_x = right - 40, count_x = right;
    const double name_width = size_x - 30 - l.margin;
    auto table_head = [&](double top) {
      select_font(cr, true);
      cairo_set_font_size(cr, 3.4);
      cairo_set_source_rgb(cr, 0, 0, 0);
      show_cut(cr, c.table_title, l.margin, top - 7, right - l.margin);
      cairo_set_font_size(cr, 3);
      show_cut(cr, c.name_heading, l.margin, top - 1.5, name_width);
      show_cut(cr, c.size_heading, size_x, top - 1.5, 30, true);
      show_cut(cr, c.count_heading, count_x, top - 1.5, 30, true);
      cairo_set_line_width(cr, 0.2);
      cairo_move_to(cr, l.margin, top - 0.5);
      cairo_line_to(cr, right, top - 0.5);
      cairo_stroke(cr);
    };
    size_t next_row = 0;
    for (size_t page = 1; page <= pages; ++page) {
      cairo_set_source_rgb(cr, 1, 1, 1);
      cairo_paint(cr);
      cairo_set_source_rgb(cr, 0, 0, 0);
      double top = l.table_top_next;
      size_t room = l.rows_next;
      if (page == 1) {
        const double module = qr_side / (code.width + 2 * kQuietModules);
        draw_modules(cr, code, right - qr_side + kQuietModules * module, l.margin + kQuietModules * module, module);
        const double text_width = right - qr_side - 4 - l.margin;
        const std::vector<TextBlock> blocks = {
            {&c.title, 7, true, 2}, {&c.subtitle, 5, false, 2}, {&c.address, 3.4, false, 3}};
        const std::vector<SetBlock> set = fit_blocks(cr, blocks, text_width, qr_side);
        draw_blocks(cr, blocks, set, l.margin + text_width / 2, l.margin);
        double y = facts_top;
        for (const ReportFact& fact : c.facts) {
          select_font(cr, true);
          cairo_set_font_size(cr, 3.4);
          show_cut(cr, fact.label, l.margin, y, 50);
          select_font(cr, false);
          show_cut(cr, fact.value, l.margin + 52, y, right - l.margin - 52);
          y += 6;
        }
        top = l.table_top_first;
        room = l.rows_first;
      }
      table_head(top);
      select_font(cr, false);
      cairo_set_font_size(cr, 3);
      double y = top + l.line - 1.2;
      for (size_t n = 0; n < room && next_row < rows_with_note; ++n, ++next_row, y += l.line) {
        if (next_row == c.rows.size()) {
          show_cut(cr, c.after_table, l.margin, y, right - l.margin);
          continue;
        }
        const ReportRow& r = c.rows[next_row];
        const double indent = std::min(8, std::max(0, r.indent)) * 4.0;
        show_cut(cr, r.name, l.margin + indent, y, name_width - indent);
        show_cut(cr, r.size, size_x, y, 30, true);
        show_cut(cr, r.count, count_x, y, 30, true);
      }
      select_font(cr, false);
      cairo_set_font_size(cr, 2.8);
      show_cut(cr, c.generated, l.margin, l.height - l.margin + 4, 120);
      show_cut(cr, "Page " + std::to_string(page) + " of " + std::to_string(pages), right, l.height - l.margin + 4, 50,
               true);
      cairo_show_page(cr);
    }
    check(cairo_status(cr));
    context.reset();
    cairo_surface_finish(surface.get());
    check(cairo_surface_status(surface.get()));
  }
  return out;
}

}  // namespace lumora
