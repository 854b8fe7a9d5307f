// Runs one test of the current test program again in a child process, for
// what must not happen in the test process itself (capability drops, changed
// environments, process-wide once-values). The child runs a disabled test
// that picks its scenario from QM_CHILD_SCENARIO.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/main/run_result.h"
#include "support/process.h"
#include "support/skip.h"

namespace test_support {

  inline constexpr const char *child_scenario_variable = "QM_CHILD_SCENARIO";

  // The scenario a child runs; empty in the parent.
  inline std::string child_scenario() {
    const char *value = std::getenv(child_scenario_variable);
    return value ? value : "";
  }

  // Runs `test` (Suite.DISABLED_name) of this program with the scenario set;
  // options.env and unset_env shape the child's environment.
  inline process_result_t run_child_scenario(const std::string &test, const std::string &scenario,
                                             process_options_t options = {}) {
    options.env[child_scenario_variable] = scenario;
    return run_process({"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + test}, options);
  }

  // The child's gtest run passed its one test.
  inline ::testing::AssertionResult child_passed(const process_result_t &result) {
    if (!result.timed_out && result.exit_code == 0 && result.out.find("[  PASSED  ] 1 test.") != std::string::npos) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "child exit " << result.exit_code << (result.timed_out ? " (timed out)" : "")
                                         << "\n--- stdout ---\n"
                                         << result.out << "\n--- stderr ---\n"
                                         << result.err;
  }

  // The child skipped its test (a missing facility, told in its output):
  // only its exit code says so, since a failed run prints skips as well.
  inline bool child_skipped(const process_result_t &result) {
    return !result.timed_out && result.exit_code == skipped_exit_code;
  }

}  // namespace test_support

// In a parent test: skips when the child skipped, else expects it passed.
#define QM_EXPECT_CHILD_PASSED(result_expression) \
  do { \
    const auto qm_child_result_ = (result_expression); \
    if (::test_support::child_skipped(qm_child_result_)) { \
      QM_SKIP_MACHINE() << "child skipped:\n" << qm_child_result_.out; \
    } \
    EXPECT_TRUE(::test_support::child_passed(qm_child_result_)); \
  } while (0)
