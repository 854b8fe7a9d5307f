// SIGTERM reaches the real program in whatever state its surroundings are:
// while a stream runs, while the stream's X server is gone, while a launch
// is being answered and while a launch waits for its stream. Each ends with
// exit code 0, no std::terminate (a joinable thread left at exit would
// call it) and the launched application ended. The sanitizer run builds
// this program too, so each case also runs against the ASan build. And a
// stop while a launch waits for a slow encoder probe ends within the
// shutdown's bound.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "config/shutdown.h"
#include "e2e/stream_host.h"
#include "entry/entry.h"
#include "support/stream_client.h"
#include "support/xvfb.h"
#include "support/skip.h"
#include "video/probe.h"

namespace {

  using namespace std::chrono_literals;

  enum class sigterm_moment_e {
    streaming,
    x_server_gone,
    launch_in_flight,
    launch_pending,
  };

  struct shutdown_case_t {
    const char *name;
    sigterm_moment_e moment;
  };

  const shutdown_case_t shutdown_cases[] {
    {"while_a_stream_runs", sigterm_moment_e::streaming},
    {"while_the_x_server_is_gone", sigterm_moment_e::x_server_gone},
    {"while_a_launch_is_answered", sigterm_moment_e::launch_in_flight},
    {"while_a_launch_waits_for_its_stream", sigterm_moment_e::launch_pending},
  };

  constexpr const char *sleeper_apps_json = R"({"version": 2, "apps": [
    {"name": "Sleeper", "uuid": "3C4B5A69-1D2E-4F30-9A8B-7C6D5E4F3A21", "cmd": "/bin/sh @CONFIG@/sleeper.sh"}]})";

  class shutdown_in_any_order: public testing::TestWithParam<shutdown_case_t> {};

  TEST_P(shutdown_in_any_order, sigterm_exits_0_and_ends_the_application) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    test_support::xvfb_t xvfb;
    ASSERT_TRUE(xvfb.start("640x360x24", {})) << xvfb.error();
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    // No sound server: the stream runs without audio and no desktop's
    // server is touched.
    const test_support::temp_dir_t runtime {"shutdown-runtime"};
    e2e::stream_host_options_t host_options;
    host_options.env = {{"DISPLAY", xvfb.display()}, {"XDG_RUNTIME_DIR", runtime.path}, {"PULSE_SERVER", "unix:" + runtime.path + "/none"}};
    host_options.unset_env = {"WAYLAND_DISPLAY"};
    host_options.apps_json = sleeper_apps_json;
    e2e::stream_host_t host {"shutdown", host_options};
    e2e::write_sleeper_script(host, "sleeper");
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "SHUTDOWN00000001"));

    const auto options = e2e::light_stream(host, identity, "SHUTDOWN00000001", "Sleeper");
    test_support::stream_client_t client {options};
    std::future<bool> launch;

    switch (GetParam().moment) {
      case sigterm_moment_e::streaming:
      case sigterm_moment_e::x_server_gone:
        ASSERT_TRUE(client.connect()) << client.error() << host.out();
        ASSERT_TRUE(client.wait_for([](const auto &s) { return s.frames_decoded >= 5; }, 30s)) << host.out();
        if (GetParam().moment == sigterm_moment_e::x_server_gone) {
          xvfb.kill(SIGKILL);
          ASSERT_TRUE(host.wait_output("Lost the connection to the X server", 15s)) << host.out();
        }
        break;
      case sigterm_moment_e::launch_in_flight:
        launch = std::async(std::launch::async, [&] { return client.launch(); });
        ASSERT_TRUE(host.wait_output("Executing app [Sleeper]", 30s)) << host.out();
        break;
      case sigterm_moment_e::launch_pending:
        ASSERT_TRUE(client.launch()) << client.error() << host.out();
        break;
    }

    const pid_t before = e2e::sleeper_pid(host, "sleeper", 2s);
    EXPECT_EQ(host.stop(), 0) << host.err() << host.out().substr(host.out().size() > 4000 ? host.out().size() - 4000 : 0);
    if (launch.valid()) {
      launch.get();
    }
    client.stop();
    // Whatever of the application had started is gone with the host.
    const pid_t after = e2e::sleeper_pid(host, "sleeper", 0ms);
    EXPECT_FALSE(e2e::process_running(before)) << "pid " << before;
    EXPECT_FALSE(e2e::process_running(after)) << "pid " << after;
    if (GetParam().moment != sigterm_moment_e::launch_in_flight) {
      EXPECT_GT(after, 0) << "the application had started";
    }
    for (const auto &text : {host.out(), host.err()}) {
      EXPECT_EQ(text.find("terminate called"), std::string::npos) << text;
      EXPECT_EQ(text.find("X connection to"), std::string::npos) << text;
    }
  }

  INSTANTIATE_TEST_SUITE_P(cases, shutdown_in_any_order, testing::ValuesIn(shutdown_cases), [](const auto &info) {
    return std::string {info.param.name};
  });

  // The host's entry in a child of this program, with the arguments the
  // stream host gives it, whose capture displays each take 2 s to be
  // refused: a probe step as slow as a CPU Vulkan driver compiling its
  // shaders, which no stop cuts short. Four encoders try two displays each.
  TEST(slow_probe, DISABLED_host) {
    std::ifstream in {"/proc/self/cmdline", std::ios::binary};
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) {
      args.push_back(arg);
    }
    video::set_display_factory([](platf::mem_type_e, const std::string &, const video::config_t &) -> std::shared_ptr<platf::display_t> {
      std::this_thread::sleep_for(2s);
      return nullptr;
    });
    std::vector<char *> argv;
    for (auto &arg : args) {
      argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    // A failing code fails this run, and so the parent's stop.
    EXPECT_EQ(entry::run_main(static_cast<int>(args.size()), argv.data()), 0);
    video::set_display_factory({});
  }

  // The stop tells the probe to end before it waits for the launch that
  // waits for the probe: the probe ends at its next step, the launch is
  // answered and the host exits well before the probe would have tried
  // every encoder (and the shutdown's 10 s watchdog ended it).
  TEST(slow_probe, a_stop_while_a_launch_waits_for_the_probe_ends_within_the_bound) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    const test_support::temp_dir_t runtime {"slow-probe-runtime"};
    e2e::stream_host_options_t options;
    options.program = std::filesystem::read_symlink("/proc/self/exe").string();
    options.env = {{"GTEST_FILTER", "slow_probe.DISABLED_host"},
                   {"GTEST_ALSO_RUN_DISABLED_TESTS", "1"},
                   {"XDG_RUNTIME_DIR", runtime.path},
                   {"PULSE_SERVER", "unix:" + runtime.path + "/none"}};
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
    e2e::stream_host_t host {"slow-probe", options};
    ASSERT_TRUE(host.wait_serving(60s)) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "SLOWPROBE0000001"));
    test_support::stream_client_t client {e2e::light_stream(host, identity, "SLOWPROBE0000001", "Desktop")};
    auto launch = std::async(std::launch::async, [&] { return client.launch(); });
    // Logged just before the launch waits for the probe.
    ASSERT_TRUE(host.wait_output("Display mode for client [Client SLOWPROBE0000001] requested to", 20s)) << host.out();
    EXPECT_EQ(host.count("Trying encoder [software]"), 0u) << "the probe should still have encoders to try\n" << host.out();
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(host.stop(), 0) << host.process().report();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, shutdown_deadline_t::limit_for(false));
    EXPECT_FALSE(launch.get());
    client.stop();
    EXPECT_EQ(host.count("Trying encoder [software]"), 0u) << host.out();
  }

}  // namespace
