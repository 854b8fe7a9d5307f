// A real OpenGL context for the graphics tests: llvmpipe through EGL on a
// private Xvfb (Mesa's surfaceless platform offers no window-capable config,
// and the context is made current without surfaces either way).
#pragma once

#include <X11/Xlib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/graphics/egl.h"
#include "platform/linux/graphics/gl.h"
#include "support/skip.h"
#include "support/xvfb.h"

namespace graphics_test {

  // Opens the X11 EGL display straight through the EGL table: make_display
  // refuses it here, since Mesa without a GPU has no DMA-BUF import.
  inline egl::egl_display open_x11_egl(Display *x) {
    {
      std::lock_guard lock {egl::display_mutex};
      if (!egl::load_entry_points()) {
        return nullptr;
      }
    }
    auto display = egl::fn.GetPlatformDisplay(0x31D5, x, nullptr);
    egl::egl_int major = 0;
    egl::egl_int minor = 0;
    if (!display || !egl::fn.Initialize(display, &major, &minor)) {
      return nullptr;
    }
    return display;
  }

  class gl_test: public ::testing::Test {
  protected:
    void SetUp() override {
      if (!test_support::xvfb_t::available()) {
        QM_SKIP_MISSING() << "Xvfb is not installed";
      }
      ASSERT_TRUE(xvfb_.start()) << xvfb_.error();
      x_ = XOpenDisplay(xvfb_.display().c_str());
      ASSERT_NE(x_, nullptr);
      display_ = open_x11_egl(x_);
      ASSERT_NE(display_, nullptr) << egl::error_code();
      ctx_ = egl::make_context(display_);
      ASSERT_TRUE(ctx_) << "no GL context on llvmpipe";
    }

    void TearDown() override {
      ctx_.reset();
      if (display_) {
        egl::fn.Terminate(display_);
      }
      if (x_) {
        XCloseDisplay(x_);
      }
    }

    // A texture holding B, G, R, A pixels of width x height.
    static gl::tex_t bgra_texture(int width, int height, const std::vector<std::uint8_t> &pixels) {
      const auto &g = gl::ctx();
      auto tex = gl::make_textures(1);
      g.TexStorage2D(gl::k::texture_2d, 1, gl::k::rgba8, width, height);
      g.TexSubImage2D(gl::k::texture_2d, 0, 0, 0, width, height, gl::k::bgra, gl::k::unsigned_byte, pixels.data());
      g.BindTexture(gl::k::texture_2d, 0);
      return tex;
    }

    // The texture's level 0 read back in `format` with `channels` bytes per pixel.
    static std::vector<std::uint8_t> read_texture(gl::GLuint texture, int width, int height, gl::GLenum format, int channels, gl::GLenum type = gl::k::unsigned_byte, int bytes = 1) {
      const auto &g = gl::ctx();
      std::vector<std::uint8_t> out(static_cast<std::size_t>(width * height * channels * bytes));
      g.PixelStorei(gl::k::pack_alignment, 1);
      g.BindTexture(gl::k::texture_2d, texture);
      g.GetTexImage(gl::k::texture_2d, 0, format, type, out.data());
      g.BindTexture(gl::k::texture_2d, 0);
      return out;
    }

    test_support::xvfb_t xvfb_;
    Display *x_ = nullptr;
    egl::egl_display display_ = nullptr;
    std::optional<egl::ctx_t> ctx_;
  };

}  // namespace graphics_test
