// The status item's image: an 18 by 18 point badge with a gradient and a
// border, and an open diamond mark, in a running and an offline variant.
//
// The drawing steps are written once against `StatusCanvas`, which each
// platform implements on its own 2-D drawing library. Coordinates are in
// points with the origin at the bottom left and y growing upwards.
#pragma once

namespace lumora::menubar {

struct Rgba {
  double r, g, b, a;  // 0..1
};

struct StatusImageColors {
  Rgba badge_fill;
  Rgba gradient_start;
  Rgba gradient_end;
  Rgba border;
  Rgba diamond;
};

StatusImageColors status_image_colors(bool running);

inline constexpr double kStatusImageSize = 18.0;

class StatusCanvas {
 public:
  virtual ~StatusCanvas() = default;
  // Sets the current path to a rounded rectangle.
  virtual void rounded_rect_path(double x, double y, double w, double h, double rx, double ry) = 0;
  virtual void save() = 0;
  virtual void clip_to_path() = 0;  // keeps the current path
  virtual void restore() = 0;
  virtual void fill_path(const Rgba& color) = 0;
  // Fills the current path with a linear gradient at `angle_degrees`
  // (0 = left to right, 90 = bottom to top) spanning the path's bounds.
  virtual void fill_path_with_gradient(const Rgba& start, const Rgba& end, double angle_degrees) = 0;
  virtual void stroke_path(const Rgba& color, double line_width, bool round_caps_and_joins) = 0;
  // Starts a new open path of straight segments.
  virtual void begin_path(double x, double y) = 0;
  virtual void line_to(double x, double y) = 0;
};

// Draws the image into `canvas` (18 by 18 points).
void draw_brand_status_image(StatusCanvas& canvas, bool running);

}  // namespace lumora::menubar
