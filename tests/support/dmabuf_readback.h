// Reads a one-plane RGB DMA-BUF back through EGL on GBM: the buffer is
// imported as an EGL image (no CPU copy as a fallback) and its texture read
// into memory, as a GPU consumer of the capture would see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/graphics/dmabuf_import.h"
#include "platform/linux/graphics/egl.h"
#include "platform/linux/graphics/gbm.h"
#include "platform/linux/graphics/gl.h"

namespace test_support {

  // BGRA bytes, `sd.width * 4` per row; empty with `error` set when the
  // import or the read failed. `card_fd` is the KMS card GBM runs on.
  inline std::vector<std::uint8_t> read_back_through_egl(int card_fd, const egl::surface_descriptor_t &sd, std::string &error) {
    std::vector<std::uint8_t> pixels;
    if (gbm::init() != 0) {
      error = "libgbm";
      return pixels;
    }
    gbm_device *device = gbm::gbm_create_device(card_fd);
    if (!device) {
      error = "GBM device";
      return pixels;
    }
    {
      auto display = egl::make_display(device, egl::platform_e::gbm);
      auto ctx = display ? egl::make_context(display.get()) : std::nullopt;
      if (!ctx) {
        error = "EGL display or context on GBM";
      } else if (!egl::fn.MakeCurrent(display.get(), nullptr, nullptr, ctx->context)) {
        error = "MakeCurrent: " + egl::error_code();
      } else {
        if (auto rgb = egl::import_rgb_dmabuf(display.get(), sd)) {
          pixels.resize(static_cast<std::size_t>(sd.width) * static_cast<std::size_t>(sd.height) * 4);
          gl::ctx().GetTextureSubImage(rgb->tex[0], 0, 0, 0, 0, sd.width, sd.height, 1, gl::k::bgra, gl::k::unsigned_byte, static_cast<int>(pixels.size()),
                                       pixels.data());
        } else {
          error = "EGL import of the DMA-BUF refused";
        }
        egl::fn.MakeCurrent(display.get(), nullptr, nullptr, nullptr);
      }
    }
    gbm::gbm_device_destroy(device);
    return pixels;
  }

}  // namespace test_support
