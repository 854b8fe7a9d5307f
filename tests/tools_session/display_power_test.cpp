// The display power helper as deskuser with no-new-privileges, against
// private session and system buses: python3-dbusmock's logind template and a
// dbusmock PolicyAgent whose calls are logged, and a recording
// kscreen-doctor in the fixture's /usr/bin.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "broker_fixture.h"
#include "support/skip.h"

namespace {

  using fixture_t = test_support::session_fixture_t;

  constexpr char helper[] = "/usr/libexec/kestrabel/quillmere-display-power";
  constexpr char system_bus[] = "unix:path=/run/quillmere-test/records/system_bus";
  constexpr char agent[] = "org.kde.Solid.PowerManagement.PolicyAgent";
  constexpr char agent_path[] = "/org/kde/Solid/PowerManagement/PolicyAgent";
  constexpr char wakes[] = "/run/quillmere-test/records/wakes";

  class display_power: public ::testing::Test {
  protected:
    void SetUp() override {
      QM_SKIP_WITHOUT_SESSION_FIXTURE();
      if (::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0) {
        QM_SKIP_MISSING() << "python3-dbusmock is not installed (make deps)";
      }
      ASSERT_EQ(session.start({}), "");
      std::filesystem::copy_file(QUILLMERE_DISPLAY_POWER, helper, std::filesystem::copy_options::overwrite_existing);
      ::chmod(helper, 0755);
      session.install_recorder(QUILLMERE_TEST_RECORDER, "/usr/bin/kscreen-doctor");
      fixture_t::set_behaviour("kscreen-doctor", std::string {"echo wake >> "} + wakes + "\n");
    }

    void TearDown() override {
      for (auto it = background_.rbegin(); it != background_.rend(); ++it) {
        stop_background(*it);
      }
    }

    // argv as deskuser in the background, output to `log`.
    pid_t start_desk(const std::vector<std::string> &argv, const std::string &log, bool no_new_privs = false) {
      std::vector<std::string> full {"/usr/bin/setpriv", "--reuid=1001", "--regid=1001", "--clear-groups"};
      if (no_new_privs) {
        full.push_back("--no-new-privs");
      }
      full.push_back("--");
      full.insert(full.end(), argv.begin(), argv.end());
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::setpgid(0, 0);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open((log + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::setenv("HOME", session.home().c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", fixture_t::runtime, 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1001/bus", 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system_bus, 1);
        std::vector<char *> pointers;
        for (auto &a : full) {
          pointers.push_back(a.data());
        }
        pointers.push_back(nullptr);
        ::execv(pointers[0], pointers.data());
        ::_exit(98);
      }
      background_.push_back(pid);
      return pid;
    }

    static void stop_background(pid_t pid) {
      ::kill(-pid, SIGTERM);
      if (!broker_test::wait_until([&] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, std::chrono::seconds {10})) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }

    // Exit status of a background process, -1 when it did not end in time.
    int wait_exit(pid_t pid, std::chrono::seconds bound = std::chrono::seconds {30}) {
      int status = -1;
      if (!broker_test::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, bound)) {
        return -1;
      }
      std::erase(background_, pid);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    bool has_owner(const std::string &bus, const std::string &name) {
      const auto r = session.run_as_desk({"/usr/bin/gdbus", "call", "--address", bus, "--dest", "org.freedesktop.DBus",
                                          "--object-path", "/org/freedesktop/DBus", "--method",
                                          "org.freedesktop.DBus.NameHasOwner", name});
      return r.out == "(true,)\n";
    }

    void start_system_bus_and_logind() {
      start_desk({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                  std::string {"--address="} + system_bus},
                 scratch("system-bus"));
      ASSERT_TRUE(broker_test::wait_until([] { return ::access("/run/quillmere-test/records/system_bus", F_OK) == 0; }));
      start_desk({"/usr/bin/python3", "-m", "dbusmock", "--template", "logind"}, scratch("logind"));
      ASSERT_TRUE(broker_test::wait_until([&] { return has_owner(system_bus, "org.freedesktop.login1"); }));
    }

    // A PolicyAgent whose calls go to `log`; `grants` adds its two methods.
    pid_t start_agent(const std::string &log, bool grants = true) {
      const pid_t pid = start_desk({"/usr/bin/python3", "-m", "dbusmock", "-l", log, agent, agent_path, agent},
                                   scratch("agent"));
      EXPECT_TRUE(broker_test::wait_until([&] { return has_owner("unix:path=/run/user/1001/bus", agent); }));
      if (grants) {
        for (const auto &method : std::vector<std::vector<std::string>> {{"AddInhibition", "uss", "u", "ret = 42"},
                                                                         {"ReleaseInhibition", "u", "", ""}}) {
          std::vector<std::string> call {"/usr/bin/gdbus", "call", "--session", "--dest", agent, "--object-path",
                                         agent_path, "--method", "org.freedesktop.DBus.Mock.AddMethod", "",
                                         method[0], method[1], method[2], method[3]};
          const auto r = session.run_as_desk(call);
          EXPECT_EQ(r.exit_code, 0) << r.err;
        }
      }
      return pid;
    }

    std::string scratch(const std::string &name) const {
      return "/run/quillmere-test/records/" + name + ".log";
    }

    static long wake_count() {
      const auto text = test_support::slurp(wakes);
      return std::count(text.begin(), text.end(), '\n');
    }

    fixture_t session;
    std::vector<pid_t> background_;
  };

