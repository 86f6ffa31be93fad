/*
 * Renders the status badge to a PNG file with cairo. An in-memory surface is set up with y growing
 * upwards, then the shared drawing routine drives a canvas that turns each step into cairo calls.
 * Fills and strokes keep the current path so that later steps can use it again.
 */
#include "menubar/linux/cairo_status_image.h"

#include <cairo.h>

#include <cmath>

#include "menubar/core/status_image.h"

namespace lumora::menubar {

namespace {

class CairoCanvas : public StatusCanvas {
 public:
  // The context is borrowed: it must outlive the canvas, which does not destroy it.
  explicit CairoCanvas(cairo_t* cr) : cr_(cr) {}

  void rounded_rect_path(double x, double y, double w, double h, double rx, double ry) override {
    // Elliptical corners of radii rx, ry; in y-up coordinates.
    cairo_new_path(cr_);
    bx_ = x, by_ = y, bw_ = w, bh_ = h;
    // Draws a unit arc under a shifted and scaled matrix. Restoring the matrix keeps the points
    // already added, because cairo's path is not part of the saved state.
    auto corner = [&](double cx, double cy, double a0, double a1) {
      cairo_save(cr_);
      cairo_translate(cr_, cx, cy);
      cairo_scale(cr_, rx, ry);
      cairo_arc(cr_, 0, 0, 1, a0, a1);
      cairo_restore(cr_);
    };
    // cairo_arc first draws a line from the current point to the start of the arc, which produces
    // the straight sides between corners.
    corner(x + w - rx, y + ry, -M_PI / 2, 0);
    corner(x + w - rx, y + h - ry, 0, M_PI / 2);
    corner(x + rx, y + h - ry, M_PI / 2, M_PI);
    corner(x + rx, y + ry, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr_);
  }
  void save() override { cairo_save(cr_); }
  void clip_to_path() override { cairo_clip_preserve(cr_); }
  void restore() override { cairo_restore(cr_); }
  void fill_path(const Rgba& c) override {
    cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a);
    cairo_fill_preserve(cr_);
  }
  void fill_path_with_gradient(const Rgba& start, const Rgba& end, double angle_degrees) override {
    // The gradient runs through the centre of the path's bounds along the
    // angle, from the first to the last point of the bounds it reaches.
    const double a = angle_degrees * M_PI / 180.0;
    const double dx = std::cos(a), dy = std::sin(a);
    const double cx = bx_ + bw_ / 2, cy = by_ + bh_ / 2;
    // Half the extent of the bounds along the gradient's direction. For the 15.6 square at 135
    // degrees this is about 11.03, so the gradient runs from the bottom right corner to the top
    // left one.
    const double half = (bw_ * std::fabs(dx) + bh_ * std::fabs(dy)) / 2;
    cairo_pattern_t* p = cairo_pattern_create_linear(cx - dx * half, cy - dy * half, cx + dx * half, cy + dy * half);
    if (cairo_pattern_status(p) != CAIRO_STATUS_SUCCESS) {
      cairo_pattern_destroy(p);
      return;  // no gradient: the step is skipped
    }
    cairo_pattern_add_color_stop_rgba(p, 0, start.r, start.g, start.b, start.a);
    cairo_pattern_add_color_stop_rgba(p, 1, end.r, end.g, end.b, end.a);
    cairo_set_source(cr_, p);
    cairo_fill_preserve(cr_);
    // The context keeps its own reference to the source pattern, so this one can be released.
    cairo_pattern_destroy(p);
  }
  void stroke_path(const Rgba& c, double width, bool round) override {
    cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a);
    cairo_set_line_width(cr_, width);
    cairo_set_line_cap(cr_, round ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
    cairo_set_line_join(cr_, round ? CAIRO_LINE_JOIN_ROUND : CAIRO_LINE_JOIN_MITER);
    cairo_stroke_preserve(cr_);
  }
  void begin_path(double x, double y) override {
    cairo_new_path(cr_);
    cairo_move_to(cr_, x, y);
  }
  void line_to(double x, double y) override { cairo_line_to(cr_, x, y); }

 private:
  cairo_t* cr_;
  double bx_ = 0, by_ = 0, bw_ = 0, bh_ = 0;  // bounds of the last rounded rectangle
};

}  // namespace

bool write_status_image_png(bool running, const std::string& path, int scale) {
  if (scale < 1) scale = 1;
  const int px = static_cast<int>(kStatusImageSize) * scale;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, px, px);
  cairo_t* cr = cairo_create(surface);
  // Points with the origin at the bottom left, y upwards.
  cairo_translate(cr, 0, px);
  // The shift is in pixels and so comes before the scaling. At scale 2, y = 0 lands at pixel 36
  // and y = 18 at pixel 0.
  cairo_scale(cr, scale, -scale);
  CairoCanvas canvas(cr);
  draw_brand_status_image(canvas, running);
  cairo_destroy(cr);
  // A surface that could not be created carries an error status, which the write reports, so that
  // case also gives false.
  bool ok = cairo_surface_write_to_png(surface, path.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

}  // namespace lumora::menubar
