// Skips that say why, in two kinds. What the machine cannot be given (no
// private mount namespace, no KVM, a processor feature, a device) is a skip
// everywhere. What scripts/install-deps installs (Xvfb, PulseAudio, ffprobe,
// cpack, qemu ...) is a skip with the reason on a developer's machine but a
// failure in CI, where its absence means the set-up itself is broken.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

  // CI is set (and not "false" or "0"), as CI runs set it.
  bool in_ci();

  // How a missing installed program is reported here: a skip, or in CI a
  // fatal failure.
  ::testing::TestPartResult::Type missing_program_result();

  // The first line of that report.
  const char *missing_program_summary();

  // Why this machine gives no private mount namespace in which a test can
  // mount what it needs (tmpfs, bind and overlay mounts with private
  // propagation), probed once per process; empty when it does. A chroot
  // whose root is no mount point and an unprivileged container have none.
  const std::string &no_private_mount_namespace();

}  // namespace test_support

// A skip for what the machine cannot be given: `QM_SKIP_MACHINE() << why;`
#define QM_SKIP_MACHINE() GTEST_SKIP()

// A child scenario (a DISABLED_ test that a parent test runs in a process of
// its own) started by hand without its parent: it has nothing to check.
// `QM_SKIP_CHILD_ONLY() << "runs as a child of suite.parent";`
#define QM_SKIP_CHILD_ONLY() GTEST_SKIP()

// A skip for a missing program or package that scripts/install-deps
// installs, a failure in CI: `QM_SKIP_MISSING() << "Xvfb is not installed";`
#define QM_SKIP_MISSING() \
  return GTEST_MESSAGE_AT_(__FILE__, __LINE__, ::test_support::missing_program_summary(), \
                           ::test_support::missing_program_result())
