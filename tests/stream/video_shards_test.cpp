// One FEC block through send_frame_shards into a capturing sink: header
// fields, parity (rebuilt by the ISA-L client), the minimum-parity raise and
// its clamp, sealing with never-repeated IVs, batching, and no allocation in
// steady streaming.
#include "stream/video_shards.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "stream/allocation_counter.h"
#include "support/video_shard_client.h"
#include "video/packets.h"
#include "support/skip.h"

namespace {

  using test_support::bytes_t;

  // Keeps every datagram (prefix + shard) and the batch sizes.
  class capture_sink_t final: public stream::shard_sink_t {
  public:
    bool send(const stream::shard_batch_t &batch) override {
      if (!keep) {
        return false;
      }
      batches.push_back(batch.count);
      for (std::size_t i = 0; i < batch.count; ++i) {
        bytes_t d;
        if (batch.prefixes) {
          d.insert(d.end(), batch.prefixes[i], batch.prefixes[i] + batch.prefix_size);
        }
        d.insert(d.end(), batch.shards[i], batch.shards[i] + batch.shard_size);
        datagrams.push_back(std::move(d));
      }
      return false;
    }

    bool keep = true;
    std::vector<bytes_t> datagrams;
    std::vector<std::size_t> batches;
  };

  struct harness_t {
    explicit harness_t(std::size_t packet_size, bool encrypt = false):
        packet {bytes_t {}, 42, false} {
      ctx.shard_size = packet_size + 16;
      ctx.packet = &packet;
      ctx.frame_index = 42;
      ctx.loggers = &loggers;
      ctx.sink = &sink;
      ctx.codecs = &codecs;
      ctx.iv = &iv;
      ctx.iv_counter = &iv_counter;
      ctx.batch_limit = 64;
      ctx.packets_per_ms = 1000000;
      ctx.pacing_start = std::chrono::steady_clock::now();
      ctx.rtp_timestamp = 0x01020304;
      if (encrypt) {
        cipher.emplace(key);
        ctx.cipher = &*cipher;
      }
    }

    // A frame buffer of `encoded` bytes of data, one block, sent at pct.
    bytes_t send_single_block(std::size_t encoded, int pct, std::uint64_t min_parity = 0) {
      bytes_t data(encoded);
      std::mt19937 rng {static_cast<unsigned>(encoded)};
      for (auto &b : data) {
        b = static_cast<std::uint8_t>(rng());
      }
      stream::video_frame_header_t header;
      header.last_payload_length = stream::last_payload_length(encoded, ctx.shard_size);
      stream::build_frame_buffer(frame, header, data, ctx.shard_size);
      ctx.percentages = {pct, pct, pct, pct};
      ctx.min_parity = min_parity;
      ctx.block_index = 0;
      ctx.block_count = 1;
      ctx.frame_shard_offset = 0;
      ctx.frame_packets = 0;
      stream::send_frame_shards(ctx, frame);
      bytes_t payload(8);
      header.write(payload.data());
      payload.insert(payload.end(), data.begin(), data.end());
      return payload;
    }

    std::vector<test_support::opened_shard_t> opened() const {
      std::vector<test_support::opened_shard_t> out;
      for (const auto &d : sink.datagrams) {
        auto o = test_support::open_datagram(d, cipher ? std::optional<bytes_t> {key} : std::nullopt);
        EXPECT_TRUE(o.has_value());
        if (o) {
          out.push_back(std::move(*o));
        }
      }
      return out;
    }

    video::packet_raw_generic packet;
    stream::video_send_loggers_t loggers;
    stream::rs_cache_t codecs;
    capture_sink_t sink;
    crypto::aes_t key = crypto::aes_t(16, 0x5a);
    std::optional<crypto::cipher::gcm_t> cipher;
    crypto::aes_t iv = crypto::aes_t(12);
    std::uint64_t iv_counter = 0;
    bytes_t frame;
    stream::frame_send_context_t ctx;
  };

}  // namespace

