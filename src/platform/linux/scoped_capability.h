// Raising one permitted capability into the otherwise empty effective set of
// the calling thread for one privileged call. Every change is read back; a
// state that cannot be proven safe ends the process.
#pragma once

struct _cap_struct;  // libcap's cap_t points to it

namespace platf {

  // The libcap calls that read, apply and compare capability sets here; by
  // default libcap's own. Tests replace them to make single calls fail.
  struct libcap_calls_t {
    _cap_struct *(*get_proc)() = nullptr;
    int (*set_proc)(_cap_struct *caps) = nullptr;
    int (*compare)(_cap_struct *a, _cap_struct *b) = nullptr;
  };

  // Installs `calls` and returns the ones they replace. Not for use while
  // another thread raises or clears.
  libcap_calls_t set_libcap_calls(const libcap_calls_t &calls);

  class scoped_capability_t {
  public:
    enum state_e : int {
      not_permitted = 0,  // not in the permitted set; nothing changed
      raised = 1,  // the effective set holds exactly this capability
      not_raised = 2,  // permitted, but the raise failed safely
    };

    // Attempts the raise; never throws, the caller reads `state`.
    static scoped_capability_t raise(int capability);

    // Scope exit: when raised, empties the effective set again and verifies
    // it, aborting on failure; any other state does nothing.
    static void clear(state_e state);

    ~scoped_capability_t() { clear(state); }

    scoped_capability_t(const scoped_capability_t &) = delete;
    scoped_capability_t &operator=(const scoped_capability_t &) = delete;

    const int capability;
    const state_e state;

  private:
    scoped_capability_t(int capability, state_e state):
        capability {capability},
        state {state} {}
  };

  // Empties the calling thread's effective set; true only when reading it
  // back proves it empty.
  bool clear_effective_capabilities();

  // "Quillmere capability safety failure while <what>; aborting." on
  // standard error, then abort (no clean-up runs).
  [[noreturn]] void capability_safety_abort(const char *what);

}  // namespace platf
