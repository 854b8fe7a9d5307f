// Session history database: a record of every stream and its samples, kept
// in SQLite beside the primary state file.
//
// The lifecycle is in place (settings, open/close, writer and sampler
// state); the database itself is not written yet.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace session_history {

  // What the configuration publishes for the writer, the sampler and the
  // pruning; guarded by settings_mutex.
  struct settings_t {
    bool enabled = true;
    std::uint32_t retention_days = 0;  // 0: keep forever
    std::uint64_t size_limit_bytes = 0;  // 0: no limit
  };

  extern std::mutex settings_mutex;
  extern settings_t settings;  // guarded by settings_mutex

  // Serialises opening, closing and starting of the history's threads. The
  // callers of init, start_sampler, schedule_prune, stop_sampler and
  // stop_writer hold it; shutdown takes it itself.
  extern std::mutex lifecycle_mutex;

  // Set once at start-up, emptied by shutdown; guarded by lifecycle_mutex.
  extern std::string database_path;

  // Where the store's messages go (level 0 debug, 1 info, 2 warning,
  // 3 error); null drops them. Installed by main.
  using log_hook_t = void (*)(int level, const std::string &text);
  void set_log_hook(log_hook_t hook);

  // Moves the legacy database into its own folder when the legacy file
  // exists and the new one does not; true when it moved it.
  bool move_legacy_file(const std::filesystem::path &legacy, const std::filesystem::path &target);

  // Opens the database and starts the writer (nothing when disabled by the
  // settings). Caller holds lifecycle_mutex.
  void init();

  // Enabled by configuration, writer running, database open.
  bool is_enabled();

  // Caller holds lifecycle_mutex for these four.
  void start_sampler();  // once; a second call while it runs does nothing
  void schedule_prune();
  void stop_sampler();
  void stop_writer();

  // Stops the sampler and the writer; takes lifecycle_mutex.
  void shutdown();

  // Publishes new settings and opens or closes the history to match them
  // (a reload of the configuration); takes lifecycle_mutex.
  void apply_settings(const settings_t &next);

}  // namespace session_history
