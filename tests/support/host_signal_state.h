// The signal state a host runs with, put on the test's thread for as long as
// the object lives: SIGINT and SIGTERM blocked (the host's signal monitor
// takes them), SIGUSR2 ignored, and signal 33 ignored, one of the two glibc
// reserves, which its sigaction cannot change and glibc's own posix_spawn
// leaves ignored in every child. A program the host starts must begin with
// none of it.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace test_support {

  class host_signal_state_t {
  public:
    host_signal_state_t() {
      sigset_t blocked;
      sigemptyset(&blocked);
      sigaddset(&blocked, SIGINT);
      sigaddset(&blocked, SIGTERM);
      applied_ = pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_) == 0;
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      applied_ = ::sigaction(SIGUSR2, &ignore, &previous_usr2_) == 0 && applied_;
      // Only the kernel's record reaches it: handler first, 1 = ignore.
      alignas(8) unsigned char ignore_reserved[64] {};
      const auto ignored = reinterpret_cast<std::uintptr_t>(SIG_IGN);
      std::memcpy(ignore_reserved, &ignored, sizeof ignored);
      applied_ = ::syscall(SYS_rt_sigaction, 33, ignore_reserved, previous_reserved_, 8) == 0 && applied_;
    }

    ~host_signal_state_t() {
      ::syscall(SYS_rt_sigaction, 33, previous_reserved_, nullptr, 8);
      ::sigaction(SIGUSR2, &previous_usr2_, nullptr);
      pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    }

    host_signal_state_t(const host_signal_state_t &) = delete;
    host_signal_state_t &operator=(const host_signal_state_t &) = delete;

    bool applied() const {
      return applied_;
    }

  private:
    sigset_t previous_mask_ {};
    struct sigaction previous_usr2_ {};
    alignas(8) unsigned char previous_reserved_[64] {};
    bool applied_ = false;
  };

}  // namespace test_support
