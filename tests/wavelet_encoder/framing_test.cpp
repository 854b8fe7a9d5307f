// The host side of the wavelet encoder: the per-frame budget, padding, the
// length-prefixed framing, the record stream (reordered so that coarse
// blocks come first and small records never straddle a shard), the same
// stream with the record lengths handed over by the packetiser against its
// plain version, the shard filling against a full search, and the refusal
// of malformed GPU output.
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "video/wavelet_codec.h"

namespace {

  using sablewave::linux_gpu::packet_t;

  std::uint32_t word(const std::vector<std::uint8_t> &b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t {b[at + 3]} << 24;
  }

  void put(std::vector<std::uint8_t> &b, std::uint32_t w) {
    sablewave::host::append_u32_le(b, w);
  }

  struct record_spec_t {
    std::uint32_t block;
    std::uint32_t words;  // including the 2 header words
  };

  // A GPU packet: sequence header, then the records in the given order.
  std::vector<std::uint8_t> gpu_packet(std::uint32_t width, std::uint32_t height, const std::vector<record_spec_t> &records, std::uint32_t seq = 3) {
    std::vector<std::uint8_t> b;
    put(b, 0x80000000u | seq << 28 | (height - 1) << 14 | (width - 1));
    put(b, static_cast<std::uint32_t>(records.size()));
    for (const auto &r : records) {
      put(b, seq << 28 | r.words << 16 | 0x1);
      put(b, r.block << 8 | 0x42);
      for (std::uint32_t w = 2; w < r.words; ++w) {
        put(b, r.block * 7919u + w);
      }
    }
    return b;
  }

  struct item_t {
    bool padding;
    std::size_t offset;  // from the start of the frame
    std::size_t size;
    std::uint32_t block;
  };

  // Splits a record stream into its items. A bad item is a fatal failure
  // and ends the split there, before anything past the end is read: callers
  // wrap it in ASSERT_NO_FATAL_FAILURE.
  void split_items(const std::vector<std::uint8_t> &out, std::vector<item_t> &items) {
    items.clear();
    for (std::size_t at = 8; at < out.size();) {
      ASSERT_GE(out.size() - at, 8u) << "item header cut short at " << at;
      const auto w0 = word(out, at), w1 = word(out, at + 4);
      const bool padding = w0 == 0xFFFFFFFFu;
      const std::size_t n = padding ? std::size_t {w1} * 4 + 8 : ((w0 >> 16) & 0xFFF) * 4;
      ASSERT_GE(n, 8u) << "record shorter than its header at " << at;
      ASSERT_LE(n, out.size() - at) << "item past the end at " << at;
      if (padding) {
        for (std::size_t i = 8; i < n; ++i) {
          ASSERT_EQ(out[at + i], 0) << "padding at " << at;
        }
      }
      items.push_back({padding, at, n, padding ? 0 : w1 >> 8});
      at += n;
    }
  }

  std::vector<std::string> shape_of(const std::vector<item_t> &items) {
    std::vector<std::string> s;
    for (const auto &i : items) {
      s.push_back(i.padding ? "pad" + std::to_string(i.size) : "b" + std::to_string(i.block));
    }
    return s;
  }

  struct framed_t {
    int result;
    std::vector<std::uint8_t> out;
    std::uint64_t critical;
  };

  // The lengths of the records as the packetiser hands them over: read
  // from the headers up to the first that is not a record.
  std::vector<std::uint32_t> record_lengths(const std::vector<std::uint8_t> &gpu) {
    std::vector<std::uint32_t> lengths;
    for (std::size_t at = 8; at + 8 <= gpu.size();) {
      const std::uint32_t words = (word(gpu, at) >> 16) & 0xFFF;
      if (words < 2) {
        break;
      }
      lengths.push_back(words);
      at += 4 * std::size_t {words};
    }
    return lengths;
  }

  framed_t frame_plain(const std::vector<std::uint8_t> &gpu, int packet_size, std::uint64_t limit = 0) {
    framed_t f {0, {}, 99};
    const packet_t p {0, gpu.size()};
    f.result = sablewave::policy::frame_records({&p, 1}, gpu.data(), packet_size, limit, f.out, f.critical);
    return f;
  }

  framed_t frame_with(const std::vector<std::uint8_t> &gpu, const std::vector<std::uint32_t> &lengths, int packet_size, std::uint64_t limit = 0) {
    framed_t f {0, {}, 99};
    const packet_t p {0, gpu.size()};
    f.result = sablewave::policy::frame_records({&p, 1}, gpu.data(), lengths, packet_size, limit, f.out, f.critical);
    return f;
  }

