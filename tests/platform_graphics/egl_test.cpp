// EGL displays and contexts, and the GL tables and object helpers, on
// llvmpipe.
#include "platform/linux/graphics/egl.h"
#include "platform/linux/graphics/gl.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "foundation/log_capture.h"
#include "gl_fixture.h"

namespace {

  using graphics_test::gl_test;
  using test_support::logged;

  TEST(egl_display, an_unknown_platform_index_opens_nothing) {
    test_support::log_capture_t log {0, "egl"};
    const int before = egl::display_loads();
    auto display = egl::make_display(nullptr, static_cast<egl::platform_e>(3));
    EXPECT_FALSE(display);
    EXPECT_TRUE(logged(log, "Error: egl::make_display(): Index [3] not implemented"));
    EXPECT_EQ(egl::display_loads(), before);
  }

  // Mesa without a GPU has no DMA-BUF import on X11: each refused display is
  // terminated, and the next one runs the display-level load again.
  TEST(egl_display, a_display_without_dma_buf_import_is_refused_and_the_next_reloads) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed";
    }
    test_support::xvfb_t xvfb;
    ASSERT_TRUE(xvfb.start()) << xvfb.error();
    Display *x = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(x, nullptr);
    test_support::log_capture_t log {0, "egl"};
    const int before = egl::display_loads();
    EXPECT_FALSE(egl::make_display(x, egl::platform_e::x11));
    EXPECT_FALSE(egl::make_display(x, egl::platform_e::x11));
    EXPECT_EQ(egl::display_loads(), before + 2);
    EXPECT_TRUE(logged(log, "Error: Missing extension: [EGL_EXT_image_dma_buf_import]"));
    EXPECT_TRUE(logged(log, "Debug: EGL: [Mesa Project]: version [1.5]"));
    XCloseDisplay(x);
  }

  TEST_F(gl_test, a_context_is_current_with_its_table_and_logs_the_renderer) {
    ctx_.reset();
    test_support::log_capture_t log {0, "egl"};
    auto ctx = egl::make_context(display_);
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(logged(log, "Debug: GL: renderer: llvmpipe"));
    EXPECT_TRUE(logged(log, "Debug: GL: version: "));
    EXPECT_FALSE(logged(log, "glEGLImageTargetTexture2DOES not available"));
    EXPECT_NE(gl::image_target(), nullptr);
    EXPECT_EQ(gl::ctx().GetError(), gl::k::no_error);
    // Releasing makes it non-current first; a second release does nothing.
    egl::release_context(*ctx);
    EXPECT_EQ(ctx->context, nullptr);
    egl::release_context(*ctx);
  }

  // A thread bound before a table was loaded keeps its own copy; a thread
  // that starts its GL use afterwards gets the loaded one.
  TEST(gl_tables, threads_copy_the_process_table_when_they_bind) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed";
    }
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    bool early_table_empty = false;
    bool empty_when_bound = false;
    std::thread early {[&] {
      gl::ensure_thread_function_table();
      empty_when_bound = gl::ctx().GetString == nullptr;
      std::unique_lock lock {m};
      stage = 1;
      cv.notify_all();
      cv.wait(lock, [&] { return stage == 2; });
      early_table_empty = gl::ctx().GetString == nullptr;
    }};
    {
      std::unique_lock lock {m};
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds {30}, [&] { return stage == 1; }));
    }
    test_support::xvfb_t xvfb;
    ASSERT_TRUE(xvfb.start()) << xvfb.error();
    Display *x = XOpenDisplay(xvfb.display().c_str());
    auto display = graphics_test::open_x11_egl(x);
    ASSERT_NE(display, nullptr);
    auto ctx = egl::make_context(display);
    ASSERT_TRUE(ctx);
    bool late_table_loaded = false;
    std::thread late {[&] { late_table_loaded = gl::ctx().GetString != nullptr && gl::image_target() != nullptr; }};
    late.join();
    {
      std::lock_guard lock {m};
      stage = 2;
      cv.notify_all();
    }
    early.join();
    EXPECT_TRUE(late_table_loaded);
    // Run alone (as CTest runs it) no table was loaded before the early
    // thread bound; it must not see the later load.
    EXPECT_EQ(early_table_empty, empty_when_bound);
    ctx.reset();
    egl::fn.Terminate(display);
    XCloseDisplay(x);
  }

  TEST_F(gl_test, framebuffer_binding_refuses_more_textures_than_framebuffers) {
    auto textures = gl::make_textures(2);
    ASSERT_EQ(textures.size(), 2u);
    auto framebuffers = gl::make_framebuffers();
    test_support::log_capture_t log {0, "gl"};
    gl::bind_framebuffer_textures(framebuffers, textures.names);
    EXPECT_TRUE(logged(log, "Warning: To many elements to bind"));
    // Nothing was attached: the framebuffer stays incomplete.
    const auto &g = gl::ctx();
    g.BindFramebuffer(gl::k::framebuffer, framebuffers[0]);
    auto status = reinterpret_cast<gl::GLenum (*)(gl::GLenum)>(egl::fn.GetProcAddress("glCheckFramebufferStatus"))(gl::k::framebuffer);
    EXPECT_NE(status, 0x8CD5u);  // GL_FRAMEBUFFER_COMPLETE
    g.BindFramebuffer(gl::k::framebuffer, 0);

    // One texture per framebuffer binds and completes it.
    auto one = gl::make_textures(1);
    g.TexStorage2D(gl::k::texture_2d, 1, gl::k::rgba8, 4, 4);
    const gl::GLuint name = one[0];
    gl::bind_framebuffer_textures(framebuffers, {&name, 1});
    status = reinterpret_cast<gl::GLenum (*)(gl::GLenum)>(egl::fn.GetProcAddress("glCheckFramebufferStatus"))(gl::k::framebuffer);
    EXPECT_EQ(status, 0x8CD5u);
    g.BindFramebuffer(gl::k::framebuffer, 0);
  }

  gl::shader_t compile(gl::GLenum type, const char *source) {
    const auto &g = gl::ctx();
    gl::shader_t shader {g.CreateShader(type)};
    g.ShaderSource(shader.name, 1, &source, nullptr);
    g.CompileShader(shader.name);
    return shader;
  }

  TEST_F(gl_test, linking_gives_the_program_or_its_log) {
    auto vertex = compile(gl::k::vertex_shader, "#version 330 core\nout vec2 a;\nvoid main() { a = vec2(0.0); gl_Position = vec4(0.0); }\n");
    auto good = compile(gl::k::fragment_shader, "#version 330 core\nin vec2 a;\nout vec4 c;\nvoid main() { c = vec4(a, 0.0, 1.0); }\n");
    auto bad = compile(gl::k::fragment_shader, "#version 330 core\nin vec3 a;\nout vec4 c;\nvoid main() { c = vec4(a, 1.0); }\n");
    auto linked = gl::link_program(vertex, good);
    ASSERT_TRUE(std::holds_alternative<gl::program_t>(linked));
    EXPECT_TRUE(std::get<gl::program_t>(linked));
    auto failed = gl::link_program(vertex, bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(failed));
    const auto &log = std::get<std::string>(failed);
    EXPECT_FALSE(log.empty());
    EXPECT_EQ(log.find('\0'), std::string::npos) << "the log is trimmed to what GL wrote";
  }

  TEST_F(gl_test, draining_logs_each_pending_error_with_its_label) {
    const auto &g = gl::ctx();
    g.BindTexture(0x1234, 0);  // GL_INVALID_ENUM
    g.BindBuffer(gl::k::uniform_buffer, 0);
    test_support::log_capture_t log {0, "gl"};
    gl::drain_errors("egl_test.cpp:42");
    EXPECT_EQ(log.lines(), std::vector<std::string> {"Error: GL: egl_test.cpp:42: [00000500]"});
    EXPECT_EQ(g.GetError(), gl::k::no_error);
  }

}  // namespace
