// The OpenGL colour converter: crops or scales an imported RGB frame, blends
// the cursor, applies the output look-up table and draws the luma and chroma
// planes with the colour matrix of the stream's colourspace.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/graphics/color_vectors.h"
#include "platform/linux/graphics/gl.h"

namespace gl {

  // The "ColorMatrix" uniform block: its size and member offsets as GL
  // reports them, and the buffer that backs it.
  struct buffer_t {
    buffer_t() = default;
    buffer_t(buffer_t &&other) noexcept;
    buffer_t &operator=(buffer_t &&other) noexcept;
    buffer_t(const buffer_t &) = delete;
    buffer_t &operator=(const buffer_t &) = delete;
    ~buffer_t() { release(); }

    void release();

    std::string block = "ColorMatrix";
    GLint size = 0;
    std::vector<GLint> offsets;
    GLuint name = invalid_name;
  };

}  // namespace gl

namespace egl {

  // What load_frame reads of a captured image: the frame's own size and the
  // cursor to draw on it.
  struct frame_view_t {
    std::int32_t frame_width = 0;
    std::int32_t frame_height = 0;
    const std::uint8_t *cursor_data = nullptr;  // B, G, R, A; null: no cursor
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;  // drawn size
    std::int32_t height = 0;
    std::int32_t src_w = 0;  // bitmap size
    std::int32_t src_h = 0;
    std::uint64_t serial = static_cast<std::uint64_t>(-1);
  };

  constexpr const char *default_shader_dir = "/usr/share/quillmere/shaders/opengl/";

  class converter_t {
  public:
    converter_t() = default;
    converter_t(converter_t &&) noexcept = default;
    converter_t &operator=(converter_t &&other) noexcept;
    converter_t(const converter_t &) = delete;
    converter_t &operator=(const converter_t &) = delete;
    ~converter_t() { release(); }

    // Builds the converter on the current context; empty after an error line.
    static std::optional<converter_t> make(int in_width, int in_height, int out_width, int out_height, int av_pix_fmt,
                                           const std::string &shader_dir = default_shader_dir);

    // Loads an output look-up table (16-bit R, G, B triplets); nothing happens
    // when `identity` names the table already loaded. Fewer than two
    // triplets load the identity table.
    void load_output_lut(std::span<const std::uint16_t> table, std::uint64_t identity);

    // Makes `texture` (cropped at the offset when needed) the next input and
    // draws the cursor onto it.
    void load_frame(const frame_view_t &frame, int offset_x, int offset_y, gl::GLuint texture);

    // Draws the luma and chroma planes into the target's two framebuffers.
    int convert(const gl::frame_buf_t &target);

    void release();

    gl::tex_t tex;  // [0] working RGB texture, [1] cursor
    gl::tex_t lut_tex;
    gl::frame_buf_t work_fb;
    gl::frame_buf_t source_fb;
    std::array<gl::program_t, 3> program;  // luma, chroma, cursor and copy
    gl::buffer_t color_matrix;
    int out_width = 0;
    int out_height = 0;
    int in_width = 0;
    int in_height = 0;
    int offset_x = 0;
    int offset_y = 0;
    gl::GLuint loaded_texture = 0;
    std::uint64_t serial = static_cast<std::uint64_t>(-1);
    std::uint64_t lut_identity = static_cast<std::uint64_t>(-1);
  };

}  // namespace egl

namespace gl {

  // Writes the entry for the colourspace into the converter's block and binds
  // it to the luma and chroma programs.
  void apply_color_matrix(egl::converter_t &converter, int colorspace, bool full_range, int bit_depth);

}  // namespace gl
