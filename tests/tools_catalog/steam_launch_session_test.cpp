// The Steam launcher run as the session fixture's desktop user: the
// environment it rebuilds, the direct launch through a recording MangoHud
// wrapper, the Steam client started in deskuser's real user manager (a
// compiled fake client that registers on deskuser's bus), and the global
// hand-off to a stand-in of the limiter helper.
#include "launch_session.h"

namespace {

  namespace fs = std::filesystem;
  using namespace catalog_tools_test;

  TEST_F(steam_launch_session, a_proton_game_starts_through_the_wrapper_after_steam) {
    start(true);
    const auto r = launch("620 mangohud 59940 custom 0 late 0 0 1 0 0 0", {{"LD_PRELOAD", ""}, {"INHERITED_NOISE", "1"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("quillmere-steam-launch: Steam client is not running; starting it before the direct launch\n"), std::string::npos)
      << r.err;
    // The fake registers 1.2 s after it starts; the launcher looks every
    // half second and reports its polls times 500 ms, not the time that
    // passed: on a loaded machine each look (a busctl run) and the unit's
    // start take long enough that the second or even the first look finds
    // the client, so only the unit of the count is fixed.
    const auto ready = r.err.find("quillmere-steam-launch: Steam client is ready after ");
    ASSERT_NE(ready, std::string::npos) << r.err;
    const int ready_ms = std::stoi(r.err.substr(ready + 52));
    EXPECT_GE(ready_ms, 500);
    EXPECT_EQ(ready_ms % 500, 0);
    EXPECT_NE(session.user_systemctl({"list-units", "--all", "quillmere-steam-client-*"}).out.find("quillmere-steam-client-"),
              std::string::npos);
    EXPECT_NE(fixture_t::record_of("steam.log").find("argv: /usr/bin/steam -silent\n"), std::string::npos);

    const auto record = fixture_t::record_of("quillmere-mangohud");
    const std::string lib2 = steam->lib2.string();
    const std::string root = steam->root.string();
    const std::string shader = lib2 + "/steamapps/shadercache/620";
    const std::string tools = steam->proton.string() + ":" + steam->runtime.string();
    const std::vector<std::string> expected {
      wrapper, "--appid", "620", "--", "env", "SteamAppId=620", "SteamGameId=620", "STEAM_COMPAT_APP_ID=620", "SteamOverlayGameId=620",
      "STEAM_COMPAT_DATA_PATH=" + lib2 + "/steamapps/compatdata/620", "STEAM_COMPAT_CLIENT_INSTALL_PATH=" + root,
      "STEAM_COMPAT_INSTALL_PATH=" + lib2 + "/steamapps/common/Portal 2",
      "STEAM_COMPAT_LIBRARY_PATHS=" + lib2 + "/steamapps:" + root + "/steamapps", "STEAM_COMPAT_TOOL_PATHS=" + tools,
      "STEAM_COMPAT_MOUNTS=" + tools, "STEAM_COMPAT_SHADER_PATH=" + shader, "STEAM_COMPAT_MEDIA_PATH=" + shader + "/fozmediav1",
      "STEAM_COMPAT_TRANSCODED_MEDIA_PATH=" + shader, "DXVK_STATE_CACHE_PATH=" + shader + "/DXVK_state_cache",
      "__GL_SHADER_DISK_CACHE_PATH=" + shader + "/nvidiav1", "__GL_SHADER_DISK_CACHE_APP_NAME=steamapp_shader_cache",
      "__GL_SHADER_DISK_CACHE_READ_ONLY_APP_NAME=steam_shader_cache;steamapp_merged_shader_cache", "__GL_SHADER_DISK_CACHE_SKIP_CLEANUP=1",
      steam->runtime.string() + "/_v2-entry-point", "--verb=waitforexitandrun", "--", steam->proton.string() + "/proton",
      "waitforexitandrun", lib2 + "/steamapps/common/Portal 2/portal2.exe", "-game", "portal2", "-novid"};
    EXPECT_EQ(lines_with(record, "argv: "), expected) << record;
    const auto env = lines_with(record, "env: ");
    const auto has = [&](const std::string &entry) {
      return std::find(env.begin(), env.end(), entry) != env.end();
    };
    for (const char *entry : {"PROTON_ENABLE_HDR=1", "DXVK_HDR=1", "NVPRESENT_ENABLE_SMOOTH_MOTION=", "NVPRESENT_QUEUE_FAMILY=",
                              "XDG_SESSION_TYPE=wayland", "WAYLAND_DISPLAY=wayland-0", "PATH=/usr/local/bin:/usr/bin:/bin"}) {
      EXPECT_TRUE(has(entry)) << entry << "\n" << record;
    }
    for (const char *name : {"LD_PRELOAD=", "INHERITED_NOISE=", "ENABLE_HDR_WSI=", "PROTON_KEEP_SONY_AUDIO_ENDPOINT_VISIBLE="}) {
      EXPECT_TRUE(std::none_of(env.begin(), env.end(), [&](const std::string &e) { return e.rfind(name, 0) == 0; })) << name;
    }
    EXPECT_NE(record.find("NoNewPrivs:\t1"), std::string::npos);

    const auto state = test_support::slurp(state_file);
    EXPECT_EQ(state.rfind("version=2\nprovider=mangohud\nlimit=59.94\npreset=custom\nalways_show_graph=0\nlimiter_method=late\nowner_pid=", 0),
              0u)
      << state;
    EXPECT_EQ(std::count(state.begin(), state.end(), '\n'), 8);

    // Steam now runs and answers: the next launch says nothing about it.
    const auto again = launch("620 mangohud 60000 custom 0 late 0 0 1 0 0 0");
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err, "");
  }

  TEST_F(steam_launch_session, direct_launch_outcomes) {
    start(false);
    start_steam();

    // A native game: the wrapper, the ids and the quoted executable only.
    auto r = launch("570 mangohud 60000 custom 0 late 0 0 1 1 1 0");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto record = fixture_t::record_of("quillmere-mangohud");
    EXPECT_EQ(lines_with(record, "argv: "),
              (std::vector<std::string> {wrapper, "--appid", "570", "--", "env", "SteamAppId=570", "SteamGameId=570",
                                         steam->root.string() + "/steamapps/common/dota/dota.sh"}));
    auto env = lines_with(record, "env: ");
    EXPECT_NE(std::find(env.begin(), env.end(), "PROTON_ENABLE_HDR=1"), env.end());
    EXPECT_EQ(std::find(env.begin(), env.end(), "ENABLE_HDR_WSI=1"), env.end()) << "a native game";
    EXPECT_EQ(std::find(env.begin(), env.end(), "PROTON_SONY_WINDOWS_DEVICE_NAMES=1"), env.end());
    EXPECT_EQ(r.err, "");

    // Wayland HDR and the DualSense variables for a Proton game; with a
    // PlayStation controller the launch waits 2 s for the virtual pad.
    const auto before = std::chrono::steady_clock::now();
    r = launch("620 mangohud 60000 custom 0 late 1 1 1 1 1 1");
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err,
              "quillmere-steam-launch: Wayland HDR compatibility enabled for direct Proton launch\n"
              "quillmere-steam-launch: PlayStation controller attached; waiting for the virtual DualSense before Proton launch\n"
              "quillmere-steam-launch: Virtual DualSense did not enumerate within 2 s; launching anyway\n");
    EXPECT_GE(waited, std::chrono::milliseconds {2000});
    env = lines_with(fixture_t::record_of("quillmere-mangohud"), "env: ");
    for (const char *entry : {"ENABLE_HDR_WSI=1", "PROTON_ENABLE_WAYLAND=1", "PROTON_KEEP_SONY_AUDIO_ENDPOINT_VISIBLE=1",
                              "PROTON_SONY_WINDOWS_DEVICE_NAMES=1", "NVPRESENT_ENABLE_SMOOTH_MOTION=1", "NVPRESENT_QUEUE_FAMILY=1"}) {
      EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry;
    }

    // "disabled" removes the game's state file; the wrapper stays.
    ASSERT_TRUE(fs::exists(state_file));
    ::unlink("/run/quillmere-test/records/quillmere-mangohud");
    r = launch("620 disabled 0 custom 0 late 1 0 0 0 0 0");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(state_file));
    EXPECT_FALSE(fixture_t::record_of("quillmere-mangohud").empty());

