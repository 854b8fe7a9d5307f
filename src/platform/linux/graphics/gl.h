// OpenGL through EGL: the GL entry points as a process table that every
// thread copies on its first GL call, and the small object sets (textures,
// framebuffers, programs) the converters build on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace gl {

  using GLenum = unsigned int;
  using GLuint = unsigned int;
  using GLint = int;
  using GLsizei = int;
  using GLfloat = float;
  using GLboolean = unsigned char;
  using GLbitfield = unsigned int;
  using GLchar = char;
  using GLsizeiptr = std::ptrdiff_t;
  using GLintptr = std::ptrdiff_t;

  namespace k {
    constexpr GLenum no_error = 0;
    constexpr GLenum texture_2d = 0x0DE1;
    constexpr GLenum texture_wrap_s = 0x2802;
    constexpr GLenum texture_wrap_t = 0x2803;
    constexpr GLenum texture_min_filter = 0x2801;
    constexpr GLenum texture_mag_filter = 0x2800;
    constexpr GLenum texture_border_color = 0x1004;
    constexpr GLenum clamp_to_edge = 0x812F;
    constexpr GLenum linear = 0x2601;
    constexpr GLenum framebuffer = 0x8D40;
    constexpr GLenum read_framebuffer = 0x8CA8;
    constexpr GLenum color_attachment0 = 0x8CE0;
    constexpr GLenum color = 0x1800;
    constexpr GLenum link_status = 0x8B82;
    constexpr GLenum compile_status = 0x8B81;
    constexpr GLenum info_log_length = 0x8B84;
    constexpr GLenum vertex_shader = 0x8B31;
    constexpr GLenum fragment_shader = 0x8B30;
    constexpr GLenum unpack_alignment = 0x0CF5;
    constexpr GLenum unpack_row_length = 0x0CF2;
    constexpr GLenum pack_alignment = 0x0D05;
    constexpr GLenum vendor = 0x1F00;
    constexpr GLenum renderer = 0x1F01;
    constexpr GLenum version = 0x1F02;
    constexpr GLenum shading_language_version = 0x8B8C;
    constexpr GLenum rgba8 = 0x8058;
    constexpr GLenum rgb10_a2 = 0x8059;
    constexpr GLenum rgba12 = 0x805A;
    constexpr GLenum rgba16 = 0x805B;
    constexpr GLenum rgb16 = 0x8054;
    constexpr GLenum r8 = 0x8229;
    constexpr GLenum rg8 = 0x822B;
    constexpr GLenum r16 = 0x822A;
    constexpr GLenum rg16 = 0x822C;
    constexpr GLenum rgba = 0x1908;
    constexpr GLenum rgb = 0x1907;
    constexpr GLenum bgra = 0x80E1;
    constexpr GLenum red = 0x1903;
    constexpr GLenum rg = 0x8227;
    constexpr GLenum unsigned_byte = 0x1401;
    constexpr GLenum unsigned_short = 0x1403;
    constexpr GLenum unsigned_int_2_10_10_10_rev = 0x8368;
    constexpr GLenum uniform_buffer = 0x8A11;
    constexpr GLenum uniform_block_data_size = 0x8A40;
    constexpr GLenum uniform_offset = 0x8A3B;
    constexpr GLenum dynamic_draw = 0x88E8;
    constexpr GLuint invalid_index = 0xFFFFFFFFu;
    constexpr GLenum triangles = 0x0004;
    constexpr GLenum blend = 0x0BE2;
    constexpr GLenum src_alpha = 0x0302;
    constexpr GLenum one_minus_src_alpha = 0x0303;
    constexpr GLenum texture0 = 0x84C0;
    constexpr GLenum texture1 = 0x84C1;
    constexpr GLenum texture_width = 0x1000;
    constexpr GLenum texture_height = 0x1001;
  }  // namespace k

  // The GL commands this program calls, resolved through eglGetProcAddress.
  struct functions_t {
    const unsigned char *(*GetString)(GLenum name) = nullptr;
    GLenum (*GetError)() = nullptr;
    void (*PixelStorei)(GLenum name, GLint value) = nullptr;
    void (*GenTextures)(GLsizei n, GLuint *names) = nullptr;
    void (*DeleteTextures)(GLsizei n, const GLuint *names) = nullptr;
    void (*BindTexture)(GLenum target, GLuint texture) = nullptr;
    void (*TexParameteri)(GLenum target, GLenum name, GLint value) = nullptr;
    void (*TexParameterfv)(GLenum target, GLenum name, const GLfloat *values) = nullptr;
    void (*TexStorage2D)(GLenum target, GLsizei levels, GLenum internal_format, GLsizei width, GLsizei height) = nullptr;
    void (*TexSubImage2D)(GLenum target, GLint level, GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, const void *pixels) = nullptr;
    void (*TexImage2D)(GLenum target, GLint level, GLint internal_format, GLsizei width, GLsizei height, GLint border, GLenum format, GLenum type, const void *pixels) = nullptr;
    void (*CopyTexSubImage2D)(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x, GLint y, GLsizei width, GLsizei height) = nullptr;
    void (*GetTexImage)(GLenum target, GLint level, GLenum format, GLenum type, void *pixels) = nullptr;
    void (*GetTextureSubImage)(GLuint texture, GLint level, GLint x, GLint y, GLint z, GLsizei width, GLsizei height, GLsizei depth, GLenum format,
                               GLenum type, GLsizei size, void *pixels) = nullptr;
    void (*GetTexLevelParameteriv)(GLenum target, GLint level, GLenum name, GLint *value) = nullptr;
    void (*ActiveTexture)(GLenum unit) = nullptr;
    void (*GenFramebuffers)(GLsizei n, GLuint *names) = nullptr;
    void (*DeleteFramebuffers)(GLsizei n, const GLuint *names) = nullptr;
    void (*BindFramebuffer)(GLenum target, GLuint framebuffer) = nullptr;
    void (*FramebufferTexture)(GLenum target, GLenum attachment, GLuint texture, GLint level) = nullptr;
    void (*ReadBuffer)(GLenum source) = nullptr;
    void (*DrawBuffers)(GLsizei n, const GLenum *buffers) = nullptr;
    void (*ReadPixels)(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type, void *pixels) = nullptr;
    void (*ClearBufferuiv)(GLenum buffer, GLint drawbuffer, const GLuint *value) = nullptr;
    void (*ClearBufferfv)(GLenum buffer, GLint drawbuffer, const GLfloat *value) = nullptr;
    GLuint (*CreateShader)(GLenum type) = nullptr;
    void (*DeleteShader)(GLuint shader) = nullptr;
    void (*ShaderSource)(GLuint shader, GLsizei count, const GLchar *const *sources, const GLint *lengths) = nullptr;
    void (*CompileShader)(GLuint shader) = nullptr;
    void (*GetShaderiv)(GLuint shader, GLenum name, GLint *value) = nullptr;
    void (*GetShaderInfoLog)(GLuint shader, GLsizei size, GLsizei *length, GLchar *log) = nullptr;
    GLuint (*CreateProgram)() = nullptr;
    void (*DeleteProgram)(GLuint program) = nullptr;
    void (*AttachShader)(GLuint program, GLuint shader) = nullptr;
    void (*DetachShader)(GLuint program, GLuint shader) = nullptr;
    void (*LinkProgram)(GLuint program) = nullptr;
    void (*GetProgramiv)(GLuint program, GLenum name, GLint *value) = nullptr;
    void (*GetProgramInfoLog)(GLuint program, GLsizei size, GLsizei *length, GLchar *log) = nullptr;
    void (*UseProgram)(GLuint program) = nullptr;
    GLint (*GetUniformLocation)(GLuint program, const GLchar *name) = nullptr;
    void (*Uniform1fv)(GLint location, GLsizei count, const GLfloat *value) = nullptr;
    void (*Uniform1i)(GLint location, GLint value) = nullptr;
    GLuint (*GetUniformBlockIndex)(GLuint program, const GLchar *name) = nullptr;
    void (*GetActiveUniformBlockiv)(GLuint program, GLuint block, GLenum name, GLint *value) = nullptr;
    void (*GetUniformIndices)(GLuint program, GLsizei count, const GLchar *const *names, GLuint *indices) = nullptr;
    void (*GetActiveUniformsiv)(GLuint program, GLsizei count, const GLuint *indices, GLenum name, GLint *values) = nullptr;
    void (*GenBuffers)(GLsizei n, GLuint *names) = nullptr;
    void (*DeleteBuffers)(GLsizei n, const GLuint *names) = nullptr;
    void (*BindBuffer)(GLenum target, GLuint buffer) = nullptr;
    void (*BufferData)(GLenum target, GLsizeiptr size, const void *data, GLenum usage) = nullptr;
    void (*BufferSubData)(GLenum target, GLintptr offset, GLsizeiptr size, const void *data) = nullptr;
    void (*BindBufferBase)(GLenum target, GLuint index, GLuint buffer) = nullptr;
    void (*Viewport)(GLint x, GLint y, GLsizei width, GLsizei height) = nullptr;
    void (*DrawArrays)(GLenum mode, GLint first, GLsizei count) = nullptr;
    void (*Enable)(GLenum capability) = nullptr;
    void (*Disable)(GLenum capability) = nullptr;
    void (*BlendFunc)(GLenum source, GLenum destination) = nullptr;
    void (*Flush)() = nullptr;
    void (*Finish)() = nullptr;
  };

  using image_target_fn = void (*)(GLenum target, void *image);

  // Loads the GL table through eglGetProcAddress with a context current,
  // stores it into this thread's table and then into the process copy;
  // false (nothing stored) when the loader fails.
  bool load_function_table();

  // Copies the process table (and image-target entry point) into this
  // thread's and marks the thread bound.
  void bind_thread_function_table();

  // The same, only on a thread that is not bound yet.
  void ensure_thread_function_table();

  namespace detail {
    extern thread_local bool thread_bound;
    extern thread_local functions_t thread_table;
    extern thread_local image_target_fn thread_image_target;
  }  // namespace detail

  // This thread's GL table, bound first when it is not yet.
  inline const functions_t &ctx() {
    if (!detail::thread_bound) {
      bind_thread_function_table();
    }
    return detail::thread_table;
  }

  // This thread's glEGLImageTargetTexture2DOES; null when the driver has none.
  inline image_target_fn image_target() {
    if (!detail::thread_bound) {
      bind_thread_function_table();
    }
    return detail::thread_image_target;
  }

  // Owned GL names of one kind (textures, framebuffers), deleted together
  // through the table entry `Delete`.
  template<auto Delete>
  struct name_set_t {
    name_set_t() = default;
    explicit name_set_t(std::vector<GLuint> names): names {std::move(names)} {}
    name_set_t(name_set_t &&other) noexcept: names {std::exchange(other.names, {})} {}
    name_set_t &operator=(name_set_t &&other) noexcept {
      if (this != &other) {
        release();
        names = std::exchange(other.names, {});
      }
      return *this;
    }
    name_set_t(const name_set_t &) = delete;
    name_set_t &operator=(const name_set_t &) = delete;
    ~name_set_t() { release(); }

    void release() {
      if (!names.empty()) {
        (ctx().*Delete)(static_cast<GLsizei>(names.size()), names.data());
        names.clear();
      }
    }

    GLuint operator[](std::size_t i) const { return names[i]; }
    std::size_t size() const { return names.size(); }
    bool empty() const { return names.empty(); }

    std::vector<GLuint> names;
  };

  using tex_t = name_set_t<&functions_t::DeleteTextures>;
  using frame_buf_t = name_set_t<&functions_t::DeleteFramebuffers>;

  constexpr GLuint invalid_name = 0xFFFFFFFFu;

  // One program or shader name; the all-ones value is "none".
  template<bool Program>
  struct gl_object_t {
    gl_object_t() = default;
    explicit gl_object_t(GLuint name): name {name} {}
    gl_object_t(gl_object_t &&other) noexcept: name {std::exchange(other.name, invalid_name)} {}
    gl_object_t &operator=(gl_object_t &&other) noexcept {
      if (this != &other) {
        release();
        name = std::exchange(other.name, invalid_name);
      }
      return *this;
    }
    gl_object_t(const gl_object_t &) = delete;
    gl_object_t &operator=(const gl_object_t &) = delete;
    ~gl_object_t() { release(); }

    void release() {
      if (name != invalid_name) {
        if constexpr (Program) {
          ctx().DeleteProgram(name);
        } else {
          ctx().DeleteShader(name);
        }
        name = invalid_name;
      }
    }

    explicit operator bool() const { return name != invalid_name; }

    GLuint name = invalid_name;
  };

  using program_t = gl_object_t<true>;
  using shader_t = gl_object_t<false>;

  // `count` (1 or 2) textures with clamped, linear sampling; the last stays bound.
  tex_t make_textures(int count);

  // `count` framebuffers (one unless asked).
  frame_buf_t make_framebuffers(int count = 1);

  // Attaches texture i to framebuffer i at colour attachment i; refuses
  // (with a warning) when there are fewer framebuffers than textures.
  void bind_framebuffer_textures(const frame_buf_t &framebuffers, std::span<const GLuint> textures);

  // The linked program, or its info log (empty when there is none).
  std::variant<program_t, std::string> link_program(const shader_t &vertex, const shader_t &fragment);

  // Logs every pending GL error as "GL: <label>: [XXXXXXXX]".
  void drain_errors(std::string_view label);

}  // namespace gl
