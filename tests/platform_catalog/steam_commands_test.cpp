// Steam launch command lines: the plain launch, the URI, the direct launch
// of a machine host and its check, shell quoting and the Proton line.
#include "platform/linux/catalog/steam_commands.h"

#include <gtest/gtest.h>

#include "catalog_fixture.h"

namespace {

  namespace st = platf::steam;
  using catalog_test::scoped_env_t;

  const std::string exec_path {st::session_exec_path};

  // The test's own single-quoting, to write expected lines readably.
  std::string sq(const std::string &text) {
    std::string out = "'";
    for (char c : text) {
      out += c == '\'' ? std::string {"'\\''"} : std::string(1, c);
    }
    return out + "'";
  }

  st::direct_launch_options_t options_of(const char *provider, std::uint32_t limit, const char *preset, const char *method) {
    st::direct_launch_options_t o;
    o.provider = provider;
    o.limit_millihz = limit;
    o.preset = preset;
    o.method = method;
    return o;
  }

  TEST(SteamCommands, PlainLaunchAndUri) {
    {
      scoped_env_t env {{"QUILLMERE_MACHINE_HOST", std::nullopt}};
      EXPECT_EQ(st::applaunch_command(440), "steam -applaunch 440");
      EXPECT_EQ(st::applaunch_command(0), "");
    }
    {
      scoped_env_t env {{"QUILLMERE_MACHINE_HOST", ""}};
      EXPECT_EQ(st::applaunch_command(440), "steam -applaunch 440");
    }
    {
      scoped_env_t env {{"QUILLMERE_MACHINE_HOST", "1"}};
      EXPECT_EQ(st::applaunch_command(440), "/usr/libexec/kestrabel/quillmere-session-exec steam 440");
      EXPECT_EQ(st::rungameid_uri(440), "steam://rungameid/440");
    }
    EXPECT_EQ(st::rungameid_uri(0), "");
    EXPECT_EQ(st::rungameid_uri(4294967295u), "steam://rungameid/4294967295");
  }

  TEST(SteamCommands, ShellQuote) {
    EXPECT_EQ(st::shell_quote("it's"), "'it'\\''s'");
    EXPECT_EQ(st::shell_quote(""), "''");
    EXPECT_EQ(st::shell_quote("a b\n\xc3\xa9$x"), "'a b\n\xc3\xa9$x'");
  }

