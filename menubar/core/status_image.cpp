/*
 * Chooses the badge colours and issues the drawing steps to an abstract canvas. The running flag
 * changes only colours, not geometry. Later steps paint over earlier ones: fill, gradient, border,
 * then diamond.
 */
#include "menubar/core/status_image.h"

namespace lumora::menubar {

namespace {

// Colour channels are scaled from 0..255, while alpha is already a fraction.
constexpr Rgba rgb255(double r, double g, double b, double a) { return Rgba{r / 255.0, g / 255.0, b / 255.0, a}; }
constexpr Rgba white255(double w, double a) { return Rgba{w / 255.0, w / 255.0, w / 255.0, a}; }

}  // namespace

StatusImageColors status_image_colors(bool running) {
  if (running) {
    return StatusImageColors{white255(17, 0.98), rgb255(10, 183, 222, 0.34), rgb255(3, 131, 162, 0.12),
                             rgb255(77, 166, 195, 0.82), rgb255(150, 235, 251, 1.0)};
  }
  return StatusImageColors{white255(70, 0.90), rgb255(138, 145, 154, 0.24), rgb255(96, 103, 111, 0.12),
                           rgb255(171, 178, 186, 0.70), rgb255(222, 226, 230, 0.90)};
}

void draw_brand_status_image(StatusCanvas& c, bool running) {
  const StatusImageColors colors = status_image_colors(running);
  // Badge: the image inset by 1.2 on every side, corner radius 4.8.
  const double inset = 1.2;
  // Two insets of 1.2 leave a square with sides of 15.6.
  const double bx = inset, by = inset, bw = kStatusImageSize - 2 * inset, bh = kStatusImageSize - 2 * inset;
  c.rounded_rect_path(bx, by, bw, bh, 4.8, 4.8);
  c.save();
  c.clip_to_path();
  c.fill_path(colors.badge_fill);
  c.fill_path_with_gradient(colors.gradient_start, colors.gradient_end, 135.0);
  c.restore();
  // The border is drawn after the clip is lifted, since the clip would cut off the half of the
  // line lying outside the path.
  c.rounded_rect_path(bx, by, bw, bh, 4.8, 4.8);
  c.stroke_path(colors.border, 1.0, false);
  // Diamond: the badge inset by a further 4.8 (6,6 to 12,12); three edges,
  // top -> right -> bottom -> left, left open towards the top.
  const double dx = bx + 4.8, dy = by + 4.8, dw = bw - 9.6, dh = bh - 9.6;
  const double mid_x = dx + dw / 2, mid_y = dy + dh / 2;
  // The points are 9,12 then 12,9 then 9,6 then 6,9.
  c.begin_path(mid_x, dy + dh);
  c.line_to(dx + dw, mid_y);
  c.line_to(mid_x, dy);
  c.line_to(dx, mid_y);
  c.stroke_path(colors.diamond, 1.8, true);
}

}  // namespace lumora::menubar
