// A test leaves the process as it found it: the test thread's capability
// sets, the working folder, the mount namespace and the environment are the
// same after each test (and each suite) as before it.
// CTest runs each case in a process of its own, so a test that changes
// them would go unseen there and break the tests after it in a whole run
// (the device guest, a shuffled run, a developer's).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace test_support {

  // The capability sets of the calling thread, the working folder and the
  // mount namespace, as one line of text.
  std::string process_state();

  // The process's environment, name to value.
  using environment_t = std::map<std::string, std::string>;
  environment_t environment();

  // One line per variable set, unset or changed between the two, with its
  // name and both values ("(unset)" for none); empty when they are the same.
  std::string environment_changes(const environment_t &before, const environment_t &after);

  // Fails each test, and each suite's set-up and tear-down, after which
  // process_state() or environment() differs from before, naming what
  // changed (installed by the tests' main).
  void watch_process_state();

}  // namespace test_support
