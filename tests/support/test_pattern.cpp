// The X11 test pattern and its reader.
#include "support/test_pattern.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>

namespace test_support {

  namespace {

    constexpr int counter_bits = 16;

    // Block i of the counter rows: x from (2 + i) / 20 of the width, each
    // 1/20 wide; the counter row at 1/10..2/10 of the height, the inverse
    // row at 2/10..3/10.
    struct box_t {
      int x, y, w, h;
    };

    box_t counter_box(int i, bool inverse, int width, int height) {
      return {width * (2 + i) / 20, height * (inverse ? 2 : 1) / 10, width / 20, height / 10};
    }

    constexpr unsigned long bar_colours[8] {0xFFFFFF, 0xFFFF00, 0x00FFFF, 0x00FF00, 0xFF00FF, 0xFF0000, 0x0000FF, 0x000000};

  }  // namespace

  test_pattern_t::~test_pattern_t() {
    auto *display = static_cast<Display *>(display_);
    if (display) {
      if (gc_) {
        XFreeGC(display, static_cast<GC>(gc_));
      }
      if (window_) {
        XDestroyWindow(display, window_);
      }
      XCloseDisplay(display);
    }
  }

  bool test_pattern_t::open(const std::string &name) {
    auto *display = XOpenDisplay(name.c_str());
    if (!display) {
      error_ = "cannot open display " + name;
      return false;
    }
    display_ = display;
    const int screen = DefaultScreen(display);
    width_ = DisplayWidth(display, screen);
    height_ = DisplayHeight(display, screen);
    if (DefaultDepth(display, screen) < 24) {
      error_ = "the pattern needs a 24-bit screen";
      return false;
    }
    XSetWindowAttributes attributes {};
    attributes.override_redirect = True;
    attributes.background_pixel = 0x404040;
    window_ = XCreateWindow(display, RootWindow(display, screen), 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0,
                            CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
    gc_ = XCreateGC(display, window_, 0, nullptr);
    XMapRaised(display, window_);
    XSync(display, False);
    return true;
  }

  void test_pattern_t::paint(std::uint32_t counter) {
    auto *display = static_cast<Display *>(display_);
    auto gc = static_cast<GC>(gc_);
    auto fill = [&](unsigned long colour, int x, int y, int w, int h) {
      XSetForeground(display, gc, colour);
      XFillRectangle(display, window_, gc, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h));
    };
    fill(0x404040, 0, 0, width_, height_);
    for (int i = 0; i < counter_bits; ++i) {
      const bool bit = (counter >> i) & 1;
      const auto top = counter_box(i, false, width_, height_);
      const auto bottom = counter_box(i, true, width_, height_);
      fill(bit ? 0xFFFFFF : 0x000000, top.x, top.y, top.w, top.h);
      fill(bit ? 0x000000 : 0xFFFFFF, bottom.x, bottom.y, bottom.w, bottom.h);
    }
    // Colour bars across the middle.
    for (int i = 0; i < 8; ++i) {
      fill(bar_colours[i], width_ * i / 8, height_ * 4 / 10, width_ / 8 + 1, height_ * 3 / 10);
    }
    // A bar that moves with the counter across the bottom band.
    const int step = width_ / 40;
    fill(0xE0E0E0, static_cast<int>(counter % 40) * step, height_ * 8 / 10, step, height_ / 10);
    XSync(display, False);
  }

  std::vector<std::uint8_t> test_pattern_t::grab() {
    auto *display = static_cast<Display *>(display_);
    std::vector<std::uint8_t> rgb;
    XImage *image = XGetImage(display, RootWindow(display, DefaultScreen(display)), 0, 0, static_cast<unsigned>(width_),
                              static_cast<unsigned>(height_), AllPlanes, ZPixmap);
    if (!image) {
      return rgb;
    }
    rgb.resize(static_cast<std::size_t>(width_) * height_ * 3);
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        const unsigned long pixel = XGetPixel(image, x, y);
        auto *out = &rgb[(static_cast<std::size_t>(y) * width_ + x) * 3];
        out[0] = static_cast<std::uint8_t>(pixel >> 16);
        out[1] = static_cast<std::uint8_t>(pixel >> 8);
        out[2] = static_cast<std::uint8_t>(pixel);
      }
    }
    XDestroyImage(image);
    return rgb;
  }

  std::optional<std::uint32_t> read_pattern_counter(const std::vector<std::uint8_t> &rgb, int width, int height) {
    if (width <= 0 || height <= 0 || rgb.size() < static_cast<std::size_t>(width) * height * 3) {
      return std::nullopt;
    }
    // The mean brightness of the middle half of a block: robust to the
    // smearing of the block's edges by the encoder.
    auto bright = [&](const box_t &b) -> std::optional<bool> {
      long sum = 0;
      long count = 0;
      for (int y = b.y + b.h / 4; y < b.y + b.h * 3 / 4; ++y) {
        for (int x = b.x + b.w / 4; x < b.x + b.w * 3 / 4; ++x) {
          const auto *p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
          sum += p[0] + p[1] + p[2];
          ++count;
        }
      }
      if (count == 0) {
        return std::nullopt;
      }
      const long mean = sum / (3 * count);
      if (mean > 160) {
        return true;
      }
      if (mean < 96) {
        return false;
      }
      return std::nullopt;
    };
    std::uint32_t counter = 0;
    for (int i = 0; i < counter_bits; ++i) {
      const auto top = bright(counter_box(i, false, width, height));
      const auto bottom = bright(counter_box(i, true, width, height));
      if (!top || !bottom || *top == *bottom) {
        return std::nullopt;
      }
      counter |= static_cast<std::uint32_t>(*top) << i;
    }
    return counter;
  }

  picture_difference_t compare_pictures(const std::vector<std::uint8_t> &a, const std::vector<std::uint8_t> &b, int limit) {
    picture_difference_t out;
    if (a.size() != b.size() || a.empty()) {
      out.mean = 255;
      out.outside = 1;
      return out;
    }
    std::uint64_t sum = 0;
    std::size_t outside = 0;
    for (std::size_t i = 0; i + 2 < a.size(); i += 3) {
      bool off = false;
      for (int c = 0; c < 3; ++c) {
        const int d = std::abs(static_cast<int>(a[i + c]) - static_cast<int>(b[i + c]));
        sum += static_cast<std::uint64_t>(d);
        off = off || d > limit;
      }
      outside += off ? 1 : 0;
    }
    out.mean = static_cast<double>(sum) / static_cast<double>(a.size());
    out.outside = static_cast<double>(outside) / static_cast<double>(a.size() / 3);
    return out;
  }

}  // namespace test_support
