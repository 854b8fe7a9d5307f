// How a coded wavelet frame goes on the wire: length-prefixed packets, or the
// record stream whose coarsest blocks come first and whose small records
// never straddle a transport shard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sablewave::linux_gpu {

  // One packet of the GPU's output, inside the frame's bitstream bytes.
  struct packet_t {
    std::uint64_t offset;
    std::uint64_t size;
  };

}  // namespace sablewave::linux_gpu

namespace sablewave::host {

  void append_u32_le(std::vector<std::uint8_t> &bytes, std::uint32_t value);

  // n bytes (a multiple of 4, at least 8) that readers skip.
  void append_padding_block(std::vector<std::uint8_t> &bytes, std::size_t n);

  // Earliest pending record whose length in words is at most r, in
  // O(log 4096) per query and removal: a counting sort by length and a
  // minimum tree over the bucket heads.
  class min_tree_t {
  public:
    static constexpr std::uint64_t none = ~std::uint64_t {0};

    // `words[i]` is the length in words (below 4096) of pending record i.
    void build(std::span<const std::uint32_t> words);
    std::uint64_t query(std::uint32_t r) const;
    // Head of the bucket of exactly `words` words, or none.
    std::uint64_t head(std::uint32_t words) const;
    // Removes the record at the head of the bucket of `words` words.
    void remove(std::uint32_t words);

  private:
    std::uint32_t leaves_ = 1;
    std::vector<std::uint64_t> bucket_start_;
    std::vector<std::uint64_t> bucket_end_;
    std::vector<std::uint64_t> order_;
    std::vector<std::uint64_t> nodes_;
  };

}  // namespace sablewave::host

namespace sablewave::policy {

  // Transport room of a packet size: packet size - 16 when that is at least
  // 24 and the packet size is a multiple of 4, else 0 (no reordering).
  std::uint64_t shard_payload(int packet_size);

  // Number of blocks of the coarsest level for a picture size.
  std::uint64_t critical_block_count(std::uint32_t width, std::uint32_t height);

  // u32 count, then each packet as {u32 size, bytes}.
  void frame_length_prefixed(std::span<const linux_gpu::packet_t> packets, const std::uint8_t *bitstream, std::vector<std::uint8_t> &out);

  // Appends the record stream of one GPU packet to `out`; `critical` gets
  // the length of its critical prefix. `size_limit` 0 means none. Returns 0,
  // or -1 when the GPU output is malformed (nothing is appended then).
  int frame_records(std::span<const linux_gpu::packet_t> packets, const std::uint8_t *bitstream, int packet_size, std::uint64_t size_limit, std::vector<std::uint8_t> &out, std::uint64_t &critical);

}  // namespace sablewave::policy
