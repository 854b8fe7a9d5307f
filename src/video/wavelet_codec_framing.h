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

  // Finds the earliest pending record whose length in words is at most r.
  // The answer is nearly always a few records past the first pending one,
  // so a scan of the next 32 entries comes first. Behind it the records sit
  // in buckets by length, each in position order: the earliest fit is the
  // least bucket head among the lengths up to r. A record leaving is only
  // marked; the front and the bucket heads step over the marks.
  class fit_finder_t {
  public:
    static constexpr std::uint64_t none = ~std::uint64_t {0};

    // `words[i]` is the length in words (below 4096) of pending record i.
    void build(std::span<const std::uint32_t> words);
    // Earliest pending record of at most r words, or none.
    std::uint64_t query(std::uint32_t r);
    // Earliest pending record of at most r words other than r - 1 words,
    // knowing that none up to `after` qualifies.
    std::uint64_t query_not_one_short(std::uint32_t r, std::uint64_t after);
    // Earliest pending record of exactly `words` words, or none.
    std::uint64_t exact(std::uint32_t words);
    // Record i is no longer pending.
    void remove(std::uint64_t i);

  private:
    // Earliest pending record from `start` on of at most r words and not of
    // `skip` words.
    std::uint64_t first_fit(std::uint32_t r, std::uint32_t skip, std::uint64_t start);
    std::uint64_t head(std::uint32_t words);
    void build_buckets();

    static constexpr std::uint16_t gone = 0xFFFF;  // above every length
    static constexpr std::uint64_t window = 32;

    std::uint64_t count_ = 0;
    std::uint64_t front_ = 0;  // every record before it has left
    // The lengths, gone once a record left, and a window of gone behind.
    std::vector<std::uint16_t> words_;
    // Built on the first search past the window: order_ holds the pending
    // positions by length, then position; bucket w is
    // order_[bucket_head_[w], bucket_end_[w]), whose head skips what left.
    // Bit w of filled_: bucket w may still hold a pending record.
    bool buckets_built_ = false;
    std::uint32_t longest_ = 0;
    std::vector<std::uint32_t> bucket_head_;
    std::vector<std::uint32_t> bucket_end_;
    std::vector<std::uint32_t> order_;
    std::vector<std::uint64_t> filled_;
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
