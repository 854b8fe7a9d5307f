// Shared helpers of the application manager tests: a private folder with
// an apps.json and box art, the list read from it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "proc/detail/images.h"
#include "proc/proc.h"
#include "support/process.h"

namespace proc_test {

  inline const std::string png_bytes = std::string {"\x89PNG\r\n\x1a\n", 8} + "image data";

  inline void write_file(const std::filesystem::path &path, const std::string &content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out {path, std::ios::binary};
    out << content;
  }

  // A private folder that is also the shared data folder, with apps.json
  // and the state files (where the id aliases go) pointed at by the
  // configuration.
  class app_dir_t {
  public:
    explicit app_dir_t(const std::string &tag):
        dir {test_support::make_temp_dir(tag)} {
      proc::detail::set_shared_data_dir(dir.string());
      proc::detail::set_covers_dir((dir / "covers").string());
      std::unique_lock lock {config::config_lock};
      saved_nvhttp_ = config::nvhttp;
      config::stream.file_apps = (dir / "apps.json").string();
      config::nvhttp.file_state = (dir / "state.json").string();
      config::nvhttp.kestrabel_file_state = (dir / "aux_state.json").string();
      config::input.enable_input_only_mode = false;
    }

    ~app_dir_t() {
      proc::proc.terminate(false, false, false);
      {
        std::lock_guard lock {proc::proc_mutex};
        proc::proc.apps.clear();
      }
      proc::detail::set_shared_data_dir({});
      proc::detail::set_covers_dir({});
      {
        std::unique_lock lock {config::config_lock};
        config::nvhttp = saved_nvhttp_;
      }
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }

    app_dir_t(const app_dir_t &) = delete;
    app_dir_t &operator=(const app_dir_t &) = delete;

    // Writes {"version": 2, "apps": apps} and reads it.
    void load(const nlohmann::json &apps, bool input_only_mode = false) {
      write_file(dir / "apps.json", nlohmann::json {{"version", 2}, {"apps", apps}}.dump());
      {
        std::unique_lock lock {config::config_lock};
        config::input.enable_input_only_mode = input_only_mode;
      }
      proc::refresh(false);
    }

    std::string apps_file() const {
      std::ifstream in {dir / "apps.json", std::ios::binary};
      return {std::istreambuf_iterator<char> {in}, {}};
    }

    std::filesystem::path dir;

  private:
    config::nvhttp_t saved_nvhttp_;
  };

  // Pid of the newest child of this test whose command line holds the
  // program and argument (or only the program), read from /proc.
  inline pid_t child_running(const std::string &program, const std::string &argument = {}) {
    std::string needle = argument.empty() ? program : program + '\0' + argument;
    pid_t found = 0;
    for (const auto &entry : std::filesystem::directory_iterator {"/proc"}) {
      auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      std::ifstream stat_file {entry.path() / "stat"};
      std::string stat;
      std::getline(stat_file, stat);
      auto close = stat.rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      std::istringstream rest {stat.substr(close + 2)};
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent != ::getpid() || state == 'Z') {
        continue;
      }
      std::ifstream cmd_file {entry.path() / "cmdline"};
      std::string cmdline {std::istreambuf_iterator<char> {cmd_file}, {}};
      if (cmdline.find(needle) != std::string::npos) {
        found = std::max(found, static_cast<pid_t>(std::stoi(name)));
      }
    }
    return found;
  }

}  // namespace proc_test
