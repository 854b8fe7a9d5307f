// Stream sessions: one per connected client stream, and the launch
// identifier the private-display logic reads.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "foundation/mail.h"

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
  };

  struct config_t {
    video_config_t video;
  };

  // One client's running stream. Shared, never copied: the control server's
  // list holds plain pointers to it.
  struct session_t {
    session_t() = default;
    session_t(const session_t &) = delete;
    session_t &operator=(const session_t &) = delete;

    config_t config;

    struct {
      // Live bitrate changes for the encoder ("dynamic_bitrate" on the
      // session's mail); null until the session has its mail.
      safe::mail_raw_t::event_t<int> dynamic_bitrate_events;
    } video;

    // uuid of the paired client the session was launched for.
    std::string client_id;
  };

}  // namespace stream
