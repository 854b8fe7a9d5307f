// Configuration file syntax and the choice (and migration) of the
// configuration folder.
#include "config/config_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "support/process.h"

namespace fs = std::filesystem;

namespace {

  using map_t = std::map<std::string, std::string>;

  map_t sorted(const config::vars_t &vars) {
    return {vars.begin(), vars.end()};
  }

  struct syntax_case_t {
    const char *what;
    std::string text;
    map_t expected;
  };

  TEST(config_syntax, texts) {
    const syntax_case_t cases[] {
      {"empty text", "", {}},
      {"plain", "a = 1\n", {{"a", "1"}}},
      {"last line without line end", "a = 1", {{"a", "1"}}},
      {"blank before comment stays", "a = 1 # note\n", {{"a", "1 "}}},
      {"two trailing blanks stay", "a = 1  \n", {{"a", "1  "}}},
      {"nothing after equals", "a =\nb = 2\n", {{"b", "2"}}},
      {"one blank after equals", "a = \n", {{"a", " "}}},
      {"comment right after equals", "a =# note\n", {{"a", ""}}},
      {"comment line with equals", "# a = 1\n", {}},
      {"hash inside value", "a = x#y\n", {{"a", "x"}}},
      {"line without equals", "abc\nb = 2\n", {{"b", "2"}}},
      {"line starting with equals", "= 1\n", {}},
      {"blanks inside a name stay", "a b = 1\n", {{"a b", "1"}}},
      {"tabs around name and value", "\ta\t=\t1\n", {{"a", "1"}}},
      {"blank lines and indentation", "\n\n   a = 1\n\n  b = 2\n", {{"a", "1"}, {"b", "2"}}},
      {"duplicate name: first wins", "a = 1\na = 2\n", {{"a", "1"}}},
      {"byte-order mark", "\xEF\xBB\xBF" "a = 1\nb = 2\n", {{"a", "1"}, {"b", "2"}}},
      {"name of junk only is dropped", "\xEF\xBB\xBF = 1\n-- = 2\n", {}},
      {"leading junk dropped from a name", "-- a = 1\n", {{"a", "1"}}},
      {"CRLF", "a = 1\r\nb = 2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"lone CR keeps the next character", "a = 1\rb = 2\r", {{"a", "1"}, {"b", "2"}}},
      {"lone CR before a one-letter line", "x=1\ry=2", {{"x", "1"}, {"y", "2"}}},
      {"CR CR LF", "a = 1\r\r\nb = 2", {{"a", "1"}, {"b", "2"}}},
      {"list over lines without comments", "a = [\n  x, # one\n  y # two\n]\nb = 2\n", {{"a", "[\n  x, \n  y \n]"}, {"b", "2"}}},
      {"list keeps CRLF line ends", "a = [x,\r\ny]\r\nb = 2\r\n", {{"a", "[x,\r\ny]"}, {"b", "2"}}},
      {"nested list", "a = [[1, 2], [3]]\n", {{"a", "[[1, 2], [3]]"}}},
      {"character after list is skipped", "a = [1]xb = 2\n", {{"a", "[1]"}, {"b", "2"}}},
      {"unbalanced list runs to the end", "a = [1, 2\nb = 3\n", {{"a", "[1, 2\nb = 3\n"}}},
      {"open bracket ends the text", "b = 1\na = [", {{"b", "1"}}},
      {"list after comment-only line", "# c\na=[1]\n", {{"a", "[1]"}}},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(sorted(config::parse_config_text(c.text)), c.expected) << c.what;
    }
  }

  TEST(config_syntax, option_line_positions) {
    std::string text = "a = [1,\n2] rest\nb = 2";
    auto r = config::parse_option_line(text.data(), text.data() + text.size());
    ASSERT_TRUE(r.option);
    EXPECT_EQ(r.option->first, "a");
    EXPECT_EQ(r.option->second, "[1,\n2]");
    EXPECT_EQ(r.next - text.data(), static_cast<long>(text.find(']') + 1));

    std::string plain = "  x = y  # c\nz = 1";
    r = config::parse_option_line(plain.data(), plain.data() + plain.size());
    ASSERT_TRUE(r.option);
    EXPECT_EQ(r.option->second, "y  ");
    EXPECT_EQ(*r.next, '\n');

    std::string none = "nothing here\n";
    r = config::parse_option_line(none.data(), none.data() + none.size());
    EXPECT_FALSE(r.option);
    EXPECT_EQ(*r.next, '\n');
  }

  TEST(config_syntax, strip_comments) {
    EXPECT_EQ(config::strip_comments("a = 1 # note\nb = 2"), "a = 1 \nb = 2");
    EXPECT_EQ(config::strip_comments("x#y\r\nz#"), "x\r\nz");
    EXPECT_EQ(config::strip_comments("\"#quoted\""), "\"");
    EXPECT_EQ(config::strip_comments(""), "");
  }

  TEST(config_syntax, is_whitespace) {
    for (char c : {' ', '\t', '\n', '\r'}) {
      EXPECT_TRUE(config::is_whitespace(c)) << int(c);
    }
    for (char c : {'\v', '\f', 'a', '\0', '#'}) {
      EXPECT_FALSE(config::is_whitespace(c)) << int(c);
    }
  }

  // Sets environment variables for one test and puts the old values back.
  class env_guard_t {
  public:
    void set(const char *name, std::optional<std::string> value) {
      if (!saved_.count(name)) {
        const char *old = std::getenv(name);
        saved_[name] = old ? std::optional<std::string> {old} : std::nullopt;
      }
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }

    ~env_guard_t() {
      for (auto &[name, value] : saved_) {
        if (value) {
          setenv(name.c_str(), value->c_str(), 1);
        } else {
          unsetenv(name.c_str());
        }
      }
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
  };

  class config_dir_test: public ::testing::Test {
  protected:
    void SetUp() override {
      root = test_support::make_temp_dir("cfgdir");
      home = root / "home";
      fs::create_directories(home);
      env.set("HOME", home.string());
      env.set("CONFIGURATION_DIRECTORY", std::nullopt);
      env.set("XDG_CONFIG_HOME", std::nullopt);
      env.set("QUILLMERE_MIGRATE_CONFIG", std::nullopt);
    }

    void TearDown() override {
      fs::remove_all(root);
    }

    // Runs resolve_config_dir and keeps what it wrote to the standard streams.
    fs::path resolve() {
      ::testing::internal::CaptureStdout();
      ::testing::internal::CaptureStderr();
      auto dir = platf::resolve_config_dir();
      out = ::testing::internal::GetCapturedStdout();
      err = ::testing::internal::GetCapturedStderr();
      return dir;
    }

    void make_legacy() {
      fs::path legacy = home / ".config/quillmere";
      fs::create_directories(legacy / "credentials");
      std::ofstream(legacy / "quillmere.conf") << "port = 48000\n";
      std::ofstream(legacy / "credentials/cacert.pem") << "pem";
      fs::create_symlink("quillmere.conf", legacy / "link.conf");
    }

    static std::string quoted(const fs::path &p) {
      std::ostringstream s;
      s << p;
      return s.str();
    }

    env_guard_t env;
    fs::path root;
    fs::path home;
    std::string out;
    std::string err;
  };

  TEST_F(config_dir_test, choice_by_environment) {
    EXPECT_EQ(resolve(), home / ".config/quillmere");

    env.set("XDG_CONFIG_HOME", (root / "xdg").string());
    EXPECT_EQ(resolve(), root / "xdg/quillmere");

    env.set("CONFIGURATION_DIRECTORY", (root / "cd").string());
    EXPECT_EQ(resolve(), root / "cd/quillmere");

    // An empty value counts as unset.
    env.set("CONFIGURATION_DIRECTORY", "");
    EXPECT_EQ(resolve(), root / "xdg/quillmere");
    env.set("XDG_CONFIG_HOME", "");
    EXPECT_EQ(resolve(), home / ".config/quillmere");

    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fs::exists(home / ".config")) << "choosing the folder creates nothing";
  }

  TEST_F(config_dir_test, migration_moves_legacy_folder) {
    make_legacy();
    env.set("CONFIGURATION_DIRECTORY", (root / "cd").string());
    env.set("QUILLMERE_MIGRATE_CONFIG", "1");

    fs::path chosen = root / "cd/quillmere";
    fs::path legacy = home / ".config/quillmere";
    EXPECT_EQ(resolve(), chosen);
    EXPECT_EQ(out, "Migrating config from " + quoted(legacy) + " to " + quoted(chosen) + "\n");
    EXPECT_EQ(err, "");
    EXPECT_FALSE(fs::exists(legacy));
    EXPECT_TRUE(fs::is_regular_file(chosen / "quillmere.conf"));
    EXPECT_TRUE(fs::is_regular_file(chosen / "credentials/cacert.pem"));
    EXPECT_TRUE(fs::is_symlink(chosen / "link.conf"));
    EXPECT_EQ(fs::read_symlink(chosen / "link.conf"), "quillmere.conf");
  }

  TEST_F(config_dir_test, migration_with_xdg_and_quoted_paths) {
    // A quote in a path is escaped in the message.
    home = root / "ho\"me";
    fs::create_directories(home);
    env.set("HOME", home.string());
    make_legacy();
    env.set("XDG_CONFIG_HOME", (root / "xdg").string());
    env.set("QUILLMERE_MIGRATE_CONFIG", "1");

    EXPECT_EQ(resolve(), root / "xdg/quillmere");
    EXPECT_NE(out.find("ho\\\"me"), std::string::npos) << out;
    EXPECT_TRUE(fs::exists(root / "xdg/quillmere/quillmere.conf"));
  }

  TEST_F(config_dir_test, both_folders_exist) {
    make_legacy();
    fs::path chosen = root / "cd/quillmere";
    fs::path legacy = home / ".config/quillmere";
    fs::create_directories(chosen);
    env.set("CONFIGURATION_DIRECTORY", (root / "cd").string());
    env.set("QUILLMERE_MIGRATE_CONFIG", "1");

    EXPECT_EQ(resolve(), chosen);
    EXPECT_EQ(err, "Config exists in both " + quoted(legacy) + " and " + quoted(chosen) + ". Using " + quoted(chosen) +
                     " for config\nIt is recommended to remove " + quoted(legacy) + "\n");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::exists(legacy / "quillmere.conf"));
    EXPECT_FALSE(fs::exists(chosen / "quillmere.conf"));
  }

