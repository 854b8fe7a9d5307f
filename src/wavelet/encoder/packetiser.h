// The coded picture on the host: the 8-byte picture header, the present
// 32x32 blocks copied behind it in block order, and their grouping into
// packets of whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace SableWave {

  // What the packetiser needs of the encoder.
  struct picture_shape_t {
    std::uint32_t width = 0;  // as given to the encoder's set-up, not aligned
    std::uint32_t height = 0;
    std::uint32_t chroma_mode = 0;  // 0 = 4:2:0, 1 = 4:4:4
    std::uint32_t block_count = 0;  // 32x32 blocks of a picture
  };

  // One packet inside the byte stream.
  struct stream_packet_t {
    std::uint64_t offset;
    std::uint64_t size;
  };

  // Packets that the present blocks of `meta` ({word offset, word count} per
  // 32x32 block) need with `boundary` bytes per packet; at least 1.
  std::uint64_t count_packets(std::span<const std::uint32_t> meta, std::uint64_t block_count, std::uint64_t boundary);

  // Writes the picture into `out` and its packets into `packets`; returns the
  // number of packets, or 0 when a meta entry points outside `bitstream`,
  // the picture does not fit `out` or the packets do not fit `packets` (the
  // GPU's output is not trusted to be well formed). `block_words`, when
  // given, receives the length in words of each present block in the order
  // of the picture (when packets are returned), so that the record framing
  // need not find them again.
  std::uint64_t build_packets(const picture_shape_t &shape, std::span<stream_packet_t> packets, std::uint64_t boundary, std::span<std::uint8_t> out, std::span<const std::uint32_t> meta, std::span<const std::uint32_t> bitstream, std::vector<std::uint32_t> *block_words = nullptr);

  // The 64-bit picture header (little-endian on the wire).
  std::uint64_t picture_header(const picture_shape_t &shape, std::uint32_t present_blocks, std::uint32_t first_block_word);

}  // namespace SableWave
