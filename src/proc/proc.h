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
//   proc::proc.terminate(true, false, false);
#pragma once

#include <atomic>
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

#include "proc/app_list.h"
#include "proc/app_record.h"
#include "proc/environment.h"
#include "proc/frame_generation.h"
#include "proc/images.h"

namespace rtsp_stream {
  struct launch_session_t;
}  // namespace rtsp_stream

namespace proc {

  // What callers outside the manager need of the running application, copied
  // in one piece.
  struct running_app_t {
    bool running = false;
    std::string display_client_id;  // uuid of the client whose launch started it
    std::uint64_t display_generation = 0;  // desired-display generation of that launch
    std::chrono::steady_clock::time_point launch_time {};  // nanosecond steady clock
  };

  // The application manager. The running-application fields below are
  // guarded by proc_mutex; running_app_id is atomic and read without it.
  class proc_t {
  public:
    proc_t() = default;
    ~proc_t();
    proc_t(const proc_t &) = delete;
    proc_t &operator=(const proc_t &) = delete;

    // Starts `app` for the launch: ends what runs, then runs the entry's
    // command in a process group of its own. 0 on success, -1 when the
    // command could not be started.
    std::int32_t launch_app(const ctx_t &app, std::shared_ptr<rtsp_stream::launch_session_t> launch_session);

    // The running application's id, 0 when none. Notices an application
    // that has exited and ends it.
    std::int32_t running();

    running_app_t running_app_snapshot();

    // Ends the running application: SIGTERM to its process group, up to its
    // exit time-out for the group to go, then SIGKILL. `needs_refresh`
    // re-reads the list afterwards; `gate_held` says the caller holds the
    // stream lifecycle gate already.
    void terminate(bool needs_refresh, bool handoff_lossless_scaling, bool gate_held);

    // The last client has gone: runs the application's state commands'
    // undo halves on a thread of their own, or ends the application when
    // it is set to end on pause. The caller holds the stream lifecycle gate.
    void pause(bool unused = false);

    // A client has come back: runs the state commands' do halves on a
    // thread of their own.
    void resume();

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

  private:
    void terminate_locked(bool needs_refresh);

    // Serialises launch, the exit check and termination; taken before
    // proc_mutex.
    std::mutex control_mutex_;
    pid_t pid_ = -1;  // main process, -1 when none; guarded by proc_mutex
    pid_t process_group_ = -1;  // guarded by proc_mutex
  };

  extern proc_t proc;

  // The manager's lock: the list and the running-application fields.
  extern std::mutex proc_mutex;

  // The stream lifecycle gate that terminate takes unless its caller holds
  // it; installed by the GameStream server. Null: no gate is taken.
  void set_lifecycle_gate(std::mutex *gate);

  // Reads the application list (file_apps, see app_list.h) and installs
  // it; with `end_running` a running application is ended first. While an
  // application runs only the list is replaced.
  void refresh(bool end_running);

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
  // application.
  class deinit_t {
  public:
    deinit_t() = default;
    ~deinit_t();
    deinit_t(const deinit_t &) = delete;
    deinit_t &operator=(const deinit_t &) = delete;
  };

}  // namespace proc
