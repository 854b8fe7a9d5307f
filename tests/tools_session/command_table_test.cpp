// The broker's command table: every word with its argument forms, the role
// it needs, the exact program and argument vector, the application
// environment and the allowlist with its working folders.
#include "broker/command_table.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/session_fixture.h"

namespace {

  using namespace session_broker;
  using fixture_t = test_support::session_fixture_t;
  using strings_t = std::vector<std::string>;

  broker_session snapshot(const char *role) {
    broker_session s {};
    std::strcpy(s.session, "t");
    std::strcpy(s.role, role);
    std::strcpy(s.user, "deskuser");
    std::strcpy(s.home, "/home/deskuser");
    std::strcpy(s.runtime, "/run/user/1001");
    std::strcpy(s.display, "wayland-0");
    s.generation = 7;
    s.uid = s.gid = 1001;
    s.groups[0] = 1001;
    s.group_count = 1;
    return s;
  }

  command_t validate(const strings_t &args, const char *role = "desktop", const char *allowlist = "/nonexistent") {
    strings_t argv {"quillmere-session-exec"};
    argv.insert(argv.end(), args.begin(), args.end());
    return broker_validate_command(argv, snapshot(role), 991, allowlist);
  }

  const strings_t steam_direct_ok {"620", "mangohud", "59940", "custom", "0", "late", "0", "0", "1", "0", "0", "0"};

