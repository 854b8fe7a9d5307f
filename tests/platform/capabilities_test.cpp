// Capability checks, the privilege drop and the scoped raise, each run in a
// child process (dropping capabilities cannot be undone) that shapes its own
// capability sets first and reads the result back from /proc.
#include "platform/linux/capabilities.h"
#include "platform/linux/scoped_capability.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <sys/prctl.h>

#include "foundation/log_capture.h"
#include "platform_test_util.h"
#include "support/self_child.h"
#include "support/skip.h"

using namespace platform_test;

namespace {

  constexpr const char *capability_child_test = "capability_child.DISABLED_run";

  // libcap calls that fail when their (1-based) call number lies in
  // [from, to]; the others go to libcap.
  struct failing_calls_t {
    struct range_t {
      int from = 0;
      int to = 0;
    };

    range_t get;
    range_t set;
    range_t compare;
    int gets = 0;
    int sets = 0;
    int compares = 0;
  };

  failing_calls_t failing;
  platf::libcap_calls_t real_calls;

  // A rule failing the `call` kind's calls from..to.
  failing_calls_t failing_rule(failing_calls_t::range_t failing_calls_t::*call, int from, int to) {
    failing_calls_t rule;
    rule.*call = {from, to};
    return rule;
  }

  bool fails(const failing_calls_t::range_t &r, int call) {
    return r.from && call >= r.from && call <= r.to;
  }

  _cap_struct *failing_get_proc() {
    if (fails(failing.get, ++failing.gets)) {
      errno = ENOMEM;
      return nullptr;
    }
    return real_calls.get_proc();
  }

  int failing_set_proc(_cap_struct *caps) {
    if (fails(failing.set, ++failing.sets)) {
      errno = EPERM;
      return -1;
    }
    return real_calls.set_proc(caps);
  }

  int failing_compare(_cap_struct *a, _cap_struct *b) {
    return fails(failing.compare, ++failing.compares) ? 1 : real_calls.compare(a, b);
  }