  TEST_F(config_dir_test, migration_needs_exactly_one) {
    make_legacy();
    env.set("CONFIGURATION_DIRECTORY", (root / "cd").string());
    for (const char *value : {"yes", "11", "true", "", " 1"}) {
      env.set("QUILLMERE_MIGRATE_CONFIG", value);
      EXPECT_EQ(resolve(), root / "cd/quillmere") << value;
      EXPECT_EQ(out, "") << value;
      EXPECT_TRUE(fs::exists(home / ".config/quillmere/quillmere.conf")) << value;
      EXPECT_FALSE(fs::exists(root / "cd/quillmere")) << value;
    }

    // Without CONFIGURATION_DIRECTORY or XDG_CONFIG_HOME nothing moves.
    env.set("CONFIGURATION_DIRECTORY", std::nullopt);
    env.set("QUILLMERE_MIGRATE_CONFIG", "1");
    EXPECT_EQ(resolve(), home / ".config/quillmere");
    EXPECT_EQ(out, "");
    EXPECT_TRUE(fs::exists(home / ".config/quillmere/quillmere.conf"));
  }

  TEST_F(config_dir_test, failed_copy_keeps_legacy_folder) {
    make_legacy();
    // The chosen folder cannot be created under a regular file.
    std::ofstream(root / "not_a_dir") << "x";
    env.set("CONFIGURATION_DIRECTORY", (root / "not_a_dir").string());
    env.set("QUILLMERE_MIGRATE_CONFIG", "1");

    fs::path legacy = home / ".config/quillmere";
    EXPECT_EQ(resolve(), legacy);
    EXPECT_EQ(err.rfind("Migration failed: ", 0), 0u) << err;
    EXPECT_TRUE(fs::exists(legacy / "quillmere.conf"));
  }

  TEST(config_dir, computed_once) {
    fs::path first;
    fs::path second;
    std::thread a {[&] { first = platf::application_data_dir(); }};
    std::thread b {[&] { second = platf::application_data_dir(); }};
    a.join();
    b.join();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.filename(), "quillmere");
    EXPECT_EQ(platf::application_data_dir(), first);
  }

}  // namespace
