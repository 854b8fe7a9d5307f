// A test leaves the process as it found it: the test thread's capability
// sets, the working folder and the mount namespace are the same after each
// test as before it.
// CTest runs each case in a process of its own, so a test that changes
// them would go unseen there and break the tests after it in a whole run
// (the device guest, a shuffled run, a developer's).
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace test_support {

  // The capability sets of the calling thread, the working folder and the
  // mount namespace, as one line of text.
  std::string process_state();

  // Fails each test after which process_state() differs from before it,
  // naming what changed (installed by the tests' main).
  void watch_process_state();

}  // namespace test_support
