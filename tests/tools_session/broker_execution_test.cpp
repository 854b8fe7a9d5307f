// Accepted requests end to end through the real client and broker: who the
// command runs as, with what, and how its output, status and cancellation
// come back.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <sstream>
#include <thread>

#include "broker_fixture.h"

namespace {

  using namespace broker_test;

  bool process_alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
  }

  class broker_execution: public broker_fixture {};

  TEST_F(broker_execution, display_query_runs_as_the_desktop_user_with_the_session_environment) {
    session.set_behaviour("kscreen-doctor", "printf '{\"outputs\":[]}'\n");
    const auto r = exec({"display-query"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"outputs\":[]}");
    EXPECT_EQ(r.err, "");
    const auto record = fixture_t::record_of("kscreen-doctor");
    EXPECT_EQ(lines_with(record, "argv: "), (std::vector<std::string> {"kscreen-doctor", "-j"}));
    EXPECT_EQ(lines_with(record, "uid: "), (std::vector<std::string> {"1001 1001 1001"}));
    EXPECT_EQ(lines_with(record, "gid: "), (std::vector<std::string> {"1001 1001 1001"}));
    auto groups = lines_with(record, "groups: ");
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0], "1001 2001 2002");
    EXPECT_EQ(lines_with(record, "CapEff:\t"), (std::vector<std::string> {"0000000000000000"}));
    EXPECT_EQ(lines_with(record, "CapPrm:\t"), (std::vector<std::string> {"0000000000000000"}));
    EXPECT_EQ(lines_with(record, "CapAmb:\t"), (std::vector<std::string> {"0000000000000000"}));
    EXPECT_EQ(lines_with(record, "NoNewPrivs:\t"), (std::vector<std::string> {"1"}));
    auto env = lines_with(record, "env: ");
    std::sort(env.begin(), env.end());
    const auto home = session.home();
    std::vector<std::string> expected {
      "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1001/bus",
      "DISPLAY=:0",
      "HOME=" + home,
      "LANG=C.UTF-8",
      "LOGNAME=deskuser",
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "PIPEWIRE_RUNTIME_DIR=/run/user/1001",
      "SHELL=/bin/sh",
      "USER=deskuser",
      "WAYLAND_DISPLAY=wayland-0",
      "XAUTHORITY=/run/user/1001/xauthority",
      "XDG_DATA_HOME=" + home + "/.local/share",
      "XDG_RUNTIME_DIR=/run/user/1001",
      "XDG_SESSION_TYPE=wayland",
    };
    EXPECT_EQ(env, expected);
  }

  TEST_F(broker_execution, refusals_reach_the_client_as_text_and_126) {
    struct case_t {
      std::vector<std::string> args;
      std::string generation;
      std::string err;
    } cases[] = {
      {{"display-query", "extra"}, "7", "quillmere-session-broker: rejected request 'display-query' (argc=3, role=desktop)\n"},
      {{"no-such-word"}, "7", "quillmere-session-broker: rejected request 'no-such-word' (argc=2, role=desktop)\n"},
      {{"display-query"}, "8", "Quillmere session is unavailable or changed.\n"},
      // Outside the setting forms: 126 without the line.
      {{"display-apply", "output.DP-1.brightness.5"}, "7", ""},
    };
    for (const auto &c : cases) {
      const auto r = exec(c.args, c.generation);
      EXPECT_EQ(r.exit_code, 126) << c.args[0];
      EXPECT_EQ(r.err, c.err) << c.args[0];
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(fixture_t::record_of("kscreen-doctor"), "");
  }

  TEST_F(broker_execution, plain_rows_run_their_fixed_programs) {
    struct case_t {
      std::vector<std::string> args;
      std::string program;
      std::vector<std::string> argv;
    } cases[] = {
      {{"display-power"}, "quillmere-display-power", {"quillmere-display-power", "desktop"}},
      {{"display-wake"}, "quillmere-display-power", {"quillmere-display-power", "wake"}},
      {{"steam", "440"}, "steam", {"/usr/bin/steam", "-applaunch", "440"}},
      {{"provider-steam-artwork:007"}, "quillmere-provider-scan", {"quillmere-provider-scan", "steam-artwork", "007"}},
      {{"display-apply", "output.DP-1.rotation.left", "output.HDMI-A-1.position.-1920,0"},
       "kscreen-doctor",
       {"kscreen-doctor", "output.DP-1.rotation.left", "output.HDMI-A-1.position.-1920,0"}},
    };
    for (const auto &c : cases) {
      const auto r = exec(c.args);
      EXPECT_EQ(r.exit_code, 0) << c.args[0] << ": " << r.err;
      EXPECT_EQ(lines_with(fixture_t::record_of(c.program), "argv: "), c.argv) << c.args[0];
    }
  }

  TEST_F(broker_execution, status_and_streams_come_back_as_the_command_left_them) {
    struct case_t {
      std::string script;
      int status;
      std::string out;
      std::string err;
    } cases[] = {
      {"echo only-err >&2; exit 3\n", 3, "", "only-err\n"},
      {"exit 255\n", 255, "", ""},
      {"kill -KILL $$\n", 137, "", ""},
      {"printf out; printf err >&2\n", 0, "out", "err"},
    };
    for (const auto &c : cases) {
      session.set_behaviour("kscreen-doctor", c.script);
      const auto r = exec({"display-query"});
      EXPECT_EQ(r.exit_code, c.status) << c.script;
      EXPECT_EQ(r.out, c.out) << c.script;
      EXPECT_EQ(r.err, c.err) << c.script;
    }
  }

  TEST_F(broker_execution, a_missing_program_is_127) {
    ::unlink("/usr/bin/kscreen-doctor");
    const auto r = exec({"display-query"});
    EXPECT_EQ(r.exit_code, 127);
    EXPECT_EQ(r.err, "quillmere-session-broker: No such file or directory\n");
  }

  TEST_F(broker_execution, output_is_cut_into_frames_of_at_most_16384_bytes) {
    session.set_behaviour("kscreen-doctor", "head -c 40000 /dev/zero | tr '\\0' x\n");
    const int fd = connect_service();
    ASSERT_GE(fd, 0);
    send_bytes(fd, request({"display-query"}));
    const auto frames = read_frames(fd);
    ::close(fd);
    ASSERT_FALSE(frames.empty());
    std::size_t total = 0;
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
      EXPECT_EQ(frames[i].type, 2);
      EXPECT_LE(frames[i].payload.size(), 16384u);
      EXPECT_EQ(frames[i].generation, 7u);
      total += frames[i].payload.size();
    }
    EXPECT_EQ(total, 40000u);
    // A pipe gives at most what was written so far; three is the fewest.
    EXPECT_GE(frames.size() - 1, 3u);
    EXPECT_EQ(frames.back().type, 4);
    EXPECT_EQ(frames.back().status, 0u);
  }

  TEST_F(broker_execution, relay_waits_for_a_background_child_holding_the_pipe) {
    // The command exits at once; its child writes a second later.
    session.set_behaviour("kscreen-doctor", "(sleep 1; echo late) &\necho early\nexit 4\n");
    const auto r = exec({"display-query"});
    EXPECT_EQ(r.exit_code, 4);
    EXPECT_EQ(r.out, "early\nlate\n");
  }

  TEST_F(broker_execution, a_client_hang_up_terminates_the_command) {
    session.set_behaviour("kscreen-doctor",
                          "trap 'echo term > /run/quillmere-test/records/terminated; exit 0' TERM\n"
                          "echo $$ > /run/quillmere-test/records/pid\n"
                          "while :; do sleep 0.05; done\n");
    const int fd = connect_service();
    ASSERT_GE(fd, 0);
    send_bytes(fd, request({"display-query"}));
    ASSERT_TRUE(wait_until([] { return !fixture_t::record_of("pid").empty(); }, std::chrono::seconds {20}));
    ::close(fd);
    EXPECT_TRUE(wait_until([] { return fixture_t::record_of("terminated") == "term\n"; }, std::chrono::seconds {20}));
  }

  // A client that sends its request and then never reads: once the socket
  // buffer is full the broker waits at most its send bound for room, then
  // ends the command and itself instead of staying pinned.
  TEST_F(broker_execution, a_client_that_stops_reading_loses_the_command) {
    session.set_behaviour("kscreen-doctor", "echo $$ > /run/quillmere-test/records/pid\nexec yes\n");
    const int fd = connect_service();
    ASSERT_GE(fd, 0);
    send_bytes(fd, request({"display-query"}));
    ASSERT_TRUE(wait_until([] { return !fixture_t::record_of("pid").empty(); }, std::chrono::seconds {20}));
    pid_t command = 0;
    std::istringstream {fixture_t::record_of("pid")} >> command;
    ASSERT_GT(command, 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until([&] { return !process_alive(command); }, std::chrono::seconds {30}));
    // The broker has gone too: its end of the connection is closed.
    pollfd p {fd, POLLRDHUP, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    EXPECT_NE(p.revents & (POLLHUP | POLLRDHUP), 0);
    const auto waited = std::chrono::steady_clock::now() - started;
    EXPECT_GE(waited, std::chrono::milliseconds {4500});
    ::close(fd);
  }

  TEST_F(broker_execution, a_command_ignoring_sigterm_loses_its_group_after_twelve_seconds) {
    session.set_behaviour("kscreen-doctor",
                          "trap '' TERM\n"
                          "sleep 600 &\n"
                          "echo $$ $! > /run/quillmere-test/records/pids\n"
                          "while :; do sleep 0.05; done\n");
    const int fd = connect_service();
    ASSERT_GE(fd, 0);
    send_bytes(fd, request({"display-query"}));
    ASSERT_TRUE(wait_until([] { return !fixture_t::record_of("pids").empty(); }, std::chrono::seconds {20}));
    pid_t shell = 0, child = 0;
    std::istringstream {fixture_t::record_of("pids")} >> shell >> child;
    const auto hung_up = std::chrono::steady_clock::now();
    ::close(fd);
    ASSERT_TRUE(wait_until([&] { return !process_alive(child); }, std::chrono::seconds {40}));
    const auto waited = std::chrono::steady_clock::now() - hung_up;
    EXPECT_GE(waited, std::chrono::milliseconds {11500});
    EXPECT_TRUE(wait_until([&] { return !process_alive(shell); }, std::chrono::seconds {10}));
  }

  TEST_F(broker_execution, a_session_change_cancels_the_command) {
    session.set_behaviour("kscreen-doctor",
                          "echo started\n"
                          "echo $$ > /run/quillmere-test/records/pid\n"
                          "while :; do sleep 0.05; done\n");
    auto running = std::async(std::launch::async, [&] { return exec({"display-query"}); });
    ASSERT_TRUE(wait_until([] { return !fixture_t::record_of("pid").empty(); }, std::chrono::seconds {20}));
    auto values = session.session_values();
    values[1].second = "8";
    const auto changed = std::chrono::steady_clock::now();
    session.write_session(fixture_t::format_values(values));
    const auto r = running.get();
    const auto waited = std::chrono::steady_clock::now() - changed;
    EXPECT_EQ(r.exit_code, 126);
    EXPECT_EQ(r.out, "started\n");
    EXPECT_EQ(r.err, "Quillmere session changed; request cancelled.\n");
    // The broker promises half a second (one check interval and one poll).
    // The margin is a loaded machine's: the broker and its children run at a
    // raised priority, this test's client and thread at the ordinary one,
    // and each may wait a few scheduling rounds to run.
    constexpr auto promised = std::chrono::milliseconds {500};
    constexpr auto loaded_machine_margin = std::chrono::milliseconds {300};
    EXPECT_LT(waited, promised + loaded_machine_margin);
  }

  TEST_F(broker_execution, the_session_must_really_be_there) {
    struct case_t {
      const char *name;
      std::function<void()> spoil;
    } cases[] = {
      {"runtime folder 0750", [] { ::chmod(fixture_t::runtime, 0750); }},
      {"no session bus", [] { ::rename("/run/user/1001/bus", "/run/user/1001/bus.away"); }},
      {"xauthority readable by the group", [] { ::chmod(fixture_t::xauthority, 0640); }},
      {"xauthority outside the runtime folder",
       [&] {
         fixture_t::write_file("/run/quillmere/xauthority", "", 0600, fixture_t::desk_uid, fixture_t::desk_gid);
         auto values = session.session_values();
         for (auto &[k, v] : values) {
           if (k == "xauthority") {
             v = "/run/quillmere/xauthority";
           }
         }
         session.write_session(fixture_t::format_values(values));
       }},
      {"xauthority climbing out of the runtime folder",
       [&] {
         auto values = session.session_values();
         for (auto &[k, v] : values) {
           if (k == "xauthority") {
             v = "/run/user/1001/../../quillmere/xauthority";
           }
         }
         session.write_session(fixture_t::format_values(values));
       }},
    };
    for (const auto &c : cases) {
      c.spoil();
      const auto r = exec({"display-query"});
      EXPECT_EQ(r.exit_code, 126) << c.name;
      EXPECT_NE(r.err.find("quillmere-session-broker: "), std::string::npos) << c.name << ": " << r.err;
      EXPECT_EQ(fixture_t::record_of("kscreen-doctor"), "") << c.name;
      ::chmod(fixture_t::runtime, 0700);
      ::rename("/run/user/1001/bus.away", "/run/user/1001/bus");
      ::chmod(fixture_t::xauthority, 0600);
      session.write_session(fixture_t::format_values(session.session_values()));
    }
    EXPECT_EQ(exec({"display-query"}).exit_code, 0);
  }

  TEST_F(broker_execution, ten_concurrent_clients_get_their_own_frames) {
    session.set_behaviour("kscreen-doctor", "i=0; while [ $i -lt 200 ]; do echo \"$1-$i\"; i=$((i+1)); done\n");
    std::vector<std::future<test_support::process_result_t>> runs;
    for (int i = 0; i < 10; ++i) {
      runs.push_back(std::async(std::launch::async, [this, i] {
        return exec({"display-apply", "output.C" + std::to_string(i) + ".enable"});
      }));
    }
    for (int i = 0; i < 10; ++i) {
      const auto r = runs[i].get();
      EXPECT_EQ(r.exit_code, 0) << r.err;
      std::string expected;
      for (int j = 0; j < 200; ++j) {
        expected += "output.C" + std::to_string(i) + ".enable-" + std::to_string(j) + "\n";
      }
      EXPECT_EQ(r.out, expected) << i;
    }
  }

}  // namespace
