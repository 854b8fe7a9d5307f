// What the control stream needs of the layers beside and above it (input,
// video, RTSP, the server commands), installed by main at start-up before any
// session exists. An absent hook is a logged, handled condition.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace config {
  struct server_cmd_t;
}

namespace stream {

  struct session_t;

  struct control_hooks_t {
    // One decrypted client input packet, from its length field on, with the
    // session's permission mask (input::submit_packet).
    void (*submit_input)(session_t &session, std::vector<std::uint8_t> &&packet) = nullptr;
    // Takes the session's pending HDR state from its "hdr" event; false when
    // none is pending.
    bool (*take_hdr_mode)(session_t &session, bool &enabled, std::array<std::uint8_t, 26> &metadata) = nullptr;
    // The pending launch has reached its control stream.
    void (*clear_launch_session)(std::uint32_t launch_session_id) = nullptr;
    // True while the RTSP server holds pending launches or runs start-ups.
    bool (*launch_activity)() = nullptr;
    // Runs one configured server command; called on a thread of its own.
    void (*run_server_command)(const config::server_cmd_t &command) = nullptr;
  };

  extern control_hooks_t control_hooks;

}  // namespace stream
