// Application commands through the real client, broker, supervisor and
// deskuser's real systemd user manager: the unit, its status, its end when
// the host hangs up, and the clean-up checks against a manager whose
// systemctl answers are scripted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "broker_fixture.h"
#include "broker/user_unit.h"

namespace {

  using namespace broker_test;

  std::string cmdline_of(pid_t pid) {
    auto text = test_support::slurp("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(text.begin(), text.end(), '\0', ' ');
    if (!text.empty()) {
      text.pop_back();
    }
    return text;
  }

  class user_unit: public broker_fixture {
  protected:
    fixture_t::options_t options() const override {
      fixture_t::options_t o;
      o.user_manager = true;
      return o;
    }

    void SetUp() override {
      broker_fixture::SetUp();
      if (IsSkipped() || HasFatalFailure()) {
        return;
      }
      std::filesystem::copy_file(QUILLMERE_APP_SUPERVISOR, fixture_t::supervisor,
                                 std::filesystem::copy_options::overwrite_existing);
      ::chmod(fixture_t::supervisor, 0755);
    }

    // The client as `quillmere` in the background, output to `log`.
    pid_t start_client(const std::vector<std::string> &args, const std::string &log) {
      // A copy the service account can run when the checkout is out of its reach.
      std::vector<std::string> argv = fixture_t::reachable_program(fixture_t::service_uid, fixture_t::service_gid, {QUILLMERE_SESSION_EXEC});
      argv.insert(argv.end(), args.begin(), args.end());
      const pid_t pid = ::fork();
      if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(fixture_t::service_gid, fixture_t::service_gid,
                                                         fixture_t::service_gid) != 0 ||
            ::setresuid(fixture_t::service_uid, fixture_t::service_uid, fixture_t::service_uid) != 0) {
          ::_exit(97);
        }
        ::setenv("QUILLMERE_SESSION_GENERATION", "7", 1);
        std::vector<char *> pointers;
        for (auto &a : argv) {
          pointers.push_back(a.data());
        }
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        ::_exit(98);
      }
      return pid;
    }

