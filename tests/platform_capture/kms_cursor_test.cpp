// KMS cursor blending and copying, and GAMMA_LUT blobs.
#include "platform/linux/capture/kms_cursor.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/log_capture.h"

namespace {

  using namespace platf::kms;
  using test_support::logged;

  std::vector<std::uint8_t> solid(int w, int h, std::array<std::uint8_t, 4> bgra) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w * h * 4));
    for (std::size_t i = 0; i < out.size(); i += 4) {
      std::memcpy(&out[i], bgra.data(), 4);
    }
    return out;
  }

  TEST(kms_cursor_blend, pixels_table) {
    struct case_t {
      const char *what;
      std::array<std::uint8_t, 4> cursor;  // B, G, R, A
      std::array<std::uint8_t, 4> image;
      std::array<std::uint8_t, 4> result;
    };
    const case_t cases[] {
      {"transparent black leaves the pixel", {0, 0, 0, 0}, {10, 20, 30, 40}, {10, 20, 30, 40}},
      {"opaque replaces all four bytes", {1, 2, 3, 255}, {10, 20, 30, 40}, {1, 2, 3, 255}},
      {"half alpha, premultiplied", {50, 0, 100, 128}, {200, 200, 200, 7}, {50 + 100, 100, 100 + 100, 7}},
      // Not premultiplied: 250 + 200 * 127 / 255 would wrap to a dark 94.
      {"saturates instead of wrapping", {250, 250, 250, 128}, {200, 200, 200, 9}, {255, 255, 255, 9}},
    };
    for (const auto &c : cases) {
      auto image = solid(1, 1, c.image);
      blend_cursor(c.cursor.data(), 1, 1, 0, 0, image.data(), 1, 1, 4);
      EXPECT_EQ((std::array<std::uint8_t, 4> {image[0], image[1], image[2], image[3]}), c.result) << c.what;
    }
  }

  TEST(kms_cursor_blend, clips_to_the_image) {
    // A 4x4 opaque cursor whose pixel (c, r) carries c in blue and r in green.
    std::vector<std::uint8_t> cursor(4 * 4 * 4);
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) {
        auto *p = &cursor[static_cast<std::size_t>((r * 4 + c) * 4)];
        p[0] = static_cast<std::uint8_t>(c + 1);
        p[1] = static_cast<std::uint8_t>(r + 1);
        p[3] = 255;
      }
    }
    struct case_t {
      int cx, cy;
      int drawn;  // image pixels changed
      int first_c, first_r;  // cursor pixel at the first drawn image pixel
      int at_x, at_y;  // that image pixel
    };
    const case_t cases[] {
      {-2, -1, 6, 2, 1, 0, 0},  // negative position: from image row and column 0
      {6, 4, 4, 0, 0, 6, 4},  // past the right and bottom edges
      {1, 1, 16, 0, 0, 1, 1},
      {-4, 0, 0, 0, 0, 0, 0},  // fully left of the image
      {8, 0, 0, 0, 0, 0, 0},  // fully right of it
    };
    for (const auto &c : cases) {
      // An 8x6 image with a row pitch of 40 bytes (2 padding pixels).
      std::vector<std::uint8_t> image(40 * 6, 0);
      blend_cursor(cursor.data(), 4, 4, c.cx, c.cy, image.data(), 8, 6, 40);
      int drawn = 0;
      for (int y = 0; y < 6; ++y) {
        for (int x = 0; x < 10; ++x) {
          const auto *p = &image[static_cast<std::size_t>(y * 40 + x * 4)];
          if (p[3] == 255) {
            ++drawn;
            EXPECT_LT(x, 8) << "padding written at " << c.cx << ',' << c.cy;
          }
        }
      }
      EXPECT_EQ(drawn, c.drawn) << c.cx << ',' << c.cy;
      if (c.drawn) {
        const auto *p = &image[static_cast<std::size_t>(c.at_y * 40 + c.at_x * 4)];
        EXPECT_EQ(p[0], c.first_c + 1) << c.cx << ',' << c.cy;
        EXPECT_EQ(p[1], c.first_r + 1) << c.cx << ',' << c.cy;
      }
    }
  }

  TEST(kms_cursor_copy, takes_the_source_rectangle) {
    // An 8x4 framebuffer, 40-byte rows, each byte its own offset.
    std::vector<std::uint8_t> fb(40 * 4);
    for (std::size_t i = 0; i < fb.size(); ++i) {
      fb[i] = static_cast<std::uint8_t>(i);
    }
    std::vector<std::uint8_t> out;
    copy_cursor_rect(fb.data(), 40, 2, 1, 3, 2, out);
    ASSERT_EQ(out.size(), 3u * 2 * 4);
    EXPECT_EQ(out[0], 40 + 8);
    EXPECT_EQ(out[12], 80 + 8);
    // Packed rows from column 0 are copied in one piece.
    std::vector<std::uint8_t> packed(16 * 4);
    for (std::size_t i = 0; i < packed.size(); ++i) {
      packed[i] = static_cast<std::uint8_t>(i);
    }
    copy_cursor_rect(packed.data(), 16, 0, 1, 4, 3, out);
    ASSERT_EQ(out.size(), 48u);
    EXPECT_EQ(out[0], 16);
    EXPECT_EQ(out[47], 63);
  }

  std::vector<std::uint8_t> lut_blob(std::size_t entries) {
    std::vector<std::uint8_t> blob(entries * 8);
    for (std::size_t i = 0; i < entries; ++i) {
      const std::uint16_t v[4] {static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(i * 2), static_cast<std::uint16_t>(i * 3), 0xFFFF};
      std::memcpy(&blob[i * 8], v, 8);
    }
    return blob;
  }

  TEST(kms_gamma, blobs_table) {
    struct case_t {
      std::size_t bytes;
      bool valid;
    };
    for (const auto &c : {case_t {0, false}, case_t {8, false}, case_t {12, false}, case_t {20, false}, case_t {16, true}, case_t {8192, true}}) {
      auto blob = lut_blob(c.bytes / 8);
      blob.resize(c.bytes);
      const auto table = parse_gamma_blob(blob);
      EXPECT_EQ(table != nullptr, c.valid) << c.bytes;
      if (table) {
        EXPECT_EQ(table->size(), c.bytes / 8);
        EXPECT_EQ(table->back().green, (c.bytes / 8 - 1) * 2);
        EXPECT_EQ(table->back().blue, (c.bytes / 8 - 1) * 3);
      }
    }
  }

  TEST(kms_gamma, the_property_is_followed_by_blob_id) {
    std::map<std::uint64_t, std::vector<std::uint8_t>> blobs {{7, std::vector<std::uint8_t>(12)}, {9, lut_blob(1024)}};
    int reads = 0;
    const auto read = [&](std::uint64_t id) -> std::optional<std::vector<std::uint8_t>> {
      ++reads;
      const auto it = blobs.find(id);
      return it == blobs.end() ? std::nullopt : std::optional {it->second};
    };
    gamma_state_t state;
    test_support::log_capture_t log {0, "gamma"};
    state.update(7, read);
    state.update(7, read);
    EXPECT_EQ(state.table, nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string> {"Warning: Ignoring invalid CRTC GAMMA_LUT blob [7]"});
    state.update(9, read);
    state.update(9, read);
    ASSERT_NE(state.table, nullptr);
    EXPECT_EQ(state.table->size(), 1024u);
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(logged(log, "Info: Applying 1024-entry CRTC GAMMA_LUT during KMS capture."));
    // An image keeps the table it was given while the display moves on.
    const auto held = state.table;
    state.update(0, read);
    EXPECT_EQ(state.table, nullptr);
    EXPECT_EQ(held->size(), 1024u);
    state.update(11, read);  // unreadable
    EXPECT_TRUE(logged(log, "Warning: Ignoring invalid CRTC GAMMA_LUT blob [11]"));
    EXPECT_EQ(log.lines().size(), 3u);
  }

}  // namespace
