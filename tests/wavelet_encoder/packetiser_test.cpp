// The picture's byte stream and packets from read-back meta entries and
// bitstream words: header fields, packet grouping, agreement of the count
// with the build, the block lengths handed on, and refusal of entries that
// point outside what was read.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "wavelet/encoder/packetiser.h"

namespace {

  using SableWave::stream_packet_t;

  // Blocks of the given word counts (0 = absent) laid out back to back in a
  // bitstream whose words carry their block number, the first word of each
  // block carrying sequence number `seq` in bits 28-30.
  struct picture_t {
    std::vector<std::uint32_t> meta;
    std::vector<std::uint32_t> bits;

    explicit picture_t(const std::vector<std::uint32_t> &lengths, std::uint32_t seq = 5) {
      for (std::uint32_t i = 0; i < lengths.size(); ++i) {
        meta.push_back(static_cast<std::uint32_t>(bits.size()));
        meta.push_back(lengths[i]);
        for (std::uint32_t w = 0; w < lengths[i]; ++w) {
          bits.push_back(w == 0 ? (seq << 28) | i : 0x1000 * i + w);
        }
      }
      if (bits.empty()) {
        bits.push_back(seq << 28);
      }
    }

    SableWave::picture_shape_t shape(std::uint32_t w = 64, std::uint32_t h = 64, std::uint32_t chroma = 0) const { return {w, h, chroma, static_cast<std::uint32_t>(meta.size() / 2)}; }
  };

  struct built_t {
    std::uint64_t count;
    std::vector<stream_packet_t> packets;
    std::vector<std::uint8_t> bytes;
  };

  built_t build(const picture_t &p, std::uint64_t boundary, SableWave::picture_shape_t shape) {
    const auto n = SableWave::count_packets(p.meta, shape.block_count, boundary);
    built_t b {0, std::vector<stream_packet_t>(n), std::vector<std::uint8_t>(8 + 4 * p.bits.size())};
    b.count = SableWave::build_packets(shape, b.packets, boundary, b.bytes, p.meta, p.bits);
    b.packets.resize(b.count);
    return b;
  }

  std::uint64_t header_of(const built_t &b) {
    std::uint64_t h = 0;
    for (int i = 7; i >= 0; --i) {
      h = h << 8 | b.bytes[i];
    }
    return h;
  }

}  // namespace