TEST(video_shards, headers_follow_the_block_layout) {
  struct case_t {
    const char *name;
    std::size_t packet_size;
    std::size_t encoded;  // encoder output bytes
    int pct;
    std::uint64_t min_parity;
    std::size_t data_shards;
    std::size_t parity_shards;
    int wire_pct;
  };

  // P = packet size - 16.
  const case_t cases[] = {
    {"one data shard", 1024, 100, 20, 0, 1, 1, 20},
    {"whole multiple of P", 1024, 1008 * 3 - 8, 20, 0, 3, 1, 20},
    {"short last shard", 1392, 5000, 20, 0, 4, 1, 20},
    {"no parity", 1024, 5000, 0, 2, 5, 0, 0},
    {"raised to the minimum", 1024, 1008 * 5 - 8, 10, 2, 5, 2, 40},
    {"hostile minimum clamped", 1024, 1008 * 10 - 8, 20, 254, 10, 25, 250},
    {"large block", 1392, 1376 * 200 - 100, 20, 0, 200, 40, 20},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    harness_t h {tc.packet_size};
    h.ctx.sequence = 7;
    const auto payload = h.send_single_block(tc.encoded, tc.pct, tc.min_parity);
    const auto shards = h.opened();
    const std::size_t n = tc.data_shards + tc.parity_shards;
    ASSERT_EQ(shards.size(), n);
    for (std::size_t j = 0; j < n; ++j) {
      const auto &hd = shards[j].header;
      SCOPED_TRACE("shard " + std::to_string(j));
      EXPECT_EQ(shards[j].bytes.size(), tc.packet_size + 16);
      EXPECT_EQ(hd.rtp_flags, 0x90);
      EXPECT_EQ(hd.payload_type, 0);
      EXPECT_EQ(hd.sequence, 7 + j);
      EXPECT_EQ(hd.timestamp, 0x01020304u);
      EXPECT_EQ(hd.ssrc, 0u);
      EXPECT_EQ(hd.reserved, 0u);
      EXPECT_EQ(hd.frame_index, 42u);
      EXPECT_EQ(hd.fec_blocks, 0);
      EXPECT_EQ(hd.fec_info, (j << 12) | (tc.data_shards << 22) | (static_cast<std::size_t>(tc.wire_pct) << 4));
      if (j < tc.data_shards) {
        std::uint8_t flags = 0x01;
        flags |= j == 0 ? 0x04 : 0;
        flags |= j + 1 == tc.data_shards ? 0x02 : 0;
        EXPECT_EQ(hd.shard_flags, flags);
        EXPECT_EQ(hd.fec_flags, 0x10);
        EXPECT_EQ(hd.boundary_flags, 0);
        EXPECT_EQ(hd.packet_index, (7 + j) << 8);
      }
    }
    EXPECT_LE(n, 255u);
    EXPECT_EQ(h.ctx.sequence, 7 + n);
    EXPECT_EQ(h.ctx.frame_packets, n);

    // Every data shard rebuilt from parity alone, as far as parity reaches.
    test_support::video_frame_collector_t collector {tc.packet_size + 16};
    for (std::size_t j = 0; j < n; ++j) {
      if (j >= tc.parity_shards || j >= tc.data_shards) {
        collector.add(shards[j]);
      }
    }
    auto *block = collector.block(42, 0);
    ASSERT_NE(block, nullptr);
    ASSERT_EQ(static_cast<std::size_t>(block->m), tc.parity_shards) << "parity count derivable from fec_info";
    std::size_t rebuilt = 0;
    const auto got = collector.payload(42, &rebuilt);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, payload);
    EXPECT_EQ(rebuilt, std::min(tc.parity_shards, tc.data_shards));
  }
}

