// Run-time loaders of the X11 client libraries.
#include "platform/linux/capture/detail/x11_libs.h"
#include "platform/linux/capture/x11_loss.h"
#include "platform/linux/capture/x11_setup.h"

#include "platform/linux/services.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>

#include "foundation/logging.h"

namespace x11_libs {

  namespace x11 {
    decltype(&::XGetImage) GetImage = nullptr;
    decltype(&::XOpenDisplay) OpenDisplay = nullptr;
    decltype(&::XGetWindowAttributes) GetWindowAttributes = nullptr;
    decltype(&::XFree) Free = nullptr;
    decltype(&::XCloseDisplay) CloseDisplay = nullptr;
    decltype(&::XInitThreads) InitThreads = nullptr;
    decltype(&::XSetIOErrorHandler) SetIOErrorHandler = nullptr;
    decltype(&::XUnlockDisplay) UnlockDisplay = nullptr;
    decltype(&::XSetIOErrorExitHandler) SetIOErrorExitHandler = nullptr;
  }  // namespace x11

  namespace rr {
    decltype(&::XRRGetScreenResources) GetScreenResources = nullptr;
    decltype(&::XRRGetOutputInfo) GetOutputInfo = nullptr;
    decltype(&::XRRGetCrtcInfo) GetCrtcInfo = nullptr;
    decltype(&::XRRFreeScreenResources) FreeScreenResources = nullptr;
    decltype(&::XRRFreeOutputInfo) FreeOutputInfo = nullptr;
    decltype(&::XRRFreeCrtcInfo) FreeCrtcInfo = nullptr;
  }  // namespace rr

  namespace fix {
    decltype(&::XFixesGetCursorImage) GetCursorImage = nullptr;
  }  // namespace fix

  namespace xcb {
    decltype(&::xcb_get_extension_data) get_extension_data = nullptr;
    decltype(&::xcb_get_setup) get_setup = nullptr;
    decltype(&::xcb_disconnect) disconnect = nullptr;
    decltype(&::xcb_connection_has_error) connection_has_error = nullptr;
    decltype(&::xcb_connect) connect = nullptr;
    decltype(&::xcb_setup_roots_iterator) setup_roots_iterator = nullptr;
    decltype(&::xcb_generate_id) generate_id = nullptr;
    decltype(&::xcb_request_check) request_check = nullptr;
    decltype(&::xcb_flush) flush = nullptr;
    decltype(&::xcb_get_file_descriptor) get_file_descriptor = nullptr;

    ::xcb_extension_t *shm_id = nullptr;
    decltype(&::xcb_shm_get_image_reply) shm_get_image_reply = nullptr;
    decltype(&::xcb_shm_get_image_unchecked) shm_get_image_unchecked = nullptr;
    decltype(&::xcb_shm_attach) shm_attach = nullptr;
    decltype(&::xcb_shm_attach_checked) shm_attach_checked = nullptr;
    decltype(&::xcb_shm_detach) shm_detach = nullptr;
  }  // namespace xcb

  namespace {
    // One table: its library (kept open for the process) and loaded flag.
    struct table_t {
      void *handle = nullptr;
      bool loaded = false;
    };

    int load(table_t &table, const std::vector<const char *> &names,
             const std::vector<std::pair<const char *, platf::apiproc *>> &symbols) {
      if (table.loaded) {
        return 0;
      }
      if (!table.handle) {
        table.handle = platf::open_first_library(names);
        if (!table.handle) {
          return -1;
        }
      }
      if (platf::load_symbols(table.handle, symbols)) {
        return -1;
      }
      table.loaded = true;
      return 0;
    }

    // Set while the X server cannot be reached, so that one loss is one
    // error line however many connections notice it.
    std::atomic<bool> unreachable {false};

    std::string display_name(Display *display) {
      const char *name = display ? DisplayString(display) : nullptr;
      if (name && *name) {
        return name;
      }
      const char *env = std::getenv("DISPLAY");
      return env ? env : "";
    }

    // Replaces Xlib's default, which prints "X connection to ... broken" and
    // exits; what follows is up to the display's exit handler.
    int on_io_error(Display *display) {
      note_server_lost(display_name(display));
      return 0;
    }

    // Returning keeps the process alive (libX11 1.7 and later): the display
    // is marked broken and its calls fail from now on.
    void on_io_error_exit(Display *display, void *lost) {
      if (lost) {
        static_cast<std::atomic<bool> *>(lost)->store(true);
      }
      // Xlib took the display's user lock for an exit it expected on this
      // thread; kept, any other thread that locks the display later (a
      // library's unload at process exit) would wait for ever.
      x11::UnlockDisplay(display);
    }
  }  // namespace

  int load_x11() {
    static table_t table;
    const int result = load(table, {"libX11.so.6", "libX11.so"},
                            {
                              {"XGetImage", platf::slot(&x11::GetImage)},
                              {"XOpenDisplay", platf::slot(&x11::OpenDisplay)},
                              {"XGetWindowAttributes", platf::slot(&x11::GetWindowAttributes)},
                              {"XFree", platf::slot(&x11::Free)},
                              {"XCloseDisplay", platf::slot(&x11::CloseDisplay)},
                              {"XInitThreads", platf::slot(&x11::InitThreads)},
                              {"XSetIOErrorHandler", platf::slot(&x11::SetIOErrorHandler)},
                              {"XUnlockDisplay", platf::slot(&x11::UnlockDisplay)},
                            });
    if (result == 0 && !x11::SetIOErrorExitHandler) {
      // Optional, so that an older libX11 still captures.
      x11::SetIOErrorExitHandler = reinterpret_cast<decltype(x11::SetIOErrorExitHandler)>(dlsym(table.handle, "XSetIOErrorExitHandler"));
    }
    return result;
  }

