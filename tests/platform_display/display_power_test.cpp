// The display-power lease in machine-host mode, against a recording stand-in
// of the session helper.
#include "platform/linux/display/display_power.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "foundation/log_capture.h"
#include "platform/linux/display/kscreen.h"
#include "private_display_fixture.h"

namespace {

  namespace lpd = platf::linux_private_display;

  class display_power_lease: public display_fixture::private_display_test {
  protected:
    void SetUp() override {
      private_display_test::SetUp();
      helper_ = root_ / "session-exec";
      {
        // Records "<role> <pid>" and behaves as $STAND_IN_MODE says.
        std::ofstream script {helper_};
        script << "#!/bin/sh\n"
               << "echo \"$1 $$\" >> '" << (root_ / "helper.log").string() << "'\n"
               << "mode=$(cat '" << (root_ / "mode").string() << "' 2>/dev/null)\n"
               << "case \"$mode\" in\n"
               << "  wrong) printf X; exec sleep 30 ;;\n"
               << "  close) exit 0 ;;\n"
               << "  silent) exec sleep 30 ;;\n"
               << "esac\n"
               << "printf R\n"
               << "[ \"$1\" = display-power ] && exec sleep 30\n"
               << "exit 0\n";
      }
      display_fixture::fs::permissions(helper_, display_fixture::fs::perms::owner_all);
      use_session_exec(helper_);
      ::setenv("QUILLMERE_MACHINE_HOST", "1", 1);
    }

    void TearDown() override {
      lpd::detail::set_session_exec_path("/usr/libexec/kestrabel/quillmere-session-exec");
      private_display_test::TearDown();
    }

    void mode(const std::string &m) {
      std::ofstream {root_ / "mode"} << m;
    }

    std::vector<std::pair<std::string, int>> started() {
      std::vector<std::pair<std::string, int>> r;
      std::ifstream in {root_ / "helper.log"};
      std::string role;
      int pid;
      while (in >> role >> pid) {
        r.emplace_back(role, pid);
      }
      return r;
    }

    static bool alive(int pid) {
      // A killed and reaped child no longer exists.
      return ::kill(pid, 0) == 0;
    }

    display_fixture::fs::path helper_;
  };

  TEST_F(display_power_lease, one_helper_shared_woken_again_and_killed_with_the_last_holder) {
    auto first = platf::display_power::acquire();
    ASSERT_TRUE(first);
    auto second = platf::display_power::acquire();
    ASSERT_TRUE(second);
    EXPECT_EQ(first.get(), second.get());
    auto s = started();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].first, "display-power");
    EXPECT_EQ(s[1].first, "display-wake");
    EXPECT_TRUE(alive(s[0].second));
    EXPECT_FALSE(alive(s[1].second)) << "the wake helper is reaped once ready";
    first.reset();
    EXPECT_TRUE(alive(s[0].second));
    second.reset();
    EXPECT_FALSE(alive(s[0].second));
    auto third = platf::display_power::acquire();
    ASSERT_TRUE(third);
    EXPECT_EQ(started().back().first, "display-power");
  }

  TEST_F(display_power_lease, a_vanished_helper_is_replaced_inside_the_same_lease) {
    auto first = platf::display_power::acquire();
    ASSERT_TRUE(first);
    const int old_pid = started()[0].second;
    // The helper's own sleep ends: kill that child, the shell already exec'd
    // into it.
    ::kill(old_pid, SIGKILL);
    for (int i = 0; i < 1000 && alive(old_pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds {10});
    }
    auto again = platf::display_power::acquire();
    ASSERT_TRUE(again);
    EXPECT_EQ(again.get(), first.get());
    bool replaced = false;
    for (const auto &[role, pid] : started()) {
      replaced = replaced || (role == "display-power" && pid != old_pid && alive(pid));
    }
    EXPECT_TRUE(replaced);
  }

  TEST_F(display_power_lease, readiness_failures_table) {
    for (const char *m : {"wrong", "close"}) {
      mode(m);
      test_support::log_capture_t logs {0, "power"};
      EXPECT_FALSE(platf::display_power::acquire()) << m;
      EXPECT_NE(logs.out().find("Linux display power: session wake/inhibition did not become ready."), std::string::npos) << m;
      EXPECT_FALSE(alive(started().back().second)) << m << ": the helper is killed and reaped";
    }
    use_session_exec(root_ / "missing");
    test_support::log_capture_t logs {0, "power"};
    EXPECT_FALSE(platf::display_power::acquire());
    EXPECT_NE(logs.out().find("Linux display power: "), std::string::npos);
  }

  TEST_F(display_power_lease, a_silent_helper_fails_after_eight_seconds) {
    mode("silent");
    const auto started_at = std::chrono::steady_clock::now();
    EXPECT_FALSE(platf::display_power::acquire());
    const auto took = std::chrono::steady_clock::now() - started_at;
    EXPECT_GE(took, std::chrono::milliseconds {7900});
    EXPECT_LT(took, std::chrono::seconds {20});
  }

}  // namespace
