// Shared helpers of the application manager tests: a private folder with
// an apps.json and box art, the list read from it.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <sstream>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "proc/detail/images.h"
#include "proc/proc.h"
#include "support/proc_files.h"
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
    const std::string needle = argument.empty() ? program : program + '\0' + argument;
    const auto found = test_support::children_running(::getpid(), needle);
    return found.empty() ? 0 : found.back();
  }

  // child_running for a child just launched, polled for a bounded while.
  // posix_spawn returns once the child has its new memory, a moment before
  // the kernel records the new command line; until then the child's cmdline
  // reads empty, which a loaded machine stretches long enough to see.
  inline pid_t started_child(const std::string &program, const std::string &argument = {},
                             std::chrono::milliseconds limit = std::chrono::seconds {20}) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const pid_t pid = child_running(program, argument); pid != 0 || std::chrono::steady_clock::now() >= deadline) {
        return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
  }

}  // namespace proc_test