TEST(packetiser, packets_hold_whole_blocks_within_the_boundary) {
  struct case_t {
    const char *name;
    std::vector<std::uint32_t> lengths;
    std::uint64_t boundary;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> packets;
  };
  const case_t cases[] {
    {"header and two blocks, then the third", {10, 10, 30}, 100, {{0, 88}, {88, 120}}},
    {"a first block of exactly the boundary follows the header alone", {25}, 100, {{0, 8}, {8, 100}}},
    {"no present block: the header alone", {0, 0, 0}, 100, {{0, 8}}},
    {"absent blocks are skipped", {0, 10, 0, 10}, 100, {{0, 88}}},
    {"blocks of 600, 600 and 2000 bytes at 1024", {150, 150, 500}, 1024, {{0, 608}, {608, 600}, {1208, 2000}}},
    {"no limit: one packet", {150, 150, 500}, 0xFFFFFFFFu, {{0, 3208}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const picture_t p {c.lengths};
    const auto b = build(p, c.boundary, p.shape());
    ASSERT_EQ(b.count, c.packets.size());
    for (std::size_t i = 0; i < c.packets.size(); ++i) {
      EXPECT_EQ(b.packets[i].offset, c.packets[i].first) << i;
      EXPECT_EQ(b.packets[i].size, c.packets[i].second) << i;
    }
    // Blocks follow the header unchanged, in block order.
    std::size_t at = 8;
    for (std::size_t i = 0; i < c.lengths.size(); ++i) {
      for (std::uint32_t w = 0; w < c.lengths[i]; ++w, at += 4) {
        const std::uint32_t got = b.bytes[at] | b.bytes[at + 1] << 8 | b.bytes[at + 2] << 16 | std::uint32_t {b.bytes[at + 3]} << 24;
        ASSERT_EQ(got, p.bits[p.meta[2 * i] + w]);
      }
    }
  }
}

TEST(packetiser, header_fields) {
  const picture_t p {{0, 4, 4}, 6};
  auto b = build(p, 1024, p.shape(1920, 1080, 0));
  auto h = header_of(b);
  EXPECT_EQ(h & 0x3FFF, 1919u);
  EXPECT_EQ((h >> 14) & 0x3FFF, 1079u);
  EXPECT_EQ((h >> 28) & 7, 6u) << "sequence number of block 0's first word";
  EXPECT_EQ((h >> 31) & 1, 1u);
  EXPECT_EQ((h >> 32) & 0xFFFFFF, 2u) << "present blocks";
  EXPECT_EQ(h >> 56, 0u);

  b = build(p, 1024, p.shape(1, 1, 1));
  h = header_of(b);
  EXPECT_EQ(h & 0x0FFFFFFF, 0u);
  EXPECT_EQ((h >> 58) & 1, 1u) << "full-resolution chroma";
  EXPECT_EQ(h >> 59, 0u);
}

TEST(packetiser, count_and_build_agree_on_random_tables) {
  std::mt19937 rng {54};
  for (int round = 0; round < 300; ++round) {
    std::vector<std::uint32_t> lengths(rng() % 40);
    for (auto &l : lengths) {
      l = rng() % 3 == 0 ? 0 : 2 + rng() % 400;
    }
    const picture_t p {lengths};
    const std::uint64_t boundary = 8 + rng() % 2000;
    const auto count = SableWave::count_packets(p.meta, lengths.size(), boundary);
    const auto b = build(p, boundary, p.shape());
    ASSERT_EQ(b.count, count) << "round " << round;
    // Contiguous from 0, covering the header and every present block.
    std::uint64_t end = 0, total = 8;
    for (const auto &pk : b.packets) {
      ASSERT_EQ(pk.offset, end);
      end += pk.size;
    }
    for (auto l : lengths) {
      total += 4 * l;
    }
    ASSERT_EQ(end, total);

    // The same picture with the present blocks' lengths handed over, in
    // order, for the record framing.
    std::vector<std::uint32_t> words {99}, present;
    for (auto l : lengths) {
      if (l != 0) {
        present.push_back(l);
      }
    }
    std::vector<stream_packet_t> packets(count);
    std::vector<std::uint8_t> bytes(b.bytes.size());
    ASSERT_EQ(SableWave::build_packets(p.shape(), packets, boundary, bytes, p.meta, p.bits, &words), count);
    ASSERT_EQ(bytes, b.bytes);
    ASSERT_EQ(words, present) << "round " << round;
  }
}

TEST(packetiser, refuses_entries_outside_what_was_read_back) {
  struct case_t {
    const char *name;
    std::uint32_t meta_index;  // entry word changed
    std::uint32_t value;
    std::size_t out_size;  // 0: exact size
    std::size_t packet_room;  // 0: the count's
  };
  const picture_t good {{4, 4, 4}};
  const std::size_t exact = 8 + 4 * good.bits.size();
  const case_t cases[] {
    {"offset past the bitstream", 2, 100, 0, 0},
    {"length running past the bitstream", 5, 5, 0, 0},
    {"offset + length wrapping", 4, 0xFFFFFFFFu, 0, 0},
    {"output one word short", 0, 0, exact - 4, 0},
    {"no room for the packets", 0, 0, 0, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    picture_t p = good;
    if (c.meta_index || c.value) {
      p.meta[c.meta_index] = c.value;
    }
    std::vector<stream_packet_t> packets(c.packet_room ? c.packet_room : 4);
    std::vector<std::uint8_t> out(c.out_size ? c.out_size : exact);
    const std::uint64_t boundary = c.packet_room ? 20 : 1024;
    EXPECT_EQ(SableWave::build_packets(p.shape(), packets, boundary, out, p.meta, p.bits), 0u);
  }
  std::vector<stream_packet_t> packets(1);
  std::vector<std::uint8_t> out(exact);
  EXPECT_EQ(SableWave::build_packets(good.shape(), packets, 1024, out, good.meta, good.bits), 1u);
}