    struct case_t {
      const char *values;
      std::function<void()> change;
      const char *message;
    };
    const case_t failures[] {
      {"730 mangohud 60000 custom 0 late 0 0 0 0 0 0", [] {}, "requested AppID is not installed"},
      {"620 mangohud 60000 custom 0 late 0 0 0 0 0 0", [&] { fs::remove_all(steam->lib2 / "steamapps/compatdata/620"); },
       "direct launch metadata is incomplete"},
      {"620 mangohud 60000 custom 0 late 0 0 0 0 0 0", [&] { fs::remove_all(steam->root); }, "Steam installation is unavailable"},
    };
    for (const auto &c : failures) {
      c.change();
      r = launch(c.values);
      EXPECT_EQ(r.exit_code, 1) << c.message;
      EXPECT_EQ(r.err, "quillmere-steam-launch: " + std::string {c.message} + "\n");
    }
  }

  TEST_F(steam_launch_session, the_environment_is_refused_outside_a_desktop_login) {
    start(false);
    const std::string name64(64, 'u');
    const std::string name65(65, 'v');
    {
      std::ofstream passwd {"/etc/passwd", std::ios::app};
      passwd << name64 << ":x:1002:1002::/run/home64:/bin/sh\n" << name65 << ":x:1003:1003::/run/home65:/bin/sh\n";
    }
    for (const uid_t uid : {1002u, 1003u}) {
      const auto runtime = "/run/user/" + std::to_string(uid);
      ::mkdir(runtime.c_str(), 0700);
      ::chown(runtime.c_str(), uid, uid);
    }
    const std::vector<std::string> direct {launcher, "620", "mangohud", "60000", "custom", "0", "late", "0", "0", "0", "0", "0", "0"};
    const std::string refused = "quillmere-steam-launch: unsafe desktop execution context\n";
    test_support::process_options_t with_wayland;
    with_wayland.env = {{"WAYLAND_DISPLAY", "wayland-0"}};

    auto r = test_support::run_process(direct, with_wayland);
    EXPECT_EQ(r.exit_code, 126) << "root";
    EXPECT_EQ(r.err, refused);
    r = fixture_t::run_as(fixture_t::desk_uid, 0, direct, with_wayland);
    EXPECT_EQ(r.exit_code, 126) << "group 0";
    r = fixture_t::run_as(1003, 1003, direct, with_wayland);
    EXPECT_EQ(r.exit_code, 126) << "a 65-byte name";
    r = fixture_t::run_as(1002, 1002, direct, with_wayland);
    EXPECT_EQ(r.exit_code, 1) << "a 64-byte name passes";
    EXPECT_EQ(r.err, "quillmere-steam-launch: Steam installation is unavailable\n");

    struct case_t {
      const char *name;
      std::map<std::string, std::string> env;
      std::function<void()> change;
      std::function<void()> undo;
    };
    const case_t cases[] {
      {"no WAYLAND_DISPLAY", {{"WAYLAND_DISPLAY", "unset"}}, [] {}, [] {}},
      {"relative XAUTHORITY", {{"XAUTHORITY", "run/xauthority"}}, [] {}, [] {}},
      {"80-byte WAYLAND_DISPLAY", {{"WAYLAND_DISPLAY", std::string(80, 'w')}}, [] {}, [] {}},
      {"runtime folder 0750", {}, [] { ::chmod(fixture_t::runtime, 0750); }, [] { ::chmod(fixture_t::runtime, 0700); }},
      {"runtime folder a link",
       {},
       [] {
         ::rename(fixture_t::runtime, "/run/user/real-1001");
         ::symlink("/run/user/real-1001", fixture_t::runtime);
       },
       [] {
         ::unlink(fixture_t::runtime);
         ::rename("/run/user/real-1001", fixture_t::runtime);
       }},
    };
    for (const auto &c : cases) {
      c.change();
      std::vector<std::string> argv = direct;
      auto env = c.env;
      if (env.contains("WAYLAND_DISPLAY") && env["WAYLAND_DISPLAY"] == "unset") {
        argv.insert(argv.begin(), {"/usr/bin/env", "-u", "WAYLAND_DISPLAY"});
        env.erase("WAYLAND_DISPLAY");
      }
      test_support::process_options_t options;
      options.env = {{"WAYLAND_DISPLAY", "wayland-0"}};
      for (auto &[k, v] : env) {
        options.env[k] = v;
      }
      r = session.run_as_desk(argv, options);
      c.undo();
      EXPECT_EQ(r.exit_code, 126) << c.name;
      EXPECT_EQ(r.err, refused) << c.name;
    }
    // An absolute XAUTHORITY passes on and an unset one stays unset.
    start_steam();
    ASSERT_EQ(launch("620 mangohud 60000 custom 0 late 0 0 0 0 0 0", {{"XAUTHORITY", "/run/user/1001/xauthority"}, {"DISPLAY", ":5"}}).exit_code, 0);
    auto env = lines_with(fixture_t::record_of("quillmere-mangohud"), "env: ");
    EXPECT_NE(std::find(env.begin(), env.end(), "XAUTHORITY=/run/user/1001/xauthority"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "DISPLAY=:5"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "SHELL=/bin/sh"), env.end());
    EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + session.home()), env.end());
    ASSERT_EQ(launch("620 mangohud 60000 custom 0 late 0 0 0 0 0 0").exit_code, 0);
    env = lines_with(fixture_t::record_of("quillmere-mangohud"), "env: ");
    EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string &e) { return e.rfind("XAUTHORITY=", 0) == 0; }));
  }

  TEST_F(steam_launch_session, the_global_form_hands_the_locations_to_the_helper) {
    start(false);
    fixture_t::write_file("/usr/libexec/kestrabel/quillmere-global-limiter.py", test_support::slurp(QUILLMERE_TEST_GLOBAL_LIMITER), 0755, 0,
                          0);
    fixture_t::write_file("/run/quillmere-test/behaviour/quillmere-global-limiter.once", "", 0644, 0, 0);
    // A second Proton game in the same library with the same Proton.
    write_manifest(steam->lib2 / "steamapps", "400", "Portal", "Portal");
    write_file(steam->lib2 / "steamapps/compatdata/400/config_info",
               "9.0-1\n" + steam->proton.string() + "/files/share/fonts/\n" + steam->proton.string() + "/files/lib/\n" +
                 steam->root.string() + "\n");
    chown_tree(session.home());

    auto r = launch("--global mangohud 060000 custom 0 late 0 0 hdr 1 0");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "READY 3\n");
    EXPECT_EQ(lines_with(fixture_t::record_of("quillmere-global-limiter.py"), "argv: "),
              (std::vector<std::string> {"/usr/libexec/kestrabel/quillmere-global-limiter.py", "mangohud", "060000", "custom", "0", "late",
                                         "hdr", "1", "0", steam->root.string(), steam->proton.string(), steam->lib2.string()}));

    r = launch("--global proton 60000 custom 0 late 1 1 sdr10 0 0");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(lines_with(fixture_t::record_of("quillmere-global-limiter.py"), "argv: ")[6], "sdr10");

    fs::remove_all(session.home() + "/.local");
    r = launch("--global disabled 0 custom 0 late 0 0 sdr 0 0");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "READY 0\n") << "no Steam: the eight values only";
  }

}  // namespace
