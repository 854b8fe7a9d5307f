// What the Steam and Lutris auto-syncs share: the background thread (it
// keeps the settings the last apply handed over, runs a pass, then waits 30
// seconds or until the settings change or a stop is asked for), the course
// of one pass and the merge into the application list.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/logging.h"
#include "platform/linux/catalog/app_list_hook.h"

namespace platf::catalog::detail {

  inline constexpr std::uint64_t fnv_start = 0x14650fb0739d0383ull;
  inline constexpr std::uint64_t fnv_prime = 0x100000001b3ull;

  inline void fnv_fold(std::uint64_t &value, std::string_view text) {
    for (unsigned char b : text) {
      value = (value ^ b) * fnv_prime;
    }
  }

  inline void fnv_separator(std::uint64_t &value, unsigned char separator) {
    value = (value ^ separator) * fnv_prime;
  }

  // Folds a path's text and the separator; unless the path is empty, then
  // its size and its modification time (file clock ticks), each followed by
  // the separator. One that cannot be read folds "missing" or "unstatable",
  // followed by the separator only with `separate_failures`.
  inline void fnv_file(std::uint64_t &value, const std::filesystem::path &path, unsigned char separator, bool separate_failures) {
    fnv_fold(value, path.generic_string());
    fnv_separator(value, separator);
    if (path.empty()) {
      return;
    }
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    fnv_fold(value, ec ? std::string {"missing"} : std::to_string(size));
    if (!ec || separate_failures) {
      fnv_separator(value, separator);
    }
    const auto time = std::filesystem::last_write_time(path, ec);
    fnv_fold(value, ec ? std::string {"unstatable"} : std::to_string(time.time_since_epoch().count()));
    if (!ec || separate_failures) {
      fnv_separator(value, separator);
    }
  }

  // What a pass remembers across passes: the library's fingerprint at the
  // last completed import and when an import is due anyway.
  struct pass_state_t {
    bool completed = false;
    std::uint64_t fingerprint = 0;
    std::chrono::steady_clock::time_point due {};

    bool unchanged(std::uint64_t now_fingerprint) const {
      return completed && now_fingerprint == fingerprint && std::chrono::steady_clock::now() < due;
    }

    void complete(std::uint64_t now_fingerprint) {
      fingerprint = now_fingerprint;
      due = std::chrono::steady_clock::now() + std::chrono::seconds {300};
      completed = true;
    }
  };

  // Prepares the covers with `prepare` (given the data folder) without the
  // list's lock, then reads, merges with `merge` and saves the list under
  // it. True when saved, false when the merge changed nothing, nothing when
  // the list could not be read or saved. `library` starts the log line.
  template<class prepare_t, class merge_t>
  std::optional<bool> merge_into_app_list(std::string_view library, prepare_t prepare, merge_t merge) {
    auto hook = app_list_hook();
    if (!hook.mutex || !hook.file || !hook.save || !hook.data_dir) {
      return std::nullopt;
    }
    prepare(hook.data_dir());
    const auto file = hook.file();
    std::lock_guard lock {*hook.mutex};
    const std::string text = read_text_file(file);
    if (text.empty()) {
      return std::nullopt;
    }
    nlohmann::json document = nlohmann::json::parse(text);
    if (!merge(document)) {
      return false;
    }
    if (!hook.save(document)) {
      QM_LOG(warning) << library << " auto-sync could not save applications";
      return std::nullopt;
    }
    return true;
  }

  // One pass of a worker: with the import on, `read` gives the games (or
  // nothing), and unless their fingerprint is unchanged and no import is
  // due, `import` merges them; an import that read the list completes the
  // pass state. Failures are logged, never thrown.
  template<class settings_t, class read_t, class fingerprint_t, class import_t>
  void run_pass(std::string_view library, const settings_t &settings, pass_state_t &state, read_t read, fingerprint_t fingerprint,
                import_t import) {
    if (!settings.enabled || !settings.auto_sync) {
      return;
    }
    try {
      auto games = read();
      if (!games) {
        return;
      }
      const std::uint64_t now_fingerprint = fingerprint(*games);
      if (state.unchanged(now_fingerprint)) {
        return;
      }
      if (import(std::move(*games)).has_value()) {
        state.complete(now_fingerprint);
      }
    } catch (const std::exception &e) {
      QM_LOG(warning) << library << " auto-sync failed: " << e.what();
    } catch (...) {
      QM_LOG(warning) << library << " auto-sync failed with an unknown error";
    }
  }

  template<class settings_t>
  class sync_worker_t {
  public:
    using pass_t = std::function<void(const settings_t &, pass_state_t &)>;

    explicit sync_worker_t(pass_t pass): pass_ {std::move(pass)} {}

    ~sync_worker_t() {
      stop();
    }

    void start() {
      std::lock_guard lock {mutex_};
      if (thread_.joinable()) {
        return;
      }
      stop_requested_ = false;
      thread_ = std::thread {[this] {
        loop();
      }};
    }

    void stop() {
      std::thread ending;
      {
        std::lock_guard lock {mutex_};
        stop_requested_ = true;
        ending = std::move(thread_);
      }
      condition_.notify_all();
      if (ending.joinable()) {
        ending.join();
      }
    }

    bool running() {
      std::lock_guard lock {mutex_};
      return thread_.joinable();
    }

    // Hands over new settings; the thread wakes and imports at once.
    void apply(const settings_t &settings) {
      {
        std::lock_guard lock {mutex_};
        settings_ = settings;
        ++generation_;
      }
      condition_.notify_all();
    }

    // Waits until a pass that began after the latest apply has ended.
    bool wait_for_pass(std::chrono::milliseconds timeout) {
      std::unique_lock lock {mutex_};
      const std::uint64_t wanted = generation_;
      return condition_.wait_for(lock, timeout, [&] {
        return passes_ > 0 && passed_generation_ >= wanted;
      });
    }

  private:
    void loop() {
      pass_state_t state;
      std::uint64_t last_generation = 0;
      while (true) {
        settings_t settings;
        std::uint64_t generation;
        {
          std::lock_guard lock {mutex_};
          if (stop_requested_) {
            return;
          }
          settings = settings_;
          generation = generation_;
        }
        if (generation != last_generation) {
          state.completed = false;
        }
        pass_(settings, state);
        std::unique_lock lock {mutex_};
        ++passes_;
        passed_generation_ = generation;
        condition_.notify_all();
        // Compared with the generation this pass ran with: settings handed
        // over during the pass start the next one at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {30};
        condition_.wait_until(lock, deadline, [&] {
          return stop_requested_ || generation_ != generation;
        });
        if (stop_requested_) {
          return;
        }
        last_generation = generation;
      }
    }

    pass_t pass_;
    std::mutex mutex_;
    std::condition_variable condition_;
    settings_t settings_ {};  // guarded by mutex_
    std::uint64_t generation_ = 0;  // raised by every apply; guarded by mutex_
    std::uint64_t passed_generation_ = 0;  // of the last finished pass; guarded by mutex_
    std::uint64_t passes_ = 0;  // guarded by mutex_
    bool stop_requested_ = false;  // guarded by mutex_
    std::thread thread_;  // guarded by mutex_
  };

}  // namespace platf::catalog::detail
