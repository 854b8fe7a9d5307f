// What happens to the private output when a stream stops: restore now,
// restore after the stream-end delay or the paused-session timeout, keep it
// for a resume, or leave it while something else still streams.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

namespace platf::linux_private_display {

  // What a stopped stream (or a cleared launch) tells the display side.
  struct stop_record_t {
    int teardowns = 0;  // teardowns the caller still accounts for
    bool preview = false;  // they are browser-preview teardowns
    std::uint32_t launches = 0;  // RTSP start-ups the caller still accounts for
    std::uint32_t sessions = 0;  // running stream sessions the caller still accounts for
    bool pending_launches_changed = false;  // run a reload deferred while streaming, once idle
    bool paused = false;
    std::optional<std::array<std::uint8_t, 16>> display_id;  // the stopped launch's display identity
  };

  // What the display side needs of the stream layers above it; main
  // installs them. Without them nothing counts as streaming, no launch as
  // having happened and no application as running.
  struct stream_hooks_t {
    // Streaming activity beyond what the record accounts for.
    std::function<bool(const stop_record_t &record)> has_stream_activity;
    // Notes the launch identity and marks that a launch happened.
    std::function<void(const std::optional<std::array<std::uint8_t, 16>> &id)> note_launch_id;
    std::function<bool()> launch_happened;
    std::function<void()> clear_stream_start;
    // Clears the launch-happened flag and the noted identity.
    std::function<void()> forget_launch;
    std::function<std::int32_t()> running_app_id;
    // Runs the body holding the stream lifecycle gate as one of its users.
    std::function<void(const std::function<void()> &body)> under_gate;
  };

  void set_stream_hooks(stream_hooks_t hooks);
  stream_hooks_t stream_hooks();

  // Completes the topology's deferred releases, then decides about the
  // private display; true when this call made the decision, false when it
  // left everything (something still streams or holds a client display, or
  // no stream was started since the last decision).
  bool on_stream_stopped(const stop_record_t &record);

}  // namespace platf::linux_private_display
