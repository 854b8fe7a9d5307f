// Video datagrams on the wire (frame header, shard header, encryption
// prefix) and the routine that codes, seals and sends one FEC block of a
// frame, paced. Runs on the video broadcast thread only.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "foundation/crypto.h"
#include "foundation/logging.h"
#include "stream/fec/reed_solomon.h"
#include "stream/fec_plan.h"

namespace platf {
  class high_precision_timer;
}  // namespace platf

namespace video {
  struct packet_raw_t;
}  // namespace video

namespace stream {

  inline constexpr std::size_t shard_header_size = 32;
  inline constexpr std::size_t shard_prefix_size = 32;
  inline constexpr std::size_t frame_header_size = 8;
  inline constexpr std::size_t max_batch_shards = 64;

  // Field offsets of video_shard_header_t (32 bytes at the start of every
  // shard); sequence number and timestamp big-endian, the rest little-endian.
  namespace shard_field {
    inline constexpr std::size_t rtp_flags = 0;
    inline constexpr std::size_t payload_type = 1;
    inline constexpr std::size_t sequence = 2;
    inline constexpr std::size_t timestamp = 4;
    inline constexpr std::size_t ssrc = 8;
    inline constexpr std::size_t packet_index = 16;
    inline constexpr std::size_t frame_index = 20;
    inline constexpr std::size_t shard_flags = 24;
    inline constexpr std::size_t boundary_flags = 25;
    inline constexpr std::size_t fec_flags = 26;
    inline constexpr std::size_t fec_blocks = 27;
    inline constexpr std::size_t fec_info = 28;
  }  // namespace shard_field

  // The 8 bytes in front of the encoder output in the first data shard.
  struct video_frame_header_t {
    std::uint8_t header_type = 1;
    std::uint16_t latency_tenths_ms = 0;
    std::uint8_t frame_type = 1;  // 2 IDR, 5 first after invalidation, 1 other
    std::uint16_t last_payload_length = 0;
    std::uint16_t critical_shards = 0;

    void write(std::uint8_t *out) const;
  };

  // One video datagram's header, as written on the wire.
  struct video_shard_header_t {
    std::uint8_t rtp_flags = 0;
    std::uint8_t payload_type = 0;
    std::uint16_t sequence = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t ssrc = 0;
    std::uint32_t packet_index = 0;
    std::uint32_t frame_index = 0;
    std::uint8_t shard_flags = 0;
    std::uint8_t boundary_flags = 0;
    std::uint8_t fec_flags = 0;
    std::uint8_t fec_blocks = 0;
    std::uint32_t fec_info = 0;

    static video_shard_header_t read(const std::uint8_t *in);
  };

  // 32 bytes in front of an encrypted shard: IV (12), frame index (4), tag (16).
  struct video_shard_prefix_t {
    std::array<std::uint8_t, 12> iv {};
    std::uint32_t frame_index = 0;
    std::array<std::uint8_t, 16> tag {};
  };

  // Where a batch of datagrams goes. Each datagram is a prefix (empty when
  // not encrypting) and a shard of the same size as all others.
  struct shard_batch_t {
    const std::uint8_t *const *prefixes;  // null when not encrypting
    std::size_t prefix_size;
    std::uint8_t *const *shards;
    std::size_t shard_size;
    std::size_t count;
  };

  class shard_sink_t {
  public:
    virtual ~shard_sink_t() = default;
    // Sends the batch; true when it needed the one-by-one fallback.
    virtual bool send(const shard_batch_t &batch) = 0;
  };

  using timed_logger_t = logging::min_max_avg_periodic_logger<double>;

  // The statistics of the video broadcast thread, named as they are logged.
  struct video_send_loggers_t {
    video_send_loggers_t();

    timed_logger_t frame_processing_latency;
    timed_logger_t frame_capture_interval;
    timed_logger_t packet_queue_latency;
    timed_logger_t sleep;
    timed_logger_t late;
    timed_logger_t frame_packets;
    timed_logger_t batch_count;
    timed_logger_t batch_latency;
    timed_logger_t fec_block_latency;
    timed_logger_t network_latency;
    timed_logger_t burst;
    timed_logger_t burst_rate;
    timed_logger_t sablewave_detail_protected;