  TEST(SteamCommands, DirectLaunchOptionRules) {
    struct case_t {
      const char *name;
      st::direct_launch_options_t options;
      bool accepted;
    };
    auto with = [](st::direct_launch_options_t o, auto change) {
      change(o);
      return o;
    };
    const auto mangohud = options_of("mangohud", 60000, "custom", "late");
    const auto disabled_hdr = with(options_of("disabled", 0, "custom", "late"), [](auto &o) { o.hdr = true; });
    const case_t cases[] = {
      {"mangohud early preset 4", options_of("mangohud", 60000, "4", "early"), true},
      {"disabled with hdr only", disabled_hdr, true},
      {"proton custom late", options_of("proton", 1000, "custom", "late"), true},
      {"mangohud-proton late, limit 1000000", options_of("mangohud-proton", 1000000, "2", "late"), true},
      {"proton preset 2", options_of("proton", 60000, "2", "late"), false},
      {"proton with graph", with(options_of("proton", 60000, "custom", "late"), [](auto &o) { o.graph = true; }), false},
      {"mangohud-proton early", options_of("mangohud-proton", 60000, "custom", "early"), false},
      {"limit 999", options_of("mangohud", 999, "custom", "late"), false},
      {"limit 1000001", options_of("mangohud", 1000001, "custom", "late"), false},
      {"disabled limit 60000", with(disabled_hdr, [](auto &o) { o.limit_millihz = 60000; }), false},
      {"disabled all flags false", options_of("disabled", 0, "custom", "late"), false},
      {"queue without smooth", with(mangohud, [](auto &o) { o.queue = true; }), false},
      {"wayland compatibility without hdr", with(mangohud, [](auto &o) { o.wayland_hdr_compatibility = true; }), false},
      {"dualsense wait without compatibility", with(mangohud, [](auto &o) { o.dualsense_wait = true; }), false},
      {"unknown provider", options_of("MangoHud", 60000, "custom", "late"), false},
      {"preset 5", options_of("mangohud", 60000, "5", "late"), false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(!st::direct_launch_command(440, c.options).empty(), c.accepted) << c.name;
    }
    auto full = options_of("mangohud", 60000, "custom", "early");
    full.graph = full.smooth = full.queue = full.hdr = full.dualsense_compatibility = true;
    EXPECT_EQ(st::direct_launch_command(440, full), exec_path + " steam-direct 440 mangohud 60000 custom 1 early 1 1 1 0 1 0");
  }

  TEST(SteamCommands, SessionCommandCheck) {
    const auto direct = exec_path + " steam-direct 440 mangohud 60000 custom 1 early 1 1 1 0 1 0";
    const auto words = st::normalize_session_command(direct);
    ASSERT_TRUE(words);
    EXPECT_EQ(words->size(), 13u);
    EXPECT_EQ(words->front(), "steam-direct");
    EXPECT_EQ(st::normalize_session_command(exec_path + " steam 440"), (std::vector<std::string> {"steam", "440"}));

    const std::string refused[] = {
      "",
      exec_path + " steam 0",
      exec_path + " steam 0440",
      exec_path + " steam +440",
      exec_path + "  steam 440",
      exec_path + " steam 440 ",
      exec_path + " steam",
      exec_path + " steam-direct 440 mangohud 60000 custom 1 early 1 1 1 0 1",
      direct + " 0",
      exec_path + " steam-direct 440 mangohud 60000 custom 2 early 1 1 1 0 1 0",
      exec_path + " steam-direct 440 mangohud 60000 custom true early 1 1 1 0 1 0",
      exec_path + " steam-direct 440 proton 60000 2 0 late 0 0 0 0 0 0",
      exec_path + " steam-direct 0 mangohud 60000 custom 1 early 1 1 1 0 1 0",
      "/usr/libexec/kestrabel/quillmere-session-exeC steam 440",
      "steam -applaunch 440",
    };
    for (const auto &text : refused) {
      EXPECT_FALSE(st::normalize_session_command(text)) << text;
    }
  }

  st::game_t windows_game() {
    st::game_t g;
    g.app_id = 440;
    g.install_dir = "/lib2/steamapps/common/Game";
    g.library_path = "/lib2";
    g.launch_executable = "/lib2/steamapps/common/Game/bin/game.exe";
    g.launch_oslist = "windows";
    g.steam_client_dir = "/home/u/.local/share/Steam";
    g.compat_data_dir = "/lib2/steamapps/compatdata/440";
    g.compat_tool_dir = "/home/u/.local/share/Steam/steamapps/common/Proton 9.0";
    g.compat_runtime_dir = "/home/u/.local/share/Steam/steamapps/common/SteamLinuxRuntime_sniper";
    return g;
  }

  TEST(SteamCommands, ProtonLineOfAWindowsGame) {
    scoped_env_t env {{"QUILLMERE_MACHINE_HOST", std::nullopt}};
    auto game = windows_game();
    const std::string tools = "/home/u/.local/share/Steam/steamapps/common/Proton 9.0:/home/u/.local/share/Steam/steamapps/common/SteamLinuxRuntime_sniper";
    const std::string inner =
      "/usr/bin/quillmere-mangohud --appid 440 -- env SteamAppId=440 SteamGameId=440 STEAM_COMPAT_APP_ID=440 SteamOverlayGameId=440 "
      "STEAM_COMPAT_DATA_PATH='/lib2/steamapps/compatdata/440' STEAM_COMPAT_CLIENT_INSTALL_PATH='/home/u/.local/share/Steam' "
      "STEAM_COMPAT_INSTALL_PATH='/lib2/steamapps/common/Game' "
      "STEAM_COMPAT_LIBRARY_PATHS='/lib2/steamapps:/home/u/.local/share/Steam/steamapps' "
      "STEAM_COMPAT_TOOL_PATHS='" + tools + "' STEAM_COMPAT_MOUNTS='" + tools + "' "
      "STEAM_COMPAT_SHADER_PATH='/lib2/steamapps/shadercache/440' STEAM_COMPAT_MEDIA_PATH='/lib2/steamapps/shadercache/440/fozmediav1' "
      "STEAM_COMPAT_TRANSCODED_MEDIA_PATH='/lib2/steamapps/shadercache/440' "
      "DXVK_STATE_CACHE_PATH='/lib2/steamapps/shadercache/440/DXVK_state_cache' "
      "__GL_SHADER_DISK_CACHE_PATH='/lib2/steamapps/shadercache/440/nvidiav1' __GL_SHADER_DISK_CACHE_APP_NAME=steamapp_shader_cache "
      "__GL_SHADER_DISK_CACHE_READ_ONLY_APP_NAME='steam_shader_cache;steamapp_merged_shader_cache' __GL_SHADER_DISK_CACHE_SKIP_CLEANUP=1 "
      "'/home/u/.local/share/Steam/steamapps/common/SteamLinuxRuntime_sniper/_v2-entry-point' --verb=waitforexitandrun -- "
      "'/home/u/.local/share/Steam/steamapps/common/Proton 9.0/proton' waitforexitandrun '/lib2/steamapps/common/Game/bin/game.exe'";
    EXPECT_EQ(st::launch_command(game), "/bin/sh -c " + sq(inner));

    // The client's library is the game's own: one folder in the list.
    auto same = game;
    same.steam_client_dir = "/lib2";
    EXPECT_NE(st::launch_command(same).find("STEAM_COMPAT_LIBRARY_PATHS='\\''/lib2/steamapps'\\'' "), std::string::npos);

    // Any missing compatibility piece falls back to the Steam client.
    for (auto member : {&st::game_t::compat_data_dir, &st::game_t::compat_tool_dir, &st::game_t::compat_runtime_dir, &st::game_t::steam_client_dir}) {
      auto lacking = game;
      (lacking.*member).clear();
      EXPECT_EQ(st::launch_command(lacking), "steam -applaunch 440");
    }
    auto no_executable = game;
    no_executable.launch_executable.clear();
    EXPECT_EQ(st::launch_command(no_executable), "steam -applaunch 440");
    EXPECT_EQ(st::launch_command(st::game_t {}), "");
  }

  TEST(SteamCommands, NativeLineArgumentsAndLaunchOptions) {
    st::game_t game;
    game.app_id = 440;
    game.launch_oslist = "linux";
    game.launch_executable = "/games/a/bin/game";
    const std::string base = "/usr/bin/quillmere-mangohud --appid 440 -- env SteamAppId=440 SteamGameId=440 '/games/a/bin/game'";
    EXPECT_EQ(st::launch_command(game),
              "/bin/sh -c '/usr/bin/quillmere-mangohud --appid 440 -- env SteamAppId=440 SteamGameId=440 '\\''/games/a/bin/game'\\'''");
    game.launch_oslist.clear();
    EXPECT_EQ(st::launch_command(game), "/bin/sh -c " + sq(base)) << "no operating system known: started as it is";

    struct case_t {
      const char *name;
      std::string arguments;
      std::string options;
      std::string inner;
    };
    const case_t cases[] = {
      {"arguments become quoted words", "-novid  \"two words\" it's;rm", "", base + " '-novid' 'two words' 'it'\\''s;rm'"},
      {"empty quoted word kept", "-a \"\"", "", base + " '-a' ''"},
      {"blank arguments add nothing", "   ", "", base},
      {"options without the marker", "", "-fullscreen", base + " -fullscreen"},
      {"options around the marker", "", "gamemoderun %command% -fullscreen", "gamemoderun " + base + " -fullscreen"},
      {"only the first marker", "", "%command% %command%", base + " %command%"},
      {"options stay shell text", "", "FOO=$HOME %command%", "FOO=$HOME " + base},
    };
    for (const auto &c : cases) {
      game.launch_arguments = c.arguments;
      game.launch_options = c.options;
      EXPECT_EQ(st::launch_command(game), "/bin/sh -c " + sq(c.inner)) << c.name;
    }
  }

}  // namespace
