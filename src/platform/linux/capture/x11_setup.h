// X connection set-up shared by the tray's toolkit and the capture code:
// thread support before the first X call, one set-up at a time, and a bound
// on a server that accepts a connection and never answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace platf {

  // XInitThreads, when libX11 is there. Called before the first thread
  // starts: the tray's toolkit and the capture code use Xlib on threads of
  // their own.
  void x11_init_threads();

  // Held around every X connection set-up of the process, the toolkit's
  // included: while GDK initialises it grabs the server and then waits for
  // Xlib's global lock, which an XOpenDisplay of another thread holds while
  // the grabbed server withholds its reply.
  // A lock whose wait has a deadline, made of a mutex and a condition
  // variable: std::timed_mutex waits through pthread_mutex_clocklock, which
  // the thread sanitizer does not see, so it took every X set-up for an
  // unlock of a mutex never locked.
  class setup_lock_t {
  public:
    void lock() {
      std::unique_lock guard {mutex_};
      released_.wait(guard, [this] { return !held_; });
      held_ = true;
    }

    bool try_lock() {
      std::lock_guard guard {mutex_};
      return !std::exchange(held_, true);
    }

    template<typename Rep, typename Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> wait) {
      std::unique_lock guard {mutex_};
      if (!released_.wait_until(guard, std::chrono::steady_clock::now() + wait, [this] { return !held_; })) {
        return false;
      }
      held_ = true;
      return true;
    }

    void unlock() {
      {
        std::lock_guard guard {mutex_};
        held_ = false;
      }
      released_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;  // guarded by mutex_
  };

  setup_lock_t &x11_setup_mutex();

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
