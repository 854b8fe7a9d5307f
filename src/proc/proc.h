// Application launching and lifecycle: the application list, the one
// running application, starting and ending it, and the box art files.
// Parts: app_record.h (the entry), app_list.h (apps.json), app_ids.h (ids
// and aliases), images.h (box art), frame_generation.h (frame generation and
// the Proton stream policy), limiter.h (limiter hand-off), spawn.h (starting
// commands).
//
//   proc::refresh(false);
//   if (auto app = proc::find_app_by_id(id)) {
//     proc::proc.launch_app(*app, launch_session);
//   }
//   ...
//   proc::proc.terminate(false, true, false, false);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <set>
#include <thread>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>

#include "proc/app_list.h"
#include "proc/app_record.h"
#include "proc/environment.h"
#include "proc/frame_generation.h"
#include "proc/images.h"
#include "proc/spawn.h"
#include "platform/linux/catalog/steam_lifecycle.h"

namespace rtsp_stream {
  struct launch_session_t;
}  // namespace rtsp_stream

namespace config {
  struct input_t;
}  // namespace config

namespace proc {

  // What callers outside the manager need of the running application, copied
  // in one piece.
  struct running_app_t {
    bool running = false;
    std::string display_client_id;  // uuid of the client whose launch started it
    std::uint64_t display_generation = 0;  // desired-display generation of that launch
    std::chrono::steady_clock::time_point launch_time {};  // nanosecond steady clock
  };

  // One look at the processes that appeared after a game's launch.
  struct tree_observation_t {
    enum class outcome_e {
      associated = 0,
      nothing_new = 1,
      untracked = 2,
    };
    outcome_e outcome = outcome_e::untracked;
    std::uint64_t root_pid = 0;
    std::filesystem::path install_directory;
    std::map<std::uint64_t, platf::steam::lifecycle::process_info_t> processes;
    std::string detail;
  };

  // What the end of an application needs of the layers above: other
  // streams, the client's private display and the desktop's display
  // layout. Main installs them; an empty one is skipped.
  struct lifecycle_services_t {
    std::function<bool()> other_stream_active;  // default: any stream session is active
    std::function<void(const std::string &client_id, std::uint64_t generation)> release_display_client;
    std::function<void()> cancel_scheduled_revert;
    std::function<void(std::chrono::milliseconds delay, const std::string &reason)> schedule_revert;
    std::function<void()> revert_now;
    // The hot reload that drops the ended launch's overrides (run on a thread
    // of the manager: a launch's caller may hold the configuration lock).
    std::function<void()> apply_config;
  };

  void set_lifecycle_services(lifecycle_services_t services);

  // The application manager. The list, the environment and the launch's
  // fields are guarded by proc_mutex; launch, termination and the running
  // check also exclude each other, and running_app_id is atomic.
  struct launch_settings_t;

  class proc_t {
  public:
    proc_t();
    ~proc_t();
    proc_t(const proc_t &) = delete;
    proc_t &operator=(const proc_t &) = delete;

    // Starts `app` for the launch: ends what runs, writes the launch
    // environment and runs the commands (execute). 0 on success, 400 for a
    // Gaming Mode hand-off without a usable Steam app id, -1 when a command
    // failed or the launch was ended meanwhile (the application is then
    // ended; its words are then launch_ended_text). The caller holds
    // neither config_lock nor the stream lifecycle gate: a prepare command
    // runs until it ends, and the options the launch reads are copied
    // first. One launch at a time: a second one while one is under way on
    // another thread fails at once with another_launch_text, and one while
    // the last application is still closing with app_closing_text.
    // `failure`, when given, gets launch_failure's words of this launch.
    std::int32_t launch_app(const ctx_t &app, std::shared_ptr<rtsp_stream::launch_session_t> launch_session, std::string *failure = nullptr);

    // Runs the prepare commands, the detached commands and the main
    // command of the running application. 0, or -1 after ending it.
    std::int32_t execute();

    // Why the last launch_app or execute failed, in words for a person: the
    // command's program (never its whole line, which may carry secrets) and
    // the system's reason. Empty after one that started. Another launch may
    // have run since; launch_app's `failure` gives those of its own.
    std::string launch_failure();

    // The running application's id, 0 when none. Notices an application
    // that has exited and ends it.
    std::int32_t running();

    running_app_t running_app_snapshot();

