// Application launching and lifecycle: the application list, the one
// running application, starting and ending it, and the box art files.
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

#include "proc/environment.h"

namespace rtsp_stream {
  struct launch_session_t;
}  // namespace rtsp_stream

namespace proc {

  enum class virtual_display_mode_e : std::int32_t {
    disabled = 0,
    per_client = 1,
    shared = 2,
  };

  enum class virtual_display_layout_e : std::int32_t {
    exclusive = 0,
    extended = 1,
    extended_primary = 2,
    extended_isolated = 3,
    extended_primary_isolated = 4,
  };

  enum class dd_config_option_e : std::int32_t {
    disabled = 0,
    verify_only = 1,
    ensure_active = 2,
    ensure_primary = 3,
    ensure_only_display = 4,
  };

  // One application entry of the list. A value type: lookups hand out copies.
  struct ctx_t {
    std::string idx;  // 0-based position in the list, decimal
    std::string uuid;
    std::string name;
    std::string cmd;  // empty: the application runs without a process
    std::string working_dir;
    std::optional<std::string> display_output;
    std::string image_path;
    std::string id;  // decimal text of the numeric id clients use
    std::string art_version;  // "default", "sha256:<hex>" or "path:<path>"
    std::vector<std::string> id_aliases;  // earlier ids that still find this entry
    std::string steam_id;
    std::string playnite_id;
    bool playnite_fullscreen = false;
    bool virtual_screen = false;
    std::optional<bool> prefer_10bit_sdr;
    std::optional<virtual_display_mode_e> virtual_display_mode;
    std::optional<virtual_display_layout_e> virtual_display_layout;
    bool auto_detach = false;  // a main process that ends within 5 s was only a launcher
    bool wait_all = false;  // running while any process of its group lives
    bool virtual_display = false;
    bool allow_client_commands = false;
    bool terminate_on_pause = false;
    std::int32_t scale_factor = 0;
    std::chrono::seconds exit_timeout {0};
    bool frame_gen_limiter_fix = false;
    bool frame_gen_capture_fix = false;
    bool frame_generation = false;
    bool lossless_scaling_enabled = false;
    bool lossless_scaling_framegen = false;
    std::string frame_generation_provider = "lossless-scaling";
    std::optional<double> lossless_scaling_target_fps;
    std::optional<std::int32_t> lossless_scaling_rtss_limit;
    std::optional<dd_config_option_e> dd_configuration_option;
    std::unordered_map<std::string, std::string> config_overrides;
  };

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

    std::atomic<std::int32_t> running_app_id {0};  // <= 0: nothing runs
    std::string running_app_name;
    ctx_t running_app;  // copy of the running entry
    bool running_allow_client_commands = false;
    bool placebo = false;  // counts as running without a process to watch
    std::string display_client_id;
    std::uint64_t display_generation = 0;
    std::chrono::steady_clock::time_point launch_time {};
    std::shared_ptr<rtsp_stream::launch_session_t> launch_session;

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

  // Ids of the built-in "Remote Input" (only with enable_input_only_mode)
  // and "Terminate" entries; -1 until the list was read.
  extern std::atomic<std::int32_t> input_only_app_id;
  extern std::atomic<std::int32_t> terminate_app_id;

  // The stream lifecycle gate that terminate takes unless its caller holds
  // it; installed by the GameStream server. Null: no gate is taken.
  void set_lifecycle_gate(std::mutex *gate);

  // Reads the application list (file_apps) and installs it; with
  // `end_running` a running application is ended first. While an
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

  // The folder of the packaged box art ("/usr/share/quillmere").
  std::string shared_data_dir();

  // The PNG to serve for an entry's image path; the default box art for an
  // empty or unusable path.
  std::string resolve_app_image(std::string image_path);
  // The whole file when it is a PNG of 8 bytes to 16 MiB.
  std::optional<std::string> load_png_file(const std::string &path);
  // 64 lower-case hex digits of the file's SHA-256.
  std::optional<std::string> image_sha256(const std::string &path);

  // Whether a frame-limiter provider name means the Proton limiter.
  bool limiter_provider_uses_proton(std::string_view provider);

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
