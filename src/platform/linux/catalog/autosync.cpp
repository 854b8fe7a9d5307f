// Steam and Lutris auto-sync managers: thread lifetime and settings.
#include "platform/linux/catalog/autosync.h"

#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <thread>

namespace platf {

  namespace {

    // One library's manager. The thread only waits for now: no library is
    // scanned yet, but the settings are kept and the thread is owned, woken
    // and joined as the scanning one will be.
    class manager_t {
    public:
      void start() {
        std::lock_guard lk {mutex_};
        if (thread_.joinable()) {
          return;
        }
        stop_ = false;
        thread_ = std::thread {[this] {
          loop();
        }};
      }

      void stop() {
        std::thread ending;
        {
          std::lock_guard lk {mutex_};
          stop_ = true;
          ending = std::move(thread_);
        }
        condition_.notify_all();
        if (ending.joinable()) {
          ending.join();
        }
      }

      void apply(autosync_vars_t &vars, std::initializer_list<const char *> names) {
        {
          std::lock_guard lk {mutex_};
          for (const char *name : names) {
            auto it = vars.find(name);
            if (it != vars.end()) {
              settings_[name] = std::move(it->second);
              vars.erase(it);
            } else {
              settings_.erase(name);
            }
          }
          ++generation_;
        }
        condition_.notify_all();
      }

      bool running() {
        std::lock_guard lk {mutex_};
        return thread_.joinable();
      }

    private:
      void loop() {
        std::unique_lock lk {mutex_};
        condition_.wait(lk, [this] {
          return stop_;
        });
      }

      std::mutex mutex_;
      std::condition_variable condition_;
      bool stop_ = false;  // guarded by mutex_
      std::uint64_t generation_ = 0;  // settings changes; guarded by mutex_
      autosync_vars_t settings_;  // guarded by mutex_
      std::thread thread_;  // guarded by mutex_
    };

    manager_t &steam_manager() {
      static manager_t m;
      return m;
    }

    manager_t &lutris_manager() {
      static manager_t m;
      return m;
    }

  }  // namespace

  namespace steam::autosync {

    void start() {
      steam_manager().start();
    }

    void stop() {
      steam_manager().stop();
    }

    void apply_config(autosync_vars_t &vars) {
      steam_manager().apply(vars, {"steam_enabled", "steam_auto_sync", "steam_sync_all_installed", "steam_recent_games",
                                   "steam_recent_max_age_days", "steam_autosync_remove_uninstalled",
                                   "steam_include_tools", "steam_exclude_games"});
    }

    bool running() {
      return steam_manager().running();
    }

  }  // namespace steam::autosync

  namespace lutris::autosync {

    void start() {
      lutris_manager().start();
    }

    void stop() {
      lutris_manager().stop();
    }

    void apply_config(autosync_vars_t &vars) {
      lutris_manager().apply(vars, {"lutris_enabled", "lutris_auto_sync", "lutris_autosync_remove_uninstalled",
                                    "lutris_include_steam", "lutris_exclude_games"});
    }

    bool running() {
      return lutris_manager().running();
    }

  }  // namespace lutris::autosync

}  // namespace platf