    // Ends the running application: its tracked game tree, its main
    // command's process group and descendants, its prepare commands (undo),
    // display, audio and configuration changes. The first flag is not
    // consulted; `gate_held` says the caller holds the stream lifecycle gate
    // (or, as a launch's own end does, stands in for a holder that let it
    // go). A launch under way on another thread is ended instead (see
    // end_launch_under_way) and this returns at once: the launch winds
    // down on its own thread.
    void terminate(bool unused, bool needs_refresh, bool keep_display, bool gate_held);

    // When a launch is under way on another thread: marks it ended, sends
    // SIGTERM to its running prepare command's process group and returns
    // true at once. The launch then ends that group (SIGKILL after a short
    // grace), runs the undo commands of the entries before it, starts
    // nothing more and fails with launch_ended_text. False when no launch is
    // under way elsewhere.
    bool end_launch_under_way();

    // How an end that a request asked for went (end_apart).
    enum class end_request_e {
      started,  // the application's end runs on the manager's end thread
      closing,  // an end was already running there: this one goes with it
      launch_ended,  // a launch under way was told to end (end_launch_under_way)
    };

    // Ends the running application as terminate does, on a thread of the
    // manager, and returns at once: a request never waits for an exit
    // time-out or undo commands. `then`, when given, runs after that end on
    // the same thread (at once when a launch under way was told to end).
    // On the end thread itself, or while join_end runs, it ends inline.
    end_request_e end_apart(bool needs_refresh, bool keep_display, std::function<void()> then = {});

    // When an end runs apart: queues `then` to run after it on its thread
    // and returns true. False when none runs (the caller goes on itself).
    bool after_end(std::function<void()> then);

    // Ends the launch under way of that client only (uuid of its launch
    // record), as end_launch_under_way does; false when none is.
    bool end_launch_of(const std::string &client_id);

    // Whether the last application is still ending: an end runs (apart or
    // on another caller's thread), or an undo command that outlived its
    // limit still runs. A launch meanwhile is refused with
    // app_closing_text, so that nothing of the last application's end acts
    // after the next one's prepare commands began.
    bool closing();

    // Waits for the end running apart (its exit time-out and undo limits
    // bound it); end_apart meanwhile ends inline. For the shutdown.
    void join_end();

    // The last client has gone: runs the state commands' undo halves on a
    // thread of the manager, or ends the application when it is set to end
    // on pause. The caller holds the stream lifecycle gate.
    void pause(bool unused = false);

    // A client has come back: runs the state commands' do halves.
    void resume();

    // Ends the state commands still running and joins their threads.
    void stop_state_commands();

    // Waits for the configuration reload that the last end started.
    void join_config_apply();

    // Whether the application's status was recorded when its main process
    // was reaped (for tests and the logs): its decoded exit code.
    std::optional<int> main_exit_code();

    std::atomic<std::int32_t> running_app_id {0};  // <= 0: nothing runs
    std::string running_app_name;
    ctx_t running_app;  // copy of the running entry
    bool running_allow_client_commands = false;
    bool placebo = false;  // counts as running without a process to watch
    std::string display_client_id;
    std::uint64_t display_generation = 0;
    std::chrono::steady_clock::time_point launch_time {};
    std::shared_ptr<rtsp_stream::launch_session_t> launch_session;
    // The display a session's capture re-selected at its last reinit (a
    // session that captures a named output leaves it alone); guarded by
    // proc_mutex.
    std::string active_capture_display;

    std::vector<ctx_t> apps;  // guarded by proc_mutex
    environment_t env;  // launch environment; guarded by proc_mutex
    std::set<std::string> launch_env_keys;  // filled only because empty; guarded by proc_mutex
    std::size_t prep_position = 0;  // prepare commands of running_app whose do half ran
    std::string launch_output_name;
    // What a launch's "gamepad" override replaced, put back at its end.
    struct saved_input_t {
      bool controller = false;
      std::string gamepad;
    };
    std::shared_ptr<saved_input_t> saved_input;

    // Game tracking of a Steam or Lutris launch (the provider may be
    // replaced before a launch, for tests).
    platf::steam::lifecycle::game_tracker_t game_tracker;
    bool tracking_pending = false;
    bool tracking_associated = false;
    std::chrono::steady_clock::time_point tracking_deadline {};
    std::chrono::steady_clock::time_point tracking_last_check {};  // epoch: never

  private:
    friend struct launch_steps_t;

