// X connection set-up shared by the tray's toolkit and the capture code:
// thread support before the first X call, one set-up at a time, and a bound
// on a server that accepts a connection and never answers.
#pragma once

#include <chrono>
#include <mutex>

namespace platf {

  // XInitThreads, when libX11 is there. Called before the first thread
  // starts: the tray's toolkit and the capture code use Xlib on threads of
  // their own.
  void x11_init_threads();

  // Held around every X connection set-up of the process, the toolkit's
  // included: while GDK initialises it grabs the server and then waits for
  // Xlib's global lock, which an XOpenDisplay of another thread holds while
  // the grabbed server withholds its reply.
  std::timed_mutex &x11_setup_mutex();

  enum class x11_server_e {
    answers,  // answered the connection set-up (or cannot be probed: Xlib decides)
    silent,  // accepted the connection, said nothing within the bound
    unreachable,  // refused or absent
  };

  // Sends a connection set-up to the X server named `display` (DISPLAY when
  // null) and waits at most `bound` for the first byte of its reply.
  x11_server_e x11_probe_server(const char *display, std::chrono::milliseconds bound);

  // The bound of every X connection set-up at start-up (3 s).
  inline constexpr std::chrono::milliseconds x11_setup_bound {3000};

}  // namespace platf
