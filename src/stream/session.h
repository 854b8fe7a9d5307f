// Stream sessions: one client's running stream (the negotiated configuration,
// its own mail, ciphers, endpoints, threads, commands and counters), the
// process-wide session counters, the snapshot the web console and history
// read, the stream-activity test and the last launch identifier.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "foundation/crypto.h"
#include "foundation/mail.h"
#include "platform/linux/input/gamepad_feedback.h"
#include "proc/frame_generation.h"
#include "session/client_permissions.h"
#include "stream/broadcast.h"
#include "stream/config.h"

namespace input {
  struct input_t;
}  // namespace input

namespace platf {
  class deinit_t;
}  // namespace platf

namespace enet {
  struct ENetPeer;
}  // namespace enet

namespace video {
  struct hdr_info_raw_t;
}  // namespace video

namespace stream {

  // Sessions counted by their start and not yet uncounted by their join.
  extern std::atomic<int> running_sessions;
  // The same for sessions that stream an application (neither input-only
  // nor joined to a stream that was already running).
  extern std::atomic<int> app_stream_sessions;
  // Set by the first session, cleared when the last one ends.
  extern std::atomic<bool> rtsp_streaming_active;
  // Set when a session starts while a browser preview is active, cleared by
  // a session's join: closing that preview then leaves the application be.
  extern std::atomic<bool> started_during_preview;

  // 0 "H.264", 1 "HEVC", 2 "AV1", 3 "SableWave", any other "Unknown".
  const char *video_format_name(int video_format);

  using launch_id_t = std::array<std::uint8_t, 16>;

  // Set by every note_last_launch_id, whatever identifier it carried.
  extern std::atomic<bool> launch_noted;
  // Set by session start once a stream really runs; read and cleared by the
  // private-display logic.
  extern std::atomic<bool> stream_started;

  // Marks that a launch happened and keeps its identifier; an absent or
  // all-zero identifier keeps the previous one.
  void note_last_launch_id(std::optional<launch_id_t> id);

  // The identifier of the latest launch that carried one; clearing it is the
  // reader's job once it has acted on it.
  std::optional<launch_id_t> last_launch_id();
  void clear_last_launch_id();

  // The audio FEC parity header kept between packets (host byte order;
  // the sender writes it out big-endian).
  struct audio_fec_header_t {
    std::uint8_t header = 0x80;
    std::uint8_t packet_type = 127;
    std::uint16_t sequence_number = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint8_t shard_index = 0;
    std::uint8_t payload_type = 97;
    std::uint16_t base_sequence_number = 0;  // of the group's first packet
    std::uint32_t base_timestamp = 0;  // of the group's first packet
  };

  namespace session {
    enum class state_e : int {
      STOPPED = 0,
      STOPPING = 1,
      STARTING = 2,  // kept for the snapshot text; no operation enters it
      RUNNING = 3,
    };

    // "stopped", "stopping", "starting", "running" or "unknown".
    const char *state_name(int state);
  }  // namespace session

  // One client's running stream. Shared, never copied or moved: the
  // broadcast threads reach it through plain pointers.
  struct session_t: std::enable_shared_from_this<session_t> {
    session_t();
    ~session_t();
    session_t(const session_t &) = delete;
    session_t &operator=(const session_t &) = delete;

    std::shared_ptr<void> launch_owner;  // kept until the end of join
    std::shared_ptr<void> capture_reference;  // display-topology capture hold of application sessions

    config_t config;
    int fps = 0;
    int fps_millihz = 0;
    int override_fps_millihz = 0;
    bool joined_running_stream = false;
    std::uint8_t kind = 3;  // 1 Remote Input, 2 Remote Monitor, 3 application
    std::int64_t owner_generation = 0;
    bool input_only = false;
    bool audio_muted = false;
    std::atomic<bool> client_disconnected {false};

    safe::mail_t mail;
    std::shared_ptr<input::input_t> input;
    std::thread audio_thread;
    std::thread video_thread;
    std::chrono::steady_clock::time_point ping_timeout {};
    broadcast_ref_t broadcast_ref;
    // The host's address the client's control stream reached, the source of
    // the session's media. Written once, by the control thread as it binds
    // the peer, and published by local_address_known for the broadcast
    // threads (media_source()).
    boost::asio::ip::address local_address;
    std::atomic<bool> local_address_known {false};

    void set_local_address(const boost::asio::ip::address &address) {
      local_address = address;
      local_address_known.store(true, std::memory_order_release);
    }

