// The command line of the host, driven through the built program: usage,
// flags, configuration file paths, "name=value" overrides, commands and the
// credentials the "--creds" command stores.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/host_child.h"
#include "support/host_config.h"
#include "support/process.h"

namespace {

  namespace fs = std::filesystem;

  test_support::process_result_t run_host(const test_support::host_config_dir_t &dir, const std::vector<std::string> &args) {
    test_support::process_options_t options;
    options.env = dir.env();
    options.timeout = std::chrono::seconds {60};
    return test_support::run_process(test_support::quillmere_argv(args), options);
  }

  bool shows_usage(const std::string &out) {
    return out.find("Linux maintenance (native packages):") != std::string::npos &&
           out.find(" [options] [/path/to/configuration_file] [--cmd]\n") != std::string::npos &&
           out.find("        -p | Enable/Disable UPnP\n") != std::string::npos;
  }

  // SHA-256 of password + salt, 64 upper-case hex digits, last byte first.
  // The slow salted hash the credentials file holds:
  // "pbkdf2-sha256$<iterations>$" and PBKDF2-HMAC-SHA256 in upper-case hex.
  std::string expected_hash(const std::string &password, const std::string &salt) {
    constexpr int iterations = 600000;
    unsigned char digest[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), reinterpret_cast<const unsigned char *>(salt.data()),
                      static_cast<int>(salt.size()), iterations, EVP_sha256(), sizeof(digest), digest);
    std::string hex = "pbkdf2-sha256$" + std::to_string(iterations) + "$";
    constexpr char digits[] = "0123456789ABCDEF";
    for (unsigned char byte : digest) {
      hex.push_back(digits[byte >> 4]);
      hex.push_back(digits[byte & 0xF]);
    }
    return hex;
  }

  // Every byte of every file below `dir`.
  std::string all_file_bytes(const std::string &dir) {
    std::string all;
    for (const auto &entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) {
        all += test_host::read_file(entry.path().string());
      }
    }
    return all;
  }

}  // namespace

