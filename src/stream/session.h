// Stream sessions: one per connected client stream, and the launch
// identifier the private-display logic reads.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/mail.h"
#include "platform/linux/input/gamepad_feedback.h"

namespace enet {
  struct ENetPeer;
}

namespace input {
  struct input_t;
}

namespace video {
  struct hdr_info_raw_t;
}

namespace stream {

  // Sessions counted by their start and not yet uncounted by their join.
  extern std::atomic<int> running_sessions;

  using launch_id_t = std::array<std::uint8_t, 16>;

  // Set by every note_last_launch_id, whatever identifier it carried.
  extern std::atomic<bool> launch_noted;

  // Marks that a launch happened and keeps its identifier; an absent or
  // all-zero identifier keeps the previous one.
  void note_last_launch_id(std::optional<launch_id_t> id);

  // The identifier of the latest launch that carried one; clearing it is the
  // reader's job once it has acted on it.
  std::optional<launch_id_t> last_launch_id();
  void clear_last_launch_id();

  // The video part of a session's negotiated configuration, in kbps: what
  // the encoder runs at and what the client asked for. The runtime bitrate
  // route writes both under the control server's sessions mutex.
  struct video_config_t {
    std::int32_t bitrate = 0;
    std::int32_t client_bitrate_kbps = 0;
    std::int32_t video_format = 0;  // 0 H.264, 1 HEVC, 2 AV1, 3 the wavelet codec
  };

  // Stream encryption flags (config_t::encryption_flags).
  inline constexpr std::uint32_t encryption_control = 1;
  inline constexpr std::uint32_t encryption_video = 2;
  inline constexpr std::uint32_t encryption_audio = 4;

  struct config_t {
    video_config_t video;
    std::int32_t control_protocol_type = 0;  // 13: the control stream is encrypted
    std::uint32_t ml_feature_flags = 0;  // 0x02 bind by connect data, 0x04 haptics and fast service
    std::uint32_t encryption_flags = 0;
  };

  namespace session {
    enum class state_e : int {
      STOPPED = 0,
      STOPPING = 1,
      STARTING = 2,
      RUNNING = 3,
    };
  }  // namespace session

  // One client's running stream. Shared, never copied: the control server's
  // list holds plain pointers to it.
  struct session_t {
    session_t() = default;
    session_t(const session_t &) = delete;
    session_t &operator=(const session_t &) = delete;

    config_t config;

    std::uint8_t kind = 3;  // 1 Remote Input, 2 Remote Monitor, 3 application
    // Set by the control stream before it stops the session, read by join.
    std::atomic<bool> client_disconnected {false};
    std::shared_ptr<safe::mail_raw_t> mail;
    std::shared_ptr<input::input_t> input;
    // The control stream's ping deadline; written and read under the
    // control server's sessions mutex.
    std::chrono::steady_clock::time_point ping_timeout {};
    // Numeric text of the host address the client's control connection
    // reached (written once when the control stream binds).
    std::string local_address;

    struct {
      // Live bitrate changes for the encoder ("dynamic_bitrate" on the
      // session's mail); null until the session has its mail.
      safe::mail_raw_t::event_t<int> dynamic_bitrate_events;
      safe::mail_raw_t::event_t<bool> idr_events;  // "idr"
      safe::mail_raw_t::event_t<std::pair<long, long>> invalidate_ref_frames_events;  // "invalidate_ref_frames"
    } video;

    // The control stream. Everything here is the control thread's, except
    // what the comments say.
    struct {
      crypto::cipher::gcm_t cipher;  // keyed with the launch's remote-input key
      std::vector<std::uint8_t> legacy_input_enc_iv;
      std::vector<std::uint8_t> incoming_iv;
      std::vector<std::uint8_t> outgoing_iv;
      std::uint32_t connect_data = 0;
      std::string expected_peer_address;  // written by start under the sessions mutex
      std::uint32_t initial_received_packets = 0;
      enet::ENetPeer *peer = nullptr;
      std::uint32_t seq = 0;  // next outgoing sequence number; never reset
      // Replay window of incoming sequence numbers: the highest accepted and
      // one bit per number below it.
      bool incoming_seen = false;
      std::uint32_t incoming_highest = 0;
      std::uint64_t incoming_window = 0;
      safe::mail_raw_t::queue_t<platf::gamepad_feedback_msg_t> feedback_queue;  // "gamepad_feedback"
      safe::mail_raw_t::event_t<std::unique_ptr<video::hdr_info_raw_t>> hdr_queue;  // "hdr"
    } control;

    std::uint32_t launch_session_id = 0;
    std::string client_name;
    std::uint32_t client_permissions = 0;

    safe::mail_raw_t::event_t<bool> shutdown_event;  // "shutdown"
    // Raised by the control thread once it has let go of the session.
    safe::event_t<bool> control_end;
    std::atomic<session::state_e> state {session::state_e::STOPPED};

    std::atomic<std::uint32_t> idr_requests {0};
    std::atomic<std::uint32_t> ref_invalidation_requests {0};
    std::atomic<std::int64_t> reported_lost_frames {0};

    // uuid of the paired client the session was launched for.
    std::string client_id;
  };

  namespace session {
    // Asks a running session to stop: once, from any thread.
    void stop(session_t &session);

    // Binds the session's events and queues to its mail (made here when
    // absent).
    void attach_mail(session_t &session);
  }  // namespace session

  // Resets a session's input context; installed by main once input runs
  // (the input layer sits beside this one). Nothing happens without it.
  extern void (*reset_session_input)(session_t &session);

}  // namespace stream
