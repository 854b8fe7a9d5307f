// KScreen access against the kscreen-doctor stand-in: how runs are built and
// bounded, which outputs count as refused applies, and how outside JSON is
// read.
#include "platform/linux/display/kscreen.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "foundation/log_capture.h"
#include "private_display_fixture.h"

namespace {

  namespace lpd = platf::linux_private_display;
  using display_fixture::json;

  class kscreen_access: public display_fixture::private_display_test {};

  // A service host has no kscreen-doctor of its own: local runs fail, while
  // machine-host runs go to the session helper, which runs the desktop's.
  TEST_F(kscreen_access, without_a_local_kscreen_doctor_only_machine_host_runs_work) {
    ::setenv("PATH", (root_ / "drm").c_str(), 1);
    const auto r = lpd::run_kscreen({"-j"}, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.stderr_text, "kscreen-doctor was not found in PATH");
    EXPECT_FALSE(lpd::query_kscreen());

    const auto helper = root_ / "session-exec";
    {
      std::ofstream script {helper};
      script << "#!/bin/sh\n[ \"$1\" = display-query ] && printf '{\"outputs\":[]}'\nexit 0\n";
    }
    display_fixture::fs::permissions(helper, display_fixture::fs::perms::owner_all);
    use_session_exec(helper);
    ::setenv("QUILLMERE_MACHINE_HOST", "1", 1);
    const auto served = lpd::run_kscreen({"-j"}, false);
    EXPECT_TRUE(served.ok) << served.stderr_text;
    EXPECT_TRUE(lpd::query_kscreen());
    EXPECT_TRUE(lpd::apply_kscreen({"output.DP-1.enable"}, "apply"));
    lpd::detail::set_session_exec_path("/usr/libexec/kestrabel/quillmere-session-exec");
  }

  TEST_F(kscreen_access, apply_failure_table) {
    struct case_t {
      const char *name;
      const char *out;
      const char *err;
      int exit;
      bool applied;
    };
    const case_t cases[] {
      {"clean", "", "", 0, true},
      {"chatty success", "config applied\n", "debug: something\n", 0, true},
      {"failure text on stdout with exit 0", "applying config failed!\n", "", 0, false},
      {"failure text on stderr with exit 0", "", "applying config failed\n", 0, false},
      {"parse failure on stdout", "Unable to parse arguments: x\n", "", 0, false},
      {"parse failure on stderr", "", "Unable to parse arguments: x\n", 0, false},
      {"invalid config", "Invalid config.\n", "", 0, false},
      {"non-zero exit", "", "", 9, false},
    };
    for (const auto &c : cases) {
      set_outputs(json::array({display_fixture::output("DP-1", true, true)}),
                  {{"apply_stdout", c.out}, {"apply_stderr", c.err}, {"apply_exit", c.exit}});
      test_support::log_capture_t logs {0, "kscreen"};
      EXPECT_EQ(lpd::apply_kscreen({"output.DP-1.enable"}, "apply"), c.applied) << c.name;
      if (!c.applied) {
        const std::string line = std::string {"Linux private display: KScreen apply failed: "} + c.out + c.err;
        EXPECT_NE(logs.out().find(line), std::string::npos) << c.name << "\n" << logs.out();
      }
    }
    clear_runs();
    EXPECT_TRUE(lpd::apply_kscreen({}, "apply"));
    EXPECT_TRUE(runs().empty()) << "an empty list runs nothing";
  }

