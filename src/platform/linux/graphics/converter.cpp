// The OpenGL RGB-to-YUV converter and its colour table.
#include "platform/linux/graphics/converter.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

extern "C" {
#include <libavutil/pixdesc.h>
}

#include "foundation/logging.h"

namespace gl {

  namespace {
    constexpr const char *member_names[] {"color_vec_y", "color_vec_u", "color_vec_v", "range_y", "range_uv"};

    // The member bytes in block order, each at the offset GL reported.
    std::vector<std::uint8_t> block_bytes(const buffer_t &buffer, const video::color_block_t &color) {
      std::vector<std::uint8_t> bytes(static_cast<std::size_t>(buffer.size), 0);
      const std::pair<const void *, std::size_t> members[] {
        {color.color_vec_y, 16},
        {color.color_vec_u, 16},
        {color.color_vec_v, 16},
        {color.range_y, 8},
        {color.range_uv, 8},
      };
      for (std::size_t i = 0; i < 5; ++i) {
        const auto offset = static_cast<std::size_t>(buffer.offsets[i]);
        if (offset + members[i].second <= bytes.size()) {
          std::memcpy(bytes.data() + offset, members[i].first, members[i].second);
        }
      }
      return bytes;
    }

    void bind_uniform_buffer(GLuint program, const buffer_t &buffer) {
      const auto &g = ctx();
      g.UseProgram(program);
      const auto index = g.GetUniformBlockIndex(program, buffer.block.c_str());
      g.BindBufferBase(k::uniform_buffer, index, buffer.name);
    }

    std::optional<buffer_t> make_color_matrix_buffer(GLuint program, const video::color_block_t &initial) {
      const auto &g = ctx();
      buffer_t buffer;
      const auto index = g.GetUniformBlockIndex(program, buffer.block.c_str());
      if (index == k::invalid_index) {
        QM_LOG(error) << "Couldn't find index of [" << buffer.block << ']';
        return std::nullopt;
      }
      g.GetActiveUniformBlockiv(program, index, k::uniform_block_data_size, &buffer.size);
      GLuint indices[5];
      g.GetUniformIndices(program, 5, member_names, indices);
      for (int i = 0; i < 5; ++i) {
        if (indices[i] == k::invalid_index) {
          QM_LOG(error) << "Couldn't find [" << buffer.block << '.' << member_names[i] << ']';
          return std::nullopt;
        }
      }
      buffer.offsets.resize(5);
      g.GetActiveUniformsiv(program, 5, indices, k::uniform_offset, buffer.offsets.data());
      const auto bytes = block_bytes(buffer, initial);
      g.GenBuffers(1, &buffer.name);
      g.BindBuffer(k::uniform_buffer, buffer.name);
      g.BufferData(k::uniform_buffer, buffer.size, bytes.data(), k::dynamic_draw);
      return buffer;
    }

    std::optional<shader_t> compile(const std::string &path, GLenum type) {
      std::ifstream in {path, std::ios::binary};
      std::string source;
      if (in) {
        source.assign(std::istreambuf_iterator<char> {in}, std::istreambuf_iterator<char> {});
      }
      if (!in.good() && !in.eof()) {
        source.clear();
      }
      if (source.empty()) {
        QM_LOG(error) << "OpenGL shader source is missing, unreadable, or empty: [" << path << ']';
        return std::nullopt;
      }
      const auto &g = ctx();
      shader_t shader {g.CreateShader(type)};
      const GLchar *text = source.c_str();
      const GLint length = static_cast<GLint>(source.size());
      g.ShaderSource(shader.name, 1, &text, &length);
      g.CompileShader(shader.name);
      GLint status = 0;
      g.GetShaderiv(shader.name, k::compile_status, &status);
      std::optional<shader_t> result;
      if (!status) {
        GLint log_length = 0;
        g.GetShaderiv(shader.name, k::info_log_length, &log_length);
        std::string log(static_cast<std::size_t>(std::max(log_length, 0)), '\0');
        GLsizei written = 0;
        if (log_length > 0) {
          g.GetShaderInfoLog(shader.name, log_length, &written, log.data());
        }
        log.resize(static_cast<std::size_t>(std::clamp<GLsizei>(written, 0, std::max(log_length, 0))));
        QM_LOG(error) << path << ": " << log;
      } else {
        result = std::move(shader);
      }
      drain_errors("converter.cpp:compile");
      return result;
    }
  }  // namespace