TEST(command_line, arguments_and_their_outcome) {
  struct case_t {
    std::vector<std::string> args;
    int exit_code;
    bool usage;  // the usage text on standard output
    std::string in_output;  // expected somewhere in standard output or error
  };
  const std::vector<case_t> cases {
    {{"--help"}, 0, true, ""},
    {{"audio_sink=x", "--help"}, 0, true, ""},
    {{"-0", "--help"}, 0, true, ""},
    // "--version" among other arguments is the command "version".
    {{"--version", "--help"}, 0, false, "Info: Quillmere version: 2.0.0 commit: "},
    // A dash alone changes nothing.
    {{"-", "--version"}, 0, false, ""},
    {{"-x", "--version"}, 1, true, "config: Unrecognized flag: [x]"},
    {{"-0x1", "--version"}, 1, true, "config: Unrecognized flag: [x]"},
    {{"=value", "--version"}, 1, true, ""},
    {{"name=", "--version"}, 1, true, ""},
    // A JSON-valued option that does not parse is not used, and says so;
    // the rest of the configuration applies.
    {{"global_prep_cmd=not json", "--version"}, 0, false, "Option global_prep_cmd is not used: it must be JSON"},
    {{"--nosuch"}, 7, false, "Fatal: Unknown command: nosuch"},
    {{"--help-me", "x"}, 7, false, "Info: Possible commands:"},
  };
  for (const auto &c : cases) {
    std::string joined;
    for (const auto &a : c.args) {
      joined += "[" + a + "] ";
    }
    SCOPED_TRACE(joined);
    test_support::host_config_dir_t dir {"cmdline"};
    auto r = run_host(dir, c.args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_EQ(shows_usage(r.out), c.usage) << r.out;
    if (!c.in_output.empty()) {
      EXPECT_NE((r.out + r.err).find(c.in_output), std::string::npos) << r.out << r.err;
    }
  }
}

TEST(command_line, unknown_command_lists_the_commands_in_order) {
  test_support::host_config_dir_t dir {"cmdline-list"};
  auto r = run_host(dir, {"--nosuch"});
  EXPECT_EQ(r.exit_code, 7);
  const std::regex listing {"Fatal: Unknown command: nosuch\n.*Info: Possible commands:\n.*Info: \tcreds\n.*Info: \thelp\n.*Info: \tversion\n"};
  EXPECT_TRUE(std::regex_search(r.out, listing)) << r.out;
}

TEST(command_line, configuration_file_and_overrides) {
  test_support::host_config_dir_t dir {"cmdline-file"};
  const std::string first = dir.path("first.conf"), second = dir.path("second.conf");
  {
    std::ofstream out {second};
    out << "audio_sink = from_file\nvirtual_sink = from_file\n";
  }

  // The second path wins; the command line's value wins over the file's,
  // and the later of two equal names wins.
  auto r = run_host(dir, {first, second, "virtual_sink=one", "virtual_sink=two", "--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(fs::exists(first));
  EXPECT_NE(r.out.find("config: 'audio_sink' = from_file"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("config: 'virtual_sink' = two"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("config: 'virtual_sink' = one"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("config: 'virtual_sink' = from_file"), std::string::npos) << r.out;

  // A missing configuration file is created empty, with its folder.
  const std::string nested = dir.base + "/new/folder/q.conf";
  fs::create_directories(dir.base + "/new/folder");
  r = run_host(dir, {nested, "--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_EQ(fs::file_size(nested), 0u);
}

TEST(command_line, missing_configuration_folder_and_file_are_created) {
  test_support::host_config_dir_t dir {"cmdline-fresh"};
  // Only the application list stays: the host makes the folder's file itself.
  fs::remove(dir.path("quillmere.conf"));
  auto r = run_host(dir, {"port=" + std::to_string(dir.port), "--version"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir.path("quillmere.conf")));
  EXPECT_EQ(fs::file_size(dir.path("quillmere.conf")), 0u);
}

TEST(creds, stores_a_salted_hash_never_the_password) {
  test_support::host_config_dir_t dir {"creds"};
  const std::string password = "s3cr.et-Pass";
  auto r = run_host(dir, {"--creds", "alice", password, "ignored"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("New credentials have been created"), std::string::npos) << r.out;

  // By default the credentials are members of the primary state file.
  const auto doc = nlohmann::json::parse(test_host::read_file(dir.path("marrowby_state.json")));
  EXPECT_EQ(doc.at("username"), "alice");
  const std::string salt = doc.at("salt");
  EXPECT_TRUE(std::regex_match(salt, std::regex {"[A-Za-z0-9!%&()=-]{16}"})) << salt;
  EXPECT_EQ(doc.at("password"), expected_hash(password, salt));
  EXPECT_EQ(all_file_bytes(dir.base).find(password), std::string::npos);
  EXPECT_EQ((r.out + r.err).find(password), std::string::npos);

  // Again with the same password: a fresh salt, so a different hash; other
  // members of the file are kept.
  {
    auto kept = doc;
    kept["root"] = {{"note", "kept"}};
    std::ofstream out {dir.path("marrowby_state.json"), std::ios::trunc};
    out << kept.dump();
  }
  r = run_host(dir, {"--creds", "alice", password});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const auto again = nlohmann::json::parse(test_host::read_file(dir.path("marrowby_state.json")));
  EXPECT_NE(again.at("salt"), salt);
  EXPECT_EQ(again.at("password"), expected_hash(password, again.at("salt")));
  EXPECT_EQ(again.at("root").at("note"), "kept");
}

TEST(creds, missing_word_or_help_prints_the_usage_and_changes_nothing) {
  const std::vector<std::vector<std::string>> cases {
    {"--creds"},
    {"--creds", "alice"},
    {"--creds", "help", "secret"},
    {"--creds", "alice", "help"},
  };
  for (const auto &args : cases) {
    SCOPED_TRACE(args.size() > 1 ? args[1] : "(none)");
    test_support::host_config_dir_t dir {"creds-usage"};
    auto r = run_host(dir, args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(shows_usage(r.out)) << r.out;
    EXPECT_FALSE(fs::exists(dir.path("marrowby_state.json")) &&
                 test_host::read_file(dir.path("marrowby_state.json")).find("username") != std::string::npos);
  }
}

TEST(creds, unreadable_credentials_file_fails_without_writing) {
  test_support::host_config_dir_t dir {"creds-bad"};
  const std::string creds = dir.path("creds.json");
  {
    std::ofstream out {creds};
    out << "{ not json";
  }
  auto r = run_host(dir, {"credentials_file=" + creds, "--creds", "alice", "pw"});
  EXPECT_EQ(r.exit_code, 255) << r.out << r.err;
  EXPECT_NE(r.out.find("Couldn't read user credentials: "), std::string::npos) << r.out;
  EXPECT_EQ(test_host::read_file(creds), "{ not json");
}
