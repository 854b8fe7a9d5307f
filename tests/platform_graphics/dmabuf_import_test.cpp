// DMA-BUF attribute lists, the refused direct import and the CPU upload
// fallback (on memfd buffers that stand in for linear DMA-BUFs), blank
// frames and two-plane targets.
#include "platform/linux/graphics/dmabuf_import.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <map>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "foundation/log_capture.h"
#include "gl_fixture.h"

namespace {

  using graphics_test::gl_test;
  using test_support::logged;

  constexpr std::uint32_t xr24 = 0x34325258;
  constexpr std::uint32_t ab24 = 0x34324241;
  constexpr std::uint32_t nv12 = 0x3231564E;

  std::map<egl::egl_attrib, egl::egl_attrib> as_map(const std::vector<egl::egl_attrib> &list) {
    std::map<egl::egl_attrib, egl::egl_attrib> result;
    for (std::size_t i = 0; i + 1 < list.size(); i += 2) {
      result[list[i]] = list[i + 1];
    }
    return result;
  }

  TEST(dmabuf_attributes, list_present_planes_and_modifier_halves) {
    struct case_t {
      const char *name;
      std::array<int, 4> fds;
      std::uint64_t modifier;
      std::vector<egl::egl_attrib> present;  // plane fd attributes expected
      bool modifiers;
    };
    const case_t cases[] {
      {"one plane, no modifier", {7, -1, -1, -1}, egl::drm_format_mod_invalid, {0x3272}, false},
      {"planes 0 and 2", {7, -1, 9, -1}, egl::drm_format_mod_invalid, {0x3272, 0x3278}, false},
      {"four planes with a modifier", {7, 8, 9, 10}, 0x0100000000000002ull, {0x3272, 0x3275, 0x3278, 0x3440}, true},
    };
    for (const auto &c : cases) {
      egl::surface_descriptor_t sd;
      sd.width = 1920;
      sd.height = 1080;
      sd.fourcc = xr24;
      sd.fds = c.fds;
      sd.modifier = c.modifier;
      sd.pitches = {7680, 7681, 7682, 7683};
      sd.offsets = {0, 100, 200, 300};
      const auto list = egl::make_dmabuf_attributes(sd);
      ASSERT_FALSE(list.empty());
      EXPECT_EQ(list.back(), 0x3038) << c.name;
      EXPECT_EQ(list.size() % 2, 1u) << c.name;
      auto map = as_map(list);
      EXPECT_EQ(map[0x3057], 1920) << c.name;
      EXPECT_EQ(map[0x3056], 1080) << c.name;
      EXPECT_EQ(map[0x3271], xr24) << c.name;
      const egl::egl_attrib fd_attrs[] {0x3272, 0x3275, 0x3278, 0x3440};
      const egl::egl_attrib lo_attrs[] {0x3443, 0x3445, 0x3447, 0x3449};
      const egl::egl_attrib pitch_attrs[] {0x3274, 0x3277, 0x327A, 0x3442};
      for (int i = 0; i < 4; ++i) {
        const bool expected = std::find(c.present.begin(), c.present.end(), fd_attrs[i]) != c.present.end();
        EXPECT_EQ(map.count(fd_attrs[i]), expected ? 1u : 0u) << c.name << " plane " << i;
        EXPECT_EQ(map.count(lo_attrs[i]), expected && c.modifiers ? 1u : 0u) << c.name << " plane " << i;
        if (expected) {
          EXPECT_EQ(map[fd_attrs[i]], c.fds[i]);
          EXPECT_EQ(map[pitch_attrs[i]], 7680 + i);
        }
        if (expected && c.modifiers) {
          EXPECT_EQ(map[lo_attrs[i]], 2);
          EXPECT_EQ(map[lo_attrs[i] + 1], 0x01000000);
        }
      }
    }
  }