  buffer_t::buffer_t(buffer_t &&other) noexcept:
      block {std::move(other.block)},
      size {other.size},
      offsets {std::move(other.offsets)},
      name {std::exchange(other.name, invalid_name)} {}

  buffer_t &buffer_t::operator=(buffer_t &&other) noexcept {
    if (this != &other) {
      release();
      block = std::move(other.block);
      size = other.size;
      offsets = std::move(other.offsets);
      name = std::exchange(other.name, invalid_name);
    }
    return *this;
  }

  void buffer_t::release() {
    if (name != invalid_name) {
      ctx().DeleteBuffers(1, &name);
      name = invalid_name;
    }
    offsets.clear();
  }

  void apply_color_matrix(egl::converter_t &converter, int colorspace, bool full_range, int bit_depth) {
    const auto &color = video::select_color(colorspace, full_range, bit_depth);
    const auto &buffer = converter.color_matrix;
    const auto bytes = block_bytes(buffer, color);
    const auto &g = ctx();
    g.BindBuffer(k::uniform_buffer, buffer.name);
    g.BufferSubData(k::uniform_buffer, 0, buffer.size, bytes.data());
    bind_uniform_buffer(converter.program[0].name, buffer);
    bind_uniform_buffer(converter.program[1].name, buffer);
  }

}  // namespace gl

namespace egl {

  converter_t &converter_t::operator=(converter_t &&other) noexcept {
    if (this != &other) {
      release();
      tex = std::move(other.tex);
      lut_tex = std::move(other.lut_tex);
      work_fb = std::move(other.work_fb);
      source_fb = std::move(other.source_fb);
      program = std::move(other.program);
      color_matrix = std::move(other.color_matrix);
      out_width = other.out_width;
      out_height = other.out_height;
      in_width = other.in_width;
      in_height = other.in_height;
      offset_x = other.offset_x;
      offset_y = other.offset_y;
      loaded_texture = other.loaded_texture;
      serial = other.serial;
      lut_identity = other.lut_identity;
    }
    return *this;
  }

  void converter_t::release() {
    color_matrix.release();
    for (int i = 2; i >= 0; --i) {
      program[i].release();
    }
    source_fb.release();
    work_fb.release();
    lut_tex.release();
    tex.release();
  }

  std::optional<converter_t> converter_t::make(int in_width, int in_height, int out_width, int out_height, int av_pix_fmt,
                                               const std::string &shader_dir) {
    using namespace gl;
    const auto *desc = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(av_pix_fmt));
    GLenum work_format;
    switch (desc ? desc->comp[0].depth : 0) {
      case 8:
        work_format = k::rgba8;
        break;
      case 10:
        work_format = k::rgb10_a2;
        break;
      case 12:
        work_format = k::rgba12;
        break;
      case 16:
        work_format = k::rgba16;
        break;
      default:
        QM_LOG(error) << "Unsupported pixel format for EGL frame: " << av_pix_fmt;
        return std::nullopt;
    }
    const auto &g = ctx();
    converter_t c;
    c.tex = make_textures(2);
    g.BindTexture(k::texture_2d, c.tex[0]);
    g.TexStorage2D(k::texture_2d, 1, work_format, in_width, in_height);

