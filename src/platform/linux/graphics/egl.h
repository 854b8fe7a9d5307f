// EGL, loaded at run time: the process table of entry points, displays on a
// GBM device or a compositor, and the headless OpenGL 3 context GPU
// conversion runs in.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace egl {

  using egl_display = void *;  // EGLDisplay
  using egl_context = void *;  // EGLContext
  using egl_config = void *;  // EGLConfig
  using egl_image = void *;  // EGLImage
  using egl_attrib = std::intptr_t;  // EGLAttrib
  using egl_int = std::int32_t;  // EGLint
  using egl_bool = unsigned int;  // EGLBoolean

  // The process's EGL entry points. The client-level ones come with
  // load_entry_points, the display-level ones with the first display that
  // passes make_display's checks (or any later one, until one does).
  struct functions_t {
    void *(*GetProcAddress)(const char *name) = nullptr;
    egl_int (*GetError)() = nullptr;
    const char *(*QueryString)(egl_display display, egl_int name) = nullptr;
    egl_display (*GetPlatformDisplay)(unsigned int platform, void *native_display, const egl_attrib *attributes) = nullptr;
    egl_display (*GetPlatformDisplayEXT)(unsigned int platform, void *native_display, const egl_int *attributes) = nullptr;
    egl_bool (*Initialize)(egl_display display, egl_int *major, egl_int *minor) = nullptr;
    egl_bool (*Terminate)(egl_display display) = nullptr;
    egl_bool (*ChooseConfig)(egl_display display, const egl_int *attributes, egl_config *configs, egl_int size, egl_int *count) = nullptr;
    egl_bool (*BindAPI)(unsigned int api) = nullptr;
    egl_context (*CreateContext)(egl_display display, egl_config config, egl_context share, const egl_int *attributes) = nullptr;
    egl_bool (*DestroyContext)(egl_display display, egl_context context) = nullptr;
    egl_bool (*MakeCurrent)(egl_display display, void *draw, void *read, egl_context context) = nullptr;
    egl_bool (*QueryContext)(egl_display display, egl_context context, egl_int attribute, egl_int *value) = nullptr;
    egl_context (*GetCurrentContext)() = nullptr;
    egl_image (*CreateImage)(egl_display display, egl_context context, unsigned int target, void *buffer, const egl_attrib *attributes) = nullptr;
    egl_bool (*DestroyImage)(egl_display display, egl_image image) = nullptr;
  };

  // Filled once per process; read without a lock afterwards.
  extern functions_t fn;

  // Taken around loading the EGL entry points and around EGL display creation.
  extern std::mutex display_mutex;

  // Loads the client-level EGL entry points once per process; later calls
  // return at once. Logs "Failed to load EGL library symbols" on failure.
  // Callers hold display_mutex.
  bool load_entry_points();

  // Native display kinds an EGL display is opened on.
  enum class platform_e : std::uint8_t {
    gbm = 0,
    wayland = 1,
    x11 = 2,
  };

  // An initialised EGL display, terminated when the holder goes.
  class display_t {
  public:
    display_t() = default;
    explicit display_t(void *display): display_ {display} {}
    display_t(display_t &&other) noexcept: display_ {std::exchange(other.display_, nullptr)} {}
    display_t &operator=(display_t &&other) noexcept;
    display_t(const display_t &) = delete;
    display_t &operator=(const display_t &) = delete;
    ~display_t();

    void *get() const { return display_; }

    explicit operator bool() const { return display_ != nullptr; }

  private:
    void *display_ = nullptr;  // EGLDisplay
  };

  // Opens and initialises an EGL display on `native_display` and checks the
  // extensions DMA-BUF import needs; empty after one error line.
  display_t make_display(void *native_display, platform_e platform);

  // How many displays ran the display-level load; it stops once one display
  // passed every check.
  int display_loads();

  // eglGetError as eight upper-case hexadecimal digits.
  std::string error_code();

  // One EGL context; released (made non-current, then destroyed) when the
  // holder goes.
  struct ctx_t {
    ctx_t() = default;
    ctx_t(egl_context context, egl_display display): context {context}, display {display} {}
    ctx_t(ctx_t &&other) noexcept;
    ctx_t &operator=(ctx_t &&other) noexcept;
    ctx_t(const ctx_t &) = delete;
    ctx_t &operator=(const ctx_t &) = delete;
    ~ctx_t();

    egl_context context = nullptr;
    egl_display display = nullptr;  // not owned
  };

  void release_context(ctx_t &ctx);

  // An OpenGL 3 context on `display`, current on the calling thread (without
  // surfaces) with the GL table loaded; empty after one error line.
  std::optional<ctx_t> make_context(egl_display display);

}  // namespace egl
