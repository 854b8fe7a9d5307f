// DMA-BUF import into GL, the bounded CPU upload fallback, blank frames and
// two-plane targets.
#include "platform/linux/graphics/dmabuf_import.h"

#include <linux/dma-buf.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "foundation/logging.h"

namespace egl {

  namespace {
    constexpr egl_attrib attr_none = 0x3038;
    constexpr egl_attrib attr_width = 0x3057;
    constexpr egl_attrib attr_height = 0x3056;
    constexpr unsigned int linux_dma_buf_target = 0x3270;
    constexpr egl_attrib attr_drm_fourcc = 0x3271;

    struct plane_attributes_t {
      egl_attrib fd, offset, pitch, modifier_lo, modifier_hi;
    };

    constexpr std::array<plane_attributes_t, 4> plane_attributes {{
      {0x3272, 0x3273, 0x3274, 0x3443, 0x3444},
      {0x3275, 0x3276, 0x3277, 0x3445, 0x3446},
      {0x3278, 0x3279, 0x327A, 0x3447, 0x3448},
      {0x3440, 0x3441, 0x3442, 0x3449, 0x344A},
    }};

    std::atomic<bool> rejection_logged {false};
    std::atomic<bool> managed_fallback_logged {false};
    std::atomic<bool> upload_fallback_logged {false};

    std::string hex8(std::uint32_t value) {
      char text[9];
      std::snprintf(text, sizeof(text), "%08X", value);
      return text;
    }

    std::string hex16(std::uint64_t value) {
      char text[17];
      std::snprintf(text, sizeof(text), "%016llX", static_cast<unsigned long long>(value));
      return text;
    }

    constexpr std::uint32_t fourcc(char a, char b, char c, char d) {
      return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 | static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
    }

    struct upload_format_t {
      gl::GLenum internal_format;
      gl::GLenum format;
      gl::GLenum type;
    };

    std::optional<upload_format_t> upload_format(std::uint32_t code) {
      using namespace gl::k;
      switch (code) {
        case fourcc('A', 'B', '3', '0'):
        case fourcc('X', 'B', '3', '0'):
          return upload_format_t {rgb10_a2, rgba, unsigned_int_2_10_10_10_rev};
        case fourcc('A', 'R', '3', '0'):
        case fourcc('X', 'R', '3', '0'):
          return upload_format_t {rgb10_a2, bgra, unsigned_int_2_10_10_10_rev};
        case fourcc('A', 'B', '2', '4'):
        case fourcc('X', 'B', '2', '4'):
          return upload_format_t {rgba8, rgba, unsigned_byte};
        case fourcc('A', 'R', '2', '4'):
        case fourcc('X', 'R', '2', '4'):
          return upload_format_t {rgba8, bgra, unsigned_byte};
        default:
          return std::nullopt;
      }
    }

    void sync(int fd, std::uint64_t flags) {
      dma_buf_sync request {flags};
      // Shared-memory stand-ins are not DMA-BUFs; they need no sync.
      while (ioctl(fd, DMA_BUF_IOCTL_SYNC, &request) < 0 && errno == EINTR) {
      }
    }
  }  // namespace

  rgb_t::rgb_t(rgb_t &&other) noexcept:
      display {std::exchange(other.display, nullptr)},
      image {std::exchange(other.image, nullptr)},
      tex {std::move(other.tex)} {}

  rgb_t &rgb_t::operator=(rgb_t &&other) noexcept {
    if (this != &other) {
      release();
      display = std::exchange(other.display, nullptr);
      image = std::exchange(other.image, nullptr);
      tex = std::move(other.tex);
    }
    return *this;
  }

  void rgb_t::release() {
    if (image) {
      fn.DestroyImage(display, image);
      image = nullptr;
    }
    tex.release();
  }

  nv12_t::nv12_t(nv12_t &&other) noexcept:
      display {std::exchange(other.display, nullptr)},
      r8 {std::exchange(other.r8, nullptr)},
      bg88 {std::exchange(other.bg88, nullptr)},
      tex {std::move(other.tex)},
      buf {std::move(other.buf)} {
    for (int i = 0; i < 4; ++i) {
      fds[i] = std::exchange(other.fds[i], -1);
    }
  }

  nv12_t &nv12_t::operator=(nv12_t &&other) noexcept {
    if (this != &other) {
      release();
      display = std::exchange(other.display, nullptr);
      r8 = std::exchange(other.r8, nullptr);
      bg88 = std::exchange(other.bg88, nullptr);
      tex = std::move(other.tex);
      buf = std::move(other.buf);
      for (int i = 0; i < 4; ++i) {
        fds[i] = std::exchange(other.fds[i], -1);
      }
    }
    return *this;
  }