    const float scale = std::min(static_cast<float>(out_width) / static_cast<float>(in_width), static_cast<float>(out_height) / static_cast<float>(in_height));
    c.in_width = in_width;
    c.in_height = in_height;
    c.out_width = static_cast<int>(static_cast<float>(in_width) * scale);
    c.out_height = static_cast<int>(static_cast<float>(in_height) * scale);
    c.offset_x = static_cast<int>((static_cast<float>(out_width) - static_cast<float>(in_width) * scale) * 0.5f);
    c.offset_y = static_cast<int>((static_cast<float>(out_height) - static_cast<float>(in_height) * scale) * 0.5f);
    const float width_i = 1.0f / static_cast<float>(c.out_width);

    std::string dir = shader_dir;
    if (!dir.empty() && dir.back() != '/') {
      dir += '/';
    }
    // All five are compiled so that every broken file is named at once.
    auto uv_frag = compile(dir + "ConvertUV.frag", k::fragment_shader);
    auto uv_vert = compile(dir + "ConvertUV.vert", k::vertex_shader);
    auto y_frag = compile(dir + "ConvertY.frag", k::fragment_shader);
    auto scene_vert = compile(dir + "Scene.vert", k::vertex_shader);
    auto scene_frag = compile(dir + "Scene.frag", k::fragment_shader);
    if (!uv_frag || !uv_vert || !y_frag || !scene_vert || !scene_frag) {
      return std::nullopt;
    }
    const std::pair<const shader_t *, const shader_t *> links[] {
      {&*scene_vert, &*scene_frag},
      {&*uv_vert, &*uv_frag},
      {&*scene_vert, &*y_frag},
    };
    const int slots[] {2, 1, 0};
    for (int i = 0; i < 3; ++i) {
      auto linked = link_program(*links[i].first, *links[i].second);
      if (auto *log = std::get_if<std::string>(&linked)) {
        QM_LOG(error) << "GL linker: " << *log;
        return std::nullopt;
      }
      c.program[slots[i]] = std::move(std::get<program_t>(linked));
    }

    const auto width_location = g.GetUniformLocation(c.program[1].name, "width_i");
    if (width_location < 0) {
      QM_LOG(error) << "Couldn't find uniform [width_i]";
      return std::nullopt;
    }
    g.UseProgram(c.program[1].name);
    g.Uniform1fv(width_location, 1, &width_i);

    auto matrix = make_color_matrix_buffer(c.program[0].name, video::select_color(0, false, 8));
    if (!matrix) {
      return std::nullopt;
    }
    c.color_matrix = std::move(*matrix);

    c.lut_tex = make_textures(1);
    g.ActiveTexture(k::texture1);
    g.BindTexture(k::texture_2d, c.lut_tex[0]);
    g.TexParameteri(k::texture_2d, k::texture_min_filter, k::linear);
    g.TexParameteri(k::texture_2d, k::texture_mag_filter, k::linear);
    g.TexParameteri(k::texture_2d, k::texture_wrap_s, k::clamp_to_edge);
    g.TexParameteri(k::texture_2d, k::texture_wrap_t, k::clamp_to_edge);
    g.ActiveTexture(k::texture0);
    c.lut_identity = static_cast<std::uint64_t>(-1);
    c.load_output_lut({}, 0);

    for (int p = 0; p < 2; ++p) {
      g.UseProgram(c.program[p].name);
      const auto image = g.GetUniformLocation(c.program[p].name, "image");
      const auto lut = g.GetUniformLocation(c.program[p].name, "output_lut");
      if (image < 0 || lut < 0) {
        QM_LOG(error) << "Couldn't bind RGB conversion texture uniforms";
        return std::nullopt;
      }
      g.Uniform1i(image, 0);
      g.Uniform1i(lut, 1);
    }

    c.work_fb = make_framebuffers();
    const GLuint work = c.tex[0];
    bind_framebuffer_textures(c.work_fb, {&work, 1});
    c.source_fb = make_framebuffers();

    bind_uniform_buffer(c.program[0].name, c.color_matrix);
    bind_uniform_buffer(c.program[1].name, c.color_matrix);