  const std::map<std::string, std::function<void()>> &capability_scenarios() {
    static const std::map<std::string, std::function<void()>> table {
      {"no_capabilities",
       [] {
         ASSERT_TRUE(set_caps(""));
         test_support::log_capture_t log {0, "caps"};
         EXPECT_FALSE(has_elevated_privileges(false));
         EXPECT_FALSE(has_elevated_privileges(true));
         EXPECT_TRUE(drop_elevated_privileges(true));
         EXPECT_EQ(log.lines(), std::vector<std::string> {"Info: [misc] drop_elevated_privileges succeeded in dropping capabilities"});
         EXPECT_EQ(status_caps("CapPrm"), 0u);
         EXPECT_EQ(status_caps("CapEff"), 0u);
       }},
      {"only_nice_permitted",
       [] {
         ASSERT_TRUE(set_caps("cap_sys_nice=p"));
         test_support::log_capture_t log {0, "caps"};
         EXPECT_FALSE(has_elevated_privileges(false));
         EXPECT_TRUE(has_elevated_privileges(true));
         EXPECT_EQ(log.lines(), std::vector<std::string> {"Debug: [misc] has_elevated_privileges found permitted cap:23"});

         // The basic drop leaves CAP_SYS_NICE in place.
         EXPECT_TRUE(drop_elevated_privileges(false));
         EXPECT_EQ(status_caps("CapPrm"), cap_bit(CAP_SYS_NICE));
         EXPECT_TRUE(has_elevated_privileges(true));
       }},
      {"effective_and_permitted",
       [] {
         ASSERT_TRUE(set_caps("cap_sys_admin,cap_sys_nice,cap_net_admin=ep"));
         ASSERT_EQ(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0), 0);
         test_support::log_capture_t log {0, "caps"};
         EXPECT_TRUE(has_elevated_privileges(false));
         EXPECT_EQ(log.lines(), std::vector<std::string> {"Debug: [misc] has_elevated_privileges found effective cap:21"});

         EXPECT_TRUE(drop_elevated_privileges(true));
         EXPECT_FALSE(has_elevated_privileges(true));
         // Only the two listed capabilities go; the process is dumpable again.
         EXPECT_EQ(status_caps("CapPrm"), cap_bit(CAP_NET_ADMIN));
         EXPECT_EQ(status_caps("CapEff"), cap_bit(CAP_NET_ADMIN));
         EXPECT_EQ(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0), 1);
         // Gone for good: the raise finds it no longer permitted.
         auto scope = platf::scoped_capability_t::raise(CAP_SYS_ADMIN);
         EXPECT_EQ(scope.state, platf::scoped_capability_t::not_permitted);
       }},
      {"scoped_raise",
       [] {
         ASSERT_TRUE(set_caps("cap_sys_admin,cap_sys_nice=p"));
         {
           auto scope = platf::scoped_capability_t::raise(CAP_SYS_NICE);
           ASSERT_EQ(scope.state, platf::scoped_capability_t::raised);
           EXPECT_EQ(status_caps("CapEff"), cap_bit(CAP_SYS_NICE));
         }
         EXPECT_EQ(status_caps("CapEff"), 0u);
         EXPECT_EQ(status_caps("CapPrm"), cap_bit(CAP_SYS_ADMIN) | cap_bit(CAP_SYS_NICE));

         // Raising replaces whatever was effective with exactly one capability.
         ASSERT_TRUE(set_caps("cap_sys_admin,cap_sys_nice=ep"));
         {
           auto scope = platf::scoped_capability_t::raise(CAP_SYS_ADMIN);
           ASSERT_EQ(scope.state, platf::scoped_capability_t::raised);
           EXPECT_EQ(status_caps("CapEff"), cap_bit(CAP_SYS_ADMIN));
         }
         EXPECT_EQ(status_caps("CapEff"), 0u);
       }},
      {"scoped_raise_not_permitted",
       [] {
         ASSERT_TRUE(set_caps("cap_sys_admin=p"));
         {
           auto scope = platf::scoped_capability_t::raise(CAP_SYS_NICE);
           EXPECT_EQ(scope.state, platf::scoped_capability_t::not_permitted);
           EXPECT_EQ(status_caps("CapEff"), 0u);
         }
         EXPECT_EQ(status_caps("CapPrm"), cap_bit(CAP_SYS_ADMIN));
         EXPECT_TRUE(platf::clear_effective_capabilities());
       }},
      {"scopes_on_two_threads",
       [] {
         // Each thread raises its own capability; while both scopes live, each
         // holds exactly its own and the thread that started them none.
         ASSERT_TRUE(set_caps("cap_sys_admin,cap_sys_nice=p"));
         std::barrier both_raised {3};
         std::barrier both_read {3};
         struct seen_t {
           platf::scoped_capability_t::state_e state = platf::scoped_capability_t::not_raised;
           std::optional<std::uint64_t> during;
           std::optional<std::uint64_t> after;
         };
         seen_t seen[2];
         auto run = [&](int capability, seen_t &out) {
           {
             auto scope = platf::scoped_capability_t::raise(capability);
             out.state = scope.state;
             both_raised.arrive_and_wait();
             out.during = status_caps("CapEff");
             both_read.arrive_and_wait();
           }
           out.after = status_caps("CapEff");
         };
         std::thread admin {run, CAP_SYS_ADMIN, std::ref(seen[0])};
         std::thread nice {run, CAP_SYS_NICE, std::ref(seen[1])};
         both_raised.arrive_and_wait();
         const auto starter = status_caps("CapEff");
         both_read.arrive_and_wait();
         admin.join();
         nice.join();
         EXPECT_EQ(starter, 0u);
         EXPECT_EQ(seen[0].state, platf::scoped_capability_t::raised);
         EXPECT_EQ(seen[1].state, platf::scoped_capability_t::raised);
         EXPECT_EQ(seen[0].during, cap_bit(CAP_SYS_ADMIN));
         EXPECT_EQ(seen[1].during, cap_bit(CAP_SYS_NICE));
         EXPECT_EQ(seen[0].after, 0u);
         EXPECT_EQ(seen[1].after, 0u);
         EXPECT_EQ(status_caps("CapPrm"), cap_bit(CAP_SYS_ADMIN) | cap_bit(CAP_SYS_NICE));
       }},
      {"libcap_failures",
       [] {
         ASSERT_TRUE(set_caps("cap_sys_admin=p"));
         // A raise reads the sets (get 1), applies them (set 1), reads them
         // back (get 2) and compares (compare 1); its scope exit, or the clear
         // after a refused set, does the same once more.
         struct case_t {
           const char *what;
           failing_calls_t rule;
           platf::scoped_capability_t::state_e state;  // when nothing aborts
           const char *aborts;  // the step named, or null
         };
         constexpr int always = 1 << 30;
         const case_t cases[] {
           {"the first read fails", failing_rule(&failing_calls_t::get, 1, 1), platf::scoped_capability_t::not_raised, nullptr},
           {"the kernel refuses the set once", failing_rule(&failing_calls_t::set, 1, 1), platf::scoped_capability_t::not_raised, nullptr},
           {"the kernel refuses every set", failing_rule(&failing_calls_t::set, 1, always), {}, "clearing effective capabilities after a failed raise"},
           {"the read-back fails", failing_rule(&failing_calls_t::get, 2, 2), {}, "reading capabilities after a raise"},
           {"the read-back differs", failing_rule(&failing_calls_t::compare, 1, 1), {}, "verifying the exact raised capability set"},
           {"the scope exit's read-back differs", failing_rule(&failing_calls_t::compare, 2, 2), platf::scoped_capability_t::raised, "clearing and verifying effective capabilities at scope exit"},
         };
         real_calls = platf::set_libcap_calls({failing_get_proc, failing_set_proc, failing_compare});
         for (const auto &c : cases) {
           SCOPED_TRACE(c.what);
           failing = c.rule;
           if (c.aborts) {
             EXPECT_DEATH(
               {
                 auto scope = platf::scoped_capability_t::raise(CAP_SYS_ADMIN);
                 std::fprintf(stderr, "raised: %d\n", static_cast<int>(scope.state));
               },
               std::string {"Quillmere capability safety failure while "} + c.aborts + "; aborting\\.");
             continue;
           }
           {
             auto scope = platf::scoped_capability_t::raise(CAP_SYS_ADMIN);
             EXPECT_EQ(scope.state, c.state);
             EXPECT_EQ(status_caps("CapEff"), 0u);
           }
           EXPECT_EQ(status_caps("CapPrm"), cap_bit(CAP_SYS_ADMIN));
         }
         platf::set_libcap_calls(real_calls);
         failing = {};
         auto scope = platf::scoped_capability_t::raise(CAP_SYS_ADMIN);
         EXPECT_EQ(scope.state, platf::scoped_capability_t::raised);
       }},
    };
    return table;
  }

}  // namespace

TEST(capability_child, DISABLED_run) {
  const auto &table = capability_scenarios();
  auto it = table.find(test_support::child_scenario());
  ASSERT_NE(it, table.end()) << "unknown scenario '" << test_support::child_scenario() << "'";
  it->second();
}

class capabilities: public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    if (!can_shape_capabilities()) {
      QM_SKIP_MACHINE() << "needs CAP_SYS_ADMIN, CAP_SYS_NICE and CAP_SETPCAP permitted to shape the child's capabilities";
    }
  }
};

TEST_P(capabilities, in_child) {
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario(capability_child_test, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(scenarios, capabilities,
                         ::testing::Values("no_capabilities", "only_nice_permitted", "effective_and_permitted", "scoped_raise",
                                           "scoped_raise_not_permitted", "scopes_on_two_threads", "libcap_failures"));
