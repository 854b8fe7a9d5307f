// The OpenGL converter on llvmpipe: geometry, shader loading, the colour
// table, cursor and look-up table, and its NV12 against libswscale's.
#include "platform/linux/graphics/converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "foundation/log_capture.h"
#include "gl_fixture.h"
#include "platform/linux/graphics/dmabuf_import.h"
#include "support/nv12_reference.h"
#include "support/process.h"

namespace {

  using graphics_test::gl_test;
  using test_support::logged;

  const std::string shader_dir = QUILLMERE_SHADER_DIR;

  TEST(color_table, entries_follow_the_standard_and_the_selection_rules) {
    struct case_t {
      int colorspace;
      bool full;
      int depth;
      double kr, kb;
      double sy, oy;
    };
    const case_t cases[] {
      {0, false, 8, 0.299, 0.114, 219.0 / 255, 16.0 / 255},
      {1, false, 8, 0.2126, 0.0722, 219.0 / 255, 16.0 / 255},
      {7, true, 8, 0.2126, 0.0722, 1.0, 0.0},  // unlisted: Rec. 709
      {2, false, 10, 0.2627, 0.0593, 876.0 / 1023, 64.0 / 1023},
      {3, true, 10, 0.2627, 0.0593, 1.0, 0.0},
      {0, false, 12, 0.299, 0.114, 219.0 / 255, 16.0 / 255},  // 12 bits: the 8-bit entry
    };
    for (const auto &c : cases) {
      const auto &e = video::select_color(c.colorspace, c.full, c.depth);
      EXPECT_NEAR(e.color_vec_y[0], c.kr * c.sy, 1e-6) << c.colorspace << ' ' << c.depth;
      EXPECT_NEAR(e.color_vec_y[2], c.kb * c.sy, 1e-6) << c.colorspace << ' ' << c.depth;
      EXPECT_NEAR(e.color_vec_y[3], c.oy, 1e-6);
      EXPECT_NEAR(e.color_vec_u[2], 0.5 * (c.full ? 1.0 : c.sy * 224 / 219), 1e-6);
      const double m = c.depth == 10 ? 4 : 1;
      EXPECT_NEAR(e.color_vec_u[3], 128 * m / (c.depth == 10 ? 1023 : 255), 1e-6);
      EXPECT_EQ(e.range_y[0], 1.0f);
      EXPECT_EQ(e.range_uv[1], 0.0f);
      // U and V of grey are the chroma offset: the coefficients sum to 0.
      EXPECT_NEAR(e.color_vec_u[0] + e.color_vec_u[1] + e.color_vec_u[2], 0, 1e-6);
      EXPECT_NEAR(e.color_vec_v[0] + e.color_vec_v[1] + e.color_vec_v[2], 0, 1e-6);
    }
  }

  TEST_F(gl_test, geometry_keeps_the_aspect_and_centres_the_picture) {
    struct case_t {
      int in_w, in_h, out_w, out_h;
      int width, height, x, y;
    };
    const case_t cases[] {
      {1920, 1080, 1920, 1200, 1920, 1080, 0, 60},
      {1920, 1080, 1920, 1080, 1920, 1080, 0, 0},
      {1280, 720, 1920, 1080, 1920, 1080, 0, 0},
      {1080, 1920, 1920, 1080, 607, 1080, 656, 0},
      {800, 600, 1920, 1080, 1440, 1080, 240, 0},
    };
    for (const auto &c : cases) {
      auto converter = egl::converter_t::make(c.in_w, c.in_h, c.out_w, c.out_h, AV_PIX_FMT_NV12, shader_dir);
      ASSERT_TRUE(converter);
      EXPECT_EQ(converter->out_width, c.width) << c.in_w << 'x' << c.in_h;
      EXPECT_EQ(converter->out_height, c.height) << c.in_w << 'x' << c.in_h;
      EXPECT_EQ(converter->offset_x, c.x) << c.in_w << 'x' << c.in_h;
      EXPECT_EQ(converter->offset_y, c.y) << c.in_w << 'x' << c.in_h;
      EXPECT_EQ(converter->serial, static_cast<std::uint64_t>(-1));
    }
  }

