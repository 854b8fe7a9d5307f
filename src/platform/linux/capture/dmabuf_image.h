// Captured images that carry a DMA-BUF instead of pixels: the cursor part the
// KMS path fills, and the descriptor image GPU encoders import.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/capture/display.h"
#include "platform/linux/graphics/dmabuf.h"

namespace egl {

  struct cursor_t: platf::img_t {
    std::int32_t x = 0;  // cursor position on the captured area
    std::int32_t y = 0;
    std::int32_t src_w = 0;
    std::int32_t src_h = 0;
    std::vector<std::uint8_t> buffer;  // the cursor's own pixels
    std::uint64_t serial = static_cast<std::uint64_t>(-1);
  };

  struct gamma_entry_t {
    std::uint16_t red;
    std::uint16_t green;
    std::uint16_t blue;
  };

  struct img_descriptor_t: cursor_t {
    ~img_descriptor_t() override { close_planes(sd); }

    surface_descriptor_t sd;  // owns its descriptors
    std::uint64_t sequence = 0;
    std::string render_node_path;
    std::int32_t src_offset_x = 0;
    std::int32_t src_offset_y = 0;
    std::shared_ptr<const std::vector<gamma_entry_t>> gamma_lut;
    std::uint32_t gamma_lut_blob_id = 0;
    bool y_invert = false;  // the frame is stored bottom-up
  };

}  // namespace egl
