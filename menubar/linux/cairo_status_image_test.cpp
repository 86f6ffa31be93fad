#include "menubar/linux/cairo_status_image.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>

namespace lumora::menubar {
namespace {

struct Pixel {
  int r, g, b, a;  // straight (not premultiplied) 0..255
};

class StatusImage {
 public:
  static constexpr int kScale = 8;
  StatusImage(bool running) {
    path_ = (std::filesystem::temp_directory_path() /
             ("menubar_image_" + std::to_string(::getpid()) + (running ? "_on.png" : "_off.png")))
                .string();
    EXPECT_TRUE(write_status_image_png(running, path_, kScale));
    surface_ = cairo_image_surface_create_from_png(path_.c_str());
  }
  ~StatusImage() {
    cairo_surface_destroy(surface_);
    std::filesystem::remove(path_);
  }
  int size() const { return cairo_image_surface_get_width(surface_); }
  // The pixel at point (x, y), with y growing upwards as in the drawing.
  Pixel at(double x, double y) const {
    int px = static_cast<int>(x * kScale);
    int py = static_cast<int>((18.0 - y) * kScale);
    const auto* row = cairo_image_surface_get_data(surface_) + py * cairo_image_surface_get_stride(surface_);
    uint32_t v = reinterpret_cast<const uint32_t*>(row)[px];
    int a = v >> 24;
    auto un = [a](int c) { return a ? (c * 255 + a / 2) / a : 0; };
    return Pixel{un((v >> 16) & 0xff), un((v >> 8) & 0xff), un(v & 0xff), a};
  }

 private:
  std::string path_;
  cairo_surface_t* surface_;
};

TEST(StatusImageTest, BothVariantsHaveBadgeBorderAndThreeDiamondEdges) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "running" : "offline");
    StatusImage img(running);
    ASSERT_EQ(img.size(), 18 * StatusImage::kScale);

    // Outside the rounded badge: the corners stay transparent.
    EXPECT_EQ(img.at(0.3, 0.3).a, 0);
    EXPECT_EQ(img.at(17.7, 17.7).a, 0);
    EXPECT_EQ(img.at(1.6, 1.6).a, 0);  // cut away by the 4.8 corner radius

    // Badge fill (grey under the gradient), away from the diamond.
    Pixel fill = img.at(4.0, 9.0);
    if (running) {
      EXPECT_GE(fill.a, 250);  // 0.98 fill under the gradient
      EXPECT_LT(fill.r, 40);
      EXPECT_GT(fill.b, fill.r);  // cyan tint of the gradient
    } else {
      EXPECT_GE(fill.a, 229);
      EXPECT_LE(fill.a, 240);
      EXPECT_NEAR(fill.r, 90, 25);
      EXPECT_LE(std::abs(fill.r - fill.g), 6);
    }

    // Border: the badge edge carries the lighter border colour.
    Pixel border = img.at(1.25, 9.0);
    if (running) {
      EXPECT_GT(border.g, 110);
      EXPECT_GT(border.b, 130);
    } else {
      EXPECT_GT(border.r, 140);
    }

    // Diamond: top->right, right->bottom and bottom->left are drawn ...
    for (auto [x, y] : {std::pair{10.5, 10.5}, std::pair{10.5, 7.5}, std::pair{7.5, 7.5}}) {
      Pixel p = img.at(x, y);
      EXPECT_GT(p.r, running ? 130 : 190) << x << "," << y;
      EXPECT_GT(p.g, 200) << x << "," << y;
    }
    // ... and left->top is not: that edge shows the badge fill.
    Pixel open = img.at(7.5, 10.5);
    EXPECT_LT(open.g, 140);
    EXPECT_NEAR(open.r, fill.r, 12);
  }
}

TEST(StatusImageTest, GradientRunsFromLowerRightToUpperLeft) {
  // Start colour (alpha 0.34) at the lower right, end colour (0.12) at the
  // upper left: the running badge is more strongly tinted at the lower right.
  StatusImage img(true);
  Pixel lower_right = img.at(13.5, 4.5);
  Pixel upper_left = img.at(4.5, 13.5);
  EXPECT_GT(lower_right.g, upper_left.g);
  EXPECT_GT(lower_right.b, upper_left.b);
}

}  // namespace
}  // namespace lumora::menubar
