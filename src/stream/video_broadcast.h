// The one thread that sends the video of every session: packets from the
// process mail's "video_packets" queue become frame buffers, FEC blocks and
// paced, sealed datagrams, with timing diagnostics on the way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "foundation/mail.h"
#include "stream/udp_batch.h"

namespace stream {

  struct session_t;

  // Thread body on the broadcast context's video socket; returns when the
  // queue is stopped or "broadcast_shutdown" is raised.
  void videoBroadcastThread(boost::asio::ip::udp::socket &sock);

  struct video_broadcast_options_t {
    batch_method_e first_method = batch_method_e::segmented;
  };

  // The thread's loop on a descriptor and a given mail (the thread body
  // passes the process mail; tests their own).
  void video_broadcast_loop(int socket, const safe::mail_t &mail, const video_broadcast_options_t &options = {});

  // Pacer rate in bytes per millisecond for a cap (kbps, 0 or less: none) and
  // the session's stream bitrate (kbps).
  std::uint64_t pacing_bytes_per_ms(int cap_kbps, int bitrate_kbps);

  // Batch bytes allowed by the video_max_batch_size_kb setting.
  std::uint64_t batch_bytes_for(int max_batch_size_kb);

  // Shards per batch for datagrams of `datagram_size` bytes (1 to 64).
  std::uint64_t batch_limit_for(std::uint64_t batch_bytes, std::size_t datagram_size);

  // Processing latency field in 0.1 ms for a delay, clamped to 0..0xFFFF.
  std::uint16_t processing_latency_tenths(std::chrono::nanoseconds delay);

  // 90 kHz RTP timestamp of a time since the thread started (nearest, ties
  // to even, wrapping at 32 bits).
  std::uint32_t rtp_timestamp_90k(std::chrono::nanoseconds since_start);

  // Marks the data shards where a SableWave record starts (see the frame
  // buffer layout); `bits` ends up empty when the records do not parse.
  void record_boundary_bits(std::vector<bool> &bits, std::span<const std::uint8_t> data, std::size_t data_shards, std::size_t payload);

  namespace detail {
    // Drops the session's queued packets and its record in every running
    // video loop, so that no packet outlives its session. Run by the
    // session's destructor, after its producers have ended.
    void forget_video_session(const session_t *session);
  }  // namespace detail

}  // namespace stream
