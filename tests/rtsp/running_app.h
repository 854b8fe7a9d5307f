// An application that counts as running for as long as the guard lives.
// Application streams exist only while their application runs: with none,
// the control thread ends a pending application session a second after it
// noticed the application gone, which a loaded machine can pass before a
// test has looked at the session.
#pragma once

#include <mutex>

#include "proc/proc.h"

namespace rtsp_test {

  class running_app_guard_t {
  public:
    explicit running_app_guard_t(int id = 4242) {
      std::lock_guard lock {proc::proc_mutex};
      proc::proc.placebo = true;  // running without a process to watch
      proc::proc.running_app_id = id;
    }

    ~running_app_guard_t() {
      std::lock_guard lock {proc::proc_mutex};
      proc::proc.running_app_id = 0;
      proc::proc.placebo = false;
    }

    running_app_guard_t(const running_app_guard_t &) = delete;
    running_app_guard_t &operator=(const running_app_guard_t &) = delete;
  };

}  // namespace rtsp_test
