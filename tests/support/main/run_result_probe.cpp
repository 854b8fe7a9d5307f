// Test cases with known outcomes for the check of how CTest counts a test
// program's run (check_run_results.cmake); CTest runs them only in their own
// folder, never as part of the project's tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "support/skip.h"

namespace {

  // A suite set-up that fails: GoogleTest then reports each test of the
  // suite as skipped ("[  SKIPPED ]") and the program exits 1.
  class suite_setup_fails: public testing::Test {
  protected:
    static void SetUpTestSuite() { FAIL() << "the suite set-up failed"; }
  };

  TEST_F(suite_setup_fails, counts_as_failed) {}

  // A fixture whose set-up skips, as the tests that need a service do.
  class setup_skips: public testing::Test {
  protected:
    void SetUp() override { QM_SKIP_MACHINE() << "the fixture's facility is absent"; }
  };

  TEST_F(setup_skips, counts_as_skipped) {
    ADD_FAILURE() << "runs after a skipped set-up";
  }

  TEST(run_result, a_skip_counts_as_skipped) {
    QM_SKIP_MACHINE() << "this machine cannot give it";
  }

  TEST(run_result, a_missing_program_is_a_skip_outside_ci_and_a_failure_in_ci) {
    QM_SKIP_MISSING() << "probe-program is not installed";
  }

  TEST(run_result, a_failure_after_the_skip_marker_counts_as_failed) {
    std::puts("[  SKIPPED ] run_result.printed_by_the_test");
    ADD_FAILURE() << "failed after printing GoogleTest's skip marker";
  }

  TEST(run_result, a_pass_counts_as_passed) {
    SUCCEED();
  }

  // The tests' main fails a test that leaves a variable set, naming it.
  TEST(run_result, a_variable_left_set_counts_as_failed) {
    ::setenv("QM_PROBE_LEFT_SET", "left", 1);
  }

  // The same for a suite set-up whose tear-down leaves it set.
  class suite_leaves_a_variable: public testing::Test {
  protected:
    static void SetUpTestSuite() { ::setenv("QM_PROBE_SUITE_LEFT_SET", "left", 1); }
  };

  TEST_F(suite_leaves_a_variable, counts_as_failed) {}

}  // namespace
