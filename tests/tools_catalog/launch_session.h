// The session fixture as the Steam launcher's tests use it: deskuser with
// the fake Steam library in the home folder, the launcher and a recording
// MangoHud wrapper in /usr/libexec/kestrabel, the compiled fake Steam client
// at /usr/bin/steam and a pass-through gamemoderun.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "fake_library.h"
#include "support/session_fixture.h"
#include "support/session_records.h"

namespace catalog_tools_test {

  using fixture_t = test_support::session_fixture_t;

  inline constexpr char launcher[] = "/usr/libexec/kestrabel/quillmere-steam-launch";
  inline constexpr char wrapper[] = "/usr/libexec/kestrabel/quillmere-mangohud";
  inline constexpr char state_file[] = "/run/user/1001/quillmere/mangohud/620.state";

  using test_support::lines_with;
  using test_support::wait_until;

  inline void chown_tree(const fs::path &top) {
    ::lchown(top.c_str(), fixture_t::desk_uid, fixture_t::desk_gid);
    for (const auto &entry : fs::recursive_directory_iterator {top}) {
      ::lchown(entry.path().c_str(), fixture_t::desk_uid, fixture_t::desk_gid);
    }
  }

  class steam_launch_session: public ::testing::Test {
  protected:
    void start(bool user_manager) {
      QM_SKIP_WITHOUT_SESSION_FIXTURE();
      fixture_t::options_t options;
      options.user_manager = user_manager;
      ASSERT_EQ(session.start(options), "");
      install(QUILLMERE_STEAM_LAUNCH, launcher);
      install(QUILLMERE_TEST_FAKE_STEAM, "/usr/bin/steam");
      session.install_recorder(QUILLMERE_TEST_RECORDER, wrapper);
      // gamemode is not installed here: the user's launch options name it.
      fixture_t::write_file("/usr/bin/gamemoderun", "#!/bin/sh\nexec \"$@\"\n", 0755, 0, 0);
      steam.emplace(session.home());
      chown_tree(session.home());
    }

    static void install(const char *from, const char *to) {
      fs::copy_file(from, to, fs::copy_options::overwrite_existing);
      ::chmod(to, 0755);
    }

    test_support::process_result_t launch(const std::string &values, std::map<std::string, std::string> env = {}) {
      std::vector<std::string> argv {launcher};
      std::istringstream in {values};
      for (std::string word; in >> word;) {
        argv.push_back(word);
      }
      test_support::process_options_t options;
      options.env = {{"WAYLAND_DISPLAY", "wayland-0"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1001/bus"}};
      for (auto &[name, value] : env) {
        options.env[name] = value;
      }
      options.timeout = std::chrono::seconds {60};
      return session.run_as_desk(argv, options);
    }

    // A Steam client that is already running and ready.
    void start_steam() {
      fixture_t::write_file("/run/quillmere-test/behaviour/steam.delay_ms", "0", 0644, 0, 0);
      test_support::process_options_t bus;
      bus.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1001/bus"}};
      const auto r = session.run_as_desk({"/bin/sh", "-c", "/usr/bin/steam -silent < /dev/null > /dev/null 2>&1 &"}, bus);
      ASSERT_EQ(r.exit_code, 0);
      ASSERT_TRUE(wait_until(
        [&] {
          return session.run_as_desk({"/usr/bin/busctl", "--user", "--no-legend", "list"}, bus)
                   .out.find("com.steampowered.PressureVessel.LaunchAlongsideSteam") != std::string::npos;
        },
        std::chrono::seconds {30}));
    }

    void TearDown() override {
      // The fake client is the user's, outside any unit of the fixture.
      std::ifstream pid_file {session.home() + "/.steam/steam.pid"};
      pid_t pid = 0;
      if (pid_file >> pid && pid > 0) {
        ::kill(pid, SIGKILL);
      }
    }

    fixture_t session;
    std::optional<fake_steam_t> steam;
  };

}  // namespace catalog_tools_test
