// Video timing diagnostics: trace line, burst rate, gap timeline.
#include "stream/video_timing.h"

#include <charconv>
#include <ostream>

#include "foundation/logging.h"

namespace stream {

  namespace {
    double ms(std::chrono::steady_clock::duration d) {
      return std::chrono::duration<double, std::milli>(d).count();
    }

    std::int64_t ns_of(steady_point_t t) {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    }

    struct described_t {
      const wire_timeline_frame_t &f;
    };

    std::ostream &operator<<(std::ostream &os, const described_t &d) {
      const auto &f = d.f;
      return os << "{frame=" << f.frame_index << ",rtp=" << f.rtp_timestamp << ",source_to_enqueue=" << ms(f.enqueue - f.source)
         << "ms,host_to_enqueue=" << (f.host ? ms(f.enqueue - *f.host) : -1.0) << "ms,queue=" << ms(f.pop - f.enqueue)
         << "ms,pop_to_send=" << ms(f.send - f.pop) << "ms}";
    }

    // Appends without a temporary string: the trace line is built per frame.
    template<class T>
    void append(std::string &out, T value) {
      char buffer[24];
      const auto end = std::to_chars(buffer, buffer + sizeof(buffer), value).ptr;
      out.append(buffer, end);
    }
  }  // namespace

  void note_wire_timeline(video_peer_state_t &state, const wire_timeline_frame_t &frame) {
    if (state.previous && state.previous->frame_index >= frame.frame_index) {
      // A restarted encoder or a new stream on a reused record: start over.
      state = video_peer_state_t {};
      state.previous = frame;
      return;
    }
    if (state.previous && frame.source - state.previous->source > std::chrono::nanoseconds {39999999}) {
      bool log = true;
      if (frame.send - state.gap_window_start > std::chrono::nanoseconds {9999999999}) {
        if (state.gaps_suppressed) {
          QM_LOG(debug) << "Host video gap timeline: suppressed=" << state.gaps_suppressed << " events in the previous rate-limit window";
        }
        state.gap_window_start = frame.send;
        state.gaps_logged = 0;
        state.gaps_suppressed = 0;
      } else if (state.gaps_logged >= gap_lines_per_window) {
        ++state.gaps_suppressed;
        log = false;
      }
      if (log) {
        QM_LOG(debug) << "Host video gap timeline: source_gap=" << ms(frame.source - state.previous->source) << "ms prev=" << described_t {*state.previous} << " curr=" << described_t {frame};
        ++state.gaps_logged;
      }
    }
    state.previous = frame;
  }

  void rtp_trace_line(std::string &out, std::int64_t frame_index, timestamp_source_e source, steady_point_t source_time, std::uint32_t rtp_timestamp, const std::optional<wire_timeline_frame_t> &previous, steady_point_t send_time, std::chrono::system_clock::time_point wall) {
    out.clear();
    out += "kind=rtp frame=";
    append(out, frame_index);
    switch (source) {
      case timestamp_source_e::synthetic:
        out += " timestamp_source=synthetic synthetic_ns=";
        break;
      case timestamp_source_e::drm:
        out += " timestamp_source=drm raw_ns=";
        break;
      case timestamp_source_e::frame_fallback:
        out += " timestamp_source=frame_fallback frame_ns=";
        break;
    }
    append(out, ns_of(source_time));
    out += " rtp=";
    append(out, rtp_timestamp);
    if (source != timestamp_source_e::synthetic) {
      if (previous) {
        out += " previous_rtp=";
        append(out, previous->rtp_timestamp);
        out += " delta=";
        append(out, static_cast<std::uint32_t>(rtp_timestamp - previous->rtp_timestamp));
      } else {
        out += " previous_rtp=none delta=none";
      }
    }
    out += " send_ns=";
    append(out, ns_of(send_time));
    out += " wall_ns=";
    append(out, std::chrono::duration_cast<std::chrono::nanoseconds>(wall.time_since_epoch()).count());
  }

  double burst_mbps(std::uint64_t datagram_bytes, std::uint64_t packets, double burst_ms) {
    if (!(burst_ms > 0)) {
      return 0;
    }
    return static_cast<double>(datagram_bytes * packets) * 8 / burst_ms / 1000;
  }

}  // namespace stream
