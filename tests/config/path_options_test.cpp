// What the options naming the host's files accept: a readable file of the
// right kind, or a path the host may create; at start-up only the kind.
#include "config/path_options.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/config_file.h"
#include "support/process.h"

namespace {

  namespace fs = std::filesystem;

  class path_options_test: public testing::Test {
  protected:
    void SetUp() override { dir = test_support::make_temp_dir("path-options"); }

    void TearDown() override {
      std::error_code ec;
      fs::permissions(dir / "locked", fs::perms::owner_all, ec);
      fs::remove_all(dir, ec);
    }

    std::string file(const std::string &name, const std::string &text) {
      std::ofstream {dir / name} << text;
      return (dir / name).string();
    }

    fs::path dir;
  };

  TEST_F(path_options_test, each_option_takes_its_kind_of_file_or_a_creatable_path) {
    using config::path_check_e;
    const auto cert = file("cert.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
    const auto key = file("key.pem", "-----BEGIN PRIVATE KEY-----\nMIIE\n-----END PRIVATE KEY-----\n");
    const auto json_text = file("list.json", R"({"apps": []})");
    const auto empty = file("empty.json", "");
    const auto text = file("notes.txt", "{not json");
    fs::create_directories(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "nothing", dir / "dangling");
    fs::create_directories(dir / "locked");
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const bool root = ::geteuid() == 0;  // writes anywhere: the locked folder proves nothing then
    const fs::path config_folder = platf::application_data_dir();
    fs::create_directories(config_folder / "path-options-logs");
    const bool config_folder_holds_dir = !fs::relative(dir, config_folder).empty() && *fs::relative(dir, config_folder).begin() != "..";

    struct case_t {
      const char *name;
      std::string path;
      path_check_e depth;
      bool fit;
    };
    const case_t cases[] {
      {"cert", cert, path_check_e::kind, true},
      {"cert", key, path_check_e::kind, false},
      {"cert", text, path_check_e::kind, false},
      {"pkey", key, path_check_e::kind, true},
      {"pkey", cert, path_check_e::kind, false},
      {"cert", (dir / "folder").string(), path_check_e::kind, false},
      {"cert", (dir / "fifo").string(), path_check_e::kind, false},
      {"cert", (dir / "dangling").string(), path_check_e::kind, false},
      {"cert", (dir / "new" / "deeper" / "cert.pem").string(), path_check_e::kind, true},
      {"file_apps", json_text, path_check_e::content, true},
      {"file_apps", empty, path_check_e::content, true},
      {"file_apps", text, path_check_e::content, false},
      {"file_apps", text, path_check_e::kind, true},  // the host reports a broken list itself
      {"file_state", "/dev/zero", path_check_e::kind, false},
      // The console's records are a state file of the host's as well.
      {"kestrabel_file_state", "/dev/zero", path_check_e::kind, false},
      {"kestrabel_file_state", key, path_check_e::content, false},
      {"kestrabel_file_state", (dir / "folder").string(), path_check_e::kind, false},
      {"kestrabel_file_state", (dir / "new" / "console.json").string(), path_check_e::kind, true},
      {"credentials_file", (dir / "folder").string(), path_check_e::kind, false},
      // A log of its own: named as a log, in the configuration folder or
      // under /var/log.
      {"log_path", (config_folder / "path-options-logs" / "host.log").string(), path_check_e::kind, true},
      {"log_path", (config_folder / "path-options-logs" / "host.txt").string(), path_check_e::kind, false},
      {"log_path", text, path_check_e::content, false},
      {"log_path", (dir / "host.log").string(), path_check_e::kind, config_folder_holds_dir},
      {"log_path", (config_folder / "path-options-logs").string(), path_check_e::kind, false},
      {"log_path", "/etc/passwd", path_check_e::kind, false},
      {"log_path", "/var/log/quillmere/host.log", path_check_e::kind, root},
      {"file_apps", "", path_check_e::kind, false},
      {"port", text, path_check_e::content, true},  // not a path option
    };
    for (const auto &c : cases) {
      const auto problem = config::path_option_problem(c.name, c.path, c.depth);
      EXPECT_EQ(problem.empty(), c.fit) << c.name << " = " << c.path << ": " << problem;
      EXPECT_EQ(problem.find("not json"), std::string::npos) << "what the file holds is never shown";
    }
    fs::remove_all(config_folder / "path-options-logs");
    EXPECT_TRUE(config::is_checked_path_option("credentials_file"));
    EXPECT_TRUE(config::is_checked_path_option("kestrabel_file_state"));
    EXPECT_FALSE(config::is_checked_path_option("marrowby_name"));
  }

}  // namespace
