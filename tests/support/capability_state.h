// The calling thread's capability sets kept for a scope: code that raises a
// capability for one call empties the effective set afterwards (the host
// runs with an empty one), which in a test process started with a full set
// would leave every later test without its capabilities.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace test_support {

  class capabilities_kept_t {
  public:
    capabilities_kept_t() { saved_ = ::syscall(SYS_capget, &header_, data_) == 0; }
    ~capabilities_kept_t() {
      if (saved_) {
        __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
        ::syscall(SYS_capset, &header, data_);
      }
    }
    capabilities_kept_t(const capabilities_kept_t &) = delete;
    capabilities_kept_t &operator=(const capabilities_kept_t &) = delete;

  private:
    __user_cap_header_struct header_ {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data_[2] {};
    bool saved_ = false;
  };

}  // namespace test_support