  int load_xrandr() {
    static table_t table;
    return load(table, {"libXrandr.so.2", "libXrandr.so"},
                {
                  {"XRRGetScreenResources", platf::slot(&rr::GetScreenResources)},
                  {"XRRGetOutputInfo", platf::slot(&rr::GetOutputInfo)},
                  {"XRRGetCrtcInfo", platf::slot(&rr::GetCrtcInfo)},
                  {"XRRFreeScreenResources", platf::slot(&rr::FreeScreenResources)},
                  {"XRRFreeOutputInfo", platf::slot(&rr::FreeOutputInfo)},
                  {"XRRFreeCrtcInfo", platf::slot(&rr::FreeCrtcInfo)},
                });
  }

  int load_xfixes() {
    static table_t table;
    return load(table, {"libXfixes.so.3", "libXfixes.so"},
                {
                  {"XFixesGetCursorImage", platf::slot(&fix::GetCursorImage)},
                });
  }

  int load_xcb() {
    static table_t table;
    return load(table, {"libxcb.so.1", "libxcb.so"},
                {
                  {"xcb_get_extension_data", platf::slot(&xcb::get_extension_data)},
                  {"xcb_get_setup", platf::slot(&xcb::get_setup)},
                  {"xcb_disconnect", platf::slot(&xcb::disconnect)},
                  {"xcb_connection_has_error", platf::slot(&xcb::connection_has_error)},
                  {"xcb_connect", platf::slot(&xcb::connect)},
                  {"xcb_setup_roots_iterator", platf::slot(&xcb::setup_roots_iterator)},
                  {"xcb_generate_id", platf::slot(&xcb::generate_id)},
                  // The segment is removed only once the server has attached it.
                  {"xcb_request_check", platf::slot(&xcb::request_check)},
                  {"xcb_flush", platf::slot(&xcb::flush)},
                  // Its socket is shut down when the server stops answering.
                  {"xcb_get_file_descriptor", platf::slot(&xcb::get_file_descriptor)},
                });
  }

  int load_xcb_shm() {
    static table_t table;
    return load(table, {"libxcb-shm.so.0", "libxcb-shm.so"},
                {
                  // A data symbol: the slot receives the object's address.
                  {"xcb_shm_id", reinterpret_cast<platf::apiproc *>(&xcb::shm_id)},
                  {"xcb_shm_get_image_reply", platf::slot(&xcb::shm_get_image_reply)},
                  {"xcb_shm_get_image_unchecked", platf::slot(&xcb::shm_get_image_unchecked)},
                  {"xcb_shm_attach", platf::slot(&xcb::shm_attach)},
                  {"xcb_shm_attach_checked", platf::slot(&xcb::shm_attach_checked)},
                  {"xcb_shm_detach", platf::slot(&xcb::shm_detach)},
                });
  }

  Display *open_display(std::atomic<bool> *lost) {
    static std::once_flag handler_set;
    std::call_once(handler_set, [] {
      x11::SetIOErrorHandler(&on_io_error);
      if (!x11::SetIOErrorExitHandler) {
        QM_LOG(warning) << "libX11 older than 1.7: a lost X server connection ends the host";
      }
    });
    // None that waits without a bound for a server that never answers,
    // and one set-up at a time, the tray toolkit's included.
    if (platf::x11_probe_server(nullptr, platf::x11_setup_bound) == platf::x11_server_e::silent) {
      if (!unreachable.exchange(true)) {
        QM_LOG(error) << "Could not open X11 display: the X server at DISPLAY=" << display_name(nullptr) << " accepted the connection but did not answer within "
                      << platf::x11_setup_bound.count() << " ms; going on without it";
      }
      return nullptr;
    }
    std::unique_lock setup {platf::x11_setup_mutex(), std::defer_lock};
    if (!setup.try_lock_for(std::chrono::seconds {10})) {
      if (!unreachable.exchange(true)) {
        QM_LOG(error) << "Could not open X11 display: another X connection set-up did not finish within 10 s";
      }
      return nullptr;
    }
    Display *display = x11::OpenDisplay(nullptr);
    setup.unlock();
    if (!display) {
      // Once per outage: the capture retries every 2 seconds while it lasts.
      if (!unreachable.exchange(true)) {
        QM_LOG(error) << "Could not open X11 display";
      }
      return nullptr;
    }
    if (x11::SetIOErrorExitHandler) {
      x11::SetIOErrorExitHandler(display, &on_io_error_exit, lost);
    }
    if (unreachable.exchange(false)) {
      QM_LOG(info) << "X server " << display_name(display) << " is reachable again";
    }
    return display;
  }

  void note_server_lost(const std::string &name) {
    if (!unreachable.exchange(true)) {
      QM_LOG(error) << "Lost the connection to the X server " << name << "; X11 capture stops until it is back";
    }
  }

  bool server_unreachable() {
    return unreachable.load();
  }

}  // namespace x11_libs

namespace platf {

  bool x11_adopt_display(void *xdisplay, std::atomic<bool> *lost) {
    if (xdisplay == nullptr || x11_libs::load_x11() != 0) {
      return false;
    }
    x11_libs::x11::SetIOErrorHandler(&x11_libs::on_io_error);
    if (!x11_libs::x11::SetIOErrorExitHandler) {
      return false;
    }
    x11_libs::x11::SetIOErrorExitHandler(static_cast<Display *>(xdisplay), &x11_libs::on_io_error_exit, lost);
    return true;
  }

}  // namespace platf