    // The unspecified address until the control stream is bound.
    boost::asio::ip::address media_source() const {
      return local_address_known.load(std::memory_order_acquire) ? local_address : boost::asio::ip::address {};
    }

    struct {
      std::string ping_payload;
      int lowseq = 0;
      boost::asio::ip::udp::endpoint peer;
      std::optional<crypto::cipher::gcm_t> cipher;
      std::uint64_t gcm_iv_counter = 0;
      safe::mail_raw_t::event_t<bool> idr_events;
      safe::mail_raw_t::event_t<std::pair<std::int64_t, std::int64_t>> invalidate_ref_frames_events;
      // Live bitrate changes for the encoder; the runtime bitrate route
      // raises it under the control server's sessions mutex.
      safe::mail_raw_t::event_t<int> dynamic_bitrate_events;
      std::shared_ptr<platf::deinit_t> qos;
    } video;

    struct {
      crypto::cipher::cbc_t cipher;
      std::string ping_payload;
      std::uint16_t sequence_number = 0;
      std::uint32_t av_ri_key_id = 0;
      std::uint32_t timestamp = 0;
      boost::asio::ip::udp::endpoint peer;
      std::vector<std::uint8_t> shards;  // six shards of 2048 bytes; empty when muted
      std::array<std::uint8_t *, 6> shards_p {};
      audio_fec_header_t fec_packet;
      std::shared_ptr<platf::deinit_t> qos;
    } audio;

    struct {
      crypto::cipher::gcm_t cipher;
      std::vector<std::uint8_t> legacy_input_enc_iv;
      std::vector<std::uint8_t> incoming_iv;
      std::vector<std::uint8_t> outgoing_iv;
      std::uint32_t connect_data = 0;
      std::string expected_peer_address;
      std::uint32_t initial_received_packets = 0;
      enet::ENetPeer *peer = nullptr;
      // Set before the stop by whoever ends the stream and wants its client
      // told why: the control thread sends the termination as it lets the
      // session go, so nothing can disconnect the peer before it.
      std::atomic<bool> termination_due {false};
      // The termination message is queued to the peer (under host_mutex);
      // the peer then goes only once the client acknowledged it, or after
      // the control server's bound.
      bool termination_sent = false;
      std::uint32_t seq = 0;
      // Replay window of incoming sequence numbers (control thread only):
      // the highest accepted and one bit per number below it.
      bool incoming_seen = false;
      std::uint32_t incoming_highest = 0;
      std::uint64_t incoming_window = 0;
      safe::mail_raw_t::queue_t<platf::gamepad_feedback_msg_t> feedback_queue;  // "gamepad_feedback"
      // "hdr"; bound by whoever knows the record (the video layer).
      safe::mail_raw_t::event_t<std::unique_ptr<video::hdr_info_raw_t>> hdr_queue;
    } control;

    std::uint32_t launch_session_id = 0;

    std::mutex info_mutex;
    std::string client_name;  // guarded by info_mutex
    std::string client_display_name;  // guarded by info_mutex
    std::string client_id;  // the paired client's uuid; guarded by info_mutex once the session is shared
    std::string uuid;  // guarded by info_mutex
    std::string stream_gpu_model;  // guarded by info_mutex

    // Replaced by the console while the session's threads read it.
    std::atomic<std::uint32_t> client_permissions {0};
    std::vector<crypto::command_entry_t> do_cmds;
    std::vector<crypto::command_entry_t> undo_cmds;

    safe::mail_raw_t::event_t<bool> shutdown_event;
    safe::event_t<bool> control_end;

    std::atomic<int> state {static_cast<int>(session::state_e::STOPPED)};
    std::atomic<std::uint64_t> frames_sent {0};
    // Frames encoded for the session that never went out (a full packet
    // queue was emptied, or sending threw); each gap asks for a key frame.
    std::atomic<std::uint64_t> frames_dropped {0};
    std::atomic<std::uint64_t> shards_sent {0};
    std::atomic<std::uint64_t> bytes_sent {0};
    std::atomic<std::uint32_t> idr_requests {0};
    std::atomic<std::uint32_t> ref_invalidation_requests {0};
    std::atomic<std::int64_t> reported_lost_frames {0};
    std::atomic<std::uint16_t> host_latency_tenths_ms {0};
    std::atomic<std::uint64_t> last_frame_index {0};
    std::chrono::steady_clock::time_point created_at;
    bool virtual_screen = false;
    // The launch negotiated over encrypted RTSP, so its ping payload never
    // crossed the network in the clear: only then may a payload ping come
    // from another address than the RTSP peer's.
    bool ping_payload_secret = false;

