// Checking and using the broker's capability state.
#include "capabilities.h"

#include <linux/securebits.h>
#include <sys/prctl.h>

#include <cerrno>
#include <csignal>

namespace session_broker {

  namespace {

    constexpr cap_value_t broker_caps[] = {CAP_KILL, CAP_SETGID, CAP_SETUID};

    struct cap_holder_t {
      cap_t caps;
      explicit cap_holder_t(cap_t c): caps {c} {}
      ~cap_holder_t() {
        if (caps) {
          cap_free(caps);
        }
      }
      cap_holder_t(const cap_holder_t &) = delete;
      cap_holder_t &operator=(const cap_holder_t &) = delete;
    };

    bool same_as_process(cap_t expected) {
      cap_holder_t current {cap_get_proc()};
      return current.caps && cap_compare(current.caps, expected) == 0;
    }

  }  // namespace

  bool broker_prove_privilege() {
    // Without "noroot", locked, every program the broker runs as root before
    // it drops to the desktop user (systemd-run's option probe) would start
    // with root's full capability set.
    const int securebits = ::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
    constexpr int noroot = SECBIT_NOROOT | SECBIT_NOROOT_LOCKED;
    if (securebits < 0 || (securebits & noroot) != noroot) {
      return false;
    }
    cap_holder_t expected {cap_init()};
    if (!expected.caps || cap_clear(expected.caps) != 0 ||
        cap_set_flag(expected.caps, CAP_PERMITTED, 3, broker_caps, CAP_SET) != 0) {
      return false;
    }
    if (!same_as_process(expected.caps)) {
      return false;
    }
    if (cap_reset_ambient() != 0 || cap_set_proc(expected.caps) != 0 || !same_as_process(expected.caps)) {
      return false;
    }
    for (int number = 0;; ++number) {
      if (number == 4096) {
        errno = EOVERFLOW;
        return false;
      }
      const int set = ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, number, 0, 0);
      if (set < 0 && errno == EINVAL) {
        break;
      }
      if (set != 0) {
        return false;
      }
    }
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
  }

  bool broker_set_effective_caps(const cap_value_t *list, std::size_t count) {
    cap_holder_t caps {cap_get_proc()};
    if (!caps.caps || cap_clear_flag(caps.caps, CAP_EFFECTIVE) != 0 ||
        (count && cap_set_flag(caps.caps, CAP_EFFECTIVE, static_cast<int>(count), list, CAP_SET) != 0) ||
        cap_set_proc(caps.caps) != 0) {
      return false;
    }
    cap_holder_t back {cap_get_proc()};
    if (!back.caps) {
      return false;
    }
    const int compared = cap_compare(back.caps, caps.caps);
    if (compared != 0) {
      if (compared > 0) {
        errno = EPERM;
      }
      return false;
    }
    return true;
  }

  bool broker_kill(pid_t pid, int signal) {
    const cap_value_t kill_cap = CAP_KILL;
    if (!broker_set_effective_caps(&kill_cap, 1)) {
      return false;
    }
    const int result = ::kill(pid, signal);
    const int error = errno;
    if (!broker_set_effective_caps(nullptr, 0)) {
      return false;
    }
    errno = error;
    return result == 0 || error == ESRCH;
  }

}  // namespace session_broker
