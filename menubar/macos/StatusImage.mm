// The status image on NSBezierPath and NSGradient, from the shared drawing
// steps.
#import "menubar/macos/MacPlatform.h"

#include "menubar/core/status_image.h"

using lumora::menubar::Rgba;

namespace {

NSColor* ColorFor(const Rgba& c) {
  if (c.r == c.g && c.g == c.b) return [NSColor colorWithCalibratedWhite:c.r alpha:c.a];
  return [NSColor colorWithCalibratedRed:c.r green:c.g blue:c.b alpha:c.a];
}

class BezierCanvas final : public lumora::menubar::StatusCanvas {
 public:
  void rounded_rect_path(double x, double y, double w, double h, double rx, double ry) override {
    path_ = [NSBezierPath bezierPathWithRoundedRect:NSMakeRect(x, y, w, h) xRadius:rx yRadius:ry];
  }
  void save() override { [NSGraphicsContext saveGraphicsState]; }
  void clip_to_path() override { [path_ addClip]; }
  void restore() override { [NSGraphicsContext restoreGraphicsState]; }
  void fill_path(const Rgba& color) override {
    [ColorFor(color) setFill];
    [path_ fill];
  }
  void fill_path_with_gradient(const Rgba& start, const Rgba& end, double angle_degrees) override {
    NSGradient* gradient = [[NSGradient alloc] initWithStartingColor:ColorFor(start) endingColor:ColorFor(end)];
    if (gradient == nil) return;
    [gradient drawInBezierPath:path_ angle:angle_degrees];
  }
  void stroke_path(const Rgba& color, double line_width, bool round) override {
    [ColorFor(color) setStroke];
    path_.lineWidth = line_width;
    if (round) {
      path_.lineCapStyle = NSLineCapStyleRound;
      path_.lineJoinStyle = NSLineJoinStyleRound;
    }
    [path_ stroke];
  }
  void begin_path(double x, double y) override {
    path_ = [NSBezierPath bezierPath];
    [path_ moveToPoint:NSMakePoint(x, y)];
  }
  void line_to(double x, double y) override { [path_ lineToPoint:NSMakePoint(x, y)]; }

 private:
  NSBezierPath* path_ = nil;
};

}  // namespace

NSImage* LumoraMakeBrandStatusImage(BOOL running) {
  const bool flag = running;
  NSImage* image = [NSImage imageWithSize:NSMakeSize(lumora::menubar::kStatusImageSize, lumora::menubar::kStatusImageSize)
                                  flipped:NO
                           drawingHandler:^BOOL(NSRect rect) {
                             (void)rect;
                             BezierCanvas canvas;
                             lumora::menubar::draw_brand_status_image(canvas, flag);
                             return YES;
                           }];
  [image setTemplate:NO];
  return image;
}
