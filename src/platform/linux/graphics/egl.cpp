// Run-time loading of the EGL library's client-level entry points. The
// display-level loading and the GL tables come with the EGL display code.
#include "platform/linux/graphics/egl.h"

#include <cstdio>
#include <cstring>

#include "foundation/logging.h"
#include "platform/linux/services.h"

namespace egl {

  std::mutex display_mutex;

  namespace {
    bool loaded = false;  // guarded by display_mutex
    void *library = nullptr;  // guarded by display_mutex; never closed

    platf::apiproc get_proc_address = nullptr;
    platf::apiproc get_error = nullptr;
    platf::apiproc query_string = nullptr;
    platf::apiproc get_platform_display = nullptr;
    platf::apiproc initialize = nullptr;
    platf::apiproc terminate = nullptr;

    bool load() {
      if (!library) {
        library = platf::open_first_library({"libEGL.so.1", "libEGL.so"});
        if (!library) {
          return false;
        }
      }
      return platf::load_symbols(library, {
                                            {"eglGetProcAddress", &get_proc_address},
                                            {"eglGetError", &get_error},
                                            {"eglQueryString", &query_string},
                                            {"eglGetPlatformDisplay", &get_platform_display},
                                            {"eglInitialize", &initialize},
                                            {"eglTerminate", &terminate},
                                          }) == 0;
    }
  }  // namespace

  namespace {
    using egl_display = void *;
    using get_platform_display_fn = egl_display (*)(unsigned int platform, void *native_display, const std::intptr_t *attributes);
    using initialize_fn = unsigned int (*)(egl_display display, std::int32_t *major, std::int32_t *minor);
    using terminate_fn = unsigned int (*)(egl_display display);
    using query_string_fn = const char *(*) (egl_display display, std::int32_t name);
    using get_error_fn = std::int32_t (*)();

    constexpr std::int32_t egl_extensions = 0x3055;
    constexpr std::int32_t egl_vendor = 0x3053;
    constexpr std::int32_t egl_version = 0x3054;
    constexpr std::int32_t egl_client_apis = 0x308D;

    std::string error_code() {
      char text[9];
      std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(reinterpret_cast<get_error_fn>(get_error)()));
      return text;
    }

    void terminate_display(egl_display display) {
      if (display && terminate) {
        reinterpret_cast<terminate_fn>(terminate)(display);
      }
    }
  }  // namespace

  display_t &display_t::operator=(display_t &&other) noexcept {
    if (this != &other) {
      terminate_display(display_);
      display_ = std::exchange(other.display_, nullptr);
    }
    return *this;
  }

  display_t::~display_t() {
    terminate_display(display_);
  }

  display_t make_display(void *native_display, platform_e platform) {
    std::lock_guard lock {display_mutex};
    if (!load_entry_points()) {
      return {};
    }
    unsigned int platform_id;
    switch (platform) {
      case platform_e::gbm:
        platform_id = 0x31D7;
        break;
      case platform_e::wayland:
        platform_id = 0x31D8;
        break;
      case platform_e::x11:
        platform_id = 0x31D5;
        break;
      default:
        QM_LOG(error) << "egl::make_display(): Index [" << static_cast<int>(platform) << "] not implemented";
        return {};
    }
    egl_display display = reinterpret_cast<get_platform_display_fn>(get_platform_display)(platform_id, native_display, nullptr);
    if (!display) {
      QM_LOG(error) << "Couldn't open EGL display: [" << error_code() << ']';
      return {};
    }
    std::int32_t major = 0;
    std::int32_t minor = 0;
    if (!reinterpret_cast<initialize_fn>(initialize)(display, &major, &minor)) {
      QM_LOG(error) << "Couldn't initialize EGL display: [" << error_code() << ']';
      terminate_display(display);
      return {};
    }
    display_t result {display};
    const auto query = reinterpret_cast<query_string_fn>(query_string);
    const char *extensions = query(display, egl_extensions);
    if (!extensions) {
      QM_LOG(error) << "Couldn't query EGL display extensions";
      return {};
    }
    const char *vendor = query(display, egl_vendor);
    const char *version = query(display, egl_version);
    const char *apis = query(display, egl_client_apis);
    QM_LOG(debug) << "EGL: [" << (vendor ? vendor : "") << "]: version [" << (version ? version : "") << ']';
    QM_LOG(debug) << "API's supported: [" << (apis ? apis : "") << ']';
    for (const char *required : {"EGL_KHR_create_context", "EGL_KHR_surfaceless_context", "EGL_EXT_image_dma_buf_import", "EGL_EXT_image_dma_buf_import_modifiers"}) {
      if (!std::strstr(extensions, required)) {
        QM_LOG(error) << "Missing extension: [" << required << ']';
        return {};
      }
    }
    return result;
  }

  bool load_entry_points() {
    if (loaded) {
      return true;
    }
    if (!load()) {
      QM_LOG(error) << "Failed to load EGL library symbols";
      return false;
    }
    loaded = true;
    return true;
  }

}  // namespace egl
