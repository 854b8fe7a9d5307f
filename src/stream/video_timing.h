// Timing diagnostics of the video sender: the per-frame "kind=rtp" trace
// line, the burst summary and the rate-limited gap log of each session's
// host video timeline. They only read timestamps; nothing sent changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace stream {

  using steady_point_t = std::chrono::steady_clock::time_point;

  // One non-synthetic frame as it went through the host.
  struct wire_timeline_frame_t {
    std::int64_t frame_index = 0;
    std::uint32_t rtp_timestamp = 0;
    steady_point_t source;  // DRM raw timestamp, else capture timestamp
    std::optional<steady_point_t> host;  // host processing timestamp
    steady_point_t enqueue;
    steady_point_t pop;
    steady_point_t send;
  };

  // What the video broadcast thread keeps per session.
  struct video_peer_state_t {
    // Link facts for SableWave pacing.
    std::optional<steady_point_t> link_refreshed;
    std::uint64_t routed_bps = 0;
    unsigned interface_index = 0;
    std::string link_description {"unavailable"};

    // The local and peer address could not be paired (logged once).
    bool route_warned = false;

    // The last pacing line logged.
    bool pacing_logged = false;
    std::uint64_t logged_bps = 0;
    unsigned logged_interface = 0;
    steady_point_t pacing_logged_at {};

    // The index of the last frame taken for sending, to see frames that
    // never reached the broadcast.
    std::optional<std::int64_t> last_frame_index;

    // The previous frame and the gap log window.
    std::optional<wire_timeline_frame_t> previous;
    steady_point_t gap_window_start {};
    std::uint32_t gaps_logged = 0;
    std::uint32_t gaps_suppressed = 0;
  };

  inline constexpr std::uint32_t gap_lines_per_window = 8;

  // Checks the frame against the session's previous one (a gap of more than
  // 40 ms at the source is logged, at most 8 lines per 10 s) and keeps it.
  void note_wire_timeline(video_peer_state_t &state, const wire_timeline_frame_t &frame);

  enum class timestamp_source_e {
    synthetic,
    drm,
    frame_fallback,
  };

  // The "kind=rtp" trace line of a sent frame, into `out`; `previous` is the
  // session's previous frame (ignored for synthetic frames).
  void rtp_trace_line(std::string &out, std::int64_t frame_index, timestamp_source_e source, steady_point_t source_time, std::uint32_t rtp_timestamp, const std::optional<wire_timeline_frame_t> &previous, steady_point_t send_time, std::chrono::system_clock::time_point wall);

  // Mbps of a burst: datagram bytes * packets * 8 / ms / 1000; 0 for a burst
  // that took no time.
  double burst_mbps(std::uint64_t datagram_bytes, std::uint64_t packets, double burst_ms);

}  // namespace stream