    // The ping waits of the media threads, stopped by stop so that a session
    // ends at once instead of after the whole ping time-out.
    std::mutex ping_waits_mutex;
    std::vector<std::weak_ptr<safe::queue_t<std::pair<boost::asio::ip::udp::endpoint, std::string>>>> ping_waits;  // guarded by ping_waits_mutex
  };

  // One entry of the session snapshot.
  struct session_info_t {
    std::string uuid;
    std::string client_name;
    int width = 0;
    int height = 0;
    int fps = 0;
    int bitrate = 0;
    int requested_bitrate = 0;
    int video_format = 0;
    int dynamic_range = 0;
    bool hdr = false;
    bool yuv444 = false;
    int audio_channels = 0;
    std::string stream_gpu_model;
    std::string state;
    std::uint64_t frames_sent = 0;
    std::uint64_t shards_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::uint32_t idr_requests = 0;
    std::uint32_t ref_invalidation_requests = 0;
    std::int64_t reported_lost_frames = 0;
    double host_latency_ms = 0;
    std::uint64_t last_frame_index = 0;
    double uptime_seconds = 0;
  };

  namespace session {
    // Asks a running session to stop: exactly one caller moves it from
    // RUNNING to STOPPING, runs `before_shutdown` (for a last word to the
    // client), resets its input and raises its "shutdown". Safe from any
    // thread, any number of times; true for the caller that stopped it.
    bool stop(session_t &session, const std::function<void()> &before_shutdown = {});

    // The registered sessions, in registry order, as the RTSP server lists
    // them (installed at its start; empty before).
    using session_list_source_t = std::function<std::vector<std::shared_ptr<session_t>>()>;
    void set_session_list_source(session_list_source_t source);

    // Snapshot of every registered session.
    std::vector<session_info_t> collect_session_infos();

    // The snapshot entry of one session, its uptime measured at `now`.
    session_info_t session_info(session_t &session, std::chrono::steady_clock::time_point now);

    // Input reset used by stop; the input subsystem installs it.
    void set_input_reset(std::function<void(const std::shared_ptr<input::input_t> &)> reset);

    // Resets the session's input through that hook (the control thread's
    // exit does so for every session it still holds).
    void reset_input(session_t &session);

    // Brings the session up: input, broadcast reference, control-stream
    // listing, media threads. 0 when it runs; -1 when no broadcast context
    // can be had or the context can no longer take it (everything it did
    // is undone). Throws for `addr_string` that is no IP address, before
    // the session is listed anywhere or has threads.
    int start(session_t &session, const std::string &addr_string);

    // Waits for the session's threads and control stream to let go of it
    // (a watchdog ends the process after 10 s) and runs its end: commands,
    // ownership releases, counters. Once per session, after stop, never on
    // one of its own threads. `gate_held`: the caller holds the stream
    // lifecycle gate.
    void join(session_t &session, bool gate_held);

    // What the first application session asks of the application's stream
    // policy: frame generation, the colour mode (0 SDR, 1 10-bit SDR, 2 HDR)
    // and whether the Wayland HDR hand-off is on. `wayland`: the desktop
    // session is a Wayland one. Reads the configuration.
    struct stream_policy_t {
      proc::frame_generation_policy_t policy;
      std::int32_t color_mode = 0;
      bool wayland_hdr = false;
    };
    stream_policy_t stream_policy_for(const session_t &session, bool wayland);

    // The media threads' bodies (started by start).
    void video_thread(session_t *session);
    void audio_thread(session_t *session);

    // How long join waits before the watchdog ends the process.
    inline constexpr std::chrono::seconds join_deadline {10};

  }  // namespace session

  // What the caller itself still accounts for: teardowns of each kind,
  // RTSP start-ups (launches) and running stream sessions.
  struct activity_allowance_t {
    std::uint8_t rtsp_teardowns = 0;
    std::uint8_t preview_teardowns = 0;
    std::uint32_t launches = 0;
    std::uint32_t sessions = 0;
  };

  // True while anything streams, is being set up or torn down, beyond the
  // teardowns the caller accounts for.
  bool has_stream_activity(const activity_allowance_t &allowance);

  // After a Remote Input stream or launch ended: once nothing streams and no
  // client keeps a display of its own, the per-launch overrides are cleared
  // and the configuration file applied again. The caller holds no
  // config_lock.
  void restore_configuration_after_remote_input();

}  // namespace stream