  TEST_F(display_power, wrong_process_state_or_command_line_is_126_without_a_word) {
    auto r = test_support::run_process({QUILLMERE_DISPLAY_POWER, "wake"});
    EXPECT_EQ(r.exit_code, 126) << "root";
    EXPECT_EQ(r.out + r.err, "");
    r = session.run_as_desk({helper, "wake"});
    EXPECT_EQ(r.exit_code, 126) << "without no-new-privileges";
    for (const auto &args : std::vector<std::vector<std::string>> {{"sleep"}, {}, {"wake", "desktop"}}) {
      std::vector<std::string> argv {"/usr/bin/setpriv", "--no-new-privs", "--", helper};
      argv.insert(argv.end(), args.begin(), args.end());
      r = session.run_as_desk(argv);
      EXPECT_EQ(r.exit_code, 126);
      EXPECT_EQ(r.out + r.err, "");
    }
    EXPECT_EQ(wake_count(), 0);
  }

  TEST_F(display_power, wake_turns_the_displays_on_once_and_a_hanging_kscreen_doctor_is_killed) {
    auto r = session.run_as_desk({"/usr/bin/setpriv", "--no-new-privs", "--", helper, "wake"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "R");
    EXPECT_EQ(broker_test::lines_with(fixture_t::record_of("kscreen-doctor"), "argv: "),
              (std::vector<std::string> {"kscreen-doctor", "--dpms", "on"}));
    EXPECT_EQ(broker_test::lines_with(fixture_t::record_of("kscreen-doctor"), "env: QT_QPA_PLATFORM="),
              (std::vector<std::string> {"wayland"}));

    fixture_t::set_behaviour("kscreen-doctor", "exec sleep 30\n");
    const auto start = std::chrono::steady_clock::now();
    r = session.run_as_desk({"/usr/bin/setpriv", "--no-new-privs", "--", helper, "wake"});
    EXPECT_EQ(r.exit_code, 126);
    EXPECT_EQ(r.out, "");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds {2900});
    EXPECT_LT(took, std::chrono::seconds {20});
  }

  TEST_F(display_power, desktop_holds_an_inhibition_and_wakes_again_after_resume_and_agent_restart) {
    start_system_bus_and_logind();
    const auto first_log = scratch("agent-calls-1");
    const pid_t first = start_agent(first_log);
    const auto out = scratch("display-power");
    const pid_t pid = start_desk({helper, "desktop"}, out, true);
    ASSERT_TRUE(broker_test::wait_until([&] { return test_support::slurp(out) == "R"; }))
      << test_support::slurp(out + ".err");
    EXPECT_EQ(wake_count(), 1);

    // Resumed from sleep: the next tick wakes the displays.
    const auto r = session.run_as_desk({"/usr/bin/gdbus", "call", "--address", system_bus, "--dest",
                                        "org.freedesktop.login1", "--object-path", "/org/freedesktop/login1",
                                        "--method", "org.freedesktop.DBus.Mock.EmitSignal",
                                        "org.freedesktop.login1.Manager", "PrepareForSleep", "b", "[<false>]"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(broker_test::wait_until([] { return wake_count() == 2; }, std::chrono::seconds {10}));

    // A new agent: a new inhibition and another wake. (The agents' logs are
    // read once they have ended and written everything.)
    stop_background(first);
    std::erase(background_, first);
    EXPECT_NE(test_support::slurp(first_log).find("AddInhibition 5 \"Quillmere\" \"Active remote display\""),
              std::string::npos)
      << test_support::slurp(first_log);
    const auto second_log = scratch("agent-calls-2");
    const pid_t second = start_agent(second_log);
    EXPECT_TRUE(broker_test::wait_until([] { return wake_count() == 3; }, std::chrono::seconds {10}));

    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0) << test_support::slurp(out + ".err");
    stop_background(second);
    std::erase(background_, second);
    EXPECT_NE(test_support::slurp(second_log).find("AddInhibition 5"), std::string::npos);
    EXPECT_NE(test_support::slurp(second_log).find("ReleaseInhibition 42"), std::string::npos)
      << test_support::slurp(second_log);
  }

  TEST_F(display_power, a_greeter_needs_no_agent_and_a_desktop_agent_that_refuses_fails_the_run) {
    start_system_bus_and_logind();
    const auto out = scratch("greeter");
    pid_t pid = start_desk({helper, "greeter"}, out, true);
    EXPECT_TRUE(broker_test::wait_until([&] { return test_support::slurp(out) == "R"; }));
    ::kill(pid, SIGTERM);
    EXPECT_EQ(wait_exit(pid), 0);

    start_agent(scratch("agent-calls"), false);
    const auto desktop = scratch("desktop");
    const auto start = std::chrono::steady_clock::now();
    pid = start_desk({helper, "desktop"}, desktop, true);
    EXPECT_EQ(wait_exit(pid), 126);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds {5900});
    EXPECT_EQ(test_support::slurp(desktop), "");
    EXPECT_EQ(test_support::slurp(desktop + ".err"), "quillmere-session-broker: display wake/inhibition failed\n");
  }

}  // namespace
