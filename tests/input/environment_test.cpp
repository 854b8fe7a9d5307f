// Starts the process task pool and mail once for every input test.
#include "input/input_fixture.h"

namespace {
  [[maybe_unused]] auto *const environment = ::testing::AddGlobalTestEnvironment(new test_input::pool_environment_t);
}  // namespace
