// SIGTERM reaches the real program in whatever state its surroundings are:
// while a stream runs, while the stream's X server is gone, while a launch
// is being answered and while a launch waits for its stream. Each ends with
// exit code 0, no std::terminate (a joinable thread left at exit would
// call it) and the launched application ended. The sanitizer run builds
// this program too, so each case also runs against the ASan build.
#include <gtest/gtest.h>

#include <signal.h>

#include <future>

#include "e2e/stream_host.h"
#include "support/stream_client.h"
#include "support/xvfb.h"
#include "support/skip.h"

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

}  // namespace
