// What the X11 capture tests share: a screen painted with a picture they
// can recognise, and counting log lines.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Xlib last: its macros (None, Bool, Status) would break headers included
// after it; including files put this header after their own.
#include <X11/Xlib.h>

namespace x11_test {

  // Lines that contain `needle`.
  inline std::size_t count(const std::vector<std::string> &lines, const std::string &needle) {
    std::size_t n = 0;
    for (const auto &l : lines) {
      n += l.find(needle) != std::string::npos ? 1 : 0;
    }
    return n;
  }

  // Makes the root window's background red on the left half and blue on
  // the right; the connection stays open (and with it the background) until
  // the returned holder goes.
  inline std::shared_ptr<Display> paint_halves() {
    std::shared_ptr<Display> d {XOpenDisplay(nullptr), [](Display *p) {
                                  if (p) {
                                    XCloseDisplay(p);
                                  }
                                }};
    if (!d) {
      ADD_FAILURE() << "cannot open the X display";
      return d;
    }
    const int screen = DefaultScreen(d.get());
    const Window root = RootWindow(d.get(), screen);
    const int w = DisplayWidth(d.get(), screen);
    const int h = DisplayHeight(d.get(), screen);
    const Pixmap pixmap = XCreatePixmap(d.get(), root, static_cast<unsigned>(w), static_cast<unsigned>(h), static_cast<unsigned>(DefaultDepth(d.get(), screen)));
    GC gc = XCreateGC(d.get(), pixmap, 0, nullptr);
    XSetForeground(d.get(), gc, 0xFF0000);
    XFillRectangle(d.get(), pixmap, gc, 0, 0, static_cast<unsigned>(w / 2), static_cast<unsigned>(h));
    XSetForeground(d.get(), gc, 0x0000FF);
    XFillRectangle(d.get(), pixmap, gc, w / 2, 0, static_cast<unsigned>(w - w / 2), static_cast<unsigned>(h));
    XFreeGC(d.get(), gc);
    XSetWindowBackgroundPixmap(d.get(), root, pixmap);
    XClearWindow(d.get(), root);
    XSync(d.get(), False);
    return d;
  }

}  // namespace x11_test
