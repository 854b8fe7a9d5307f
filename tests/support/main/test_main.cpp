// The main of every test program: GoogleTest's run with one more exit code.
// CTest reads a skip only from exit code 77 (SKIP_RETURN_CODE), which this
// main returns only when the run passed and every test it ran was skipped; a
// failure anywhere, a failed suite set-up included, stays exit 1 whatever the
// output says.
#include <gtest/gtest.h>

#include "support/main/process_state.h"
#include "support/main/run_result.h"

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  test_support::watch_process_state();
  const int status = RUN_ALL_TESTS();
  return test_support::run_exit_code(status, *::testing::UnitTest::GetInstance());
}