  // The framing with the lengths handed over, checked against its plain
  // version.
  framed_t frame_records(const std::vector<std::uint8_t> &gpu, int packet_size, std::uint64_t limit = 0) {
    auto f = frame_with(gpu, record_lengths(gpu), packet_size, limit);
    const auto plain = frame_plain(gpu, packet_size, limit);
    EXPECT_EQ(f.result, plain.result);
    EXPECT_EQ(f.critical, plain.critical);
    EXPECT_TRUE(f.out == plain.out) << "the two framings differ";
    return f;
  }

}  // namespace

TEST(frame_budget, bytes_per_frame_by_bitrate_interval_and_cap) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct case_t {
    const char *name;
    int kbps;
    double measured;
    double nominal;
    bool floor;
    std::uint64_t cap;
    std::uint64_t budget;
  };
  const case_t cases[] {
    {"20000 kbps at 60 fps, rounded down to a multiple of 4", 20000, 1.0 / 60, 1.0 / 60, false, 0, 41664},
    {"bitrate 0", 0, 1.0 / 60, 1.0 / 60, false, 0, 0},
    {"negative bitrate", -5, 1.0 / 60, 1.0 / 60, false, 0, 0},
    {"NaN interval", 20000, nan, 1.0 / 60, false, 0, 0},
    {"late frame without the floor grows the budget", 20000, 1.0 / 30, 1.0 / 60, false, 0, 83332},
    {"late frame with the floor keeps the nominal budget", 20000, 1.0 / 30, 1.0 / 60, true, 0, 41664},
    {"early frame with the floor uses the measured interval", 20000, 1.0 / 120, 1.0 / 60, true, 0, 20832},
    {"cap 100001 gives 100000", 1000000, 1.0, 1.0, false, 100001, 100000},
    {"held below 2^32", std::numeric_limits<int>::max(), 1000.0, 1000.0, false, 0, 4294967292u},
    {"15.6 bytes round to 12, too small", 1, 0.125, 0.125, false, 0, 0},
    {"16 bytes stay", 1, 0.128, 0.128, false, 0, 16},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sablewave::host::frame_budget_t b;
    b.bitrate_kbps = c.kbps;
    b.measured_interval_s = c.measured;
    b.nominal_interval_s = c.nominal;
    b.nominal_floor = c.floor;
    b.cap = c.cap;
    sablewave::host::update_frame_budget(b);
    EXPECT_EQ(b.budget, c.budget);
  }
}

TEST(frame_budget, size_limit_and_shard_payload_by_packet_size) {
  EXPECT_EQ(sablewave::host::frame_size_limit(1024, true), 3000u * 1008 - 8);
  EXPECT_EQ(sablewave::host::frame_size_limit(1024, false), 4000u * 1008 - 8);
  EXPECT_EQ(sablewave::host::frame_size_limit(16, false), 0u);
  for (const auto &[size, v] : std::vector<std::pair<int, std::uint64_t>> {{1024, 1008}, {1022, 0}, {40, 24}, {36, 0}, {16, 0}, {0, 0}}) {
    EXPECT_EQ(sablewave::policy::shard_payload(size), v) << size;
  }
  EXPECT_EQ(sablewave::policy::critical_block_count(1920, 1080), 48u);
  EXPECT_EQ(sablewave::policy::critical_block_count(1024, 1), 12u);
}

