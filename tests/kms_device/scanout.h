// A DRM master of the test's own on a virtual KMS card: it lights the first
// connected connector with a dumb buffer holding a known pattern and can put
// a 64x64 ARGB cursor on the cursor plane, as a compositor would. Capture
// then reads them through its own, non-master descriptor.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kms_device {

  // The primary plane's colour at (x, y), as XRGB8888.
  constexpr std::uint32_t pattern_pixel(std::uint32_t x, std::uint32_t y) {
    return 0xff000000u | (x & 0xffu) << 16 | (y & 0xffu) << 8 | 0x5au;
  }

  // The whole primary plane as BGRA bytes, as XRGB8888 lies in memory.
  std::vector<std::uint8_t> pattern_bgra(std::uint32_t width, std::uint32_t height);

  // Whether the chroma sample of the NV12 plane at (column, row) has a
  // neighbourhood straddling a place where the pattern wraps (every 256
  // pixels): there the siting of two chroma filters differs widely.
  constexpr bool chroma_near_pattern_wrap(int column, int row) {
    const auto near = [](int v) { return v % 256 >= 254 || v % 256 <= 1; };
    return near(column / 2 * 2) || near(row * 2);
  }

  constexpr int cursor_side = 64;

  // The cursor's ARGB8888 pixel at (x, y) of its 64x64 image:
  // an opaque border and diagonal, a half-transparent band, clear elsewhere.
  constexpr std::uint32_t cursor_pixel(int x, int y) {
    if (x < 2 || y < 2 || x >= cursor_side - 2 || y >= cursor_side - 2 || x == y) {
      return 0xff20c040u;
    }
    if (y >= 30 && y < 34) {
      return 0x80c08010u;  // not premultiplied: red saturates over the pattern
    }
    return 0;
  }

  class scanout_t {
  public:
    // Opens the first card whose driver is `driver`; `ok()` tells whether it
    // took the mode (the reason is in `error`).
    explicit scanout_t(const std::string &driver = "vkms");
    ~scanout_t();
    scanout_t(const scanout_t &) = delete;
    scanout_t &operator=(const scanout_t &) = delete;

    bool ok() const { return error.empty(); }

    // Shows the cursor with its top-left corner at (x, y) of the CRTC.
    bool show_cursor(int x, int y);
    bool hide_cursor();

    // Shows the cursor's image on the overlay plane too (at 10, 10).
    bool show_overlay();

    std::string error;
    std::string path;  // e.g. /dev/dri/card0
    std::string connector_name;  // e.g. Virtual-1
    int fd = -1;
    std::uint32_t crtc_id = 0;
    std::uint32_t primary_plane_id = 0;
    std::uint32_t cursor_plane_id = 0;
    std::uint32_t overlay_plane_id = 0;  // 0: the card offers none
    std::uint32_t width = 0;
    std::uint32_t height = 0;

  private:
    struct dumb_t {
      std::uint32_t handle = 0;
      std::uint32_t pitch = 0;
      std::uint64_t size = 0;
      std::uint32_t fb_id = 0;
    };

    bool make_dumb(std::uint32_t w, std::uint32_t h, std::uint32_t format, dumb_t &out, std::uint32_t (*pixel)(std::uint32_t, std::uint32_t));
    void free_dumb(dumb_t &b);

    dumb_t primary_;
    dumb_t cursor_;
  };

}  // namespace kms_device
