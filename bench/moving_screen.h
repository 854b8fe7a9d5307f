// A private Xvfb whose whole screen a painter thread replaces with the next
// moving picture every 16 ms, or on request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "moving_pictures.h"
#include "support/xvfb.h"

// Xlib last: its macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace bench {

  // The private X server and the thread that keeps its picture moving while
  // the screen is active (DISPLAY points at it).
  class moving_screen_t {
  public:
    moving_screen_t(int width, int height):
        width_ {width},
        height_ {height},
        pictures_ {make_pictures(width, height)} {
      if (!test_support::xvfb_t::available() || !xvfb_.start(std::to_string(width) + "x" + std::to_string(height) + "x24", {})) {
        return;
      }
      if (!upload()) {
        return;
      }
      ok_ = true;
      painter_ = std::thread {[this] {
        paint();
      }};
    }

    ~moving_screen_t() {
      stop_ = true;
      if (painter_.joinable()) {
        painter_.join();
      }
      if (control_) {
        for (const Pixmap pixmap : pixmaps_) {
          XFreePixmap(control_, pixmap);
        }
        XFreeGC(control_, gc_);
        XCloseDisplay(control_);
      }
    }

    moving_screen_t(const moving_screen_t &) = delete;
    moving_screen_t &operator=(const moving_screen_t &) = delete;

    bool ok() const { return ok_; }

    // Points DISPLAY at this server and lets the painter run.
    void activate() {
      setenv("DISPLAY", xvfb_.display().c_str(), 1);
      painting_ = true;
    }

    // Stops painting (another screen is being measured, or show() paces the
    // pictures).
    void pause() { painting_ = false; }

    // Puts picture `n` on the screen at once; for one thread at a time, with
    // the painter paused.
    void show(std::size_t n) {
      XCopyArea(control_, pixmaps_[n % pixmaps_.size()], root_, gc_, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0, 0);
      XSync(control_, False);
    }

    const std::vector<std::vector<std::uint8_t>> &pictures() const { return pictures_; }

    int width() const { return width_; }

    int height() const { return height_; }

    pid_t server_pid() const { return xvfb_.pid(); }

    // CPU time of the painter thread so far (it is not part of the host).
    std::chrono::nanoseconds painter_cpu() const { return std::chrono::nanoseconds {painter_cpu_ns_.load()}; }

  private:
    // The pictures live in server pixmaps (owned by the control connection)
    // and are copied onto the screen there, as a compositor presents: the
    // painter's requests stay small and never hold the capture's requests up
    // behind 8 MB uploads.
    bool upload() {
      control_ = XOpenDisplay(xvfb_.display().c_str());
      if (!control_) {
        return false;
      }
      const int screen = DefaultScreen(control_);
      root_ = RootWindow(control_, screen);
      gc_ = XCreateGC(control_, root_, 0, nullptr);
      XSetSubwindowMode(control_, gc_, IncludeInferiors);
      for (const auto &f : pictures_) {
        XImage *image = XCreateImage(control_, DefaultVisual(control_, screen), 24, ZPixmap, 0, reinterpret_cast<char *>(const_cast<std::uint8_t *>(f.data())), static_cast<unsigned>(width_), static_cast<unsigned>(height_), 32, width_ * 4);
        const Pixmap pixmap = XCreatePixmap(control_, root_, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 24);
        XPutImage(control_, pixmap, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
        image->data = nullptr;  // the pixels belong to pictures_
        XDestroyImage(image);
        pixmaps_.push_back(pixmap);
      }
      XSync(control_, False);
      return true;
    }

    void paint() {
      Display *d = XOpenDisplay(xvfb_.display().c_str());
      if (!d) {
        return;
      }
      GC gc = XCreateGC(d, root_, 0, nullptr);
      XSetSubwindowMode(d, gc, IncludeInferiors);
      for (std::size_t n = 0; !stop_; ++n) {
        if (painting_) {
          XCopyArea(d, pixmaps_[n % pixmaps_.size()], root_, gc, 0, 0, static_cast<unsigned>(width_), static_cast<unsigned>(height_), 0, 0);
          XSync(d, False);
        }
        painter_cpu_ns_ = cpu_ns(CLOCK_THREAD_CPUTIME_ID);
        std::this_thread::sleep_for(std::chrono::milliseconds {16});
      }
      XFreeGC(d, gc);
      XCloseDisplay(d);
    }

    int width_;
    int height_;
    std::vector<std::vector<std::uint8_t>> pictures_;
    test_support::xvfb_t xvfb_;
    Display *control_ = nullptr;
    Window root_ = 0;
    GC gc_ = nullptr;
    std::vector<Pixmap> pixmaps_;
    std::thread painter_;
    std::atomic<bool> stop_ {false};
    std::atomic<bool> painting_ {false};
    std::atomic<std::int64_t> painter_cpu_ns_ {0};
    bool ok_ = false;
  };

}  // namespace bench
