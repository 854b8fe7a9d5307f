// The two kinds of skip: CI detection and the mount namespace probe.
#include "support/skip.h"

#include <cstdlib>
#include <cstring>

#include "support/process.h"

namespace test_support {

  bool in_ci() {
    const char *value = std::getenv("CI");
    return value && *value && std::strcmp(value, "false") != 0 && std::strcmp(value, "0") != 0;
  }

  ::testing::TestPartResult::Type missing_program_result() {
    return in_ci() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
  }

  const char *missing_program_summary() {
    return in_ci() ? "a program that scripts/install-deps installs is missing (a failure in CI):" :
                     "skipped, a program that scripts/install-deps installs is missing:";
  }

  const std::string &no_private_mount_namespace() {
    static const std::string why = [] {
      // The same steps the tests take: a new namespace, private propagation
      // of the whole tree, then a mount.
      const auto probe = run_process({"unshare", "--mount", "--propagation", "private", "--", "mount", "-t", "tmpfs", "none", "/mnt"});
      if (probe.exit_code == 0) {
        return std::string {};
      }
      return "no private mount namespace here (needs root with CAP_SYS_ADMIN and a root that is a mount point): " + probe.err;
    }();
    return why;
  }

}  // namespace test_support