  TEST(command_table, words_arguments_roles_and_exact_argv) {
    struct case_t {
      strings_t args;
      const char *role;
      outcome_e outcome;
      std::string program;
      strings_t argv;
    };
    strings_t apply64 {"display-apply"}, apply65 {"display-apply"};
    for (int i = 0; i < 64; ++i) {
      apply64.push_back("output.DP-" + std::to_string(i) + ".enable");
      apply65.push_back("output.DP-" + std::to_string(i) + ".enable");
    }
    apply65.push_back("output.X.enable");
    strings_t apply64_argv {"kscreen-doctor"};
    apply64_argv.insert(apply64_argv.end(), apply64.begin() + 1, apply64.end());
    strings_t sd {"steam-direct"};
    sd.insert(sd.end(), steam_direct_ok.begin(), steam_direct_ok.end());
    const std::vector<case_t> cases {
      {{"display-query"}, "greeter", outcome_e::run, "/usr/bin/kscreen-doctor", {"kscreen-doctor", "-j"}},
      {{"display-query", "-j"}, "desktop", outcome_e::rejected, "", {}},
      {apply64, "desktop", outcome_e::run, "/usr/bin/kscreen-doctor", apply64_argv},
      {apply65, "desktop", outcome_e::rejected, "", {}},
      {{"display-apply"}, "desktop", outcome_e::rejected, "", {}},
      {{"display-apply", "output.DP-1.scale.1.25", "output.HDMI-A-1.position.-1920,0", "output.DP-1.mode.2560x1440_144",
        "output.DP-1.addCustomMode.1920.1080.60000.reduced", "output.eDP-1.rotation.flipped270",
        "output.DP-1.hdr.enable", "output.DP-1.vrrpolicy.always", "output.DP-1.priority.1"},
       "greeter",
       outcome_e::run,
       "/usr/bin/kscreen-doctor",
       {"kscreen-doctor", "output.DP-1.scale.1.25", "output.HDMI-A-1.position.-1920,0", "output.DP-1.mode.2560x1440_144",
        "output.DP-1.addCustomMode.1920.1080.60000.reduced", "output.eDP-1.rotation.flipped270",
        "output.DP-1.hdr.enable", "output.DP-1.vrrpolicy.always", "output.DP-1.priority.1"}},
      {{"display-apply", "output.DP-1.mode.2560x1440@144"}, "desktop", outcome_e::refused, "", {}},
      {{"display-apply", "output.DP-1.rotation.sideways"}, "desktop", outcome_e::refused, "", {}},
      {{"display-apply", "output.DP-1.scale.1."}, "desktop", outcome_e::refused, "", {}},
      {{"display-apply", "output.DP-1.addCustomMode.0.1080.60000.reduced"}, "desktop", outcome_e::refused, "", {}},
      {{"display-apply", "output.DP-1.enable;reboot"}, "desktop", outcome_e::refused, "", {}},
      {{"display-power"}, "greeter", outcome_e::run, "/usr/libexec/kestrabel/quillmere-display-power",
       {"quillmere-display-power", "greeter"}},
      {{"display-power"}, "desktop", outcome_e::run, "/usr/libexec/kestrabel/quillmere-display-power",
       {"quillmere-display-power", "desktop"}},
      {{"display-wake"}, "desktop", outcome_e::run, "/usr/libexec/kestrabel/quillmere-display-power",
       {"quillmere-display-power", "wake"}},
      {{"audio-get-default"}, "desktop", outcome_e::run, "/usr/bin/pactl", {"pactl", "get-default-sink"}},
      {{"audio-list-sinks"}, "greeter", outcome_e::run, "/usr/bin/pactl", {"pactl", "list", "short", "sinks"}},
      {{"audio-set-default", "sink-marrowby-stereo"}, "desktop", outcome_e::run, "/usr/bin/pactl",
       {"pactl", "set-default-sink", "sink-marrowby-stereo"}},
      {{"audio-set-default", "a b"}, "desktop", outcome_e::rejected, "", {}},
      {{"audio-set-default", std::string(128, 'a')}, "desktop", outcome_e::rejected, "", {}},
      {{"audio-set-default", "@DEFAULT_SINK@"}, "desktop", outcome_e::run, "/usr/bin/pactl",
       {"pactl", "set-default-sink", "@DEFAULT_SINK@"}},
      {{"audio-set-default", "-sevil.example"}, "desktop", outcome_e::rejected, "", {}},
      {{"audio-create-null", "surround51", "0,1,2,3,4,5"}, "desktop", outcome_e::run, "/usr/bin/pactl",
       {"pactl", "load-module", "module-null-sink", "sink_name=sink-marrowby-surround51", "format=float32", "rate=48000",
        "channels=6", "channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right",
        "sink_properties=device.description=sink-marrowby-surround51"}},
      {{"audio-create-null", "stereo", "1,1"}, "desktop", outcome_e::run, "/usr/bin/pactl",
       {"pactl", "load-module", "module-null-sink", "sink_name=sink-marrowby-stereo", "format=float32", "rate=48000",
        "channels=2", "channel_map=front-right,front-right", "sink_properties=device.description=sink-marrowby-stereo"}},
      {{"audio-create-null", "stereo", "0,2"}, "desktop", outcome_e::rejected, "", {}},
      {{"audio-create-null", "stereo", "0,1,"}, "desktop", outcome_e::rejected, "", {}},
      {{"audio-create-null", "mono", "0"}, "desktop", outcome_e::rejected, "", {}},
      {{"audio-remove-null", "4294967294"}, "desktop", outcome_e::run, "/usr/bin/pactl",
       {"pactl", "unload-module", "4294967294"}},
      {{"audio-remove-null", "4294967295"}, "desktop", outcome_e::rejected, "", {}},
      {{"audio-capture", "48000", "2", "480", "0,1"}, "desktop", outcome_e::run, "/usr/bin/parec",
       {"parec", "--record", "--raw", "--client-name=quillmere", "--stream-name=quillmere-record",
        "--device=@DEFAULT_MONITOR@", "--format=float32le", "--rate=48000", "--channels=2",
        "--channel-map=front-left,front-right", "--latency=3840", "--process-time=3840"}},
      {{"audio-capture", "048000", "02", "0480", "0,01"}, "desktop", outcome_e::run, "/usr/bin/parec",
       {"parec", "--record", "--raw", "--client-name=quillmere", "--stream-name=quillmere-record",
        "--device=@DEFAULT_MONITOR@", "--format=float32le", "--rate=48000", "--channels=2",
        "--channel-map=front-left,front-right", "--latency=3840", "--process-time=3840"}},
      {{"audio-capture", "48000", "4", "480", "0,1,2,3"}, "desktop", outcome_e::rejected, "", {}},
      {{"audio-capture", "7999", "2", "480", "0,1"}, "desktop", outcome_e::rejected, "", {}},
      {{"audio-capture", "48000", "2", "8193", "0,1"}, "desktop", outcome_e::rejected, "", {}},
      {{"steam", "440"}, "desktop", outcome_e::run, "/usr/bin/steam", {"/usr/bin/steam", "-applaunch", "440"}},
      {{"steam", "440"}, "greeter", outcome_e::rejected, "", {}},
      {{"steam", "-1"}, "desktop", outcome_e::rejected, "", {}},
      {{"lutris", "12"}, "desktop", outcome_e::unit, "/usr/bin/lutris", {"/usr/bin/lutris"}},
      {{"lutris", "1a"}, "desktop", outcome_e::rejected, "", {}},
      {sd, "desktop", outcome_e::unit, "/usr/libexec/kestrabel/quillmere-steam-launch",
       {"/usr/libexec/kestrabel/quillmere-steam-launch", "620", "mangohud", "59940", "custom", "0", "late", "0", "0",
        "1", "0", "0", "0"}},
      {sd, "greeter", outcome_e::rejected, "", {}},
      // The values are read only once their count is known.
      {{"steam-direct"}, "desktop", outcome_e::rejected, "", {}},
      {{"steam-direct", "620"}, "desktop", outcome_e::rejected, "", {}},
      {{"global-limiter", "mangohud", "60000", "custom", "0", "late", "hdr", "1", "0"}, "desktop", outcome_e::unit,
       "/usr/libexec/kestrabel/quillmere-steam-launch",
       {"/usr/libexec/kestrabel/quillmere-steam-launch", "--global", "mangohud", "60000", "custom", "0", "late", "0",
        "0", "hdr", "1", "0"}},
      {{"global-limiter", "mangohud", "60000", "custom", "0", "late", "sdr", "1", "0"}, "desktop", outcome_e::rejected,
       "", {}},
      {{"global-limiter", "disabled", "0", "custom", "0", "late", "sdr", "0", "0"}, "desktop", outcome_e::unit,
       "/usr/libexec/kestrabel/quillmere-steam-launch",
       {"/usr/libexec/kestrabel/quillmere-steam-launch", "--global", "disabled", "0", "custom", "0", "late", "0", "0",
        "sdr", "0", "0"}},
      {{"provider-steam-scan"}, "desktop", outcome_e::run, "/usr/libexec/kestrabel/quillmere-provider-scan",
       {"quillmere-provider-scan", "steam"}},
      {{"provider-lutris-scan"}, "greeter", outcome_e::rejected, "", {}},
      {{"provider-steam-artwork:0"}, "desktop", outcome_e::rejected, "", {}},
      {{"provider-steam-artwork:007"}, "desktop", outcome_e::run, "/usr/libexec/kestrabel/quillmere-provider-scan",
       {"quillmere-provider-scan", "steam-artwork", "007"}},
      {{"provider-steam-artwork:4294967296"}, "desktop", outcome_e::rejected, "", {}},
      {{"provider-lutris-artwork:9223372036854775807"}, "desktop", outcome_e::run,
       "/usr/libexec/kestrabel/quillmere-provider-scan",
       {"quillmere-provider-scan", "lutris-artwork", "9223372036854775807"}},
      {{"provider-lutris-artwork:9223372036854775808"}, "desktop", outcome_e::rejected, "", {}},
      {{"app", "setsid steam steam://close/bigpicture"}, "desktop", outcome_e::unit,
       "/usr/libexec/kestrabel/quillmere-steam-launch",
       {"/usr/libexec/kestrabel/quillmere-steam-launch", "--big-picture", "steam://close/bigpicture"}},
      {{"app", "setsid steam steam://close/bigpicture"}, "greeter", outcome_e::rejected, "", {}},
      {{"app"}, "desktop", outcome_e::rejected, "", {}},
      {{""}, "desktop", outcome_e::rejected, "", {}},
      {{"DISPLAY-QUERY"}, "desktop", outcome_e::rejected, "", {}},
    };
    for (const auto &c : cases) {
      const auto got = validate(c.args, c.role);
      const std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "") + " / " + c.role;
      EXPECT_EQ(static_cast<int>(got.outcome), static_cast<int>(c.outcome)) << name;
      if (c.outcome == outcome_e::run || c.outcome == outcome_e::unit) {
        EXPECT_EQ(got.program, c.program) << name;
        EXPECT_EQ(got.argv, c.argv) << name;
      }
    }
  }

  // The options a program is run with come from the table alone: a request
  // string put where an argument goes may never reach the program as an
  // option of its own (before a "--" that ends them).
  TEST(command_table, no_request_string_becomes_an_option) {
    auto options_of = [](const strings_t &argv) {
      strings_t options;
      for (std::size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
        if (!argv[i].empty() && argv[i][0] == '-') {
          options.push_back(argv[i]);
        }
      }
      return options;
    };
    strings_t sd {"steam-direct"};
    sd.insert(sd.end(), steam_direct_ok.begin(), steam_direct_ok.end());
    // One accepted request of every word that takes strings.
    const std::vector<strings_t> accepted {
      {"display-apply", "output.DP-1.enable", "output.DP-1.position.-1920,0"},
      {"audio-set-default", "sink-marrowby-stereo"},
      {"audio-create-null", "stereo", "0,1"},
      {"audio-remove-null", "12"},
      {"audio-capture", "48000", "2", "480", "0,1"},
      {"steam", "440"},
      {"lutris", "12"},
      sd,
      {"global-limiter", "mangohud", "60000", "custom", "0", "late", "hdr", "1", "0"},
      {"app", "setsid steam steam://open/bigpicture", "VELTRA_APP_ID=3"},
    };
    const strings_t injected {"-h", "--help", "-sevil.example", "-1", "-", "--", "-0,1"};
    for (const auto &request : accepted) {
      const auto base = validate(request);
      ASSERT_TRUE(base.outcome == outcome_e::run || base.outcome == outcome_e::unit) << request[0];
      const auto fixed = options_of(base.argv);
      for (std::size_t at = 1; at < request.size(); ++at) {
        for (const auto &value : injected) {
          auto changed = request;
          changed[at] = value;
          const auto got = validate(changed);
          if (got.outcome == outcome_e::run || got.outcome == outcome_e::unit) {
            EXPECT_EQ(options_of(got.argv), fixed) << request[0] << " string " << at << " = " << value;
          }
        }
      }
    }
  }

  TEST(command_table, direct_launch_values) {
    auto with = [](std::size_t i, std::string v) {
      auto values = steam_direct_ok;
      values[i] = std::move(v);
      return values;
    };
    struct case_t {
      const char *name;
      strings_t values;
      bool accepted;
    };
    const std::vector<case_t> cases {
      {"a valid set", steam_direct_ok, true},
      {"app id 0", with(0, "0"), false},
      {"app id 2^32", with(0, "4294967296"), false},
      {"limit above 1000000", with(2, "1000001"), false},
      {"limit below 1000 with a provider", with(2, "999"), false},
      {"unknown provider", with(1, "gamescope"), false},
      {"queue without smooth", with(7, "1"), false},
      {"wayland without hdr",
       [] {
         auto v = steam_direct_ok;
         v[8] = "0";
         v[9] = "1";
         return v;
       }(),
       false},
      {"playstation without dualsense", with(11, "1"), false},
      {"proton with a preset",
       [] {
         auto v = steam_direct_ok;
         v[1] = "proton";
         v[3] = "2";
         return v;
       }(),
       false},
      {"mangohud-proton early",
       [] {
         auto v = steam_direct_ok;
         v[1] = "mangohud-proton";
         v[5] = "early";
         return v;
       }(),
       false},
      {"mangohud early with a graph",
       [] {
         auto v = steam_direct_ok;
         v[4] = "1";
         v[5] = "early";
         v[3] = "4";
         return v;
       }(),
       true},
      {"disabled with nothing asked", {"620", "disabled", "0", "custom", "0", "late", "0", "0", "0", "0", "0", "0"}, false},
      {"disabled with HDR", {"620", "disabled", "0", "custom", "0", "late", "0", "0", "1", "0", "0", "0"}, true},
      {"disabled with a limit", {"620", "disabled", "1000", "custom", "0", "late", "0", "0", "1", "0", "0", "0"}, false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(broker_validate_steam_direct(c.values.size(), c.values.data()), c.accepted) << c.name;
    }
    EXPECT_FALSE(broker_validate_steam_direct(11, steam_direct_ok.data()));
  }

  TEST(command_table, application_environment) {
    struct case_t {
      const char *name;
      strings_t entries;
      bool accepted;
    };
    strings_t thirty_three;
    for (int i = 0; i < 33; ++i) {
      thirty_three.push_back("MARROWBY_APP_NAME=x");
    }
    const std::vector<case_t> cases {
      {"none", {}, true},
      {"fps 59.94 and gcmap -1", {"MARROWBY_CLIENT_FPS=59.94", "VELTRA_CLIENT_GCMAP=-1"}, true},
      {"fps 0.0", {"MARROWBY_CLIENT_FPS=0.0"}, false},
      {"fps with 7 fractional digits", {"MARROWBY_CLIENT_FPS=1.1234567"}, false},
      {"hdr 1", {"VELTRA_CLIENT_HDR=1"}, false},
      {"hdr true", {"VELTRA_CLIENT_HDR=true"}, true},
      {"33 entries", thirty_three, false},
      {"a key twice", {"VELTRA_APP_ID=1", "VELTRA_APP_ID=2"}, false},
      {"an unknown key", {"LD_PRELOAD=/tmp/x.so"}, false},
      {"no equals sign", {"VELTRA_APP_ID"}, false},
      {"an empty name", {"VELTRA_APP_NAME="}, true},
      {"an empty number", {"VELTRA_APP_ID="}, false},
      {"gcmap below the range", {"VELTRA_CLIENT_GCMAP=-2147483649"}, false},
      {"gcmap at the bottom", {"VELTRA_CLIENT_GCMAP=-2147483648"}, true},
      {"a name too long", {"VELTRA_CLIENT_NAME=" + std::string(1025, 'n')}, false},
      {"status", {"VELTRA_APP_STATUS=TERMINATING"}, true},
      {"layout 5.1", {"VELTRA_CLIENT_AUDIO_CONFIGURATION=5.1"}, true},
      {"layout 6.0", {"VELTRA_CLIENT_AUDIO_CONFIGURATION=6.0"}, false},
      {"flag 2", {"PROTON_SONY_WINDOWS_DEVICE_NAMES=2"}, false},
      {"the longest values together",
       {"MARROWBY_APP_NAME=" + std::string(4096, 'a'), "VELTRA_APP_NAME=" + std::string(4096, 'a'),
        "VELTRA_CLIENT_NAME=" + std::string(1024, 'a'), "VELTRA_APP_UUID=" + std::string(128, 'a'),
        "VELTRA_CLIENT_UUID=" + std::string(128, 'a')},
       true},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(broker_validate_app_environment(c.entries.size(), c.entries.data()), c.accepted) << c.name;
      // The same entries on an `app` request: refused without the line.
      strings_t args {"app", "setsid steam steam://open/bigpicture"};
      args.insert(args.end(), c.entries.begin(), c.entries.end());
      EXPECT_EQ(validate(args).outcome, c.accepted ? outcome_e::unit : outcome_e::refused) << c.name;
    }
  }

  class allowlist: public ::testing::Test {
  protected:
    void SetUp() override {
      QM_SKIP_WITHOUT_SESSION_FIXTURE();
      fixture_t::options_t options;
      options.dbus = false;
      ASSERT_EQ(session.start(options), "");
      fixture_t::write_file("/usr/bin/steam", "#!/bin/sh\n", 0755, 0, 0);
      fixture_t::write_file("/usr/bin/xdg-open", "#!/bin/sh\n", 0755, 0, 0);
    }

    void write(const std::string &lines, const std::string &header = "# quillmere-session-commands-v2\n") {
      session.write_allowlist(header + lines);
    }

    bool find(const std::string &command, std::string &workdir, const std::string &role = "desktop") {
      return broker_find_allowed_command(role, command, fixture_t::service_gid, workdir);
    }

    fixture_t session;
  };

  TEST_F(allowlist, lookup_table) {
    struct case_t {
      const char *name;
      std::string header;
      std::string lines;
      std::string command;
      bool found;
      std::string workdir;
    };
    const std::string v2 = "# quillmere-session-commands-v2\n";
    const std::vector<case_t> cases {
      {"a given folder", v2, "desktop\t/opt/game\t/opt/game/run --fast\n", "/opt/game/run --fast", true, "/opt/game"},
      {"a command with tabs", v2, "desktop\t/opt\ta\tb\n", "a\tb", false, ""},
      {"version 1 header", "# quillmere-session-commands-v1\n", "desktop\t/opt\tgame\n", "game", false, ""},
      {"two identical lines", v2, "desktop\t/opt\tgame\ndesktop\t/opt\tgame\n", "game", false, ""},
      {"a relative folder elsewhere", v2, "desktop\t/opt\tgame\ndesktop\tgames/bin\tother\n", "game", false, ""},
      {"a greeter line", v2, "greeter\t/opt\tgame\n", "game", false, ""},
      {"no match", v2, "desktop\t/opt\tgame\n", "game2", false, ""},
      {"carriage return line ends", v2, "desktop\t/opt\tgame\r\n", "game", true, "/opt"},
      {"short lines are ignored", v2, "desktop only\n\ndesktop\t/opt\tgame\n", "game", true, "/opt"},
      {"steam through the search path", v2, "desktop\t\tsteam -bigpicture\n", "steam -bigpicture", true, "/usr/bin"},
      {"a quoted path with a space", v2, "desktop\t\t'/opt/My Game/run.sh' --x\n", "'/opt/My Game/run.sh' --x", true,
       "/opt/My Game"},
      {"double quotes and escapes", v2, "desktop\t\t\"/opt/a\\\"b/run\" x\n", "\"/opt/a\\\"b/run\" x", true,
       "/opt/a\"b"},
      {"xdg-open with a URL", v2, "desktop\t\txdg-open https://example.invalid/game\n",
       "xdg-open https://example.invalid/game", true, "/usr/bin"},
      {"a URL as the program", v2, "desktop\t\tsteam://rungameid/440\n", "steam://rungameid/440", true, ""},
      {"a relative program", v2, "desktop\t\tbin/game\n", "bin/game", true, ""},
      {"an unknown program", v2, "desktop\t\tno-such-program-here\n", "no-such-program-here", true, ""},
      {"an unterminated quote", v2, "desktop\t\t'/opt/x\n", "'/opt/x", true, ""},
      {"a program in /", v2, "desktop\t\t/game\n", "/game", true, "/"},
    };
    for (const auto &c : cases) {
      session.write_allowlist(c.header + c.lines);
      std::string workdir = "unchanged";
      EXPECT_EQ(find(c.command, workdir), c.found) << c.name;
      if (c.found) {
        EXPECT_EQ(workdir, c.workdir) << c.name;
      }
    }
  }

  TEST_F(allowlist, only_a_root_owned_0640_file_counts) {
    const std::string text = "# quillmere-session-commands-v2\ndesktop\t/opt\tgame\n";
    std::string workdir;
    fixture_t::write_file(fixture_t::allowlist, text, 0644, 0, fixture_t::service_gid);
    EXPECT_FALSE(find("game", workdir));
    fixture_t::write_file(fixture_t::allowlist, text, 0640, fixture_t::service_uid, fixture_t::service_gid);
    EXPECT_FALSE(find("game", workdir));
    fixture_t::write_file(fixture_t::allowlist, text, 0640, 0, fixture_t::service_gid);
    EXPECT_TRUE(find("game", workdir));
    errno = 0;
    EXPECT_FALSE(find("a\x7f", workdir));
    EXPECT_EQ(errno, EINVAL);
  }

  TEST_F(allowlist, app_requests_use_it) {
    write("desktop\t/opt/game\t/opt/game/run\n");
    const auto c = validate({"app-wayland-hdr", "/opt/game/run", "VELTRA_APP_ID=3"}, "desktop", fixture_t::allowlist);
    ASSERT_EQ(c.outcome, outcome_e::unit);
    EXPECT_EQ(c.program, "/bin/sh");
    EXPECT_EQ(c.argv, (strings_t {"/bin/sh", "-c", "--", "/opt/game/run"}));
    EXPECT_EQ(c.workdir, "/opt/game");
    EXPECT_TRUE(c.hdr);
    EXPECT_EQ(c.environment, (strings_t {"VELTRA_APP_ID=3"}));
    EXPECT_EQ(validate({"app", "/opt/game/other"}, "desktop", fixture_t::allowlist).outcome, outcome_e::rejected);
  }

}  // namespace
