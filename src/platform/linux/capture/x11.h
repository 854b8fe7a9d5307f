// X11 capture: the XRandR output listing, the capture displays (MIT-SHM
// first, XGetImage as the fallback) and the cursor overlay.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/linux/capture/display.h"

namespace platf {

  // "0", "1", ... for the XRandR outputs that return output information;
  // empty when the X11 libraries cannot be loaded ("Couldn't init x11
  // libraries") or the display cannot be opened.
  std::vector<std::string> x11_enumerate_displays();

  // The X11 display for an output index ("" or "-1": the whole screen);
  // null after one error line.
  std::shared_ptr<display_t> x11_make_display(mem_type_e mem_type, const std::string &display_name, const video::config_t &config);

  // Test switch: the shared-memory display is not tried (XGetImage only).
  void x11_disable_shm_for_test(bool disable);

  // An output index as a display name: empty or "-1" is the whole screen
  // (-1); otherwise decimal digits only, within int range. Nothing when the
  // name is anything else.
  std::optional<int> parse_x11_display_index(const std::string &name);

  namespace x11 {

    // One cursor image: premultiplied ARGB pixels (low 32 bits of each
    // element), size, hot spot and position on the screen.
    struct cursor_image_t {
      const unsigned long *pixels;
      int width;
      int height;
      int x;
      int y;
      int xhot;
      int yhot;
    };

    // Draws the cursor into a 32-bpp BGRA image; images of any other pixel
    // size are left untouched.
    void blend_cursor(const cursor_image_t &cursor, img_t &img, int offset_x, int offset_y);

  }  // namespace x11

}  // namespace platf