  TEST_F(gl_test, a_missing_shader_or_format_makes_no_converter) {
    const std::filesystem::path dir {test_support::make_temp_dir("shaders")};
    for (const char *name : {"ConvertUV.frag", "ConvertUV.vert", "ConvertY.frag", "Scene.vert"}) {
      std::filesystem::copy_file(shader_dir + "/" + name, dir / name);
    }
    {
      test_support::log_capture_t log {0, "conv"};
      EXPECT_FALSE(egl::converter_t::make(64, 32, 64, 32, AV_PIX_FMT_NV12, dir.string()));
      EXPECT_EQ(log.lines(), std::vector<std::string> {"Error: OpenGL shader source is missing, unreadable, or empty: [" + (dir / "Scene.frag").string() + "]"});
    }
    {
      // An empty file, and one that does not compile: both named.
      std::ofstream {dir / "Scene.frag"};
      std::ofstream {dir / "ConvertY.frag"} << "#version 330 core\nvoid main() { nonsense; }\n";
      test_support::log_capture_t log {0, "conv"};
      EXPECT_FALSE(egl::converter_t::make(64, 32, 64, 32, AV_PIX_FMT_NV12, dir.string()));
      EXPECT_TRUE(logged(log, "Error: " + (dir / "ConvertY.frag").string() + ": "));
      EXPECT_TRUE(logged(log, "Error: OpenGL shader source is missing, unreadable, or empty: [" + (dir / "Scene.frag").string() + "]"));
    }
    {
      test_support::log_capture_t log {0, "conv"};
      EXPECT_FALSE(egl::converter_t::make(64, 32, 64, 32, AV_PIX_FMT_GRAY14LE, shader_dir));
      EXPECT_EQ(log.lines(), std::vector<std::string> {"Error: Unsupported pixel format for EGL frame: " + std::to_string(AV_PIX_FMT_GRAY14LE)});
    }
    std::filesystem::remove_all(dir);
  }