    void terminate_locked(bool needs_refresh, bool keep_display);
    std::int32_t execute_locked();
    std::int32_t launch_locked(const ctx_t &app, std::shared_ptr<rtsp_stream::launch_session_t> launch_session, const launch_settings_t &settings);
    void set_output_file(std::FILE *file);
    // One look at the processes: the main command's descendants and, while
    // a game is tracked, the observation. At most one per 100 ms.
    void look(std::chrono::steady_clock::time_point now);
    void record_descendants(const platf::steam::lifecycle::process_snapshot &snapshot);
    tree_observation_t observe(const std::optional<platf::steam::lifecycle::process_snapshot> &snapshot);
    void end_tracked_tree();
    void end_process_group(std::int64_t grace_seconds);
    void start_state_commands(bool pausing);
    void apply_config_later(std::function<void()> apply);

    // end_launch_under_way with launch_run_mutex_ held.
    bool end_launch_locked();
    // Whether the launch under way on this thread was ended (then also
    // fails it: launch_failure_ and the end of what it started).
    bool launch_was_ended();
    // Waits for the prepare command `pid` (its own group's leader) to exit,
    // or for the launch's end: the group is then ended, as it is when the
    // command exited with a failure. True when it exited
    // by itself with `status`; false with `error` set when the wait failed,
    // false with `error` clear when the launch was ended.
    bool wait_prepare_command(pid_t pid, int &status, std::error_code &error);

    // The launch under way, for an end that comes from another thread: the
    // end marks it and signals its running command's group instead of
    // waiting for the control mutex the launch holds. Taken only for
    // these few fields, never across a wait.
    std::mutex launch_run_mutex_;
    std::condition_variable launch_run_wake_;  // an end happened
    std::optional<std::thread::id> launch_thread_;  // guarded by launch_run_mutex_
    bool launch_ended_ = false;  // guarded by launch_run_mutex_
    int enders_waiting_ = 0;  // ends on their way to the control mutex; guarded by launch_run_mutex_
    pid_t launch_group_ = -1;  // the running prepare command's group; guarded by launch_run_mutex_
    std::string launch_client_;  // the launch's client uuid; guarded by launch_run_mutex_

    // The end that requests ask for runs on end_thread_ (joined by
    // join_end); ends_running_ counts every end between its start and its
    // return, on whatever thread.
    void run_end_apart(bool needs_refresh, bool keep_display);
    // Whether an undo command that outlived its limit still runs (its
    // leader or a member of its group); reaps those that ended. The caller
    // holds launch_run_mutex_.
    bool undo_lingers_locked();
    // closing() without its log line; the caller holds launch_run_mutex_.
    bool closing_locked();
    std::thread end_thread_;  // guarded by launch_run_mutex_
    bool ending_apart_ = false;  // guarded by launch_run_mutex_
    bool end_joined_ = false;  // guarded by launch_run_mutex_
    std::vector<std::function<void()>> after_end_;  // guarded by launch_run_mutex_
    int ends_running_ = 0;  // guarded by launch_run_mutex_
    struct lingering_undo_t {
      pid_t pid = -1;  // its group's leader, our child
      bool reaped = false;
      std::string program;
    };
    std::vector<lingering_undo_t> lingering_undo_;  // guarded by launch_run_mutex_

    // Launch, termination and the running check; recursive because the end
    // of an application refreshes the list, which asks running().
    std::recursive_mutex control_mutex_;
    std::string launch_failure_;  // guarded by control_mutex_
    std::optional<child_process_t> process_;  // the main command
    int process_status_ = 0x17f;  // its wait status; 0x17f: still active
    std::int32_t process_group_ = -1;
    // The main command's descendants seen so far, by pid and start time;
    // those that left its process group end with it all the same.
    std::map<std::uint64_t, platf::steam::lifecycle::process_info_t> descendants_;
    std::chrono::steady_clock::time_point last_look_ {};
    std::shared_ptr<platf::steam::lifecycle::process_controller> controller_;
    std::FILE *output_file_ = nullptr;  // the commands' output; null: /dev/null
    std::vector<pid_t> detached_;  // detached commands not yet reaped
    // The reloads after an application's end; the caller's lock must not
    // be held while one that has not finished is joined.
    struct config_apply_t {
      std::thread thread;
      std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex config_apply_mutex_;
    std::list<config_apply_t> config_applies_;  // guarded by config_apply_mutex_

