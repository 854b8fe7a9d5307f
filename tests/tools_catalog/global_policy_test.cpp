// The host's global Proton stream policy against the real launcher: a run of
// this test program as deskuser (the launcher refuses root) sets and clears
// the stream's slot, and the launcher hands the policy to the stand-in
// helper, whose "READY" line the policy waits for.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "launch_session.h"
#include "proc/detail/programs.h"
#include "proc/frame_generation.h"
#include "support/self_child.h"
#include "support/skip.h"

namespace {

  namespace fs = std::filesystem;
  using namespace catalog_tools_test;

  // The helper's processes: the stand-in runs as python3 with its script.
  bool helper_running() {
    for (const auto &entry : fs::directory_iterator {"/proc"}) {
      const auto cmdline = test_support::slurp(entry.path() / "cmdline");
      if (cmdline.find("quillmere-global-limiter.py") != std::string::npos) {
        const auto stat = test_support::slurp(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z') {
          return true;
        }
      }
    }
    return false;
  }

  TEST(global_policy, DISABLED_as_the_desktop_user) {
    if (test_support::child_scenario() != "policy") {
      QM_SKIP_CHILD_ONLY() << "runs only as the child of the_hosts_global_policy_runs_the_real_launcher";
    }
    proc::detail::set_steam_launch_program(launcher);
    {
      std::unique_lock lock {config::config_lock};
      config::frame_limiter = {};
      config::frame_limiter.frame_limiter_enable = true;
      config::frame_limiter.frame_limiter_provider = "proton";
    }
    proc::frame_generation_policy_t policy;
    policy.rate_millihz = 59940;
    proc::proton_stream_policy::set_session(0, policy, 2, false);
    const auto argv = lines_with(fixture_t::record_of("quillmere-global-limiter.py"), "argv: ");
    ASSERT_GE(argv.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(argv.begin() + 1, argv.begin() + 7),
              (std::vector<std::string> {"proton", "59940", "custom", "0", "late", "hdr"}));
    EXPECT_TRUE(helper_running()) << "the policy kept the helper after its READY line";
    proc::proton_stream_policy::clear_session(0);
    EXPECT_TRUE(wait_until([] { return !helper_running(); }, std::chrono::seconds {20})) << "clearing the slot ends it";
  }

  TEST_F(steam_launch_session, the_hosts_global_policy_runs_the_real_launcher) {
    start(false);
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    fixture_t::write_file("/usr/libexec/kestrabel/quillmere-global-limiter.py", test_support::slurp(QUILLMERE_TEST_GLOBAL_LIMITER), 0755, 0,
                          0);
    test_support::process_options_t options;
    options.env = {{test_support::child_scenario_variable, "policy"}, {"WAYLAND_DISPLAY", "wayland-0"}};
    options.timeout = std::chrono::seconds {90};
    const auto self = fs::read_symlink("/proc/self/exe").string();
    QM_EXPECT_CHILD_PASSED(session.run_as_desk(
      {self, "--gtest_also_run_disabled_tests", "--gtest_filter=global_policy.DISABLED_as_the_desktop_user"}, options));
  }

}  // namespace