    std::vector<std::string> app_units() {
      const auto r = session.user_systemctl({"list-units", "--all", "--plain", "--no-legend", "quillmere-app-7-*"});
      std::vector<std::string> units;
      std::istringstream in {r.out};
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
          units.push_back(line.substr(0, line.find(' ')));
        }
      }
      return units;
    }

    pid_t main_pid(const std::string &unit) {
      const auto r = session.user_systemctl({"show", "--property=MainPID", "--value", unit});
      return r.out.empty() ? 0 : static_cast<pid_t>(std::stol(r.out));
    }

    // A systemctl in front of the real one: `show` answers come from the
    // script `show_script` (given the unit name as $1) when set.
    void script_systemctl(const std::string &show_script) {
      ASSERT_EQ(::rename("/usr/bin/systemctl", "/usr/bin/systemctl.real"), 0);
      fixture_t::write_file("/usr/bin/systemctl",
                            "#!/bin/sh\n"
                            "echo \"$*\" >> /run/quillmere-test/records/systemctl-calls\n"
                            "if [ \"$3\" = show ]; then\n" +
                              show_script +
                              "\nfi\n"
                              "exec /usr/bin/systemctl.real \"$@\"\n",
                            0755, 0, 0);
    }
  };

  TEST_F(user_unit, an_allowed_command_runs_in_a_unit_that_goes_with_the_client) {
    session.write_allowlist("# quillmere-session-commands-v2\ndesktop\t\tsleep 30\n");
    test_support::temp_dir_t dir {"unit-client"};
    const pid_t client = start_client({"app", "sleep 30"}, dir.path + "/log");
    std::string unit;
    ASSERT_TRUE(wait_until(
      [&] {
        const auto units = app_units();
        if (units.size() == 1 && main_pid(units[0]) > 0) {
          unit = units[0];
          return true;
        }
        return false;
      },
      std::chrono::seconds {30}))
      << test_support::slurp(dir.path + "/log") << session.broker_log();
    EXPECT_TRUE(std::regex_match(unit, std::regex {"quillmere-app-7-[0-9]+\\.service"})) << unit;
    const pid_t supervisor = main_pid(unit);
    EXPECT_EQ(cmdline_of(supervisor), std::string {fixture_t::supervisor} + " -- /bin/sh -c -- sleep 30");
    pid_t app = 0;
    ASSERT_TRUE(wait_until(
      [&] {
        const auto children = test_support::slurp("/proc/" + std::to_string(supervisor) + "/task/" +
                                                  std::to_string(supervisor) + "/children");
        app = children.empty() ? 0 : static_cast<pid_t>(std::stol(children));
        const auto line = cmdline_of(app);
        return app > 0 && line.size() >= 8 && line.compare(line.size() - 8, 8, "sleep 30") == 0;
      },
      std::chrono::seconds {20}));

    ::kill(client, SIGKILL);
    ::waitpid(client, nullptr, 0);
    EXPECT_TRUE(wait_until([&] { return app_units().empty(); }, std::chrono::seconds {30})) << session.broker_log();
    EXPECT_TRUE(wait_until([&] { return ::kill(app, 0) != 0 && ::kill(supervisor, 0) != 0; },
                           std::chrono::seconds {10}));
  }

  TEST_F(user_unit, status_output_and_environment_come_back_from_the_unit) {
    session.write_allowlist("# quillmere-session-commands-v2\n"
                            "desktop\t\texit 3\n"
                            "desktop\t\techo \"hdr=$ENABLE_HDR_WSI\"\n"
                            "desktop\t\techo \"$HOME $$ ${USER}\"\n");
    auto r = exec({"app", "exit 3"}, "7", std::chrono::seconds {120});
    EXPECT_EQ(r.exit_code, 3) << r.err;

    r = exec({"app-wayland-hdr", "echo \"hdr=$ENABLE_HDR_WSI\""}, "7", std::chrono::seconds {120});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "hdr=1\n");
    r = exec({"app", "echo \"hdr=$ENABLE_HDR_WSI\""}, "7", std::chrono::seconds {120});
    EXPECT_EQ(r.out, "hdr=\n");

    // The manager must not expand the command: the shell sees "$$" and
    // prints its own pid.
    r = exec({"app", "echo \"$HOME $$ ${USER}\""}, "7", std::chrono::seconds {120});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex {session.home() + " [0-9]+ deskuser\n"})) << r.out;
    EXPECT_TRUE(app_units().empty());
  }

  // Whether systemd-run takes "--expand-environment=no" is asked once per
  // systemd-run file and kept by root; a changed program, a record someone
  // else could have written and a folder others can write are asked again.
  TEST_F(user_unit, the_expansion_answer_is_kept_for_the_same_systemd_run) {
    ASSERT_EQ(::rename("/usr/bin/systemd-run", "/usr/bin/systemd-run.real"), 0);
    const std::string wrapper = "#!/bin/sh\necho \"$*\" >> /run/quillmere-test/records/systemd-run-calls\n"
                                "exec /usr/bin/systemd-run.real \"$@\"\n";
    fixture_t::write_file("/usr/bin/systemd-run", wrapper, 0755, 0, 0);
    session.write_allowlist("# quillmere-session-commands-v2\ndesktop\t\ttrue\n");
    const std::string record = session_broker::expansion_probe_path;
    ::unlink(record.c_str());
    const auto probes = [] {
      return static_cast<int>(lines_with(fixture_t::record_of("systemd-run-calls"), "--expand-environment=no --version").size());
    };
    struct step_t {
      const char *what;
      std::function<void()> before;
      int probes;  // in all, after the request
      bool kept;  // a record of this systemd-run is there afterwards
    };
    const std::vector<step_t> steps {
      {"the first request asks", [] {}, 1, true},
      {"the next one uses the record", [] {}, 1, true},
      {"a replaced systemd-run is asked again",
       [&] { fixture_t::write_file("/usr/bin/systemd-run", wrapper + "# upgraded\n", 0755, 0, 0); }, 2, true},
      {"a record owned by another user is not read", [&] { ASSERT_EQ(::chown(record.c_str(), 1001, 1001), 0); }, 3, true},
      {"a record of another file is not read", [&] { fixture_t::write_file(record, "1 2 3 4.5 6.7 1\n", 0644, 0, 0); }, 4, true},
      {"a folder others can write holds no record",
       [&] {
         ::unlink(record.c_str());
         ASSERT_EQ(::chmod("/run/quillmere", 0777), 0);
       },
       5, false},
      {"nor is one read from it", [&] { fixture_t::write_file(record, "1 2 3 4.5 6.7 1\n", 0644, 0, 0); }, 6, false},
    };
    for (const auto &step : steps) {
      SCOPED_TRACE(step.what);
      step.before();
      const auto r = exec({"app", "true"}, "7", std::chrono::seconds {120});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_EQ(probes(), step.probes) << fixture_t::record_of("systemd-run-calls");
      struct stat program {}, kept {};
      ASSERT_EQ(::stat("/usr/bin/systemd-run", &program), 0);
      const auto text = test_support::slurp(record);
      // Debian 12's systemd-run refuses the option.
      const bool ours = ::stat(record.c_str(), &kept) == 0 && kept.st_uid == 0 && (kept.st_mode & 07777) == 0644 &&
                        text.find(" " + std::to_string(program.st_ino) + " ") != std::string::npos &&
                        text.size() > 3 && text.compare(text.size() - 3, 3, " 0\n") == 0;
      EXPECT_EQ(ours, step.kept) << text;
    }
    ::chmod("/run/quillmere", 0755);
    ::rename("/usr/bin/systemd-run.real", "/usr/bin/systemd-run");
    EXPECT_TRUE(app_units().empty());
  }

  TEST_F(user_unit, a_missing_systemd_run_is_127_once_the_unit_is_known_gone) {
    session.write_allowlist("# quillmere-session-commands-v2\ndesktop\t\ttrue\n");
    ASSERT_EQ(::rename("/usr/bin/systemd-run", "/usr/bin/systemd-run.moved"), 0);
    const auto r = exec({"app", "true"}, "7", std::chrono::seconds {120});
    ::rename("/usr/bin/systemd-run.moved", "/usr/bin/systemd-run");
    EXPECT_EQ(r.exit_code, 127) << r.err;
  }

  TEST_F(user_unit, a_control_group_that_stays_populated_fails_the_clean_up) {
    // The manager's own cgroup is populated for as long as it runs.
    script_systemctl("printf 'ControlGroup=" + session.user_cgroup() + "\\nLoadState=loaded\\nMainPID=0\\n'; exit 0");
    session.write_allowlist("# quillmere-session-commands-v2\ndesktop\t\ttrue\n");
    const auto r = exec({"app", "true"}, "7", std::chrono::seconds {180});
    EXPECT_EQ(r.exit_code, 126);
    EXPECT_TRUE(std::regex_match(r.err, std::regex {"quillmere-session-broker: user service quillmere-app-7-[0-9]+\\.service "
                                                    "cleanup failed \\(runner=exited, unit=not-stopped, worker=ok\\)\n"}))
      << r.err;
    const auto calls = fixture_t::record_of("systemctl-calls");
    EXPECT_GE(std::count(calls.begin(), calls.end(), '\n'), 100) << "every failed check re-issues the stop";
  }

  TEST_F(user_unit, a_slow_check_counts_as_not_gone_and_the_stop_is_issued_again) {
    // The first two checks take a second; answers come in 252's own order.
    script_systemctl("n=$(grep -c ' show ' /run/quillmere-test/records/systemctl-calls)\n"
                     "[ \"$n\" -le 2 ] && sleep 1\n"
                     "printf 'MainPID=0\\nControlGroup=\\nLoadState=not-found\\n'; exit 0");
    session.write_allowlist("# quillmere-session-commands-v2\ndesktop\t\texit 5\n");
    const auto r = exec({"app", "exit 5"}, "7", std::chrono::seconds {180});
    EXPECT_EQ(r.exit_code, 5) << r.err;
    const auto calls = fixture_t::record_of("systemctl-calls");
    std::vector<std::string> lines;
    std::istringstream in {calls};
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    // stop, slow show, stop again, slow show, stop again, then ten clean
    // checks (more where a loaded machine made one of them slow too).
    ASSERT_GE(lines.size(), 15u) << calls;
    EXPECT_NE(lines[0].find(" stop "), std::string::npos);
    EXPECT_NE(lines[1].find(" show "), std::string::npos);
    EXPECT_NE(lines[2].find(" stop "), std::string::npos);
    EXPECT_NE(lines[3].find(" show "), std::string::npos);
    EXPECT_NE(lines[4].find(" stop "), std::string::npos);
    EXPECT_GE(std::count_if(lines.begin() + 5, lines.end(), [](const auto &l) { return l.find(" show ") != std::string::npos; }),
              10);
  }

  TEST_F(user_unit, every_unit_row_runs_its_program_under_the_supervisor) {
    session.install_recorder(QUILLMERE_TEST_RECORDER, "/usr/bin/lutris");
    const std::string launcher = "/usr/libexec/kestrabel/quillmere-steam-launch";
    struct row_t {
      std::vector<std::string> args;
      std::string recorder;
      std::vector<std::string> argv;
    };
    const std::vector<row_t> rows {
      {{"lutris", "12"}, "lutris", {"/usr/bin/lutris", "lutris:rungameid/12"}},
      {{"app", "setsid steam steam://open/bigpicture"},
       "quillmere-steam-launch",
       {launcher, "--big-picture", "steam://open/bigpicture"}},
      {{"steam-direct", "620", "mangohud", "59940", "custom", "0", "late", "0", "0", "1", "0", "0", "0"},
       "quillmere-steam-launch",
       {launcher, "620", "mangohud", "59940", "custom", "0", "late", "0", "0", "1", "0", "0", "0"}},
      {{"global-limiter", "mangohud", "60000", "custom", "0", "late", "hdr", "1", "0"},
       "quillmere-steam-launch",
       {launcher, "--global", "mangohud", "60000", "custom", "0", "late", "0", "0", "hdr", "1", "0"}},
    };
    for (const auto &row : rows) {
      ::unlink(("/run/quillmere-test/records/" + row.recorder).c_str());
      const auto r = exec(row.args, "7", std::chrono::seconds {120});
      EXPECT_EQ(r.exit_code, 0) << row.args[0] << ": " << r.err;
      const auto record = fixture_t::record_of(row.recorder);
      EXPECT_EQ(lines_with(record, "argv: "), row.argv) << row.args[0];
      EXPECT_EQ(lines_with(record, "uid: "), (std::vector<std::string> {"1001 1001 1001"})) << row.args[0];
    }
    EXPECT_TRUE(app_units().empty());
  }

  TEST(user_unit_parts, unit_names_mount_points_and_escaping) {
    struct name_case_t {
      const char *name;
      bool valid;
    };
    for (const auto &c : std::vector<name_case_t> {
           {"quillmere-app-7-123.service", true},
           {"quillmere-app-7-123-4.service", true},
           {"quillmere-app-7.service", false},
           {"quillmere-app-7-123-4-5.service", false},
           {"quillmere-app-7--123.service", false},
           {"quillmere-app-7-12a.service", false},
           {"quillmere-app-7-123.scope", false},
           {"other-app-7-123.service", false},
         }) {
      EXPECT_EQ(session_broker::broker_valid_unit_name(c.name), c.valid) << c.name;
    }

    const std::string hybrid =
      "30 25 0:26 / /sys/fs/cgroup rw,nosuid - tmpfs tmpfs ro,mode=755\n"
      "31 30 0:27 / /sys/fs/cgroup/unified rw,nosuid - cgroup2 cgroup2 rw\n"
      "32 30 0:28 / /sys/fs/cgroup/systemd rw,nosuid - cgroup cgroup rw,name=systemd\n";
    EXPECT_EQ(session_broker::cgroup2_mount_point(hybrid), "/sys/fs/cgroup/unified");
    EXPECT_EQ(session_broker::cgroup2_mount_point("40 1 0:30 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"),
              "/sys/fs/cgroup");
    EXPECT_EQ(session_broker::cgroup2_mount_point("41 1 0:30 /user.slice /mnt rw - cgroup2 cgroup2 rw\n"), "")
      << "a subtree is not the hierarchy's root";
    EXPECT_EQ(session_broker::cgroup2_mount_point(hybrid.substr(0, hybrid.find('\n') + 1)), "");

    EXPECT_EQ(session_broker::escape_for_expansion("echo \"$HOME $$ ${X}\""), "echo \"$$HOME $$$$ $${X}\"");
    EXPECT_EQ(session_broker::escape_for_expansion("no dollars"), "no dollars");
  }

}  // namespace