    struct state_run_t {
      std::thread thread;
      std::atomic<bool> done {false};
      pid_t child = -1;  // guarded by state_mutex_
    };
    std::mutex state_mutex_;
    std::list<std::unique_ptr<state_run_t>> state_runs_;  // guarded by state_mutex_
    std::vector<pid_t> state_groups_;  // the commands' process groups; guarded by state_mutex_
    bool state_stopping_ = false;  // guarded by state_mutex_
  };

  extern proc_t proc;

  // The manager's lock: the list and the running-application fields.
  extern std::mutex proc_mutex;

  // Taken around every read-modify-write of the application list file.
  extern std::recursive_mutex apps_file_mutex;

  // The words of a launch that an end from the host (the console's Close,
  // an unpair, a restart, quit or shutdown) stopped before it started its
  // application, and of a launch refused because another was under way.
  inline constexpr const char *launch_ended_text = "The launch was ended on the host";
  inline constexpr const char *another_launch_text = "Another launch is starting; try again once it has been answered";
  // A launch while the last application still ends (closing), and a Close
  // while it does.
  inline constexpr const char *app_closing_text = "The previous application is still closing; try again once its undo commands have finished";
  inline constexpr const char *already_closing_text = "The application is already closing";

  // The stream lifecycle gate that terminate takes unless its caller holds
  // it; installed by the GameStream server. Null: no gate is taken.
  void set_lifecycle_gate(std::mutex *gate);

  // Reads the application list (file_apps, see app_list.h) and installs
  // it; with `end_running` a running application is ended first. While an
  // application runs only the list is replaced.
  void refresh(bool end_running);

  // Writes the document to file_apps and refreshes: a list its user has
  // ordered (user_ordered) keeps its order, any other one has its "apps"
  // sorted by name first. False when the document could not be written (it
  // would be larger than max_apps_file_bytes, or the write failed) or
  // refreshed.
  bool refresh_client_apps_cache(nlohmann::json &document);

  // The list document's member that records that its user set the order
  // (the reorder route, or a save that placed a new entry). Readers that do
  // not know it ignore it, like every other top-level member.
  inline constexpr const char *user_order_key = "user-ordered";

  // Whether the document's order was set by its user.
  bool user_ordered(const nlohmann::json &document);

  // Moves the entry of `uuid` in the document's "apps" to position `index`
  // and records the order as the user's; nothing when no entry has that
  // uuid or `index` is negative or not below the list's size.
  void place_app_entry(nlohmann::json &document, const std::string &uuid, int index);

  // No application list is written larger than this: a list every reader
  // can load stays far below it.
  inline constexpr std::size_t max_apps_file_bytes = 32u << 20;

  // The list's stored text (indented by 4), or nothing (and a log line) when
  // it would be larger than max_apps_file_bytes. Never holds more than that
  // in memory, however the document is shaped.
  std::optional<std::string> app_list_text(const nlohmann::json &document);

  // The entry of the manager's environment with that name (appended empty
  // when absent). The caller holds proc_mutex.
  boost_process_shim::env_entry<char> &app_env_entry(const std::string &name);

  // Sets the variable to `value` when it is empty and remembers the name for
  // the next launch to empty. The caller holds proc_mutex.
  void set_env_default(const std::string &name, const std::string &value);

  // The string when set and not empty, else empty. The caller holds proc_mutex.
  void set_env_optional_string(const std::string &name, const std::optional<std::string> &value);

  // Copy of the list in list order.
  std::vector<ctx_t> get_apps();
  // The caller holds proc_mutex. A uuid that names an entry wins; else the
  // trimmed id, then an alias held by exactly one entry.
  std::optional<ctx_t> find_app(const std::string &id, const std::string &uuid);
  std::optional<ctx_t> find_app_by_uuid(const std::string &id, const std::string &uuid);
  // Nothing for ids of 0 or less.
  std::optional<ctx_t> find_app_by_id(std::int32_t id);

  // Returns once the ending application's retained audio state has been
  // restored (termination restores it on its own thread).
  void wait_for_audio_restore();

  // Lifetime of the application subsystem: destroying it ends the running
  // application and the state commands still running.
  class deinit_t {
  public:
    deinit_t() = default;
    ~deinit_t();
    deinit_t(const deinit_t &) = delete;
    deinit_t &operator=(const deinit_t &) = delete;
  };

}  // namespace proc
