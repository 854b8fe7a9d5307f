// The X11, XRandR, XFixes, xcb and xcb-shm entry points, loaded at run time
// so that the program also starts on machines without X11. Each table has
// its own loader; a loader returns 0 once every symbol of its table resolved.
#pragma once

#include <atomic>
#include <string>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace x11_libs {

  namespace x11 {
    extern decltype(&::XGetImage) GetImage;
    extern decltype(&::XOpenDisplay) OpenDisplay;
    extern decltype(&::XGetWindowAttributes) GetWindowAttributes;
    extern decltype(&::XFree) Free;
    extern decltype(&::XCloseDisplay) CloseDisplay;
    extern decltype(&::XInitThreads) InitThreads;
    extern decltype(&::XSetIOErrorHandler) SetIOErrorHandler;
    extern decltype(&::XUnlockDisplay) UnlockDisplay;
    // Null with a libX11 older than 1.7, which ends the process on every
    // lost server connection.
    extern decltype(&::XSetIOErrorExitHandler) SetIOErrorExitHandler;
  }  // namespace x11

  namespace rr {
    extern decltype(&::XRRGetScreenResources) GetScreenResources;
    extern decltype(&::XRRGetOutputInfo) GetOutputInfo;
    extern decltype(&::XRRGetCrtcInfo) GetCrtcInfo;
    extern decltype(&::XRRFreeScreenResources) FreeScreenResources;
    extern decltype(&::XRRFreeOutputInfo) FreeOutputInfo;
    extern decltype(&::XRRFreeCrtcInfo) FreeCrtcInfo;
  }  // namespace rr

  namespace fix {
    extern decltype(&::XFixesGetCursorImage) GetCursorImage;
  }  // namespace fix

  namespace xcb {
    extern decltype(&::xcb_get_extension_data) get_extension_data;
    extern decltype(&::xcb_get_setup) get_setup;
    extern decltype(&::xcb_disconnect) disconnect;
    extern decltype(&::xcb_connection_has_error) connection_has_error;
    extern decltype(&::xcb_connect) connect;
    extern decltype(&::xcb_setup_roots_iterator) setup_roots_iterator;
    extern decltype(&::xcb_generate_id) generate_id;
    extern decltype(&::xcb_request_check) request_check;
    extern decltype(&::xcb_flush) flush;
    extern decltype(&::xcb_get_file_descriptor) get_file_descriptor;

    // The MIT-SHM extension descriptor (a data object in libxcb-shm).
    extern ::xcb_extension_t *shm_id;
    extern decltype(&::xcb_shm_get_image_reply) shm_get_image_reply;
    extern decltype(&::xcb_shm_get_image_unchecked) shm_get_image_unchecked;
    extern decltype(&::xcb_shm_attach) shm_attach;
    extern decltype(&::xcb_shm_attach_checked) shm_attach_checked;
    extern decltype(&::xcb_shm_detach) shm_detach;
  }  // namespace xcb

  int load_x11();
  int load_xrandr();
  int load_xfixes();
  int load_xcb();
  int load_xcb_shm();

  // XOpenDisplay of the default display (after load_x11) with the program's
  // own I/O error path: when the server connection breaks, `lost` (if given)
  // becomes true and every later call on the display fails at once, where
  // Xlib's default would print a line and end the process. `lost` must
  // outlive every call made on the display. Null when it cannot be opened.
  // The first failure after a success logs "Could not open X11 display",
  // later ones nothing; a success after failures logs that the server is back.
  Display *open_display(std::atomic<bool> *lost);

  // One error line when the X server at `name` was reachable until now.
  void note_server_lost(const std::string &name);

  // True from a lost connection or a failed open until an open succeeds.
  bool server_unreachable();

}  // namespace x11_libs
