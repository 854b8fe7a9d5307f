// The start-up and shutdown order of the host's services: the whole run of
// the built program until SIGTERM, and shutdowns requested in the middle of
// start-up (through the step observer, in a child of this test program that
// runs the program's entry without capabilities).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/host_child.h"
#include "config/shutdown.h"
#include "entry/entry.h"
#include "support/host_config.h"
#include "support/ports.h"
#include "support/process.h"
#include "support/self_child.h"

namespace {

  namespace fs = std::filesystem;
  using steps_t = std::vector<std::string>;

  const steps_t startup_steps {
    "startup: watchdog", "startup: signal_monitor", "startup: task_pool", "startup: tray", "startup: update_check",
    "startup: applications", "startup: platform", "startup: private_outputs_cleanup", "startup: steam_autosync",
    "startup: lutris_autosync", "startup: host_stats", "startup: application_lifetime", "startup: reed_solomon",
    "startup: input", "startup: session_history", "startup: http", "startup: web_console", "startup: encoder_probe",
    "startup: mdns_upnp", "startup: gamestream", "startup: rtsp", "startup: running",
  };

  const steps_t orderly_shutdown_steps {
    "shutdown: signal_monitor", "shutdown: arm_watchdog", "shutdown: encoder_probe", "shutdown: launch", "shutdown: gamestream", "shutdown: web_console",
    "shutdown: rtsp", "shutdown: lutris_autosync", "shutdown: steam_autosync", "shutdown: task_pool", "shutdown: update_check",
    "shutdown: tray", "shutdown: session_history", "shutdown: upnp", "shutdown: mdns", "shutdown: input",
    "shutdown: application_lifetime", "shutdown: host_stats", "shutdown: displays", "shutdown: platform",
    "shutdown: watchdog",
  };

  // The end of every early teardown.
  const steps_t teardown_e4 {
    "shutdown: encoder_probe", "shutdown: lutris_autosync", "shutdown: steam_autosync", "shutdown: task_pool", "shutdown: update_check", "shutdown: tray",
    "shutdown: displays", "shutdown: platform", "shutdown: signal_monitor", "shutdown: watchdog",
  };

  const steps_t teardown_e1 {
    "shutdown: session_history", "shutdown: input", "shutdown: application_lifetime", "shutdown: host_stats",
  };

  // The start-up steps up to and including `last`.
  steps_t started_through(const std::string &last) {
    steps_t out;
    for (const auto &s : startup_steps) {
      out.push_back(s);
      if (s == last) {
        return out;
      }
    }
    ADD_FAILURE() << "no step " << last;
    return out;
  }

  steps_t operator+(steps_t a, const steps_t &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  }

  // The "entry: " lines of a log text, in order.
  steps_t logged_steps(const std::string &log) {
    steps_t out;
    std::istringstream in {log};
    const std::string marker = "entry: ";
    for (std::string line; std::getline(in, line);) {
      auto at = line.find(marker);
      if (at != std::string::npos) {
        out.push_back(line.substr(at + marker.size()));
      }
    }
    return out;
  }

  std::string joined(const steps_t &steps) {
    std::string out;
    for (const auto &s : steps) {
      out += s + "\n";
    }
    return out;
  }

}  // namespace

// The whole life of the program: every service started in order, SIGTERM,
// every service torn down in the reverse order, exit 0.
TEST(startup_order, sigterm_tears_down_in_reverse_order) {
  test_support::host_config_dir_t dir {"order"};
  dir.write_config("min_log_level = verbose\n");
  test_host::child_t host {test_support::quillmere_argv({}), dir.base, dir.env()};

  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds {60};
  while (host.out().find("entry: startup: running") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds {50});
  }
  ASSERT_NE(host.out().find("entry: startup: running"), std::string::npos) << host.out() << host.err();
  host.signal(SIGTERM);
  const auto e = host.wait(std::chrono::seconds {60});
  EXPECT_EQ(e.code, 0) << host.out() << host.err();

  EXPECT_EQ(joined(logged_steps(host.out())), joined(startup_steps + orderly_shutdown_steps)) << host.out();

  // The same lines are in the run's log file, in the folder beside log_path.
  std::string logged;
  for (const auto &entry : fs::directory_iterator(dir.path("logs"))) {
    logged += test_host::read_file(entry.path().string());
  }
  EXPECT_EQ(joined(logged_steps(logged)), joined(startup_steps + orderly_shutdown_steps));
}

// With the tray switched off and no periodic update check, those steps are
// skipped at start-up, yet the tray is still stopped at shutdown.
TEST(startup_order, optional_services_are_skipped) {
  test_support::host_config_dir_t dir {"order-optional"};
  dir.write_config("min_log_level = verbose\nsystem_tray = false\nupdate_check_interval = 0\n");
  test_host::child_t host {test_support::quillmere_argv({}), dir.base, dir.env()};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds {60};
  while (host.out().find("entry: startup: running") == std::string::npos && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds {50});
  }
  host.signal(SIGINT);
  const auto e = host.wait(std::chrono::seconds {60});
  EXPECT_EQ(e.code, 0) << host.err();
  steps_t expected;
  for (const auto &s : startup_steps) {
    if (s != "startup: tray" && s != "startup: update_check") {
      expected.push_back(s);
    }
  }
  EXPECT_EQ(joined(logged_steps(host.out())), joined(expected + orderly_shutdown_steps)) << host.out();
}