TEST(video_shards, sealing_uses_a_fresh_iv_per_shard_across_blocks) {
  harness_t h {1024, true};
  h.iv_counter = 0xFFFFFFF0u;  // crosses 32 bits inside the run
  std::set<std::uint64_t> seen;
  std::uint64_t total = 0;
  for (int frame = 0; frame < 3; ++frame) {
    h.sink.datagrams.clear();
    h.send_single_block(30000, 20);
    const auto shards = h.opened();
    ASSERT_EQ(shards.size(), h.sink.datagrams.size());
    for (const auto &s : shards) {
      EXPECT_TRUE(seen.insert(*s.iv_counter).second) << "IV reused: " << *s.iv_counter;
      EXPECT_EQ(s.prefix_frame_index, 42u);
      EXPECT_EQ(h.sink.datagrams.front().size(), 1040u + 32);
    }
    total += shards.size();
    EXPECT_EQ(h.iv_counter, 0xFFFFFFF0u + total);
  }
  // A tampered datagram does not open.
  auto bad = h.sink.datagrams.front();
  bad[40] ^= 1;
  EXPECT_FALSE(test_support::open_datagram(bad, h.key).has_value());
}

TEST(video_shards, sequence_wraps_at_16_bits_and_packet_index_keeps_24) {
  harness_t h {1024};
  h.ctx.sequence = 0x0001FFFE;
  h.send_single_block(1008 * 4 - 8, 0);
  const auto shards = h.opened();
  ASSERT_EQ(shards.size(), 4u);
  const std::uint16_t seq[] = {0xFFFE, 0xFFFF, 0x0000, 0x0001};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(shards[i].header.sequence, seq[i]);
    EXPECT_EQ(shards[i].header.packet_index, static_cast<std::uint32_t>((0x0001FFFEu + i) << 8));
  }
}

TEST(video_shards, batches_respect_the_limit) {
  struct case_t {
    std::uint64_t limit;
    std::size_t shards;
    std::vector<std::size_t> batches;
  };

  const case_t cases[] = {
    {64, 10, {10}},
    {4, 10, {4, 4, 2}},
    {1, 3, {1, 1, 1}},
    {0, 2, {1, 1}},  // a limit of 0 still sends one at a time
  };
  for (const auto &tc : cases) {
    harness_t h {1024};
    h.ctx.batch_limit = tc.limit;
    h.send_single_block(1008 * tc.shards - 8, 0);
    EXPECT_EQ(h.sink.batches, tc.batches) << "limit " << tc.limit;
  }
}

TEST(video_shards, boundary_bits_mark_their_data_shards) {
  harness_t h {1024};
  std::vector<bool> bits(6, false);
  bits[0] = true;
  bits[4] = true;
  h.ctx.boundary_bits = &bits;
  h.send_single_block(1008 * 6 - 8, 20);
  const auto shards = h.opened();
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(shards[i].header.boundary_flags, bits[i] ? 0x80 : 0) << i;
  }
}

TEST(video_shards, steady_streaming_allocates_nothing) {
  if (!test_support::allocation_counter_t::available) {
    QM_SKIP_MACHINE() << "this build cannot count allocations";
  }
  for (bool encrypt : {false, true}) {
    harness_t h {1392, encrypt};
    h.sink.keep = false;
    bytes_t data(400000, 0x11);
    stream::video_frame_header_t header;
    // Warm-up frames size every buffer and create the codecs.
    for (int round = 0; round < 4; ++round) {
      if (round == 2) {
        test_support::allocation_counter_t::start();
      }
      stream::build_frame_buffer(h.frame, header, data, h.ctx.shard_size);
      const auto blocks = stream::plan_equal_blocks(h.frame.size(), h.ctx.shard_size, 20);
      h.ctx.percentages = blocks.percentage;
      h.ctx.block_count = static_cast<std::uint64_t>(blocks.count);
      h.ctx.block_index = 0;
      h.ctx.frame_shard_offset = 0;
      h.ctx.frame_packets = 0;
      for (int b = 0; b < blocks.count; ++b) {
        const auto i = static_cast<std::size_t>(b);
        stream::send_frame_shards(h.ctx, std::span<std::uint8_t> {h.frame.data() + blocks.offset[i], blocks.length[i]});
      }
    }
    EXPECT_EQ(test_support::allocation_counter_t::stop(), 0u) << (encrypt ? "encrypted" : "plain");
  }
}
