// Captured images that carry a DMA-BUF instead of pixels: the cursor part the
// KMS path fills, and the descriptor image GPU encoders import.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/capture/display.h"
#include "platform/linux/graphics/converter.h"
#include "platform/linux/graphics/dmabuf.h"
#include "platform/linux/graphics/dmabuf_import.h"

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

  // Brings `rgb`, the texture of the last frame imported, to the image's
  // frame: a blank one for sequence 0, a fresh import for a newer sequence
  // (a CPU upload when the import fails and `cpu_fallback` is set), the same
  // texture for a repeated one. Sets the frame's size (a blank keeps the one
  // given); false when there is nothing to draw.
  inline bool refresh_descriptor_frame(egl_display display, const img_descriptor_t &img, rgb_t &rgb, std::uint64_t &sequence,
                                       bool cpu_fallback, int &frame_width, int &frame_height) {
    if (img.sequence == 0) {
      rgb = create_blank(frame_width, frame_height);
      return !rgb.tex.empty();
    }
    if (img.sequence > sequence) {
      sequence = img.sequence;
      rgb.release();
      auto imported = import_rgb_dmabuf(display, img.sd);
      if (!imported && cpu_fallback) {
        imported = upload_rgb_dmabuf_cpu(display, img.sd);
      }
      if (!imported) {
        return false;
      }
      rgb = std::move(*imported);
    }
    frame_width = img.sd.width;
    frame_height = img.sd.height;
    return !rgb.tex.empty();  // empty: the frame this sequence repeats was never imported
  }

  // Makes `texture`, the image's frame_width x frame_height frame, the
  // converter's input (cropped at the offset), with the image's cursor
  // placed on the captured area and its output look-up table.
  inline void load_descriptor_frame(converter_t &converter, const img_descriptor_t &img, int frame_width, int frame_height, int offset_x, int offset_y, gl::GLuint texture) {
    frame_view_t view;
    view.frame_width = frame_width;
    view.frame_height = frame_height;
    if (img.data) {
      view.cursor_data = img.data;
      view.x = img.x - offset_x;
      view.y = img.y - offset_y;
      view.width = img.width;
      view.height = img.height;
      view.src_w = img.src_w;
      view.src_h = img.src_h;
      view.serial = img.serial;
    }
    converter.load_frame(view, offset_x, offset_y, texture);
    std::span<const std::uint16_t> lut;
    if (img.gamma_lut) {
      lut = {reinterpret_cast<const std::uint16_t *>(img.gamma_lut->data()), img.gamma_lut->size() * 3};
    }
    converter.load_output_lut(lut, img.gamma_lut ? img.gamma_lut_blob_id : 0);
  }

}  // namespace egl
