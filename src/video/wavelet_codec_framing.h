// How a coded wavelet frame goes on the wire: length-prefixed packets, or the
// record stream whose coarsest blocks come first and whose small records
// never straddle a transport shard.
#pragma once

#include <array>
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

  // Fills shards with the small records of one kind, each time with the
  // earliest pending record that fits the room left and does not leave
  // exactly one word of it.
  //
  // Within a shard the room only shrinks, by two words or more each time,
  // so a record passed over never fits later in that shard: while the room
  // is large the pending records are simply scanned from the front,
  // without a branch per record. Once
  // the room is small, fits are rare and the records sit in queues by
  // length, each in position order: the earliest fit is the least queue
  // head among the lengths that qualify. Every record taken is the head of
  // its queue, so taking it moves that head on to the next of its length.
  class shard_filler_t {
  public:
    // `words[i]` is the length in words (2 to 4095, as a record header
    // allows) of record i; all are pending.
    void build(std::span<const std::uint32_t> words);

    // Takes records into a shard with `room` words left and returns the
    // words still left when no pending record qualifies (or none is left).
    std::uint32_t fill(std::uint32_t room);

    // The records taken so far, in the order taken.
    std::span<const std::uint32_t> taken() const { return {order_.data(), taken_}; }
    std::uint64_t pending() const { return count_ - taken_; }

  private:
    // Record i, the head of its queue, is taken. Without a branch: a longer
    // record writes a head that is never read.
    void unqueue(std::uint64_t i) {
      const std::uint32_t w = lengths_[i];
      const std::uint32_t next = next_[i];
      head_[w] = next;
      filled_ &= ~(std::uint64_t {next == gone && w < scan_floor} << (w % 64));
    }

    static constexpr std::uint32_t gone = 0xFFFFFFFFu;  // fits no room
    // Below this room the queues answer: a scan would pass over more and
    // more records for each one it takes.
    static constexpr std::uint32_t scan_floor = 24;

    std::uint64_t count_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t front_ = 0;  // every record before it is taken
    std::vector<std::uint32_t> lengths_;
    std::vector<std::uint32_t> words_;  // the lengths, gone once taken
    std::vector<std::uint32_t> order_;
    // For records below scan_floor words: next_[i], the next record of
    // record i's length, or gone; head_[w], the earliest pending record of
    // w words, or gone; bit w of filled_, set while there is one.
    std::vector<std::uint32_t> next_;
    std::array<std::uint32_t, 4096> head_ {};
    std::uint64_t filled_ = 0;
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
  // or -1 when the GPU output is malformed (nothing is appended then). Each
  // record's place comes from the length in the header before it: the plain
  // version of the framing below.
  int frame_records(std::span<const linux_gpu::packet_t> packets, const std::uint8_t *bitstream, int packet_size, std::uint64_t size_limit, std::vector<std::uint8_t> &out, std::uint64_t &critical);

  // The same output, with the records' lengths in words handed over by the
  // packetiser, so the headers need not be read one after the other. Each
  // length is checked against its header; when they disagree the headers
  // decide, as above.
  int frame_records(std::span<const linux_gpu::packet_t> packets, const std::uint8_t *bitstream, std::span<const std::uint32_t> record_words, int packet_size, std::uint64_t size_limit, std::vector<std::uint8_t> &out, std::uint64_t &critical);

}  // namespace sablewave::policy
