// Run-time loaders of the X11 client libraries.
#include "platform/linux/capture/detail/x11_libs.h"

#include "platform/linux/services.h"

namespace x11_libs {

  namespace x11 {
    decltype(&::XGetImage) GetImage = nullptr;
    decltype(&::XOpenDisplay) OpenDisplay = nullptr;
    decltype(&::XGetWindowAttributes) GetWindowAttributes = nullptr;
    decltype(&::XFree) Free = nullptr;
    decltype(&::XCloseDisplay) CloseDisplay = nullptr;
    decltype(&::XInitThreads) InitThreads = nullptr;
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
  }  // namespace

  int load_x11() {
    static table_t table;
    return load(table, {"libX11.so.6", "libX11.so"},
                {
                  {"XGetImage", platf::slot(&x11::GetImage)},
                  {"XOpenDisplay", platf::slot(&x11::OpenDisplay)},
                  {"XGetWindowAttributes", platf::slot(&x11::GetWindowAttributes)},
                  {"XFree", platf::slot(&x11::Free)},
                  {"XCloseDisplay", platf::slot(&x11::CloseDisplay)},
                  {"XInitThreads", platf::slot(&x11::InitThreads)},
                });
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

}  // namespace x11_libs
