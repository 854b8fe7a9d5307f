// The OpenGL converter and the CPU DMA-BUF upload on llvmpipe, each beside
// the bare GL work it wraps on the same context: the converter's load_frame
// and convert of a 1920x1080 frame into NV12 against its two draws issued
// directly, and the bounded CPU upload against a bare mmap and
// glTexSubImage2D of the same memfd.
#include <X11/Xlib.h>
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "platform/linux/graphics/converter.h"
#include "platform/linux/graphics/dmabuf_import.h"
#include "platform/linux/graphics/egl.h"
#include "support/xvfb.h"

namespace {

  constexpr int width = 1920;
  constexpr int height = 1080;

  struct context_t {
    test_support::xvfb_t xvfb;
    Display *x = nullptr;
    egl::egl_display display = nullptr;
    std::optional<egl::ctx_t> ctx;

    bool start() {
      if (!xvfb.start()) {
        return false;
      }
      x = XOpenDisplay(xvfb.display().c_str());
      {
        std::lock_guard lock {egl::display_mutex};
        if (!x || !egl::load_entry_points()) {
          return false;
        }
      }
      display = egl::fn.GetPlatformDisplay(0x31D5, x, nullptr);
      egl::egl_int major, minor;
      if (!display || !egl::fn.Initialize(display, &major, &minor)) {
        return false;
      }
      ctx = egl::make_context(display);
      return ctx.has_value();
    }
  };

  context_t &context() {
    static context_t *c = [] {
      auto *made = new context_t;
      if (!made->start()) {
        std::fprintf(stderr, "no GL context on llvmpipe\n");
        std::exit(1);
      }
      return made;
    }();
    return *c;
  }

  gl::tex_t frame_texture() {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * 4));
    for (std::size_t i = 0; i < pixels.size(); ++i) {
      pixels[i] = static_cast<std::uint8_t>(i * 7);
    }
    const auto &g = gl::ctx();
    auto tex = gl::make_textures(1);
    g.TexStorage2D(gl::k::texture_2d, 1, gl::k::rgba8, width, height);
    g.TexSubImage2D(gl::k::texture_2d, 0, 0, 0, width, height, gl::k::bgra, gl::k::unsigned_byte, pixels.data());
    return tex;
  }

  void BM_converter_load_and_convert(benchmark::State &state) {
    context();
    auto converter = egl::converter_t::make(width, height, width, height, AV_PIX_FMT_NV12, QUILLMERE_SHADER_DIR);
    auto target = egl::create_target(width, height, AV_PIX_FMT_NV12);
    auto frame = frame_texture();
    const egl::frame_view_t view {width, height};
    for (auto _ : state) {
      converter->load_frame(view, 0, 0, frame[0]);
      converter->load_output_lut({}, 0);
      converter->convert(target->buf);
      gl::ctx().Finish();
    }
  }

  // The same two draws with the converter's programs and targets, bare.
  void BM_bare_draws(benchmark::State &state) {
    context();
    auto converter = egl::converter_t::make(width, height, width, height, AV_PIX_FMT_NV12, QUILLMERE_SHADER_DIR);
    auto target = egl::create_target(width, height, AV_PIX_FMT_NV12);
    auto frame = frame_texture();
    const auto &g = gl::ctx();
    for (auto _ : state) {
      g.BindTexture(gl::k::texture_2d, frame[0]);
      for (int p = 0; p < 2; ++p) {
        g.BindFramebuffer(gl::k::framebuffer, target->buf[p]);
        const gl::GLenum attachment = gl::k::color_attachment0 + p;
        g.DrawBuffers(1, &attachment);
        g.UseProgram(converter->program[p].name);
        g.Viewport(0, 0, width / (p + 1), height / (p + 1));
        g.DrawArrays(gl::k::triangles, 0, 3);
      }
      g.Flush();
      g.Finish();
    }
  }

  int frame_memfd() {
    int fd = memfd_create("frame", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, width * height * 4) != 0) {
      std::exit(1);
    }
    return fd;
  }

  void BM_cpu_upload(benchmark::State &state) {
    auto &c = context();
    const int fd = frame_memfd();
    egl::surface_descriptor_t sd;
    sd.width = width;
    sd.height = height;
    sd.fds[0] = fd;
    sd.fourcc = 0x34325258;  // XR24
    sd.modifier = egl::drm_format_mod_linear;
    sd.pitches[0] = width * 4;
    for (auto _ : state) {
      auto rgb = egl::upload_rgb_dmabuf_cpu(c.display, sd);
      gl::ctx().Finish();
      benchmark::DoNotOptimize(rgb);
    }
    close(fd);
  }

  void BM_bare_mmap_upload(benchmark::State &state) {
    context();
    const int fd = frame_memfd();
    const auto &g = gl::ctx();
    const std::size_t length = static_cast<std::size_t>(width) * height * 4;
    for (auto _ : state) {
      void *mapping = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
      auto tex = gl::make_textures(1);
      g.TexStorage2D(gl::k::texture_2d, 1, gl::k::rgba8, width, height);
      g.TexSubImage2D(gl::k::texture_2d, 0, 0, 0, width, height, gl::k::bgra, gl::k::unsigned_byte, mapping);
      munmap(mapping, length);
      g.BindTexture(gl::k::texture_2d, 0);
      g.Finish();
    }
    close(fd);
  }

  BENCHMARK(BM_converter_load_and_convert)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
  BENCHMARK(BM_bare_draws)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
  BENCHMARK(BM_cpu_upload)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
  BENCHMARK(BM_bare_mmap_upload)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace
