// The gamescope session environment: socket names, the environment file's
// checks and its parser.
#include "platform/linux/capture/gamescope_session.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "platform_test_util.h"

using namespace platform_test;
namespace gs = platf::gamescope_session;

TEST(gamescope_session, socket_names) {
  EXPECT_TRUE(gs::valid_socket_name("gamescope-0"));
  EXPECT_TRUE(gs::valid_socket_name(std::string(107, 'a')));
  EXPECT_FALSE(gs::valid_socket_name(std::string(108, 'a')));
  for (const char *bad : {"", ".", "..", "a/b", "a b", "wayland:0", "é"}) {
    EXPECT_FALSE(gs::valid_socket_name(bad)) << bad;
  }
}

TEST(gamescope_session, parse) {
  struct case_t {
    std::string text;
    bool ok;
    std::optional<std::string> wayland;
    std::optional<std::string> display;
  } cases[] {
    {"GAMESCOPE_WAYLAND_DISPLAY=gamescope-0\nDISPLAY=:1\n", true, "gamescope-0", ":1"},
    {"  export  GAMESCOPE_WAYLAND_DISPLAY = \"gamescope-0\" \r\nDISPLAY=':1.0'", true, "gamescope-0", ":1.0"},
    {"OTHER=\x01whatever\nDISPLAY=:2", true, std::nullopt, ":2"},
    {"", true, std::nullopt, std::nullopt},
    {"DISPLAY=:1\nDISPLAY=:1\n", false, {}, {}},  // a key twice
    {"DISPLAY=\n", false, {}, {}},
    {"DISPLAY=''\n", false, {}, {}},
    {"DISPLAY=:1\x7f\n", false, {}, {}},
    {"DISPLAY=localhost:1\n", false, {}, {}},
    {"DISPLAY=:1.\n", false, {}, {}},
    {"GAMESCOPE_WAYLAND_DISPLAY=../socket\n", false, {}, {}},
    {std::string {"DISPLAY=:1\n\0", 12}, false, {}, {}},
    {std::string(16385, '#'), false, {}, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    const auto env = gs::parse_environment(c.text);
    ASSERT_EQ(env.has_value(), c.ok);
    if (env) {
      EXPECT_EQ(env->gamescope_wayland_display, c.wayland);
      EXPECT_EQ(env->display, c.display);
    }
  }
}

TEST(gamescope_session, environment_file_checks) {
  temp_dir_t dir {"gamescope"};
  EXPECT_EQ(gs::read_environment_file(nullptr), std::nullopt);
  EXPECT_EQ(gs::read_environment_file("relative/path"), std::nullopt);
  EXPECT_EQ(gs::read_environment_file(dir.path.c_str()), std::nullopt);  // no file

  write_file(dir.path / "gamescope-environment", "DISPLAY=:3\n");
  EXPECT_EQ(gs::read_environment_file(dir.path.c_str()), "DISPLAY=:3\n");

  // A linked folder or file is not followed.
  fs::create_directory_symlink(dir.path, dir.path / "link");
  EXPECT_EQ(gs::read_environment_file((dir.path / "link").c_str()), std::nullopt);
  fs::create_directory(dir.path / "sub");
  fs::create_symlink(dir.path / "gamescope-environment", dir.path / "sub" / "gamescope-environment");
  EXPECT_EQ(gs::read_environment_file((dir.path / "sub").c_str()), std::nullopt);

  // Owned by someone else, or too large.
  fs::remove(dir.path / "sub" / "gamescope-environment");
  write_file(dir.path / "sub" / "gamescope-environment", "DISPLAY=:4\n");
  if (geteuid() == 0) {
    ASSERT_EQ(chown((dir.path / "sub" / "gamescope-environment").c_str(), 12345, 12345), 0);
    EXPECT_EQ(gs::read_environment_file((dir.path / "sub").c_str()), std::nullopt);
  }
  write_file(dir.path / "gamescope-environment", std::string(16385, '#'));
  EXPECT_EQ(gs::read_environment_file(dir.path.c_str()), std::nullopt);
}
