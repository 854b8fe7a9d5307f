// The program's own path for a lost X server connection, for a display that
// another library (the tray's toolkit) opened.
#pragma once

#include <atomic>

namespace platf {

  // `xdisplay` is that library's Xlib Display. Puts back the process-wide
  // I/O error handler the library replaced with one that ends the process
  // (capture's displays depend on it too), and gives the display an exit
  // handler that only sets `lost`, so that calls on it fail from then on.
  // `lost` must outlive every call made on the display. False when libX11
  // cannot be loaded or is older than 1.7 (a loss still ends the process).
  bool x11_adopt_display(void *xdisplay, std::atomic<bool> *lost);

}  // namespace platf
