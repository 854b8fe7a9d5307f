// The GL tables (process copy and per-thread copies) and the small GL object
// helpers.
#include "platform/linux/graphics/gl.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

#include "foundation/logging.h"
#include "platform/linux/graphics/egl.h"

namespace gl {

  namespace detail {
    thread_local bool thread_bound = false;
    thread_local functions_t thread_table;
    thread_local image_target_fn thread_image_target = nullptr;
  }  // namespace detail

  namespace {
    std::mutex table_mutex;
    functions_t process_table;  // guarded by table_mutex
    image_target_fn process_image_target = nullptr;  // guarded by table_mutex

    template<class F>
    bool resolve(F &slot, const char *name) {
      slot = reinterpret_cast<F>(egl::fn.GetProcAddress(name));
      return slot != nullptr;
    }

    bool load(functions_t &t) {
      if (!egl::fn.GetProcAddress) {
        return false;
      }
      bool ok = true;
#define QM_GL(name) ok = resolve(t.name, "gl" #name) && ok
      QM_GL(GetString);
      QM_GL(GetError);
      QM_GL(PixelStorei);
      QM_GL(GenTextures);
      QM_GL(DeleteTextures);
      QM_GL(BindTexture);
      QM_GL(TexParameteri);
      QM_GL(TexParameterfv);
      QM_GL(TexStorage2D);
      QM_GL(TexSubImage2D);
      QM_GL(TexImage2D);
      QM_GL(CopyTexSubImage2D);
      QM_GL(GetTexImage);
      QM_GL(GetTextureSubImage);
      QM_GL(GetTexLevelParameteriv);
      QM_GL(ActiveTexture);
      QM_GL(GenFramebuffers);
      QM_GL(DeleteFramebuffers);
      QM_GL(BindFramebuffer);
      QM_GL(FramebufferTexture);
      QM_GL(ReadBuffer);
      QM_GL(DrawBuffers);
      QM_GL(ReadPixels);
      QM_GL(ClearBufferuiv);
      QM_GL(ClearBufferfv);
      QM_GL(CreateShader);
      QM_GL(DeleteShader);
      QM_GL(ShaderSource);
      QM_GL(CompileShader);
      QM_GL(GetShaderiv);
      QM_GL(GetShaderInfoLog);
      QM_GL(CreateProgram);
      QM_GL(DeleteProgram);
      QM_GL(AttachShader);
      QM_GL(DetachShader);
      QM_GL(LinkProgram);
      QM_GL(GetProgramiv);
      QM_GL(GetProgramInfoLog);
      QM_GL(UseProgram);
      QM_GL(GetUniformLocation);
      QM_GL(Uniform1fv);
      QM_GL(Uniform1i);
      QM_GL(GetUniformBlockIndex);
      QM_GL(GetActiveUniformBlockiv);
      QM_GL(GetUniformIndices);
      QM_GL(GetActiveUniformsiv);
      QM_GL(GenBuffers);
      QM_GL(DeleteBuffers);
      QM_GL(BindBuffer);
      QM_GL(BufferData);
      QM_GL(BufferSubData);
      QM_GL(BindBufferBase);
      QM_GL(Viewport);
      QM_GL(DrawArrays);
      QM_GL(Enable);
      QM_GL(Disable);
      QM_GL(BlendFunc);
      QM_GL(Flush);
      QM_GL(Finish);
#undef QM_GL
      // A table without a current context would hand out entry points that
      // fail on first use: the version read proves one is current.
      return ok && t.GetString(k::version) != nullptr;
    }
  }  // namespace

  bool load_function_table() {
    functions_t table;
    if (!load(table)) {
      return false;
    }
    const auto target = reinterpret_cast<image_target_fn>(egl::fn.GetProcAddress("glEGLImageTargetTexture2DOES"));
    ensure_thread_function_table();
    detail::thread_table = table;
    detail::thread_image_target = target;
    std::lock_guard lock {table_mutex};
    process_table = table;
    process_image_target = target;
    return true;
  }

  void bind_thread_function_table() {
    detail::thread_bound = true;
    {
      std::lock_guard lock {table_mutex};
      detail::thread_table = process_table;
    }
    std::lock_guard lock {table_mutex};
    detail::thread_image_target = process_image_target;
  }

  void ensure_thread_function_table() {
    if (!detail::thread_bound) {
      bind_thread_function_table();
    }
  }

  tex_t make_textures(int count) {
    const auto &g = ctx();
    std::vector<GLuint> names(count == 2 ? 2 : 1);
    g.GenTextures(static_cast<GLsizei>(names.size()), names.data());
    const GLfloat border[] {0.0f, 0.0f, 0.0f, 1.0f};
    for (auto name : names) {
      g.BindTexture(k::texture_2d, name);
      g.TexParameteri(k::texture_2d, k::texture_wrap_s, k::clamp_to_edge);
      g.TexParameteri(k::texture_2d, k::texture_wrap_t, k::clamp_to_edge);
      g.TexParameteri(k::texture_2d, k::texture_min_filter, k::linear);
      g.TexParameteri(k::texture_2d, k::texture_mag_filter, k::linear);
      g.TexParameterfv(k::texture_2d, k::texture_border_color, border);
    }
    return tex_t {std::move(names)};
  }

  frame_buf_t make_framebuffers(int count) {
    std::vector<GLuint> names(static_cast<std::size_t>(std::max(count, 1)));
    ctx().GenFramebuffers(static_cast<GLsizei>(names.size()), names.data());
    return frame_buf_t {std::move(names)};
  }

  void bind_framebuffer_textures(const frame_buf_t &framebuffers, std::span<const GLuint> textures) {
    if (framebuffers.size() < textures.size()) {
      QM_LOG(warning) << "To many elements to bind";
      return;
    }
    const auto &g = ctx();
    for (std::size_t i = 0; i < textures.size(); ++i) {
      g.BindFramebuffer(k::framebuffer, framebuffers[i]);
      g.BindTexture(k::texture_2d, textures[i]);
      g.FramebufferTexture(k::framebuffer, k::color_attachment0 + static_cast<GLenum>(i), textures[i], 0);
    }
  }

  std::variant<program_t, std::string> link_program(const shader_t &vertex, const shader_t &fragment) {
    const auto &g = ctx();
    program_t program {g.CreateProgram()};
    g.AttachShader(program.name, vertex.name);
    g.AttachShader(program.name, fragment.name);
    g.LinkProgram(program.name);
    GLint status = 0;
    g.GetProgramiv(program.name, k::link_status, &status);
    std::variant<program_t, std::string> result;
    if (status) {
      g.DetachShader(program.name, vertex.name);
      g.DetachShader(program.name, fragment.name);
      result = std::move(program);
      return result;
    }
    std::string log;
    GLint length = 0;
    g.GetProgramiv(program.name, k::info_log_length, &length);
    if (length > 0) {
      log.resize(static_cast<std::size_t>(length));
      GLsizei written = 0;
      g.GetProgramInfoLog(program.name, length, &written, log.data());
      log.resize(static_cast<std::size_t>(std::max<GLsizei>(0, std::min<GLsizei>(written, length))));
    }
    g.DetachShader(program.name, vertex.name);
    g.DetachShader(program.name, fragment.name);
    program.release();
    result = std::move(log);
    return result;
  }

  void drain_errors(std::string_view label) {
    const auto &g = ctx();
    for (GLenum error = g.GetError(); error != k::no_error; error = g.GetError()) {
      char code[9];
      std::snprintf(code, sizeof(code), "%08X", error);
      QM_LOG(error) << "GL: " << label << ": [" << code << ']';
    }
  }

}  // namespace gl