  void nv12_t::release() {
    for (auto *image : {&r8, &bg88}) {
      if (*image) {
        fn.DestroyImage(display, *image);
        *image = nullptr;
      }
    }
    for (int i = 3; i >= 0; --i) {
      if (fds[i] >= 0) {
        close(fds[i]);
        fds[i] = -1;
      }
    }
    buf.release();
    tex.release();
  }

  std::vector<egl_attrib> make_dmabuf_attributes(const surface_descriptor_t &sd) {
    std::vector<egl_attrib> attributes {attr_width, sd.width, attr_height, sd.height, attr_drm_fourcc, static_cast<egl_attrib>(sd.fourcc)};
    for (std::size_t i = 0; i < plane_attributes.size(); ++i) {
      if (sd.fds[i] < 0) {
        continue;
      }
      const auto &plane = plane_attributes[i];
      attributes.insert(attributes.end(), {plane.fd, sd.fds[i], plane.offset, static_cast<egl_attrib>(sd.offsets[i]), plane.pitch, static_cast<egl_attrib>(sd.pitches[i])});
      if (sd.modifier != drm_format_mod_invalid) {
        attributes.insert(attributes.end(), {plane.modifier_lo, static_cast<egl_attrib>(sd.modifier & 0xFFFFFFFFu), plane.modifier_hi, static_cast<egl_attrib>(sd.modifier >> 32)});
      }
    }
    attributes.push_back(attr_none);
    return attributes;
  }

  std::optional<rgb_t> import_rgb_dmabuf(egl_display display, const surface_descriptor_t &sd) {
    const auto attributes = make_dmabuf_attributes(sd);
    rgb_t rgb;
    rgb.display = display;
    rgb.image = fn.CreateImage ? fn.CreateImage(display, nullptr, linux_dma_buf_target, nullptr, attributes.data()) : nullptr;
    rgb.tex = gl::make_textures(1);
    if (!rgb.image) {
      QM_LOG(error) << "Couldn't import RGB Image: " << error_code();
      return std::nullopt;
    }
    const auto &g = gl::ctx();
    g.BindTexture(gl::k::texture_2d, rgb.tex[0]);
    const auto target = gl::image_target();
    if (!target) {
      QM_LOG(error) << "glEGLImageTargetTexture2DOES is not available; cannot import RGB DMA-BUF";
      g.BindTexture(gl::k::texture_2d, 0);
      return std::nullopt;
    }
    while (g.GetError() != gl::k::no_error) {
    }
    target(gl::k::texture_2d, rgb.image);
    const auto error = g.GetError();
    g.BindTexture(gl::k::texture_2d, 0);
    if (error != gl::k::no_error) {
      if (!rejection_logged.exchange(true)) {
        QM_LOG(warning) << "GL rejected imported RGB DMA-BUF texture (fourcc=" << hex8(sd.fourcc) << ", error=" << hex8(error) << ", modifier=" << hex16(sd.modifier) << ").";
      }
      return std::nullopt;
    }
    return rgb;
  }