  // A memfd of `size` bytes whose rows carry B, G, R, X pixels of value
  // (x, y, x + y) from `offset` on.
  int frame_memfd(int width, int height, std::uint32_t pitch, std::uint32_t offset, std::size_t size) {
    int fd = memfd_create("frame", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    std::vector<std::uint8_t> bytes(size, 0xEE);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const std::size_t at = offset + static_cast<std::size_t>(y) * pitch + static_cast<std::size_t>(x) * 4;
        if (at + 4 <= size) {
          bytes[at] = static_cast<std::uint8_t>(x);
          bytes[at + 1] = static_cast<std::uint8_t>(y);
          bytes[at + 2] = static_cast<std::uint8_t>(x + y);
          bytes[at + 3] = 0xFF;
        }
      }
    }
    EXPECT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return fd;
  }

  egl::surface_descriptor_t descriptor(int fd, int width, int height, std::uint32_t pitch, std::uint32_t offset, std::uint32_t code = xr24,
                                       std::uint64_t modifier = egl::drm_format_mod_linear) {
    egl::surface_descriptor_t sd;
    sd.width = width;
    sd.height = height;
    sd.fds[0] = fd;
    sd.fourcc = code;
    sd.modifier = modifier;
    sd.pitches[0] = pitch;
    sd.offsets[0] = offset;
    return sd;
  }

  TEST_F(gl_test, a_driver_without_dma_buf_import_refuses_the_image) {
    // make_display loads the image entry points before it refuses the display.
    EXPECT_FALSE(egl::make_display(x_, egl::platform_e::x11));
    int fd = frame_memfd(4, 4, 16, 0, 64);
    auto sd = descriptor(fd, 4, 4, 16, 0);
    test_support::log_capture_t log {0, "import"};
    EXPECT_FALSE(egl::import_rgb_dmabuf(display_, sd));
    EXPECT_TRUE(logged(log, "Error: Couldn't import RGB Image: 0000300"));
    close(fd);
  }

  TEST_F(gl_test, cpu_upload_reads_linear_frames_within_their_buffer) {
    egl::reset_fallback_warnings();
    test_support::log_capture_t log {0, "upload"};

    // A padded pitch: rows of 3 pixels in 16 bytes, after a 32-byte offset.
    int fd = frame_memfd(3, 2, 16, 32, 32 + 2 * 16);
    auto sd = descriptor(fd, 3, 2, 16, 32);
    sd.managed_virtual_framebuffer = true;
    auto rgb = egl::upload_rgb_dmabuf_cpu(display_, sd);
    ASSERT_TRUE(rgb);
    const auto pixels = read_texture(rgb->tex[0], 3, 2, gl::k::bgra, 4);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        const auto *p = &pixels[static_cast<std::size_t>((y * 3 + x) * 4)];
        EXPECT_EQ(p[0], x);
        EXPECT_EQ(p[1], y);
        EXPECT_EQ(p[2], x + y);
      }
    }
    // Row length and the bound texture are put back.
    EXPECT_EQ(gl::ctx().GetError(), gl::k::no_error);
    // The two warnings come once per process.
    EXPECT_TRUE(logged(log, "Warning: Managed virtual framebuffer rejected direct GPU import (fourcc=34325258, modifier=0000000000000000); using the linear CPU upload fallback."));
    EXPECT_TRUE(logged(log, "Warning: Using CPU DMA-BUF upload fallback for cross-device KMS capture."));
    EXPECT_TRUE(egl::upload_rgb_dmabuf_cpu(display_, sd));
    int warnings = 0;
    for (const auto &line : log.lines()) {
      warnings += line.rfind("Warning:", 0) == 0;
    }
    EXPECT_EQ(warnings, 2);
    close(fd);

    // 1920 pixels in 7680 bytes per row upload; an absent modifier is linear too.
    fd = frame_memfd(1920, 8, 7680, 0, 7680 * 8);
    EXPECT_TRUE(egl::upload_rgb_dmabuf_cpu(display_, descriptor(fd, 1920, 8, 7680, 0, xr24, egl::drm_format_mod_invalid)));
    EXPECT_TRUE(egl::upload_rgb_dmabuf_cpu(display_, descriptor(fd, 1920, 8, 7680, 0, ab24)));
    close(fd);
  }

  TEST_F(gl_test, cpu_upload_refuses_what_it_cannot_read) {
    int fd = frame_memfd(1920, 8, 7680, 0, 7680 * 8);
    struct case_t {
      const char *name;
      egl::surface_descriptor_t sd;
      const char *line;  // null: refused without a message
    };
    const case_t cases[] {
      {"tiled modifier", descriptor(fd, 1920, 8, 7680, 0, xr24, 0x0100000000000001ull), "Error: CPU DMA-BUF upload requires a linear framebuffer modifier."},
      {"NV12", descriptor(fd, 1920, 8, 7680, 0, nv12), "Error: CPU DMA-BUF upload does not support fourcc 3231564E"},
      {"pitch not a multiple of 4", descriptor(fd, 1920, 8, 7682, 0), nullptr},
      {"zero pitch", descriptor(fd, 1920, 8, 0, 0), nullptr},
      {"no plane", descriptor(-1, 1920, 8, 7680, 0), nullptr},
      {"zero height", descriptor(fd, 1920, 0, 7680, 0), nullptr},
      // A pitch shorter than a row would read each row past its end.
      {"pitch shorter than a row", descriptor(fd, 1920, 8, 7676, 0), nullptr},
      // The buffer is one row short of the frame at this offset: mapping it
      // would succeed, and reading the last row would fault.
      {"buffer shorter than the frame", descriptor(fd, 1920, 8, 7680, 7680), "Error: RGB DMA-BUF of 61440 bytes is smaller than its 69120-byte frame"},
      {"more rows than the buffer holds", descriptor(fd, 1920, 4096, 7680, 0), "Error: RGB DMA-BUF of 61440 bytes is smaller than its 31457280-byte frame"},
    };
    for (const auto &c : cases) {
      test_support::log_capture_t log {0, "upload"};
      EXPECT_FALSE(egl::upload_rgb_dmabuf_cpu(display_, c.sd)) << c.name;
      if (c.line) {
        EXPECT_EQ(log.lines(), std::vector<std::string> {c.line}) << c.name;
      } else {
        EXPECT_TRUE(log.lines().empty()) << c.name;
      }
    }
    close(fd);
  }

  // The storage the blank frame gets, filled white as soon as it exists: a
  // new texture can read back as zero (llvmpipe's do) without any clear.
  void (*real_tex_storage)(gl::GLenum, gl::GLsizei, gl::GLenum, gl::GLsizei, gl::GLsizei) = nullptr;
  void tex_storage_filled_white(gl::GLenum target, gl::GLsizei levels, gl::GLenum format, gl::GLsizei width, gl::GLsizei height) {
    real_tex_storage(target, levels, format, width, height);
    const std::vector<std::uint8_t> white(static_cast<std::size_t>(width) * height * 4, 0xff);
    gl::ctx().TexSubImage2D(target, 0, 0, 0, width, height, gl::k::rgba, gl::k::unsigned_byte, white.data());
  }

  TEST_F(gl_test, a_blank_frame_is_black_at_the_image_size) {
    auto &table = gl::detail::thread_table;
    real_tex_storage = table.TexStorage2D;
    table.TexStorage2D = tex_storage_filled_white;
    auto rgb = egl::create_blank(6, 4);
    table.TexStorage2D = real_tex_storage;
    EXPECT_EQ(rgb.image, nullptr);
    const auto pixels = read_texture(rgb.tex[0], 6, 4, gl::k::rgba, 4);
    EXPECT_TRUE(std::all_of(pixels.begin(), pixels.end(), [](auto v) { return v == 0; }));
  }

  TEST_F(gl_test, targets_take_their_plane_formats_from_the_pixel_format) {
    struct case_t {
      AVPixelFormat format;
      int uv_width, uv_height;
      bool sixteen;
    };
    const case_t cases[] {
      {AV_PIX_FMT_NV12, 8, 4, false},
      {AV_PIX_FMT_P010, 8, 4, true},
      {AV_PIX_FMT_YUV444P, 16, 8, false},
    };
    for (const auto &c : cases) {
      auto target = egl::create_target(16, 8, c.format);
      ASSERT_TRUE(target) << c.format;
      EXPECT_EQ(target->buf.size(), 2u);
      const int bytes = c.sixteen ? 2 : 1;
      const auto type = c.sixteen ? gl::k::unsigned_short : gl::k::unsigned_byte;
      auto y = read_texture(target->tex[0], 16, 8, gl::k::red, 1, type, bytes);
      EXPECT_TRUE(std::all_of(y.begin(), y.end(), [](auto v) { return v == 0; })) << c.format;
      auto uv = read_texture(target->tex[1], c.uv_width, c.uv_height, gl::k::rg, 2, type, bytes);
      if (c.sixteen) {
        EXPECT_EQ(uv[0] | uv[1] << 8, 32768) << c.format;
      } else {
        EXPECT_TRUE(std::all_of(uv.begin(), uv.end(), [](auto v) { return v == 128; })) << c.format;
      }
      // Only the size given: the rest of a larger read would be garbage.
      const auto &g = gl::ctx();
      gl::GLint width = 0;
      g.BindTexture(gl::k::texture_2d, target->tex[1]);
      reinterpret_cast<void (*)(gl::GLenum, gl::GLint, gl::GLenum, gl::GLint *)>(egl::fn.GetProcAddress("glGetTexLevelParameteriv"))(gl::k::texture_2d, 0, 0x1000, &width);
      EXPECT_EQ(width, c.uv_width) << c.format;
    }
    test_support::log_capture_t log {0, "target"};
    EXPECT_FALSE(egl::create_target(16, 8, AV_PIX_FMT_GRAYF32LE));
    EXPECT_EQ(log.lines(), std::vector<std::string> {"Error: Unsupported target pixel format: " + std::to_string(AV_PIX_FMT_GRAYF32LE)});
  }

}  // namespace