  // B, G, R, A pixels of a smooth picture (chroma siting cannot matter much).
  std::vector<std::uint8_t> smooth_picture(int width, int height) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 4));
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        auto *p = &pixels[static_cast<std::size_t>((y * width + x) * 4)];
        p[0] = static_cast<std::uint8_t>(255 * x / (width - 1));
        p[1] = static_cast<std::uint8_t>(255 * y / (height - 1));
        p[2] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.05 + y * 0.03));
        p[3] = 255;
      }
    }
    return pixels;
  }

  using planes_t = test_support::nv12_planes_t;
  using test_support::max_difference;
  using test_support::swscale_nv12;

  planes_t read_planes(const egl::nv12_t &target, int width, int height) {
    const auto &g = gl::ctx();
    g.Finish();
    planes_t planes;
    planes.y.resize(static_cast<std::size_t>(width * height));
    planes.uv.resize(static_cast<std::size_t>(width * height / 2));
    g.PixelStorei(gl::k::pack_alignment, 1);
    g.BindTexture(gl::k::texture_2d, target.tex[0]);
    g.GetTexImage(gl::k::texture_2d, 0, gl::k::red, gl::k::unsigned_byte, planes.y.data());
    g.BindTexture(gl::k::texture_2d, target.tex[1]);
    g.GetTexImage(gl::k::texture_2d, 0, gl::k::rg, gl::k::unsigned_byte, planes.uv.data());
    g.BindTexture(gl::k::texture_2d, 0);
    return planes;
  }

  TEST_F(gl_test, nv12_matches_libswscale_for_rec601_and_rec709) {
    constexpr int width = 128;
    constexpr int height = 64;
    const auto pixels = smooth_picture(width, height);
    auto frame = bgra_texture(width, height, pixels);
    struct case_t {
      int colorspace;  // ours
      int sws_colorspace;
    };
    for (const auto &c : {case_t {0, SWS_CS_ITU601}, case_t {1, SWS_CS_ITU709}}) {
      auto converter = egl::converter_t::make(width, height, width, height, AV_PIX_FMT_NV12, shader_dir);
      ASSERT_TRUE(converter);
      gl::apply_color_matrix(*converter, c.colorspace, false, 8);
      auto target = egl::create_target(width, height, AV_PIX_FMT_NV12);
      ASSERT_TRUE(target);
      egl::frame_view_t view {width, height};
      converter->load_frame(view, 0, 0, frame[0]);
      // Same size, no offset, no cursor: the imported texture is sampled as it is.
      EXPECT_EQ(converter->loaded_texture, frame[0]);
      converter->load_output_lut({}, 0);
      EXPECT_EQ(converter->convert(target->buf), 0);
      const auto ours = read_planes(*target, width, height);
      const auto theirs = swscale_nv12(pixels, width, height, c.sws_colorspace);
      EXPECT_LE(max_difference(ours.y, theirs.y), 1) << c.colorspace;
      EXPECT_LE(max_difference(ours.uv, theirs.uv), 2) << c.colorspace;
      EXPECT_EQ(gl::ctx().GetError(), gl::k::no_error);
    }
  }

  // The Y value of an 8-bit limited Rec. 601 pixel.
  int luma(int r, int g, int b) {
    return static_cast<int>(std::lround(16 + (0.299 * r + 0.587 * g + 0.114 * b) * 219.0 / 255));
  }

  TEST_F(gl_test, cursor_is_blended_once_per_serial_and_crops_are_copied) {
    constexpr int width = 32;
    constexpr int height = 16;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(width * height * 4), 0x80);
    auto frame = bgra_texture(width, height, grey);
    auto converter = egl::converter_t::make(width, height, width, height, AV_PIX_FMT_NV12, shader_dir);
    ASSERT_TRUE(converter);
    auto target = egl::create_target(width, height, AV_PIX_FMT_NV12);
    ASSERT_TRUE(target);

    // An opaque red 4x4 cursor drawn at 8x8 pixels from (4, 2).
    std::vector<std::uint8_t> red(4 * 4 * 4);
    for (std::size_t i = 0; i < red.size(); i += 4) {
      red[i + 2] = 255;
      red[i + 3] = 255;
    }
    egl::frame_view_t view {width, height, red.data(), 4, 2, 8, 8, 4, 4, 7};
    converter->load_frame(view, 0, 0, frame[0]);
    EXPECT_EQ(converter->loaded_texture, converter->tex[0]);
    EXPECT_EQ(converter->serial, 7u);
    converter->convert(target->buf);
    auto planes = read_planes(*target, width, height);
    EXPECT_NEAR(planes.y[2 * width + 4], luma(255, 0, 0), 1);
    EXPECT_NEAR(planes.y[9 * width + 11], luma(255, 0, 0), 1);
    EXPECT_NEAR(planes.y[1 * width + 4], luma(128, 128, 128), 1);
    EXPECT_NEAR(planes.y[10 * width + 4], luma(128, 128, 128), 1);

    // Same serial, other pixels: the bitmap is not uploaded again.
    std::vector<std::uint8_t> blue(4 * 4 * 4);
    for (std::size_t i = 0; i < blue.size(); i += 4) {
      blue[i] = 255;
      blue[i + 3] = 255;
    }
    view.cursor_data = blue.data();
    converter->load_frame(view, 0, 0, frame[0]);
    converter->convert(target->buf);
    planes = read_planes(*target, width, height);
    EXPECT_NEAR(planes.y[2 * width + 4], luma(255, 0, 0), 1);
    // A new serial uploads it.
    view.serial = 8;
    converter->load_frame(view, 0, 0, frame[0]);
    converter->convert(target->buf);
    planes = read_planes(*target, width, height);
    EXPECT_NEAR(planes.y[2 * width + 4], luma(0, 0, 255), 1);

    // Without cursor pixels nothing is drawn.
    view.cursor_data = nullptr;
    converter->load_frame(view, 0, 0, frame[0]);
    EXPECT_EQ(converter->loaded_texture, frame[0]);
    converter->convert(target->buf);
    planes = read_planes(*target, width, height);
    EXPECT_NEAR(planes.y[2 * width + 4], luma(128, 128, 128), 1);

    // A larger frame is cropped at the offset into the working texture.
    std::vector<std::uint8_t> big(static_cast<std::size_t>(64 * 32 * 4), 0);
    for (int y = 0; y < 32; ++y) {
      for (int x = 0; x < 64; ++x) {
        auto *p = &big[static_cast<std::size_t>((y * 64 + x) * 4)];
        const bool inside = x >= 10 && x < 10 + width && y >= 5 && y < 5 + height;
        p[1] = inside ? 255 : 0;
        p[3] = 255;
      }
    }
    auto large = bgra_texture(64, 32, big);
    egl::frame_view_t crop {64, 32};
    converter->load_frame(crop, 10, 5, large[0]);
    EXPECT_EQ(converter->loaded_texture, converter->tex[0]);
    converter->convert(target->buf);
    planes = read_planes(*target, width, height);
    EXPECT_NEAR(planes.y[0], luma(0, 255, 0), 1);
    EXPECT_NEAR(planes.y[width * height - 1], luma(0, 255, 0), 1);
    EXPECT_EQ(gl::ctx().GetError(), gl::k::no_error);
  }

  TEST_F(gl_test, look_up_table_loads_once_per_identity_and_letterbox_stays_black) {
    constexpr int width = 16;
    constexpr int height = 8;
    std::vector<std::uint8_t> white(static_cast<std::size_t>(width * height * 4), 255);
    auto frame = bgra_texture(width, height, white);
    // A picture half as tall, centred in the output.
    auto converter = egl::converter_t::make(width, height / 2 * 2, width * 2, height * 4, AV_PIX_FMT_NV12, shader_dir);
    ASSERT_TRUE(converter);
    EXPECT_EQ(converter->offset_y, 8);
    auto target = egl::create_target(width * 2, height * 4, AV_PIX_FMT_NV12);
    ASSERT_TRUE(target);
    egl::frame_view_t view {width, height};
    converter->load_frame(view, 0, 0, frame[0]);
    const std::vector<std::uint16_t> inverting {65535, 65535, 65535, 0, 0, 0};
    converter->load_output_lut(inverting, 5);
    converter->convert(target->buf);
    auto planes = read_planes(*target, width * 2, height * 4);
    EXPECT_EQ(planes.y[0], 0) << "outside the viewport the cleared target stays";
    EXPECT_NEAR(planes.y[16 * width * 2 + 16], 16, 1) << "white through the inverting table";
    // The same identity does not reload, even with another table.
    const std::vector<std::uint16_t> identity {0, 0, 0, 65535, 65535, 65535};
    converter->load_output_lut(identity, 5);
    converter->convert(target->buf);
    planes = read_planes(*target, width * 2, height * 4);
    EXPECT_NEAR(planes.y[16 * width * 2 + 16], 16, 1);
    converter->load_output_lut(identity, 6);
    converter->convert(target->buf);
    planes = read_planes(*target, width * 2, height * 4);
    EXPECT_NEAR(planes.y[16 * width * 2 + 16], 235, 1);
  }

}  // namespace