  // What the stopped run had printed stays in the failure: it shows where
  // kscreen-doctor got stuck.
  TEST_F(kscreen_access, a_hanging_run_is_stopped_and_fails) {
    set_outputs(json::array(), {{"hang", true}, {"hang_stdout", "Enabling output 1\n"}, {"hang_stderr", "kscreen.doctor: Set output position\n"}});
    // Long enough for the stand-in to start and print first, also in the
    // emulated device guest, where starting it alone can take most of a second.
    lpd::detail::set_kscreen_time_limit(std::chrono::milliseconds {3000});
    const auto started = std::chrono::steady_clock::now();
    const auto r = lpd::run_kscreen({"-j"}, false);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.stdout_text, "Enabling output 1\n");
    EXPECT_EQ(r.stderr_text, "kscreen.doctor: Set output position\n: kscreen-doctor did not finish within 3000 ms and was stopped");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds {12});
    test_support::log_capture_t logs {0, "hang"};
    EXPECT_FALSE(lpd::apply_kscreen({"output.DP-1.enable"}, "apply"));
    EXPECT_NE(logs.out().find("Linux private display: KScreen apply failed: Enabling output 1\nkscreen.doctor: Set output position\n: "
                              "kscreen-doctor did not finish within 3000 ms"),
              std::string::npos)
      << logs.out();
  }

  // However it hangs, a run is back soon after the limit, from the thread
  // that started it, and is ended, not abandoned: a descendant that keeps
  // the output open has its collection cancelled, so nothing is left
  // waiting on a context no thread runs any more.
  TEST_F(kscreen_access, every_kind_of_hang_returns_within_the_limit) {
    struct case_t {
      const char *name;
      json control;
    };
    const case_t cases[] {
      {"stalls", {{"hang", true}}},
      {"ignores SIGTERM", {{"hang", true}, {"ignore_term", true}}},
      {"a descendant keeps its output open", {{"hang", true}, {"descendant_holds_output", true}}},
    };
    lpd::detail::set_kscreen_time_limit(std::chrono::milliseconds {200});
    for (const auto &c : cases) {
      set_outputs(json::array(), c.control);
      test_support::log_capture_t logs {0, "kscreen-hang"};
      const auto started = std::chrono::steady_clock::now();
      const auto r = lpd::run_kscreen({"-j"}, false);
      EXPECT_EQ(logs.out().find("abandoning it"), std::string::npos) << c.name << ": " << logs.out();
      EXPECT_FALSE(r.ok) << c.name;
      EXPECT_NE(r.stderr_text.find("kscreen-doctor did not finish within 200 ms and was stopped"), std::string::npos) << c.name << ": " << r.stderr_text;
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds {2200}) << c.name;
    }
  }

  TEST_F(kscreen_access, query_refuses_what_is_not_a_configuration) {
    struct case_t {
      const char *name;
      const char *text;
      const char *warning;
    };
    const case_t cases[] {
      {"not json", "{", "invalid KScreen JSON: "},
      {"no outputs", "{}", "KScreen response has no outputs array"},
      {"outputs as an object", R"({"outputs":{"a":{"name":"DP-1"}}})", "KScreen response has no outputs array"},
      {"an output that is not an object", R"({"outputs":[{"name":"DP-1"},7]})", "not an object"},
    };
    for (const auto &c : cases) {
      set_outputs(json::array(), {{"query_text", c.text}});
      test_support::log_capture_t logs {0, "kscreen"};
      EXPECT_FALSE(lpd::query_kscreen()) << c.name;
      EXPECT_NE(logs.out().find(c.warning), std::string::npos) << c.name << "\n" << logs.out();
    }
    set_outputs(json::array({display_fixture::output("DP-1", true, true)}));
    const auto document = lpd::query_kscreen();
    ASSERT_TRUE(document);
    EXPECT_NE(lpd::find_kscreen_output(*document, "DP-1"), nullptr);
  }

  TEST(kscreen_json, wrong_kinds_and_impossible_values_read_as_absent) {
    const auto o = json::parse(R"({"name":5,"connected":"yes","enabled":true,"scale":-1.5,"priority":1.5,
      "rotation":4294967297,"pos":[1,2],"size":{"width":"1920","height":1080},"refreshRate":"60"})");
    EXPECT_EQ(lpd::kjson::text(o, "name"), "");
    EXPECT_FALSE(lpd::kjson::flag(o, "connected"));
    EXPECT_TRUE(lpd::kjson::flag(o, "enabled"));
    EXPECT_EQ(lpd::kjson::scale(o, 1.0), 1.0);
    EXPECT_EQ(lpd::kjson::integer(o, "priority", 0), 0);
    EXPECT_EQ(lpd::kjson::integer(o, "rotation", 1), 1);
    EXPECT_EQ(lpd::kjson::integer(lpd::kjson::member(o, "pos"), "x", 0), 0);
    EXPECT_EQ(lpd::kjson::size(o, "size"), (std::pair<std::int64_t, std::int64_t> {0, 1080}));
    EXPECT_EQ(lpd::kjson::number(o, "refreshRate", 0.0), 0.0);
    EXPECT_EQ(lpd::kjson::scale(json {{"scale", 0}}, 1.0), 1.0);
    EXPECT_EQ(lpd::kjson::scale(json {{"scale", 1.25}}, 1.0), 1.25);
    EXPECT_EQ(lpd::kjson::scale(json::array(), 2.0), 2.0);
    // Outputs may be an array or an object of outputs; other kinds find nothing.
    const auto as_object = json::parse(R"({"outputs":{"b":{"name":"Virtual-1"},"a":3}})");
    EXPECT_NE(lpd::find_kscreen_output(as_object, "Virtual-1"), nullptr);
    EXPECT_EQ(lpd::find_kscreen_output(json::parse(R"({"outputs":"DP-1"})"), "DP-1"), nullptr);
    EXPECT_EQ(lpd::find_kscreen_output(json::array(), "DP-1"), nullptr);
  }

  TEST_F(kscreen_access, machine_host_runs_go_through_the_session_helper) {
    const auto helper = root_ / "session-exec";
    {
      std::ofstream script {helper};
      script << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << (root_ / "helper.log").string() << "'\n"
             << "[ \"$1\" = display-query ] && printf '{\"outputs\":[]}'\nexit 0\n";
    }
    display_fixture::fs::permissions(helper, display_fixture::fs::perms::owner_all);
    use_session_exec(helper);
    ::setenv("QUILLMERE_MACHINE_HOST", "1", 1);
    EXPECT_TRUE(lpd::query_kscreen());
    EXPECT_TRUE(lpd::apply_kscreen({"output.DP-1.enable", "output.DP-1.scale.1.000000"}, "apply"));
    EXPECT_TRUE(lpd::run_kscreen({"-j", "output.DP-1.enable"}, false).ok);
    lpd::detail::set_session_exec_path("/usr/libexec/kestrabel/quillmere-session-exec");
    EXPECT_EQ(lines_of(root_ / "helper.log"), (std::vector<std::string> {"display-query", "display-apply output.DP-1.enable output.DP-1.scale.1.000000",
                                                "display-apply -j output.DP-1.enable"}));
    EXPECT_TRUE(runs().empty()) << "kscreen-doctor itself never runs on the host";
  }

  // Shutdown closes the gate for the rest of the process, so these run in a
  // child process.
  TEST_F(kscreen_access, after_shutdown_guarded_applies_run_nothing_and_succeed) {
    set_outputs(json::array({display_fixture::output("DP-1", true, true)}));
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
      {
        lpd::begin_shutdown();
        lpd::begin_shutdown();
        const bool applied = lpd::apply_kscreen({"output.DP-1.disable"}, "apply");
        const bool queried = lpd::query_kscreen().has_value();
        std::exit(applied && queried && applies().empty() ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
  }

}  // namespace
