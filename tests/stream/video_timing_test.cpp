// Video timing diagnostics: the per-frame trace line, the burst rate and the
// rate-limited gap log of a session's timeline.
#include "stream/video_timing.h"

#include <gtest/gtest.h>

#include "foundation/log_capture.h"

namespace {

  using namespace std::chrono_literals;

  stream::wire_timeline_frame_t frame_at(std::int64_t index, stream::steady_point_t source, stream::steady_point_t send) {
    stream::wire_timeline_frame_t f;
    f.frame_index = index;
    f.rtp_timestamp = static_cast<std::uint32_t>(index * 1500);
    f.source = source;
    f.enqueue = source + 2ms;
    f.pop = source + 3ms;
    f.send = send;
    return f;
  }

  std::size_t count_lines(const std::vector<std::string> &lines, const std::string &needle) {
    std::size_t n = 0;
    for (const auto &l : lines) {
      n += l.find(needle) != std::string::npos;
    }
    return n;
  }

}  // namespace

TEST(video_timing, gaps_are_logged_at_most_eight_per_window) {
  test_support::log_capture_t log {1, "gaps"};
  stream::video_peer_state_t state;
  const stream::steady_point_t t0 {std::chrono::seconds {1000}};
  // Frame 1, then ten frames each 50 ms after the previous one, all within 10 s.
  std::int64_t index = 1;
  auto source = t0;
  stream::note_wire_timeline(state, frame_at(index++, source, source + 5ms));
  for (int i = 0; i < 10; ++i) {
    source += 50ms;
    stream::note_wire_timeline(state, frame_at(index++, source, source + 5ms));
  }
  EXPECT_EQ(state.gaps_logged, 8u);
  EXPECT_EQ(state.gaps_suppressed, 2u);
  // A frame 16 ms later is no gap; one 50 ms later after the window logs
  // the suppressed count first.
  source += 16ms;
  stream::note_wire_timeline(state, frame_at(index++, source, source + 5ms));
  source += 11s;
  stream::note_wire_timeline(state, frame_at(index++, source, source + 5ms));
  log.stop();
  const auto lines = log.lines();
  EXPECT_EQ(count_lines(lines, "Host video gap timeline: source_gap="), 9u);
  EXPECT_EQ(count_lines(lines, "Host video gap timeline: suppressed=2 events in the previous rate-limit window"), 1u);
  const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string &l) {
    return l.find("source_gap=") != std::string::npos;
  });
  ASSERT_NE(first, lines.end());
  EXPECT_NE(first->find("source_gap=50ms prev={frame=1,rtp=1500,source_to_enqueue=2ms,host_to_enqueue=-1ms,queue=1ms,pop_to_send=2ms} curr={frame=2,"), std::string::npos) << *first;
}

TEST(video_timing, an_index_that_does_not_increase_resets_the_record) {
  test_support::log_capture_t log {1, "reset"};
  stream::video_peer_state_t state;
  const stream::steady_point_t t0 {std::chrono::seconds {1000}};
  stream::note_wire_timeline(state, frame_at(50, t0, t0 + 1ms));
  state.gaps_suppressed = 3;
  state.routed_bps = 1000;
  stream::note_wire_timeline(state, frame_at(50, t0 + 200ms, t0 + 201ms));
  EXPECT_EQ(state.gaps_suppressed, 0u);
  EXPECT_EQ(state.routed_bps, 0u);
  EXPECT_EQ(state.link_description, "unavailable");
  ASSERT_TRUE(state.previous);
  EXPECT_EQ(state.previous->source, t0 + 200ms);
  log.stop();
  EXPECT_EQ(count_lines(log.lines(), "source_gap="), 0u);
}

TEST(video_timing, trace_line_by_timestamp_source) {
  const stream::steady_point_t source {std::chrono::nanoseconds {123456789}};
  const stream::steady_point_t send {std::chrono::nanoseconds {223456789}};
  const std::chrono::system_clock::time_point wall {std::chrono::nanoseconds {1700000000000000000}};
  std::optional<stream::wire_timeline_frame_t> previous;
  std::string line;

  stream::rtp_trace_line(line, 7, stream::timestamp_source_e::frame_fallback, source, 100, previous, send, wall);
  EXPECT_EQ(line, "kind=rtp frame=7 timestamp_source=frame_fallback frame_ns=123456789 rtp=100 previous_rtp=none delta=none send_ns=223456789 wall_ns=1700000000000000000");

  previous = stream::wire_timeline_frame_t {};
  previous->rtp_timestamp = 4294967200u;  // the difference wraps
  stream::rtp_trace_line(line, 8, stream::timestamp_source_e::drm, source, 100, previous, send, wall);
  EXPECT_EQ(line, "kind=rtp frame=8 timestamp_source=drm raw_ns=123456789 rtp=100 previous_rtp=4294967200 delta=196 send_ns=223456789 wall_ns=1700000000000000000");

  stream::rtp_trace_line(line, 9, stream::timestamp_source_e::synthetic, source, 100, previous, send, wall);
  EXPECT_EQ(line, "kind=rtp frame=9 timestamp_source=synthetic synthetic_ns=123456789 rtp=100 send_ns=223456789 wall_ns=1700000000000000000");
}

TEST(video_timing, burst_rate) {
  EXPECT_DOUBLE_EQ(stream::burst_mbps(1040, 100, 1.0), 1040.0 * 100 * 8 / 1.0 / 1000);
  EXPECT_DOUBLE_EQ(stream::burst_mbps(1040, 100, 0.0), 0.0);
  EXPECT_DOUBLE_EQ(stream::burst_mbps(1040, 100, -1.0), 0.0);
}
