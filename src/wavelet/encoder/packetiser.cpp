// The coded picture's byte stream and packets, built from the read-back
// meta entries and bitstream words.
#include "wavelet/encoder/packetiser.h"

#include <cstring>

namespace SableWave {

  std::uint64_t picture_header(const picture_shape_t &shape, std::uint32_t present_blocks, std::uint32_t first_block_word) {
    const std::uint32_t w0 = 0x80000000u | (((shape.height - 1) & 0x3FFFu) << 14) | ((shape.width - 1) & 0x3FFFu) | (first_block_word & 0x70000000u);
    const std::uint32_t w1 = (present_blocks & 0xFFFFFFu) | (shape.chroma_mode == 1 ? 1u << 26 : 0u);
    return std::uint64_t {w0} | std::uint64_t {w1} << 32;
  }

  std::uint64_t count_packets(std::span<const std::uint32_t> meta, std::uint64_t block_count, std::uint64_t boundary) {
    std::uint64_t fill = 8, packets = 1;
    const std::uint64_t blocks = std::min<std::uint64_t>(block_count, meta.size() / 2);
    for (std::uint64_t i = 0; i < blocks; ++i) {
      const std::uint64_t b = std::uint64_t {meta[2 * i + 1]} * 4;
      if (b == 0) {
        continue;
      }
      if (fill + b > boundary) {
        ++packets;
        fill = b;
      } else {
        fill += b;
      }
    }
    return packets;
  }

  namespace {
    // The packets, and with `with_words` the present blocks' lengths into
    // `words_out` (room for every block): one loop for each, so that the
    // copy without lengths is not slowed by the one with.
    template <bool with_words>
    std::uint64_t build(const picture_shape_t &shape, std::span<stream_packet_t> packets, std::uint64_t boundary, std::span<std::uint8_t> out, std::span<const std::uint32_t> meta, std::span<const std::uint32_t> bitstream, std::uint32_t *words_out, std::uint64_t &present) {
      // Each entry is checked as it is copied: one that points past the
      // read-back bitstream, or a picture that outgrows `out`, fails it all.
      std::uint64_t pos = 8, start = 0, length = 8, count = 0;
      present = 0;
      // Blocks that lie back to back in the bitstream (as the packing pass
      // mostly leaves them) are copied as one run.
      std::uint64_t run_from = 0, run_to = 8, run_words = 0;
      const auto copy_run = [&] {
        if (run_words != 0) {
          std::memcpy(out.data() + run_to, bitstream.data() + run_from, 4 * run_words);
        }
      };
      for (std::uint64_t i = 0; i < shape.block_count; ++i) {
        const std::uint64_t offset = meta[2 * i], n = meta[2 * i + 1];
        if (n == 0) {
          continue;
        }
        const std::uint64_t b = 4 * n;
        if (offset + n > bitstream.size() || pos + b > out.size()) {
          return 0;
        }
        if (length + b > boundary) {
          if (count == packets.size()) {
            return 0;
          }
          packets[count++] = {start, length};
          start = pos;
          length = b;
        } else {
          length += b;
        }
        if (offset != run_from + run_words) {
          copy_run();
          run_from = offset;
          run_to = pos;
          run_words = 0;
        }
        run_words += n;
        pos += b;
        if constexpr (with_words) {
          words_out[present] = static_cast<std::uint32_t>(n);
        }
        ++present;
      }
      copy_run();
      if (length != 0) {
        if (count == packets.size()) {
          return 0;
        }
        packets[count++] = {start, length};
      }
      const std::uint32_t first_word = shape.block_count > 0 && meta[0] < bitstream.size() ? bitstream[meta[0]] : 0;
      const std::uint64_t header = picture_header(shape, static_cast<std::uint32_t>(present), first_word);
      for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<std::uint8_t>(header >> (8 * i));
      }
      return count;
    }
  }  // namespace

  std::uint64_t build_packets(const picture_shape_t &shape, std::span<stream_packet_t> packets, std::uint64_t boundary, std::span<std::uint8_t> out, std::span<const std::uint32_t> meta, std::span<const std::uint32_t> bitstream, std::vector<std::uint32_t> *block_words) {
    if (out.size() < 8 || meta.size() / 2 < shape.block_count) {
      return 0;
    }
    std::uint64_t present = 0;
    if (!block_words) {
      return build<false>(shape, packets, boundary, out, meta, bitstream, nullptr, present);
    }
    // Grown, never cleared: a warm frame writes the lengths in place.
    if (block_words->size() < shape.block_count) {
      block_words->resize(shape.block_count);
    }
    const auto count = build<true>(shape, packets, boundary, out, meta, bitstream, block_words->data(), present);
    block_words->resize(present);
    return count;
  }

}  // namespace SableWave
