// Run-time loading of the EGL library's client-level entry points. The
// display-level loading and the GL tables come with the EGL display code.
#include "platform/linux/graphics/egl.h"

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
