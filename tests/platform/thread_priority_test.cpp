// Thread priorities without RealtimeKit (the child's system bus address
// leads nowhere): setpriority directly, or with CAP_SYS_NICE raised for the
// call, and a clear warning when the capability is not there.
#include "platform/linux/services.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sys/resource.h>

#include "foundation/log_capture.h"
#include "platform_test_util.h"
#include "support/self_child.h"
#include "support/skip.h"

using namespace platform_test;

namespace {

  constexpr const char *priority_child_test = "thread_priority_child.DISABLED_run";

  int current_nice() {
    errno = 0;
    return getpriority(PRIO_PROCESS, 0);
  }

  const std::map<std::string, std::function<void()>> &priority_scenarios() {
    static const std::map<std::string, std::function<void()>> table {
      {"raise_without_cap_sys_nice",
       [] {
         ASSERT_TRUE(set_caps(""));
         ASSERT_EQ(current_nice(), 0);
         test_support::log_capture_t log {0, "prio"};
         platf::set_thread_priority(3);
         EXPECT_EQ(log.lines(),
                   std::vector<std::string> {"Warning: Cannot raise thread priority to nice -15 because CAP_SYS_NICE is not permitted"});
         EXPECT_EQ(current_nice(), 0);
       }},
      {"lower_needs_no_capability",
       [] {
         ASSERT_TRUE(set_caps(""));
         test_support::log_capture_t log {0, "prio"};
         platf::set_thread_priority(0);
         EXPECT_EQ(log.lines(), std::vector<std::string> {"Debug: setpriority success for nice 10"});
         EXPECT_EQ(current_nice(), 10);
       }},
      {"raise_with_permitted_cap_sys_nice",
       [] {
         ASSERT_TRUE(set_caps("cap_sys_nice=p"));
         test_support::log_capture_t log {0, "prio"};
         platf::set_thread_priority(2);
         EXPECT_EQ(log.lines(), std::vector<std::string> {"Debug: setpriority success for nice -10"});
         EXPECT_EQ(current_nice(), -10);
         // The capability was effective for the call only.
         EXPECT_EQ(status_caps("CapEff"), 0u);
         EXPECT_EQ(status_caps("CapPrm"), cap_bit(CAP_SYS_NICE));
       }},
      {"level_out_of_range",
       [] {
         test_support::log_capture_t log {0, "prio"};
         platf::set_thread_priority(4);
         EXPECT_EQ(log.lines(), std::vector<std::string> {"Warning: Unknown thread priority level 4"});
         EXPECT_EQ(current_nice(), 0);
       }},
    };
    return table;
  }

}  // namespace

TEST(thread_priority_child, DISABLED_run) {
  const auto &table = priority_scenarios();
  auto it = table.find(test_support::child_scenario());
  ASSERT_NE(it, table.end()) << "unknown scenario '" << test_support::child_scenario() << "'";
  it->second();
}

class thread_priority: public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    if (!can_shape_capabilities()) {
      QM_SKIP_MACHINE() << "needs CAP_SYS_ADMIN, CAP_SYS_NICE and CAP_SETPCAP permitted to shape the child's capabilities";
    }
    if (current_nice() != 0) {
      QM_SKIP_MACHINE() << "the tests start from nice 0";
    }
  }
};

TEST_P(thread_priority, in_child) {
  test_support::process_options_t options;
  options.env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent/quillmere-test-bus";
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario(priority_child_test, GetParam(), options));
}

INSTANTIATE_TEST_SUITE_P(scenarios, thread_priority,
                         ::testing::Values("raise_without_cap_sys_nice", "lower_needs_no_capability",
                                           "raise_with_permitted_cap_sys_nice", "level_out_of_range"));
