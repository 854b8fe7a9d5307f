// DMA-BUF frames into GL textures (as an EGLImage, or mapped and uploaded by
// the CPU when the driver refuses), black placeholders and two-plane targets.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/graphics/dmabuf.h"
#include "platform/linux/graphics/egl.h"
#include "platform/linux/graphics/gl.h"

namespace egl {

  // One imported frame: its EGLImage (none for uploaded and blank frames)
  // and the one texture that samples it.
  struct rgb_t {
    rgb_t() = default;
    rgb_t(rgb_t &&other) noexcept;
    rgb_t &operator=(rgb_t &&other) noexcept;
    rgb_t(const rgb_t &) = delete;
    rgb_t &operator=(const rgb_t &) = delete;
    ~rgb_t() { release(); }

    void release();

    egl_display display = nullptr;  // not owned
    egl_image image = nullptr;
    gl::tex_t tex;
  };

  // A two-plane (Y, UV) render target.
  struct nv12_t {
    nv12_t() = default;
    nv12_t(nv12_t &&other) noexcept;
    nv12_t &operator=(nv12_t &&other) noexcept;
    nv12_t(const nv12_t &) = delete;
    nv12_t &operator=(const nv12_t &) = delete;
    ~nv12_t() { release(); }

    void release();

    egl_display display = nullptr;  // not owned
    egl_image r8 = nullptr;  // Y plane's image, when imported
    egl_image bg88 = nullptr;  // UV plane's image, when imported
    gl::tex_t tex;  // Y, UV
    gl::frame_buf_t buf;  // [0] Y at attachment 0, [1] UV at attachment 1
    int fds[4] {-1, -1, -1, -1};  // owned
  };

  constexpr std::uint64_t drm_format_mod_invalid = 0x00FFFFFFFFFFFFFFull;
  constexpr std::uint64_t drm_format_mod_linear = 0;

  // The eglCreateImage attribute list for the descriptor's present planes.
  std::vector<egl_attrib> make_dmabuf_attributes(const surface_descriptor_t &sd);

  // Imports the frame as an EGLImage bound to a new texture.
  std::optional<rgb_t> import_rgb_dmabuf(egl_display display, const surface_descriptor_t &sd);

  // Maps plane 0 of a linear RGB frame and uploads it into a new texture.
  std::optional<rgb_t> upload_rgb_dmabuf_cpu(egl_display display, const surface_descriptor_t &sd);

  // The import and upload fallbacks warn once per process; after this the
  // next of each warns again (for the tests of that warning).
  void reset_fallback_warnings();

  // A black texture of the given size (while no frame has been captured).
  rgb_t create_blank(int width, int height);

  // Y and UV textures for the FFmpeg pixel format, cleared to black.
  std::optional<nv12_t> create_target(int width, int height, int av_pix_fmt);

}  // namespace egl
