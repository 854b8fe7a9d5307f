// Start-up capability sanitising with libcap: accept the empty state or
// exactly CAP_SYS_ADMIN + CAP_SYS_NICE permitted, verify the result, refuse
// everything else. Runs before logging exists, so it reports on stderr.
#include "config/capabilities.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <sys/capability.h>
#include <sys/prctl.h>

namespace platf {
  namespace {
    // The four sets the check works with; whatever exists is freed on every path.
    struct cap_sets_t {
      cap_t entry = nullptr;  // as the process started
      cap_t working = nullptr;  // starts empty, becomes the accepted state
      cap_t copy = nullptr;  // entry without its inheritable flags
      cap_t readback = nullptr;  // what the kernel holds after applying

      cap_sets_t() = default;
      cap_sets_t(const cap_sets_t &) = delete;
      cap_sets_t &operator=(const cap_sets_t &) = delete;

      ~cap_sets_t() { free_all(); }

      static void release(cap_t &set) {
        if (set) {
          cap_free(set);
          set = nullptr;
        }
      }

      void free_all() {
        release(entry);
        release(working);
        release(copy);
        release(readback);
      }
    };

    // Frees the sets, reports the failed step and leaves its code in errno
    // (freeing could otherwise overwrite it).
    bool capability_sanitization_failed(cap_sets_t &sets, const char *step, int code) {
      sets.free_all();
      std::fprintf(stderr, "Quillmere: capability sanitization failed while %s\n", step);
      errno = code != 0 ? code : EPERM;
      return false;
    }

    // Reports a cap_compare result that is not "equal": an error keeps errno,
    // a difference reports 1.
    bool compare_failed(cap_sets_t &sets, const char *step, int compared) {
      return capability_sanitization_failed(sets, step, compared < 0 ? errno : 1);
    }

    constexpr std::array<cap_value_t, 2> required {CAP_SYS_ADMIN, CAP_SYS_NICE};

    // Highest capability number probed before giving up on finding the end.
    constexpr int ambient_probe_limit = 4096;

    bool sanitize_unprivileged(cap_sets_t &sets) {
      if (cap_set_proc(sets.working) != 0) {
        return capability_sanitization_failed(sets, "clearing inherited unprivileged capabilities", errno);
      }
      sets.readback = cap_get_proc();
      if (!sets.readback) {
        return capability_sanitization_failed(sets, "reading back the unprivileged capability set", errno);
      }
      if (int c = cap_compare(sets.readback, sets.working); c != 0) {
        return compare_failed(sets, "verifying the unprivileged capability set", c);
      }
      return true;
    }

    bool sanitize_privileged(cap_sets_t &sets) {
      if (cap_compare(sets.entry, sets.working) < 0) {
        return capability_sanitization_failed(sets, "comparing the initial capability set", errno);
      }
      if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0) {
        return capability_sanitization_failed(sets, "clearing ambient capabilities", errno);
      }

      std::array<cap_value_t, required.size()> found {};
      int found_count = 0;
      for (auto cap : required) {
        cap_flag_value_t value = CAP_CLEAR;
        if (cap_get_flag(sets.entry, cap, CAP_PERMITTED, &value) != 0) {
          return capability_sanitization_failed(sets, "reading the permitted capability set", errno);
        }
        if (value == CAP_SET) {
          found[static_cast<std::size_t>(found_count++)] = cap;
        }
      }
      if (found_count == 0) {
        return capability_sanitization_failed(sets, "verifying both required permitted capabilities", 1);
      }
      if (cap_set_flag(sets.working, CAP_PERMITTED, found_count, found.data(), CAP_SET) != 0) {
        return capability_sanitization_failed(sets, "constructing the permitted capability set", errno);
      }
      if (found_count != static_cast<int>(required.size())) {
        return capability_sanitization_failed(sets, "verifying both required permitted capabilities", 1);
      }
      // Nothing effective, nothing inheritable, no third capability.
      if (int c = cap_compare(sets.working, sets.entry); c != 0) {
        return compare_failed(sets, "verifying the exact entry capability set", c);
      }

      if (cap_set_proc(sets.working) != 0) {
        return capability_sanitization_failed(sets, "applying the sanitized capability set", errno);
      }
      sets.readback = cap_get_proc();
      if (!sets.readback) {
        return capability_sanitization_failed(sets, "reading back the sanitized capability set", errno);
      }
      if (int c = cap_compare(sets.readback, sets.working); c != 0) {
        return compare_failed(sets, "verifying the sanitized capability set", c);
      }

      // The kernel's last capability number is found by probing until EINVAL.
      bool end_found = false;
      for (int number = 0; number < ambient_probe_limit; ++number) {
        errno = 0;
        int r = prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, number, 0, 0);
        if (r == 0) {
          continue;
        }
        if (r > 0) {
          return capability_sanitization_failed(sets, "verifying that ambient capabilities are empty", 1);
        }
        if (errno == EINVAL) {
          end_found = true;
          break;
        }
        return capability_sanitization_failed(sets, "probing the runtime ambient capability limit", errno);
      }
      if (!end_found) {
        return capability_sanitization_failed(sets, "bounding the runtime ambient capability limit", EOVERFLOW);
      }

      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return capability_sanitization_failed(sets, "setting no_new_privs", errno);
      }
      errno = 0;
      int nnp = prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0);
      if (nnp != 1) {
        return capability_sanitization_failed(sets, "verifying no_new_privs", nnp < 0 ? errno : 1);
      }
      return true;
    }
  }  // namespace
}  // namespace platf

bool sanitize_startup_capabilities() {
  using namespace platf;
  const int entry_errno = errno;

  cap_sets_t sets;
  sets.entry = cap_get_proc();
  sets.working = cap_init();
  if (!sets.entry || !sets.working) {
    return capability_sanitization_failed(sets, "allocating the capability sets", errno);
  }

  sets.copy = cap_dup(sets.entry);
  if (!sets.copy || cap_clear_flag(sets.copy, CAP_INHERITABLE) != 0) {
    return capability_sanitization_failed(sets, "checking the unprivileged entry context", errno);
  }

  // Without effective and permitted capabilities (inheritable ones may be
  // there) the process takes the unprivileged path.
  int c = cap_compare(sets.copy, sets.working);
  if (c < 0) {
    return capability_sanitization_failed(sets, "comparing the unprivileged entry context", errno);
  }
  cap_sets_t::release(sets.copy);

  bool ok = c == 0 ? sanitize_unprivileged(sets) : sanitize_privileged(sets);
  if (!ok) {
    return false;
  }
  sets.free_all();
  errno = entry_errno;
  return true;
}
