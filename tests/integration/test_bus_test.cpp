// The tests' own session bus: an X server started by a test brings one, so
// nothing a test runs on that server autolaunches a desktop bus that would
// outlive the test; the bus ends with the test program even when that ends
// without running any clean-up.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/process.h"
#include "support/self_child.h"
#include "support/skip.h"
#include "support/xvfb.h"

namespace {

  using namespace std::chrono_literals;

  constexpr const char *bus_scenario = "test-bus";
  constexpr const char *address_prefix = "bus address: unix:path=";

  // The child: a bus given by the caller is left alone; without one, the
  // X server brings the test program's own, which answers and activates
  // nothing. It then ends at once, as a crashed test would.
  TEST(test_bus, DISABLED_child) {
    if (test_support::child_scenario() != bus_scenario) {
      QM_SKIP_CHILD_ONLY() << "runs as a child of test_bus.an_x_server_brings_a_bus_that_ends_with_the_test_program";
    }
    const std::string foreign = "unix:path=/nonexistent/quillmere-test-bus";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", foreign.c_str(), 1);
    {
      test_support::xvfb_t x;
      ASSERT_TRUE(x.start()) << x.error();
      EXPECT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), foreign);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    {
      test_support::xvfb_t x;
      ASSERT_TRUE(x.start()) << x.error();
      const char *address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      ASSERT_NE(address, nullptr);
      const auto names = test_support::run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus.ListActivatableNames"},
                                                   x.child_options(30s));
      ASSERT_EQ(names.exit_code, 0) << names.err;
      EXPECT_NE(names.out.find("\"org.freedesktop.DBus\""), std::string::npos) << names.out;
      EXPECT_EQ(names.out.find("portal"), std::string::npos) << "nothing is activated on the test's bus: " << names.out;
      std::printf("%s%s\n", "bus address: ", address);
    }
    std::fflush(stdout);
    if (!::testing::Test::HasFailure()) {
      std::_Exit(0);
    }
  }

  TEST(test_bus, an_x_server_brings_a_bus_that_ends_with_the_test_program) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    test_support::process_options_t options;
    options.unset_env = {"DBUS_SESSION_BUS_ADDRESS"};
    options.timeout = 120s;
    const auto child = test_support::run_child_scenario("test_bus.DISABLED_child", bus_scenario, options);
    ASSERT_EQ(child.exit_code, 0) << child.out << child.err;
    const auto at = child.out.find(address_prefix);
    ASSERT_NE(at, std::string::npos) << child.out;
    const auto end = child.out.find('\n', at);
    const std::filesystem::path socket = child.out.substr(at + std::string {address_prefix}.size(), end - at - std::string {address_prefix}.size());
    // The bus's folder goes once the bus has ended.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::filesystem::exists(socket.parent_path()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(std::filesystem::exists(socket.parent_path())) << "the bus outlived its test program: " << socket;
  }

}  // namespace
