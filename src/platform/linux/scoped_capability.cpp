// Scoped capability raise with read-back verification.
#include "platform/linux/scoped_capability.h"

#include <cstdio>
#include <cstdlib>
#include <sys/capability.h>
#include <type_traits>

#include "foundation/utility.h"

namespace platf {

  namespace {
    void free_caps(cap_t caps) {
      cap_free(caps);
    }

    using caps_t = util::safe_ptr<std::remove_pointer_t<cap_t>, free_caps>;

    libcap_calls_t calls {cap_get_proc, cap_set_proc, cap_compare};

    scoped_capability_t::state_e try_raise(int capability) {
      caps_t current {calls.get_proc()};
      if (!current) {
        return scoped_capability_t::not_raised;
      }
      const cap_value_t cap = capability;
      cap_flag_value_t permitted = CAP_CLEAR;
      if (cap_get_flag(current.get(), cap, CAP_PERMITTED, &permitted) != 0) {
        return scoped_capability_t::not_raised;
      }
      if (permitted != CAP_SET) {
        return scoped_capability_t::not_permitted;
      }

      caps_t wanted {cap_dup(current.get())};
      if (!wanted || cap_clear_flag(wanted.get(), CAP_EFFECTIVE) != 0 ||
          cap_set_flag(wanted.get(), CAP_EFFECTIVE, 1, &cap, CAP_SET) != 0) {
        return scoped_capability_t::not_raised;
      }

      if (calls.set_proc(wanted.get()) != 0) {
        if (clear_effective_capabilities()) {
          return scoped_capability_t::not_raised;
        }
        capability_safety_abort("clearing effective capabilities after a failed raise");
      }

      caps_t readback {calls.get_proc()};
      if (!readback) {
        clear_effective_capabilities();
        capability_safety_abort("reading capabilities after a raise");
      }
      if (calls.compare(readback.get(), wanted.get()) != 0) {
        clear_effective_capabilities();
        capability_safety_abort("verifying the exact raised capability set");
      }
      return scoped_capability_t::raised;
    }
  }  // namespace

  libcap_calls_t set_libcap_calls(const libcap_calls_t &replacement) {
    const auto previous = calls;
    calls = replacement;
    return previous;
  }

  scoped_capability_t scoped_capability_t::raise(int capability) {
    return scoped_capability_t {capability, try_raise(capability)};
  }

  void scoped_capability_t::clear(state_e state) {
    if (state == raised && !clear_effective_capabilities()) {
      capability_safety_abort("clearing and verifying effective capabilities at scope exit");
    }
  }

  bool clear_effective_capabilities() {
    caps_t current {calls.get_proc()};
    if (!current) {
      return false;
    }
    caps_t wanted {cap_dup(current.get())};
    if (!wanted || cap_clear_flag(wanted.get(), CAP_EFFECTIVE) != 0 || calls.set_proc(wanted.get()) != 0) {
      return false;
    }
    caps_t readback {calls.get_proc()};
    return readback && calls.compare(readback.get(), wanted.get()) == 0;
  }

  void capability_safety_abort(const char *what) {
    std::fprintf(stderr, "Quillmere capability safety failure while %s; aborting.\n", what);
    std::abort();
  }

}  // namespace platf
