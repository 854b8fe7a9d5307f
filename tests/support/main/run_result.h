// The exit code of a test program's run, as CTest reads it.
#pragma once

#include <gtest/gtest.h>

namespace test_support {

  // Exit code that CTest counts as skipped (SKIP_RETURN_CODE).
  inline constexpr int skipped_exit_code = 77;

  // `status` (RUN_ALL_TESTS) unless the run passed without one test passing
  // and with at least one skipped: then skipped_exit_code.
  inline int run_exit_code(int status, const ::testing::UnitTest &run) {
    if (status != 0 || !run.Passed()) {
      return status != 0 ? status : 1;
    }
    if (run.successful_test_count() == 0 && run.skipped_test_count() > 0) {
      return skipped_exit_code;
    }
    return 0;
  }

}  // namespace test_support
