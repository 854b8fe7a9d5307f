// Starting commands: the child's environment and descriptors in direct
// mode, and the session-exec hand-off of a machine host, checked with a
// recording stand-in of quillmere-session-exec.
#include "proc/spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "foundation/log_capture.h"
#include "platform/linux/catalog/steam_commands.h"
#include "proc/detail/programs.h"
#include "proc_fixture.h"
#include "support/host_signal_state.h"

namespace {

  std::vector<std::string> split_on(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
      if (c == separator) {
        parts.push_back(part);
        part.clear();
      } else {
        part += c;
      }
    }
    return parts;
  }

  int wait_exit(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
      return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  struct temp_dir_t {
    std::string path = test_support::make_temp_dir("proc-spawn");
    ~temp_dir_t() {
      std::filesystem::remove_all(path);
    }
  };

  TEST(Spawn, TheChildGetsExactlyTheEnvironmentAndThreeDescriptors) {
    temp_dir_t dir;
    // A descriptor of the host's that must not reach the child.
    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec on purpose
    ASSERT_GE(leaked, 3);
    proc::environment_t env {{"ZED", "last"}, {"EMPTY", ""}, {"ALPHA", "a b"}, {"PATH", "/usr/bin:/bin"}};
    const std::string cmd = "/bin/sh -c 'cat /proc/$$/environ > env; exec ls /proc/self/fd > fds'";
    std::optional<proc::child_process_t> child;
    std::error_code ec;
    std::int32_t group = -1;
    proc::spawn_command(child, cmd, dir.path, env, nullptr, ec, &group);
    ::close(leaked);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(child);
    EXPECT_EQ(group, child->pid);
    EXPECT_EQ(wait_exit(child->pid), 0);

    // 0, 1 and 2, and the one ls opens for the folder it lists: anything
    // the host leaked would come before that.
    EXPECT_EQ(split_on(test_support::slurp(dir.path + "/fds"), '\n'), (std::vector<std::string> {"0", "1", "2", "3"}));
    EXPECT_EQ(split_on(test_support::slurp(dir.path + "/env"), '\0'), (std::vector<std::string> {"ZED=last", "EMPTY=", "ALPHA=a b", "PATH=/usr/bin:/bin"}));
  }

  TEST(Spawn, OutputGoesToTheGivenFileAndTheGroupIsTheChilds) {
    temp_dir_t dir;
    std::FILE *out = std::fopen((dir.path + "/out.log").c_str(), "w");
    ASSERT_TRUE(out);
    std::optional<proc::child_process_t> child;
    std::error_code ec;
    std::int32_t group = -1;
    proc::spawn_command(child, "/bin/sh -c 'echo out; echo err >&2; read a b c d e rest < /proc/$$/stat; echo $e'", {}, {}, out, ec, &group);
    ASSERT_TRUE(child);
    EXPECT_EQ(wait_exit(child->pid), 0);
    std::fclose(out);
    auto lines = split_on(test_support::slurp(dir.path + "/out.log"), '\n');
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "out");
    EXPECT_EQ(lines[1], "err");
    EXPECT_EQ(std::stoi(lines[2]), child->pid);  // leader of its own group

    // Without a group pointer the child stays in ours.
    proc::spawn_command(child, "/bin/true", {}, {}, nullptr, ec, nullptr);
    ASSERT_TRUE(child);
    EXPECT_EQ(::getpgid(child->pid) == ::getpgrp() || ::getpgid(child->pid) < 0, true);
    wait_exit(child->pid);
  }

  // The host's signal state does not reach the program, as group leader and
  // without a group alike.
  TEST(Spawn, TheChildStartsWithDefaultSignals) {
    temp_dir_t dir;
    std::optional<test_support::host_signal_state_t> host_signals;
    host_signals.emplace();
    ASSERT_TRUE(host_signals->applied());

    std::vector<std::string> statuses;
    for (const bool group_leader : {true, false}) {
      const std::string file = dir.path + (group_leader ? "/leader" : "/member");
      std::FILE *out = std::fopen(file.c_str(), "w");
      ASSERT_TRUE(out);
      std::optional<proc::child_process_t> child;
      std::error_code ec;
      std::int32_t group = -1;
      proc::spawn_command(child, "/bin/cat /proc/self/status", {}, {}, out, ec, group_leader ? &group : nullptr);
      std::fclose(out);
      ASSERT_TRUE(child) << ec.message();
      EXPECT_EQ(wait_exit(child->pid), 0);
      statuses.push_back(test_support::slurp(file));
    }
    host_signals.reset();

    for (const auto &status : statuses) {
      for (const std::string field : {"SigBlk:\t", "SigIgn:\t"}) {
        const auto at = status.find(field);
        ASSERT_NE(at, std::string::npos) << status;
        EXPECT_EQ(status.substr(at + field.size(), 16), "0000000000000000") << field << (&status == &statuses[0] ? "group leader" : "in the host's group");
      }
    }
  }

  TEST(Spawn, DirectModeFailures) {
    temp_dir_t dir;
    std::filesystem::create_directories(dir.path + "/bin");
    proc_test::write_file(dir.path + "/bin/tool", "#!/bin/sh\npwd > where\n");
    ::chmod((dir.path + "/bin/tool").c_str(), 0755);

    struct failure_case_t {
      std::string cmd;
      std::string working_dir;
      std::errc error;
    };
    const failure_case_t cases[] = {
      {"run \\", "", std::errc::invalid_argument},
      {"   ", "", std::errc::invalid_argument},
      {"no-such-program-quillmere-test", "", std::errc::no_such_file_or_directory},
      {"/bin/true", dir.path + "/missing", std::errc::no_such_file_or_directory},
      {"./nothing-here", dir.path, std::errc::no_such_file_or_directory},
    };
    for (const auto &c : cases) {
      std::optional<proc::child_process_t> child;
      std::error_code ec;
      proc::spawn_command(child, c.cmd, c.working_dir, {}, nullptr, ec, nullptr);
      EXPECT_TRUE(ec == c.error) << c.cmd << ": " << ec.message();
      EXPECT_FALSE(child) << c.cmd;
    }

    // A program with a folder part starts relative to the working folder.
    std::optional<proc::child_process_t> child;
    std::error_code ec;
    proc::spawn_command(child, "bin/tool", dir.path, {}, nullptr, ec, nullptr);
    ASSERT_TRUE(child) << ec.message();
    EXPECT_EQ(wait_exit(child->pid), 0);
    EXPECT_EQ(test_support::slurp(dir.path + "/where"), dir.path + "\n");
  }

  TEST(Spawn, CommandTargets) {
    EXPECT_EQ(proc::resolve_command_target("/opt/game/run.sh --x"), "/opt/game");
    EXPECT_EQ(proc::resolve_command_target("https://example.org/x"), "");
    {
      temp_dir_t dir;
      std::filesystem::create_directories(dir.path + "/second");
      proc_test::write_file(dir.path + "/second/tool", "#!/bin/sh\n");
      ::chmod((dir.path + "/second/tool").c_str(), 0755);
      proc_test::write_file(dir.path + "/first/tool", "not executable");
      std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
      ::setenv("PATH", (dir.path + "/first:" + dir.path + "/second").c_str(), 1);
      EXPECT_EQ(proc::resolve_command_target("tool --x"), dir.path + "/second");
      ::setenv("PATH", saved.c_str(), 1);
    }
    test_support::log_capture_t logs {0, "proc-log"};
    EXPECT_EQ(proc::resolve_command_target("run --password=hunter2 \\"), "");
    EXPECT_EQ(proc::resolve_command_target("no-such-program-quillmere-test"), "");
    logs.stop();
    bool parse_error = false;
    for (const auto &line : logs.lines()) {
      if (line.find("Unable to parse command: ") != std::string::npos) {
        parse_error = true;
        // The error line does not repeat the arguments.
        EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
      }
    }
    EXPECT_TRUE(parse_error);
  }

  // A recording stand-in of the session-exec client: it writes its
  // arguments, NUL-separated, to $RECORD_FILE.
  class SessionExec: public testing::Test {
  protected:
    void SetUp() override {
      program = dir.path + "/session-exec";
      record = dir.path + "/record";
      proc_test::write_file(program, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$RECORD_FILE\"\n");
      ::chmod(program.c_str(), 0755);
      proc::detail::set_session_exec_program(program);
      ::setenv("QUILLMERE_MACHINE_HOST", "", 1);  // any value, the empty one too
    }

    void TearDown() override {
      ::unsetenv("QUILLMERE_MACHINE_HOST");
      proc::detail::set_session_exec_program({});
    }

    // The arguments the stand-in got, or nothing when it was not started.
    std::optional<std::vector<std::string>> run(const std::string &cmd, proc::environment_t env, std::error_code &ec) {
      env.push_back({"RECORD_FILE", record});
      std::filesystem::remove(record);
      std::optional<proc::child_process_t> child;
      proc::spawn_command(child, cmd, "/nonexistent-working-dir", env, nullptr, ec, nullptr);
      if (!child) {
        return std::nullopt;
      }
      EXPECT_EQ(wait_exit(child->pid), 0);
      return split_on(test_support::slurp(record), '\0');
    }

    temp_dir_t dir;
    std::string program;
    std::string record;
  };

  using args_t = std::vector<std::string>;

  TEST_F(SessionExec, TheCommandGoesUnsplitWithTheAllowListedMetadata) {
    std::error_code ec;
    auto args = run("game --level 'two words'", {{"VELTRA_APP_STATUS", "RUNNING"}, {"SECRET_TOKEN", "x"}, {"MARROWBY_APP_ID", "42"},
                                                 {"MARROWBY_CLIENT_FPS", "59.940"}, {"PATH", "/bin"}, {"VELTRA_CLIENT_NAME", "Ünïcode phone"},
                                                 {"MARROWBY_CLIENT_WIDTH", ""}},
                    ec);
    ASSERT_TRUE(args) << ec.message();
    // Table order, not environment order; empty non-text values skipped.
    EXPECT_EQ(*args, (args_t {"app", "game --level 'two words'", "MARROWBY_APP_ID=42", "MARROWBY_CLIENT_FPS=59.940",
                              "VELTRA_APP_STATUS=RUNNING", "VELTRA_CLIENT_NAME=Ünïcode phone"}));

    args = run("game", {}, ec);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (args_t {"app", "game"}));

    // An empty command starts nothing.
    EXPECT_FALSE(run("", {}, ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
  }

  TEST_F(SessionExec, WaylandHdrRole) {
    std::error_code ec;
    EXPECT_EQ(run("g", {{"MARROWBY_CLIENT_HDR", "true"}, {"ENABLE_HDR_WSI", "1"}}, ec)->at(0), "app-wayland-hdr");
    EXPECT_EQ(run("g", {{"MARROWBY_CLIENT_HDR", "true"}}, ec)->at(0), "app");
    EXPECT_EQ(run("g", {{"MARROWBY_CLIENT_HDR", "false"}, {"ENABLE_HDR_WSI", "1"}}, ec)->at(0), "app");
  }

  TEST_F(SessionExec, SteamSessionCommandsPassAsTheirWords) {
    std::error_code ec;
    const std::string exec {platf::steam::session_exec_path};
    auto args = run(exec + " steam 440", {{"VELTRA_APP_STATUS", "RUNNING"}}, ec);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (args_t {"steam", "440"}));
    // Not exactly the builder's form: an ordinary application command.
    args = run(exec + " steam 0440", {}, ec);
    ASSERT_TRUE(args);
    EXPECT_EQ(*args, (args_t {"app", exec + " steam 0440"}));
  }

  TEST_F(SessionExec, MetadataValuesAreChecked) {
    struct metadata_case_t {
      const char *name;
      std::string value;
      bool passes;
    };
    const metadata_case_t cases[] = {
      {"MARROWBY_CLIENT_FPS", "60.000", true},
      {"MARROWBY_CLIENT_FPS", "59.940", true},
      {"MARROWBY_CLIENT_FPS", "60", true},
      {"MARROWBY_CLIENT_FPS", "0.000", false},
      {"MARROWBY_CLIENT_FPS", "60.0000000", false},
      {"MARROWBY_CLIENT_FPS", "-60", false},
      {"MARROWBY_CLIENT_FPS", "60.", false},
      {"MARROWBY_CLIENT_FPS", "6e1", false},
      {"MARROWBY_CLIENT_FPS", "4294967296", false},
      {"MARROWBY_CLIENT_GCMAP", "-2147483648", true},
      {"MARROWBY_CLIENT_GCMAP", "2147483647", true},
      {"MARROWBY_CLIENT_GCMAP", "2147483648", false},
      {"MARROWBY_CLIENT_GCMAP", "-", false},
      {"VELTRA_CLIENT_WIDTH", "4294967295", true},
      {"VELTRA_CLIENT_WIDTH", "4294967296", false},
      {"VELTRA_CLIENT_WIDTH", "+1", false},
      {"VELTRA_APP_STATUS", "running", false},
      {"VELTRA_APP_STATUS", "TERMINATING", true},
      {"VELTRA_CLIENT_HDR", "True", false},
      {"VELTRA_CLIENT_AUDIO_CONFIGURATION", "5.1", true},
      {"VELTRA_CLIENT_AUDIO_CONFIGURATION", "5.0", false},
      {"PROTON_SONY_WINDOWS_DEVICE_NAMES", "2", false},
      {"VELTRA_CLIENT_NAME", std::string(1024, 'n'), true},
      {"VELTRA_CLIENT_NAME", std::string(1025, 'n'), false},
      {"VELTRA_CLIENT_NAME", "tab\there", false},
      {"VELTRA_CLIENT_NAME", "del\x7f", false},
      {"VELTRA_CLIENT_NAME", "", true},
    };
    for (const auto &c : cases) {
      std::error_code ec;
      test_support::log_capture_t logs {0, "proc-log"};
      auto args = run("game", {{c.name, c.value}}, ec);
      logs.stop();
      EXPECT_EQ(args.has_value(), c.passes) << c.name << "=" << c.value;
      if (!c.passes) {
        EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
        bool named = false;
        for (const auto &line : logs.lines()) {
          named = named || line.find(std::string {"Invalid session launch metadata: "} + c.name) != std::string::npos;
        }
        EXPECT_TRUE(named) << c.name;
      }
    }
  }

  TEST(SteamCommands, SessionCommandCheck) {
    const std::string exec {platf::steam::session_exec_path};
    platf::steam::direct_launch_options_t options {"mangohud", 60000, "4", true, "early", true, false, true, true, false, false};
    const std::string direct = platf::steam::direct_launch_command(440, options);
    ASSERT_FALSE(direct.empty());
    EXPECT_EQ(direct, exec + " steam-direct 440 mangohud 60000 4 1 early 1 0 1 1 0 0");
    EXPECT_EQ(platf::steam::normalize_session_command(direct)->size(), 13u);
    EXPECT_EQ(platf::steam::normalize_session_command(exec + " steam 440"), (args_t {"steam", "440"}));
    const std::string refused[] = {
      exec + " steam 0", exec + " steam 0440", exec + "  steam 440", exec + " steam 440 ", exec + " steam +440", "steam -applaunch 440",
      exec + "x steam 440", exec + " steam-direct 440 mangohud 60000 4 1 early 1 0 1 1 0", exec + " steam-direct 440 mangohud 60000 4 2 early 1 0 1 1 0 0",
      exec + " steam-direct 440 proton 60000 2 0 late 0 0 0 0 0 0", "",
    };
    for (const auto &cmd : refused) {
      EXPECT_FALSE(platf::steam::normalize_session_command(cmd)) << cmd;
    }
    options.queue = true;
    options.smooth = false;
    EXPECT_EQ(platf::steam::direct_launch_command(440, options), "");  // queue needs smooth
  }

}  // namespace
