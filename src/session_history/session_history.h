// Session history database: a record of every stream and its samples, kept
// in SQLite beside the primary state file.
//
// The lifecycle is in place (settings, open/close, writer and sampler
// state) and the registry of recorded sessions; the database itself is not
// written yet, so queued writes go nowhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>

namespace session_history {

  // The fixed description of one recorded stream.
  struct active_session_t {
    std::string uuid;
    std::string protocol;  // "rtsp"
    std::string client_name;
    std::string device_name;
    std::string app_name;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t target_fps = 0;
    std::int32_t encoder_bitrate_kbps = 0;
    std::int32_t requested_bitrate_kbps = 0;
    std::string codec;
    bool hdr = false;
    bool yuv444 = false;
    std::int32_t audio_channels = 0;
    std::string server_version;
    std::string host_cpu_model;
    std::string host_gpu_model;
    std::string stream_gpu_model;
  };

  struct session_event_t {
    std::string session_uuid;
    double timestamp_unix = 0;  // seconds since 1970, system clock
    std::string event_type;
    std::string payload;
  };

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

  // Registers a starting stream and queues its record and its
  // "stream_started" event; nothing while history is off.
  void begin_session(const active_session_t &session);

  // Unregisters a stream (also one never registered) and, while history is
  // on, queues its "stream_ended" event, its end and a prune.
  void end_session(const std::string &uuid);

  // Queues one event; false when it cannot be queued.
  bool record_event(const session_event_t &event);

  // A copy of the registry of recorded streams, keyed by uuid.
  std::unordered_map<std::string, active_session_t> snapshot_active_sessions();

  // The console's spelling of a codec name: "h264"/"h.264" give "H.264",
  // "h265"/"hevc" give "HEVC", "av1" gives "AV1"; others are kept.
  std::string codec_display_name(const std::string &name);

  // Publishes new settings and opens or closes the history to match them
  // (a reload of the configuration); takes lifecycle_mutex.
  void apply_settings(const settings_t &next);

}  // namespace session_history