// A server that cannot listen on its port ends the host with a failing code
// (the service manager restarts only a failed unit), whichever server it is.
TEST(startup_order, a_server_that_cannot_listen_ends_the_host_with_a_failing_code) {
  struct case_t {
    const char *server;
    int offset;  // from the base port
    const char *line;  // the fatal line, up to the port
  };
  const case_t cases[] {
    {"GameStream HTTP", 0, "Fatal: Couldn't start http server on ports ["},
    {"GameStream HTTPS", -5, "Fatal: Couldn't start http server on ports ["},
    {"web console", 1, "Fatal: Couldn't start Configuration HTTPS server on port ["},
    {"RTSP", 21, "Fatal: Couldn't bind RTSP server to port ["},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.server);
    test_support::host_config_dir_t dir {"order-port"};
    dir.write_config("system_tray = false\nupdate_check_interval = 0\n");
    const auto taken = static_cast<std::uint16_t>(dir.port + c.offset);
    const test_support::port_holder_t holder {taken};
    ASSERT_TRUE(holder.ok()) << taken;
    test_host::child_t host {test_support::quillmere_argv({}), dir.base, dir.env()};
    const auto e = host.wait(std::chrono::seconds {60});
    EXPECT_TRUE(e.exited) << "still running\n" << host.out();
    EXPECT_EQ(e.code, 1) << host.out() << host.err();
    const auto fatal = host.out().find(c.line);
    ASSERT_NE(fatal, std::string::npos) << host.out();
    EXPECT_NE(host.out().substr(fatal, 120).find(std::to_string(taken)), std::string::npos) << host.out().substr(fatal, 120);
  }
}

// ---- shutdown requested while starting --------------------------------------

// Runs in a child: the program's entry with an observer that records every
// step and requests a shutdown at the scenario's step.
TEST(startup_order, DISABLED_child) {
  static std::string stop_at;
  static std::ofstream trace;
  stop_at = test_support::child_scenario();
  trace.open(std::getenv("QM_TRACE_FILE"));
  entry::set_step_observer([](std::string_view step) {
    trace << step << "\n" << std::flush;
    if (step == stop_at) {
      shutdown::request();
    }
  });
  std::vector<std::string> args {"quillmere"};
  for (auto &option : test_support::loopback_only_options()) {
    args.push_back(std::move(option));
  }
  if (const char *extra = std::getenv("QM_EXTRA_ARG")) {
    args.emplace_back(extra);
  }
  std::vector<char *> argv;
  for (auto &a : args) {
    argv.push_back(a.data());
  }
  argv.push_back(nullptr);
  const int rc = entry::run_main(static_cast<int>(args.size()), argv.data());
  trace << "exit " << rc << "\n" << std::flush;
}

TEST(startup_order, shutdown_during_startup_takes_the_early_teardown) {
  struct case_t {
    const char *name;
    std::string stop_at;  // the step at which the shutdown is requested
    bool bad_credentials;  // the credentials file holds no JSON
    steps_t expected;
    int exit_code;
  };
  const std::vector<case_t> cases {
    // Noticed only at the next check: the steps in between still run.
    {"before check A", "startup: tray", false,
     started_through("startup: host_stats") + steps_t {"shutdown: host_stats"} + teardown_e4, 0},
    {"check A", "startup: host_stats", false,
     started_through("startup: host_stats") + steps_t {"shutdown: host_stats"} + teardown_e4, 0},
    {"check B", "startup: application_lifetime", false,
     started_through("startup: application_lifetime") + steps_t {"shutdown: application_lifetime", "shutdown: host_stats"} + teardown_e4,
     0},
    {"check C", "startup: encoder_probe", false,
     started_through("startup: encoder_probe") + steps_t {"shutdown: web_console"} + teardown_e1 + teardown_e4, 0},
    {"check D", "startup: mdns_upnp", false,
     started_through("startup: mdns_upnp") + steps_t {"shutdown: web_console", "shutdown: upnp", "shutdown: mdns"} +
       teardown_e1 + teardown_e4,
     0},
    // After the last check: the orderly shutdown, once the wait begins.
    {"after check D", "startup: gamestream", false, startup_steps + orderly_shutdown_steps, 0},
    // A credentials file that cannot be used fails the HTTP start-up.
    {"http::init fails", "", true, started_through("startup: http") + teardown_e1 + teardown_e4, -1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::host_config_dir_t dir {"order-early"};
    {
      std::ofstream bad {dir.path("bad.json")};
      bad << "{ not json";
    }
    const std::string trace_file = dir.base + "/trace";
    test_support::process_options_t options;
    options.env = dir.env();
    options.env[test_support::child_scenario_variable] = c.stop_at;
    options.env["QM_TRACE_FILE"] = trace_file;
    if (c.bad_credentials) {
      options.env["QM_EXTRA_ARG"] = "credentials_file=" + dir.path("bad.json");
    }
    options.timeout = std::chrono::seconds {90};
    auto argv = test_support::drop_capabilities_prefix();
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back("--gtest_also_run_disabled_tests");
    argv.push_back("--gtest_filter=startup_order.DISABLED_child");
    const auto r = test_support::run_process(argv, options);
    EXPECT_TRUE(test_support::child_passed(r));

    const auto trace = test_host::read_file(trace_file);
    EXPECT_EQ(trace, joined(c.expected) + "exit " + std::to_string(c.exit_code) + "\n") << r.out;
  }
}