  std::optional<rgb_t> upload_rgb_dmabuf_cpu(egl_display display, const surface_descriptor_t &sd) {
    if (sd.managed_virtual_framebuffer && !managed_fallback_logged.exchange(true)) {
      QM_LOG(warning) << "Managed virtual framebuffer rejected direct GPU import (fourcc=" << hex8(sd.fourcc) << ", modifier=" << hex16(sd.modifier) << "); using the linear CPU upload fallback.";
    }
    if (sd.modifier != drm_format_mod_linear && sd.modifier != drm_format_mod_invalid) {
      QM_LOG(error) << "CPU DMA-BUF upload requires a linear framebuffer modifier.";
      return std::nullopt;
    }
    const std::uint32_t pitch = sd.pitches[0];
    // A pitch shorter than a row would make GL read each row past its end.
    if (sd.fds[0] < 0 || sd.width <= 0 || sd.height <= 0 || pitch == 0 || pitch % 4 != 0 ||
        static_cast<std::uint64_t>(pitch) < static_cast<std::uint64_t>(sd.width) * 4) {
      return std::nullopt;
    }
    const auto format = upload_format(sd.fourcc);
    if (!format) {
      QM_LOG(error) << "CPU DMA-BUF upload does not support fourcc " << hex8(sd.fourcc);
      return std::nullopt;
    }
    const std::uint64_t length = static_cast<std::uint64_t>(sd.height) * pitch + sd.offsets[0];
    // The mapping may be longer than the buffer; reading the part past its
    // end faults, so the buffer itself must hold the whole frame.
    const off_t size = lseek(sd.fds[0], 0, SEEK_END);
    if (size < 0 || static_cast<std::uint64_t>(size) < length) {
      QM_LOG(error) << "RGB DMA-BUF of " << size << " bytes is smaller than its " << length << "-byte frame";
      return std::nullopt;
    }
    void *mapping = mmap(nullptr, length, PROT_READ, MAP_SHARED, sd.fds[0], 0);
    if (mapping == MAP_FAILED) {
      QM_LOG(error) << "Couldn't map RGB DMA-BUF for CPU upload: " << std::strerror(errno);
      return std::nullopt;
    }
    sync(sd.fds[0], DMA_BUF_SYNC_READ | DMA_BUF_SYNC_START);

    const auto &g = gl::ctx();
    rgb_t rgb;
    rgb.display = display;
    rgb.tex = gl::make_textures(1);
    g.BindTexture(gl::k::texture_2d, rgb.tex[0]);
    g.TexStorage2D(gl::k::texture_2d, 1, format->internal_format, sd.width, sd.height);
    g.PixelStorei(gl::k::unpack_row_length, static_cast<gl::GLint>(pitch / 4));
    g.TexSubImage2D(gl::k::texture_2d, 0, 0, 0, sd.width, sd.height, format->format, format->type, static_cast<const std::uint8_t *>(mapping) + sd.offsets[0]);
    const auto error = g.GetError();

    sync(sd.fds[0], DMA_BUF_SYNC_READ | DMA_BUF_SYNC_END);
    munmap(mapping, length);
    g.PixelStorei(gl::k::unpack_row_length, 0);
    g.BindTexture(gl::k::texture_2d, 0);

    if (error != gl::k::no_error) {
      QM_LOG(error) << "CPU DMA-BUF texture upload failed: " << hex8(error);
      return std::nullopt;
    }
    if (!upload_fallback_logged.exchange(true)) {
      QM_LOG(warning) << "Using CPU DMA-BUF upload fallback for cross-device KMS capture.";
    }
    return rgb;
  }

  void reset_fallback_warnings() {
    for (auto *flag : {&rejection_logged, &managed_fallback_logged, &upload_fallback_logged}) {
      flag->store(false);
    }
  }

  rgb_t create_blank(int width, int height) {
    const auto &g = gl::ctx();
    rgb_t rgb;
    rgb.tex = gl::make_textures(1);
    g.TexStorage2D(gl::k::texture_2d, 1, gl::k::rgba8, width, height);
    auto framebuffer = gl::make_framebuffers();
    const gl::GLuint texture = rgb.tex[0];
    gl::bind_framebuffer_textures(framebuffer, {&texture, 1});
    const gl::GLuint black[] {0, 0, 0, 0};
    g.ClearBufferuiv(gl::k::color, 0, black);
    gl::drain_errors("dmabuf_import.cpp:create_blank");
    g.BindFramebuffer(gl::k::framebuffer, 0);
    return rgb;
  }

  std::optional<nv12_t> create_target(int width, int height, int av_pix_fmt) {
    const auto *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(av_pix_fmt));
    const int depth = desc ? desc->comp[0].depth : 0;
    gl::GLenum y_format;
    gl::GLenum uv_format;
    if (desc && depth <= 8) {
      y_format = gl::k::r8;
      uv_format = gl::k::rg8;
    } else if (desc && depth <= 16) {
      y_format = gl::k::r16;
      uv_format = gl::k::rg16;
    } else {
      QM_LOG(error) << "Unsupported target pixel format: " << av_pix_fmt;
      return std::nullopt;
    }
    const auto &g = gl::ctx();
    nv12_t target;
    target.tex = gl::make_textures(2);
    target.buf = gl::make_framebuffers(2);
    g.BindTexture(gl::k::texture_2d, target.tex[0]);
    g.TexStorage2D(gl::k::texture_2d, 1, y_format, width, height);
    g.BindTexture(gl::k::texture_2d, target.tex[1]);
    g.TexStorage2D(gl::k::texture_2d, 1, uv_format, width >> desc->log2_chroma_w, height >> desc->log2_chroma_h);
    gl::bind_framebuffer_textures(target.buf, target.tex.names);

    const gl::GLfloat y_black[] {0.0f, 0.0f, 0.0f, 0.0f};
    const gl::GLfloat uv_black[] {0.5f, 0.5f, 0.5f, 0.5f};
    for (int plane = 0; plane < 2; ++plane) {
      g.BindFramebuffer(gl::k::framebuffer, target.buf[plane]);
      const gl::GLenum attachment = gl::k::color_attachment0 + plane;
      g.DrawBuffers(1, &attachment);
      g.ClearBufferfv(gl::k::color, 0, plane == 0 ? y_black : uv_black);
    }
    g.BindFramebuffer(gl::k::framebuffer, 0);
    gl::drain_errors("dmabuf_import.cpp:create_target");
    return target;
  }

}  // namespace egl
