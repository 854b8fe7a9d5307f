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
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>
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

  // The names in the manager's list, without the built-in "Terminate" entry
  // it adds.
  inline std::vector<std::string> manager_names() {
    std::vector<std::string> names;
    for (const auto &app : proc::get_apps()) {
      if (app.name != "Terminate") {
        names.push_back(app.name);
      }
    }
    return names;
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
      proc::proc.terminate(false, false, false, false);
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

  // The services above the manager, recorded: what an application's end
  // asked of displays and the configuration. Installed for the fixture's
  // life.
  class recorded_services_t {
  public:
    explicit recorded_services_t(bool other_stream = false):
        other_stream_ {std::make_shared<std::atomic<bool>>(other_stream)},
        calls_ {std::make_shared<calls_t>()} {
      proc::lifecycle_services_t services;
      auto calls = calls_;
      auto other = other_stream_;
      services.other_stream_active = [other] {
        return other->load();
      };
      services.release_display_client = [calls](const std::string &id, std::uint64_t generation) {
        calls->add("release " + id + " " + std::to_string(generation));
      };
      services.cancel_scheduled_revert = [calls] {
        calls->add("cancel");
      };
      services.schedule_revert = [calls](std::chrono::milliseconds delay, const std::string &reason) {
        calls->add("schedule " + std::to_string(delay.count()) + " " + reason);
      };
      services.revert_now = [calls] {
        calls->add("revert");
      };
      services.apply_config = [calls] {
        calls->add("apply");
      };
      proc::set_lifecycle_services(std::move(services));
    }

    ~recorded_services_t() {
      proc::proc.join_config_apply();
      proc::set_lifecycle_services({});
    }

    recorded_services_t(const recorded_services_t &) = delete;
    recorded_services_t &operator=(const recorded_services_t &) = delete;

    std::vector<std::string> calls() {
      proc::proc.join_config_apply();
      std::lock_guard lock {calls_->mutex};
      return calls_->list;
    }

    void set_other_stream(bool on) {
      *other_stream_ = on;
    }

  private:
    struct calls_t {
      std::mutex mutex;
      std::vector<std::string> list;
      void add(std::string call) {
        std::lock_guard lock {mutex};
        list.push_back(std::move(call));
      }
    };
    std::shared_ptr<std::atomic<bool>> other_stream_;
    std::shared_ptr<calls_t> calls_;
  };

  inline const std::string game_uuid = "11111111-2222-4333-8444-555555555555";

  // Loads one entry named "Game" and finds it in the list.
  inline proc::ctx_t load_app(app_dir_t &dir, nlohmann::json entry) {
    entry["uuid"] = game_uuid;
    entry["name"] = "Game";
    dir.load(nlohmann::json::array({entry}));
    auto app = proc::find_app_by_uuid("0", game_uuid);
    EXPECT_TRUE(app);
    return app.value_or(proc::ctx_t {});
  }

  // Polls until the condition holds, at most `limit`.
  template<class F>
  bool eventually(F condition, std::chrono::milliseconds limit = std::chrono::seconds {20}) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (condition()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    return condition();
  }

  inline bool logged(const std::vector<std::string> &lines, const std::string &fragment) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
      return line.find(fragment) != std::string::npos;
    });
  }

  // A process of this program's run with that command line, wherever it
  // hangs in the tree (zombies left out); 0 when none.
  pid_t process_running(const std::string &program, const std::string &argument);

}  // namespace proc_test
