// Default signal state for the programs the host starts.
#include "foundation/exec_signals.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace util {

  void reset_signals_before_exec() noexcept {
    // Straight to the kernel: glibc's sigaction refuses the two signals it
    // reserves for its threads (32, 33), and an ignored disposition outlives
    // exec, so a host started with them ignored would hand that on. The
    // kernel's record is all zeros for SIG_DFL with no flags and no mask,
    // whatever its layout; 64 bytes cover it on every architecture.
    alignas(8) const unsigned char default_action[64] {};
    for (int sig = 1; sig <= 64; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) {
        ::syscall(SYS_rt_sigaction, sig, default_action, nullptr, 8);
      }
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
  }

}  // namespace util
