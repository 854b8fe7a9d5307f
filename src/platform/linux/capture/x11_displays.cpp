// Listing of the X display's XRandR outputs through the run-time X11 tables.
#include "platform/linux/capture/x11.h"

#include "foundation/logging.h"
#include "platform/linux/capture/detail/x11_libs.h"
#include "platform/linux/capture_backends.h"

namespace platf {

  std::vector<std::string> x11_enumerate_displays() {
    // Decided once per process: a failed first load keeps the listing off.
    static const bool x11_usable = desktop_protocol != desktop_protocol_e::none && x11_libs::load_x11() == 0 &&
                                   x11_libs::load_xrandr() == 0 && x11_libs::load_xfixes() == 0;
    if (!x11_usable) {
      QM_LOG(error) << "Couldn't init x11 libraries";
      return {};
    }
    static const bool xcb_usable = x11_libs::load_xcb_shm() == 0 && x11_libs::load_xcb() == 0;
    if (!xcb_usable) {
      QM_LOG(error) << "Couldn't init x11 libraries";
      return {};
    }

    // Quiet while the X server is away: the capture retries every 2 seconds.
    if (x11_libs::server_unreachable()) {
      QM_LOG(debug) << "Detecting displays";
    } else {
      QM_LOG(info) << "Detecting displays";
    }
    std::atomic<bool> lost {false};
    Display *display = x11_libs::open_display(&lost);
    if (!display) {
      return {};
    }

    std::vector<std::string> names;
    if (XRRScreenResources *resources = x11_libs::rr::GetScreenResources(display, DefaultRootWindow(display))) {
      int count = 0;
      for (int i = 0; i < resources->noutput; ++i) {
        XRROutputInfo *info = x11_libs::rr::GetOutputInfo(display, resources, resources->outputs[i]);
        if (!info) {
          continue;
        }
        QM_LOG(info) << "Detected display: " << info->name << " (id: " << count << ")" << info->name
                     << " connected: " << (info->connection == RR_Connected ? 1 : 0);
        x11_libs::rr::FreeOutputInfo(info);
        names.push_back(std::to_string(count++));
      }
      x11_libs::rr::FreeScreenResources(resources);
    }
    x11_libs::x11::CloseDisplay(display);
    return names;
  }

}  // namespace platf
