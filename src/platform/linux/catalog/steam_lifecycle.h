// The building blocks with which the application manager finds a launched
// game's own processes and ends them: a snapshot of the current user's
// processes read from /proc, path predicates, the Steam client names that
// never count as the game's, the per-launch tracker and a process
// controller over signals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platf::steam::lifecycle {

  struct process_info_t {
    std::uint64_t pid = 0;
    std::uint64_t parent_pid = 0;
    std::filesystem::path exe;  // empty when it cannot be read
    std::filesystem::path cwd;
    std::vector<std::string> argv;
    std::uint64_t start_time = 0;  // clock ticks since boot; tells a reused pid apart
    std::uint32_t steam_app_id = 0;  // from SteamAppId in the environment; filled only where asked for

    // Whether any argument, taken as a path, lies within `directory`.
    bool argv_within(const std::filesystem::path &directory) const;
  };

  struct process_snapshot {
    bool complete = true;  // false when a process of the user could not be read
    std::map<std::uint64_t, process_info_t> processes;
  };

  struct tracked_tree_t {
    std::uint64_t root_pid = 0;
    std::filesystem::path install_dir;  // normalised
    std::map<std::uint64_t, process_info_t> processes;  // as first associated
  };

  class process_snapshot_provider {
  public:
    virtual ~process_snapshot_provider() = default;
    // Nothing when /proc cannot be listed.
    virtual std::optional<process_snapshot> snapshot() = 0;
  };

  class process_controller {
  public:
    virtual ~process_controller() = default;
    // SIGKILL when forced, else SIGTERM; true when it was sent.
    virtual bool signal(std::uint64_t pid, bool force) = 0;
    virtual bool exists(std::uint64_t pid) = 0;
    // True when the recorded start time is 0 or equals the current one.
    virtual bool same_process(std::uint64_t pid, const process_info_t &recorded) = 0;
    // Sleeps the whole time, also through signals.
    virtual void sleep_ms(std::int64_t milliseconds) = 0;
    // Signals the recorded process only while it is the same one (a start
    // time of 0 counts as the same): SIGKILL when forced, else SIGTERM;
    // true when it was sent.
    virtual bool signal_tracked(std::uint64_t pid, const process_info_t &recorded, bool force) = 0;
  };

  // The processes of the current user, from /proc.
  std::optional<process_snapshot> scan_procfs();

  // Parent pid and start time from /proc/<pid>/stat.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> read_proc_stat(std::uint64_t pid);

  // The provider and controller on the system's own calls.
  std::shared_ptr<process_snapshot_provider> make_procfs_provider();
  std::shared_ptr<process_controller> make_native_controller();

  // Weakly canonical (else absolute, else unchanged), lexically normal.
  std::filesystem::path normalize_path(const std::filesystem::path &path);

  // Whether `candidate` lies within `directory` (or is it); false for an
  // empty one.
  bool path_within(const std::filesystem::path &candidate, const std::filesystem::path &directory);

  // The Steam client's own programs, by file name, any case.
  bool is_steam_client_process(const std::string &path);

  // Deeper in the tree first, higher pid first at equal depth (stable).
  void sort_children_first(std::vector<std::uint64_t> &pids, const tracked_tree_t &tree);

  // The pid is one of the tree's, the same process and still there; false
  // for a pid outside the tree.
  bool still_running(const tracked_tree_t &tree, process_controller &controller, std::uint64_t pid);

  struct terminate_options_t {
    std::int64_t grace_ms = 5000;
    std::int64_t poll_ms = 25;
  };

  struct terminate_result_t {
    std::size_t term = 0;
    std::size_t kill = 0;
    std::size_t skipped = 0;
    bool complete = true;  // none of the signalled processes still runs
  };

  // Ends a set of processes children first: SIGTERM to each that is still
  // the recorded process, the grace period for them to go, then SIGKILL to
  // those that stayed.
  terminate_result_t terminate_processes(const std::map<std::uint64_t, process_info_t> &candidates, process_controller &controller,
                                         const terminate_options_t &options);

  // One launch's tracking state; its owner serialises every use.
  class game_tracker_t {
  public:
    explicit game_tracker_t(std::shared_ptr<process_snapshot_provider> provider = nullptr);

    // Forgets the launch; keeps the provider.
    void reset();

    std::shared_ptr<process_snapshot_provider> provider;  // never null
    process_snapshot baseline;
    std::filesystem::path install_dir;
    std::vector<std::uint64_t> excluded_pids;
    tracked_tree_t tree;
    bool started = false;
  };

}  // namespace platf::steam::lifecycle