TEST(framing, padding_blocks) {
  std::vector<std::uint8_t> b;
  sablewave::host::append_padding_block(b, 8);
  EXPECT_EQ(b, (std::vector<std::uint8_t> {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
  b.clear();
  sablewave::host::append_padding_block(b, 16);
  EXPECT_EQ(b, (std::vector<std::uint8_t> {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(framing, length_prefixed_packets) {
  std::vector<std::uint8_t> bits(60);
  for (std::size_t i = 0; i < bits.size(); ++i) {
    bits[i] = static_cast<std::uint8_t>(i);
  }
  const packet_t packets[] {{0, 10}, {10, 20}, {30, 30}};
  std::vector<std::uint8_t> out;
  sablewave::policy::frame_length_prefixed(packets, bits.data(), out);
  ASSERT_EQ(out.size(), 76u);
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin(), out.begin() + 8), (std::vector<std::uint8_t> {3, 0, 0, 0, 10, 0, 0, 0}));
  EXPECT_EQ(out[8], 0);
  EXPECT_EQ(word(out, 18), 20u);
  EXPECT_EQ(out[22], 10);
  EXPECT_EQ(word(out, 42), 30u);
  EXPECT_EQ(out[75], 59);
}

TEST(framing, records_small_placement_by_example) {
  // Packet size 48: shards of 32 bytes, the frame starting 8 bytes into the
  // first (transport prefix) and 16 with the sequence header.
  struct case_t {
    const char *name;
    std::vector<record_spec_t> records;  // blocks below 12 are critical at 64x64
    std::vector<std::string> shape;
  };
  const case_t cases[] {
    {"a record that would leave 4 bytes waits for the next shard", {{20, 3}}, {"pad16", "b20"}},
    {"a later record that leaves 8 bytes goes first", {{20, 3}, {21, 2}}, {"b21", "pad8", "b20"}},
    {"an exact fit is taken", {{20, 3}, {21, 4}}, {"b21", "b20"}},
    {"critical records lead, padded like the rest", {{20, 2}, {21, 3}, {1, 3}}, {"pad16", "b1", "b20", "b21"}},
    {"a large record ending 4 bytes short of a shard gets 8 bytes of padding first", {{20, 11}}, {"pad8", "b20"}},
    {"a large record that ends elsewhere goes at once", {{20, 10}}, {"b20"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto f = frame_records(gpu_packet(64, 64, c.records), 48);
    ASSERT_EQ(f.result, 0);
    std::vector<item_t> items;
    ASSERT_NO_FATAL_FAILURE(split_items(f.out, items));
    EXPECT_EQ(shape_of(items), c.shape);
  }
}

TEST(framing, records_property_on_random_frames) {
  std::mt19937 rng {1008};
  for (int round = 0; round < 400; ++round) {
    const std::uint32_t width = 64 + rng() % 3000, height = 64 + rng() % 2000;
    const std::uint32_t c = static_cast<std::uint32_t>(sablewave::policy::critical_block_count(width, height));
    const int packet_size = 4 * (10 + static_cast<int>(rng() % 260));  // V from 24 to 1060
    const std::uint64_t v = sablewave::policy::shard_payload(packet_size);
    std::vector<record_spec_t> records;
    for (std::uint32_t block = 0, n = rng() % 120; records.size() < n; block += 1 + rng() % 4) {
      const std::uint32_t words = rng() % 5 == 0 ? 2 + rng() % 1000 : 2 + rng() % (v / 4);
      records.push_back({block, words});
    }
    const auto gpu = gpu_packet(width, height, records);
    const auto f = frame_records(gpu, packet_size);
    ASSERT_EQ(f.result, 0);
    SCOPED_TRACE("round " + std::to_string(round) + " V " + std::to_string(v));

    // Each record once and unchanged.
    std::map<std::uint32_t, std::size_t> input_at;
    for (std::size_t at = 8; at < gpu.size(); at += ((word(gpu, at) >> 16) & 0xFFF) * 4) {
      input_at[word(gpu, at + 4) >> 8] = at;
    }
    std::vector<item_t> items;
    ASSERT_NO_FATAL_FAILURE(split_items(f.out, items));
    std::map<std::uint32_t, int> seen;
    bool detail_seen = false;
    std::size_t critical_end = 8;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const auto &it = items[i];
      const std::size_t pos = it.offset + 8, end = pos + it.size;
      if (!it.padding) {
        ASSERT_EQ(++seen[it.block], 1) << it.block;
        ASSERT_TRUE(std::equal(f.out.begin() + it.offset, f.out.begin() + it.offset + it.size, gpu.begin() + input_at.at(it.block)));
        if (it.size + 8 <= v) {
          ASSERT_EQ(pos / v, (end - 1) / v) << "record of " << it.size << " crosses a shard";
        }
        if (it.block < c) {
          ASSERT_FALSE(detail_seen) << "critical record after a detail record";
          critical_end = it.offset + it.size;
        } else {
          detail_seen = true;
        }
      }
      // Nothing leaves 4 bytes at the end of a shard, except the 8 bytes
      // put ahead of a record too large for one shard anyway.
      if (end % v == v - 4) {
        ASSERT_TRUE(it.padding && it.size == 8 && i + 1 < items.size() && items[i + 1].size + 8 > v) << "item at " << it.offset;
      }
    }
    ASSERT_EQ(seen.size(), records.size());
    ASSERT_EQ(f.critical, critical_end);
  }
}

// A stream the rules would never produce fails the checks above cleanly,
// without reading past its end.
TEST(framing, splitter_stops_at_a_malformed_item) {
  struct case_t {
    const char *name;
    std::vector<std::uint32_t> words;  // after the 8-byte sequence header
    const char *message;
  };
  const case_t cases[] {
    {"4 bytes left", {0xFFFFFFFFu, 0, 7}, "cut short"},
    {"record of zero length", {0, 0}, "shorter than its header"},
    {"record longer than the stream", {3u << 16, 0}, "past the end"},
    {"padding longer than the stream", {0xFFFFFFFFu, 5}, "past the end"},
    {"padding that is not zero", {0xFFFFFFFFu, 1, 9}, "padding at"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    static std::vector<std::uint8_t> bytes;
    bytes.assign(8, 0);
    for (const auto w : c.words) {
      put(bytes, w);
    }
    EXPECT_FATAL_FAILURE(
      {
        std::vector<item_t> items;
        split_items(bytes, items);
      },
      c.message);
  }
}

TEST(framing, records_passed_on_unchanged_without_shards) {
  const auto gpu = gpu_packet(64, 64, {{20, 3}, {1, 2}});
  const auto f = frame_records(gpu, 1022);
  ASSERT_EQ(f.result, 0);
  EXPECT_EQ(f.out, gpu);
  EXPECT_EQ(f.critical, 0u);
}

TEST(framing, records_grown_past_the_limit_fall_back_to_the_gpu_order) {
  std::vector<record_spec_t> records;
  for (std::uint32_t b = 20; b < 40; ++b) {
    records.push_back({b, 3});
  }
  const auto gpu = gpu_packet(64, 64, records);
  const auto reordered = frame_records(gpu, 48);
  ASSERT_EQ(reordered.result, 0);
  ASSERT_GT(reordered.out.size(), gpu.size() + 4) << "the example must need padding";

  const auto f = frame_records(gpu, 48, gpu.size() + 4);
  ASSERT_EQ(f.result, 0);
  EXPECT_EQ(f.out, gpu);
  EXPECT_EQ(f.critical, 0u);
}

TEST(framing, records_refuse_malformed_gpu_output) {
  const auto good = gpu_packet(64, 64, {{20, 3}, {1, 2}});
  struct case_t {
    const char *name;
    std::vector<std::uint8_t> bytes;
    std::vector<packet_t> packets;
    std::uint64_t limit;
  };
  auto with_word = [&](std::size_t at, std::uint32_t w) {
    auto b = good;
    b[at] = static_cast<std::uint8_t>(w);
    b[at + 1] = static_cast<std::uint8_t>(w >> 8);
    b[at + 2] = static_cast<std::uint8_t>(w >> 16);
    b[at + 3] = static_cast<std::uint8_t>(w >> 24);
    return b;
  };
  auto trailing = good;
  put(trailing, 0);
  const case_t cases[] {
    {"no packet", good, {}, 0},
    {"two packets", good, {{0, 8}, {8, good.size() - 8}}, 0},
    {"7 bytes", good, {{0, 7}}, 0},
    {"header without bit 31", with_word(0, 0x00010001u), {{0, good.size()}}, 0},
    {"record of one word", with_word(8, 1u << 16), {{0, good.size()}}, 0},
    {"record with bit 31", with_word(8, 0x80000000u | 3u << 16), {{0, good.size()}}, 0},
    {"record past the end", with_word(8, 40u << 16), {{0, good.size()}}, 0},
    {"4 bytes after the last record", trailing, {{0, trailing.size()}}, 0},
    {"packet over the size limit", good, {{0, good.size()}}, good.size() - 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out;
    std::uint64_t critical = 7;
    EXPECT_EQ(sablewave::policy::frame_records(c.packets, c.bytes.data(), 1024, c.limit, out, critical), -1);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(critical, 0u);
    // Lengths handed over change nothing: the good frame's, or those read
    // from the bytes.
    for (const auto &lengths : {record_lengths(good), record_lengths(c.bytes)}) {
      critical = 7;
      EXPECT_EQ(sablewave::policy::frame_records(c.packets, c.bytes.data(), lengths, 1024, c.limit, out, critical), -1);
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(critical, 0u);
    }
  }
}

// Frames of the shapes the encoder sends (1080p and 4K with 70 % of the
// blocks coded, small pictures at small shards), some with bytes the GPU
// got wrong, and lengths handed over that agree with the headers or not:
// both framings give the same bytes, critical length and result.
TEST(framing, records_with_lengths_handed_over_match_the_plain_framing) {
  std::mt19937 rng {54};
  std::size_t fast = 0;
  for (int round = 0; round < 600; ++round) {
    const bool large = round % 3 == 0;
    const std::uint32_t width = large ? (round % 2 ? 1920 : 3840) : 64 + rng() % 800;
    const std::uint32_t height = large ? (round % 2 ? 1080 : 2160) : 64 + rng() % 600;
    const int packet_size = large || rng() % 2 ? 1024 : 4 * (10 + static_cast<int>(rng() % 100));
    const std::uint64_t v = sablewave::policy::shard_payload(packet_size);
    const std::uint32_t blocks = large ? (width / 32 + 1) * (height / 32 + 1) * 3 / 2 : 1 + rng() % 300;
    std::vector<record_spec_t> records;
    for (std::uint32_t block = 0; block < blocks; ++block) {
      if (rng() % 10 < 7) {
        const std::uint32_t words = rng() % 50 == 0 ? 2 + rng() % 1500 : 2 + rng() % std::min<std::uint64_t>(v / 4 - 1, 99);
        records.push_back({block, words});
      }
    }
    auto gpu = gpu_packet(width, height, records, round % 8);
    if (round % 7 == 1 && gpu.size() > 8) {
      gpu[8 + rng() % (gpu.size() - 8)] ^= static_cast<std::uint8_t>(1u << rng() % 8);
    }
    auto lengths = record_lengths(gpu);
    switch (round % 11) {
      case 2: if (!lengths.empty()) lengths[rng() % lengths.size()] += 1; break;
      case 3: if (!lengths.empty()) lengths.pop_back(); break;
      case 4: lengths.push_back(2); break;
      case 5: if (lengths.size() > 1) { lengths[0] += lengths[1]; lengths.erase(lengths.begin() + 1); } break;
      case 6: lengths.clear(); break;
      default: break;
    }
    const std::uint64_t limit = round % 5 == 0 ? gpu.size() + rng() % 3000 : 0;
    SCOPED_TRACE("round " + std::to_string(round));
    const auto plain = frame_plain(gpu, packet_size, limit);
    const auto with = frame_with(gpu, lengths, packet_size, limit);
    ASSERT_EQ(with.result, plain.result);
    ASSERT_EQ(with.critical, plain.critical);
    ASSERT_TRUE(with.out == plain.out);
    fast += lengths == record_lengths(gpu) && plain.result == 0 ? 1 : 0;
  }
  EXPECT_GT(fast, 200u) << "most rounds must hand over lengths that agree with the headers";
}

// Against a search of the whole pending list for every record, with rooms
// of fresh and partly filled shards, below and above the scan's floor, and
// lengths up to 4095 words.
TEST(framing, shard_filler_takes_what_a_full_search_takes) {
  std::mt19937 rng {4095};
  for (int round = 0; round < 200; ++round) {
    std::vector<std::uint32_t> words(1 + rng() % (round % 8 == 0 ? 1500 : 200));
    for (auto &w : words) {
      const auto pick = rng() % 8;
      w = pick == 0 ? 4095 - rng() % 3 : pick == 1 ? 2 + rng() % 4 : pick == 2 ? 20 + rng() % 10 : 2 + rng() % 120;
    }
    sablewave::host::shard_filler_t filler;
    filler.build(words);
    std::vector<bool> taken(words.size());
    std::vector<std::uint32_t> order;
    const std::uint32_t shard = 6 + rng() % 300;
    for (std::uint32_t room = shard; filler.pending() > 0;) {
      // The search the filler must agree with.
      std::uint32_t left = room;
      for (bool found = true; found;) {
        found = false;
        for (std::size_t i = 0; i < words.size(); ++i) {
          if (!taken[i] && words[i] <= left && words[i] != left - 1) {
            taken[i] = true;
            order.push_back(static_cast<std::uint32_t>(i));
            left -= words[i];
            found = true;
            break;
          }
        }
      }
      ASSERT_EQ(filler.fill(room), left) << "round " << round << " room " << room;
      ASSERT_TRUE(std::equal(order.begin(), order.end(), filler.taken().begin(), filler.taken().end())) << "round " << round << " room " << room;
      // Next: a fresh shard, sometimes a partly filled or a huge one.
      const auto pick = rng() % 6;
      room = pick == 0 ? 1 + rng() % 30 : pick == 1 ? 5000 + rng() % 5000 : shard;
    }
    ASSERT_EQ(order.size(), words.size());
  }
}
