// EGL entry points, loaded at run time once per process.
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace egl {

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

}  // namespace egl