    g.BlendFunc(k::src_alpha, k::one_minus_src_alpha);
    drain_errors("converter.cpp:make");
    c.serial = static_cast<std::uint64_t>(-1);
    return c;
  }

  void converter_t::load_output_lut(std::span<const std::uint16_t> table, std::uint64_t identity) {
    if (identity == lut_identity) {
      return;
    }
    static const std::uint16_t identity_table[] {0, 0, 0, 65535, 65535, 65535};
    const std::uint16_t *values = identity_table;
    std::size_t entries = 2;
    if (table.size_bytes() > 6) {
      values = table.data();
      entries = table.size() / 3;
    }
    const auto &g = gl::ctx();
    g.ActiveTexture(gl::k::texture1);
    g.BindTexture(gl::k::texture_2d, lut_tex[0]);
    g.TexImage2D(gl::k::texture_2d, 0, static_cast<gl::GLint>(gl::k::rgb16), static_cast<gl::GLsizei>(entries), 1, 0, gl::k::rgb, gl::k::unsigned_short, values);
    g.ActiveTexture(gl::k::texture0);
    lut_identity = identity;
  }

  void converter_t::load_frame(const frame_view_t &frame, int offset_x, int offset_y, gl::GLuint texture) {
    using namespace gl;
    const auto &g = ctx();
    const bool copy = offset_x != 0 || offset_y != 0 || frame.frame_width != in_width || frame.frame_height != in_height;
    if (copy) {
      bind_framebuffer_textures(source_fb, {&texture, 1});
      loaded_texture = tex[0];
      g.BindFramebuffer(k::framebuffer, source_fb[0]);
      g.ReadBuffer(k::color_attachment0);
      g.BindTexture(k::texture_2d, tex[0]);
      g.CopyTexSubImage2D(k::texture_2d, 0, 0, 0, offset_x, offset_y, in_width, in_height);
    } else {
      loaded_texture = texture;
    }
    if (!frame.cursor_data) {
      if (copy) {
        g.BindTexture(k::texture_2d, 0);
        g.BindFramebuffer(k::framebuffer, 0);
      }
      return;
    }
    g.BindFramebuffer(k::framebuffer, work_fb[0]);
    g.UseProgram(program[2].name);
    const GLenum attachment = k::color_attachment0;
    g.DrawBuffers(1, &attachment);
    if (!copy) {
      g.BindTexture(k::texture_2d, texture);
      g.Viewport(0, 0, in_width, in_height);
      g.DrawArrays(k::triangles, 0, 3);
      loaded_texture = tex[0];
    }
    g.BindTexture(k::texture_2d, tex[1]);
    if (frame.serial != serial) {
      serial = frame.serial;
      g.TexImage2D(k::texture_2d, 0, static_cast<GLint>(k::rgba8), frame.src_w, frame.src_h, 0, k::bgra, k::unsigned_byte, frame.cursor_data);
    }
    g.Enable(k::blend);
    g.Viewport(frame.x, frame.y, frame.width, frame.height);
    g.DrawArrays(k::triangles, 0, 3);
    g.Disable(k::blend);
    g.BindTexture(k::texture_2d, 0);
    g.BindFramebuffer(k::framebuffer, 0);
  }

  int converter_t::convert(const gl::frame_buf_t &target) {
    using namespace gl;
    const auto &g = ctx();
    g.BindTexture(k::texture_2d, loaded_texture);
    for (int p = 0; p < 2; ++p) {
      g.BindFramebuffer(k::framebuffer, target[p]);
      const GLenum attachment = k::color_attachment0 + static_cast<GLenum>(p);
      g.DrawBuffers(1, &attachment);
      g.UseProgram(program[p].name);
      g.Viewport(offset_x / (p + 1), offset_y / (p + 1), out_width / (p + 1), out_height / (p + 1));
      g.DrawArrays(k::triangles, 0, 3);
    }
    g.BindTexture(k::texture_2d, 0);
    g.Flush();
    return 0;
  }

}  // namespace egl