    using time_point = std::chrono::steady_clock::time_point;
    time_point batch_start;
    time_point fec_block_start;
    time_point network_start;
  };

  // Reed-Solomon codecs kept per (data, parity) shape, so that steady
  // streaming creates none per block.
  class rs_cache_t {
  public:
    rs_cache_t() = default;
    rs_cache_t(const rs_cache_t &) = delete;
    rs_cache_t &operator=(const rs_cache_t &) = delete;
    ~rs_cache_t();

    // Null when the shape cannot be coded (k + m > 255, k or m < 1).
    fec::rs_t *get(int k, int m);

  private:
    std::vector<fec::rs_t *> codecs_;  // index k * 256 + m, made on first use
  };

  // What the broadcast thread shares with send_frame_shards for one frame.
  struct frame_send_context_t {
    using clock = std::chrono::steady_clock;

    std::size_t shard_size = 0;  // S
    const video::packet_raw_t *packet = nullptr;
    std::uint32_t frame_index = 0;  // low 32 bits of the packet's index
    std::uint32_t sequence = 0;  // video.lowseq copy
    int block_index = 0;
    std::uint64_t block_count = 1;
    std::uint64_t frame_shard_offset = 0;
    const std::vector<bool> *boundary_bits = nullptr;  // may be null or empty
    std::array<int, max_fec_blocks> percentages {};
    std::uint64_t min_parity = 0;

    crypto::cipher::gcm_t *cipher = nullptr;  // set when the session encrypts video
    std::uint64_t *iv_counter = nullptr;  // video.gcm_iv_counter
    std::uint32_t rtp_timestamp = 0;
    crypto::aes_t *iv = nullptr;  // 12-byte scratch

    std::uint64_t batch_limit = 1;
    std::uint64_t group_packets = 0;
    std::uint64_t packets_per_ms = 1;
    std::uint64_t frame_packets = 0;
    clock::time_point pacing_start {};
    platf::high_precision_timer *timer = nullptr;
    std::optional<clock::time_point> first_send;
    double paced_sleep_ms = 0;
    std::uint64_t fallback_batches = 0;
    clock::time_point last_send {};
    double send_time_ms = 0;
    double longest_send_ms = 0;
    clock::time_point paced_end {};
    bool synthetic_timestamp = false;

    video_send_loggers_t *loggers = nullptr;
    shard_sink_t *sink = nullptr;
    rs_cache_t *codecs = nullptr;

    // Scratch kept across frames so that steady streaming allocates nothing.
    std::vector<std::uint8_t> work;
    std::vector<std::uint8_t *> table;
    std::array<std::array<std::uint8_t, shard_prefix_size>, max_batch_shards> prefixes {};
  };

  // Writes headers, parity and ciphertext for one block of the frame buffer
  // (in place) and sends it. `block` is whole shards, except that the
  // frame's last block may end in a short shard.
  void send_frame_shards(frame_send_context_t &ctx, std::span<std::uint8_t> block);

  // Seals one shard in place: IV from the counter (which then grows by
  // one), the prefix gets IV, frame index and tag.
  void seal_shard(crypto::cipher::gcm_t &cipher, crypto::aes_t &iv, std::uint64_t &counter, std::uint32_t frame_index, std::uint8_t *prefix, std::uint8_t *shard, std::size_t size);

  // Number of data shards for `encoded_size` bytes of encoder output.
  std::size_t frame_data_shards(std::size_t encoded_size, std::size_t shard_size);

  // Builds the frame buffer into `out` (resized, storage reused): for each
  // piece of (header + data) of S - 32 bytes, 32 zero bytes then the piece.
  void build_frame_buffer(std::vector<std::uint8_t> &out, const video_frame_header_t &header, std::span<const std::uint8_t> data, std::size_t shard_size);

  // The last payload length field: (size + 8) mod P, or P for a remainder of 0.
  std::uint16_t last_payload_length(std::size_t encoded_size, std::size_t shard_size);

}  // namespace stream
