// The KWin environment publisher inside a real user unit of deskuser's
// manager, next to a stand-in kwin_wayland (a copy of dash at
// /usr/bin/kwin_wayland, so its exe link is right) started with KWin's
// options; the real dbus-update-activation-environment publishes.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "broker_fixture.h"
#include "support/skip.h"

namespace {

  using fixture_t = test_support::session_fixture_t;

  constexpr char publisher[] = "/usr/libexec/kestrabel/quillmere-kwin-session-environment";
  constexpr char not_published[] = "quillmere-kwin-session-environment: KWin did not publish valid display credentials\n";
  const std::string kwin_options = "--socket wayland-0 --xwayland-display :1 --xwayland-xauthority /run/user/1001/xauth_x";

  struct outcome_t {
    int status = -1;
    std::string err;
  };

  class kwin_environment: public ::testing::Test {
  protected:
    void SetUp() override {
      QM_SKIP_WITHOUT_SESSION_FIXTURE();
      if (::access("/usr/bin/dbus-update-activation-environment", X_OK) != 0) {
        QM_SKIP_MISSING() << "dbus-update-activation-environment is not installed";
      }
      fixture_t::options_t options;
      options.user_manager = true;
      ASSERT_EQ(session.start(options), "");
      std::filesystem::copy_file(QUILLMERE_KWIN_SESSION_ENVIRONMENT, publisher);
      // Over the overlay's copy of a real KWin where the machine has one.
      std::filesystem::copy_file("/bin/dash", "/usr/bin/kwin_wayland", std::filesystem::copy_options::overwrite_existing);
      ::chmod(publisher, 0755);
      ::chmod("/usr/bin/kwin_wayland", 0755);
      ASSERT_NO_FATAL_FAILURE(hide_packaged_kwin_units());
      fixture_t::write_file("/run/user/1001/xauth_x", "", 0600, fixture_t::desk_uid, fixture_t::desk_gid);
    }

    // A machine with KWin installed has its own units of the names the
    // tests give their transient ones; in the test's mount namespace the
    // manager's folder is replaced by a copy without them.
    void hide_packaged_kwin_units() {
      const std::filesystem::path units = "/usr/lib/systemd/user";
      bool packaged = false;
      for (const char *name : {"plasma-kwin_wayland.service", "plasma-login-kwin_wayland.service"}) {
        packaged = packaged || std::filesystem::symlink_status(units / name).type() != std::filesystem::file_type::not_found;
      }
      if (!packaged) {
        return;
      }
      const std::filesystem::path copy = units_copy_.path;
      for (const auto &entry : std::filesystem::directory_iterator {units}) {
        const auto name = entry.path().filename().string();
        if (name.rfind("plasma-kwin_wayland.service", 0) != 0 && name.rfind("plasma-login-kwin_wayland.service", 0) != 0) {
          std::filesystem::copy(entry.path(), copy / name,
                                std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
        }
      }
      ::chmod(copy.c_str(), 0755);
      ASSERT_EQ(::mount(copy.c_str(), units.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      const auto reload = session.user_systemctl({"daemon-reload"});
      ASSERT_EQ(reload.exit_code, 0) << reload.err;
    }

    test_support::temp_dir_t units_copy_ {"kwin-user-units"};

    // Runs `kwins` stand-in KWins with `options` and the publisher in one
    // unit named `unit`; the publisher's status and standard error.
    outcome_t run_unit(const std::string &unit, const std::string &options, int kwins = 1) {
      const std::string records = "/run/quillmere-test/records/";
      std::string script;
      // The publisher starts once every stand-in has become kwin_wayland.
      for (int i = 0; i < kwins; ++i) {
        script += "/usr/bin/kwin_wayland -c 'sleep 60; :' kwin_wayland " + options +
                  " & k=$!; until [ \"$(readlink /proc/$k/exe)\" = /usr/bin/kwin_wayland ]; do sleep 0.02; done; ";
      }
      script += std::string {publisher} + " 2> " + records + "publisher.err; echo $? > " + records +
                "publisher.rc.tmp; mv " + records + "publisher.rc.tmp " + records + "publisher.rc";
      ::unlink((records + "publisher.rc").c_str());
      const auto r = session.run_as_desk({"/usr/bin/systemd-run", "--user", "--quiet", "--collect", "--unit", unit,
                                          "/bin/sh", "-c", script});
      EXPECT_EQ(r.exit_code, 0) << r.err;
      outcome_t outcome;
      if (!broker_test::wait_until([&] { return !fixture_t::record_of("publisher.rc").empty(); },
                                   std::chrono::seconds {40})) {
        return outcome;
      }
      outcome.status = std::stoi(fixture_t::record_of("publisher.rc"));
      outcome.err = fixture_t::record_of("publisher.err");
      broker_test::wait_until([&] { return session.user_systemctl({"is-active", unit}).exit_code != 0; },
                              std::chrono::seconds {20});
      return outcome;
    }

    std::string manager_environment() {
      return session.user_systemctl({"show-environment"}).out;
    }

    fixture_t session;
  };

  TEST_F(kwin_environment, desktop_kwin_display_values_reach_the_user_manager) {
    const auto r = run_unit("plasma-kwin_wayland.service", kwin_options);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto env = manager_environment();
    EXPECT_NE(env.find("\nWAYLAND_DISPLAY=wayland-0\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nDISPLAY=:1\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nXAUTHORITY=/run/user/1001/xauth_x\n"), std::string::npos) << env;
  }

  TEST_F(kwin_environment, a_greeter_kwin_without_socket_option_uses_its_one_socket) {
    auto r = run_unit("plasma-login-kwin_wayland.service", "--no-socket-option");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(manager_environment().find("\nWAYLAND_DISPLAY=wayland-0\n"), std::string::npos);

    // A second socket makes the choice ambiguous.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/user/1001/wayland-1");
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ::chown(address.sun_path, fixture_t::desk_uid, fixture_t::desk_gid);
    r = run_unit("plasma-login-kwin_wayland.service", "--no-socket-option");
    ::close(fd);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, not_published);
  }

  TEST_F(kwin_environment, incomplete_or_unsafe_values_are_not_published) {
    struct case_t {
      const char *name;
      std::string options;
      int kwins;
      mode_t runtime_mode;
    };
    fixture_t::write_file("/run/user/1001/xauthority", "", 0600, fixture_t::desk_uid, fixture_t::desk_gid);
    const std::vector<case_t> cases {
      {"two kwin processes", kwin_options, 2, 0700},
      {"desktop KWin without Xwayland", "--socket wayland-0", 1, 0700},
      {"xauth without the xauth_ prefix",
       "--socket wayland-0 --xwayland-display :1 --xwayland-xauthority /run/user/1001/xauthority", 1, 0700},
      {"runtime folder 0750", kwin_options, 1, 0750},
    };
    for (const auto &c : cases) {
      ::chmod(fixture_t::runtime, c.runtime_mode);
      const auto r = run_unit("plasma-kwin_wayland.service", c.options, c.kwins);
      ::chmod(fixture_t::runtime, 0700);
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.err, not_published) << c.name;
    }
    EXPECT_EQ(manager_environment().find("WAYLAND_DISPLAY="), std::string::npos);

    ::chmod(fixture_t::runtime, 0710);
    const auto r = run_unit("plasma-kwin_wayland.service", kwin_options);
    ::chmod(fixture_t::runtime, 0700);
    EXPECT_EQ(r.status, 0) << "0710 is accepted: " << r.err;
  }

  TEST_F(kwin_environment, refuses_root_and_runs_outside_the_kwin_unit) {
    auto r = test_support::run_process({QUILLMERE_KWIN_SESSION_ENVIRONMENT});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "quillmere-kwin-session-environment: refusing privileged execution\n");

    const auto start = std::chrono::steady_clock::now();
    r = session.run_as_desk({publisher});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, not_published);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds {4900});
  }

}  // namespace
