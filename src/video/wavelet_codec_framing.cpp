// The two wire framings of a coded wavelet frame.
#include "video/wavelet_codec_framing.h"

#include <algorithm>
#include <cstring>

namespace sablewave::host {

  void append_u32_le(std::vector<std::uint8_t> &bytes, std::uint32_t value) {
    const std::uint8_t b[4] {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    bytes.insert(bytes.end(), b, b + 4);
  }

  void append_padding_block(std::vector<std::uint8_t> &bytes, std::size_t n) {
    append_u32_le(bytes, 0xFFFFFFFFu);
    append_u32_le(bytes, static_cast<std::uint32_t>(n / 4 - 2));
    bytes.resize(bytes.size() + (n - 8), 0);
  }

  void min_tree_t::build(std::span<const std::uint32_t> words) {
    // Lengths are 12-bit, but the tree only spans the longest one present:
    // small records of one shard need a few hundred leaves, not 4096.
    std::uint32_t longest = 0;
    for (const auto w : words) {
      longest = std::max(longest, w);
    }
    leaves_ = 1;
    while (leaves_ <= longest) {
      leaves_ *= 2;
    }
    bucket_start_.assign(leaves_ + 1, 0);
    bucket_end_.resize(leaves_);
    order_.resize(words.size());
    nodes_.resize(2 * leaves_);
    for (const auto w : words) {
      ++bucket_start_[w + 1];
    }
    for (std::uint32_t s = 1; s <= leaves_; ++s) {
      bucket_start_[s] += bucket_start_[s - 1];
    }
    std::copy(bucket_start_.begin(), bucket_start_.begin() + leaves_, bucket_end_.begin());
    for (std::uint64_t i = 0; i < words.size(); ++i) {
      order_[bucket_end_[words[i]]++] = i;
    }
    for (std::uint32_t s = 0; s < leaves_; ++s) {
      nodes_[leaves_ + s] = bucket_start_[s] < bucket_end_[s] ? order_[bucket_start_[s]] : none;
    }
    for (std::uint32_t k = leaves_ - 1; k >= 1; --k) {
      nodes_[k] = std::min(nodes_[2 * k], nodes_[2 * k + 1]);
    }
  }

  std::uint64_t min_tree_t::query(std::uint32_t r) const {
    if (r == 0) {
      return none;
    }
    std::uint32_t lo = leaves_, hi = leaves_ + std::min(r, leaves_ - 1) + 1;
    if (hi == 2 * leaves_) {
      return nodes_[1];
    }
    std::uint64_t best = none;
    while (lo < hi) {
      if (lo & 1) {
        best = std::min(best, nodes_[lo++]);
      }
      if (hi & 1) {
        best = std::min(best, nodes_[--hi]);
      }
      lo >>= 1;
      hi >>= 1;
    }
    return best;
  }

  std::uint64_t min_tree_t::head(std::uint32_t words) const {
    return words < leaves_ ? nodes_[leaves_ + words] : none;
  }

  void min_tree_t::remove(std::uint32_t words) {
    ++bucket_start_[words];
    std::uint32_t k = leaves_ + words;
    const std::uint64_t gone = nodes_[k];
    nodes_[k] = bucket_start_[words] < bucket_end_[words] ? order_[bucket_start_[words]] : none;
    // Only the nodes that held the removed record change.
    for (k >>= 1; k >= 1 && nodes_[k] == gone; k >>= 1) {
      nodes_[k] = std::min(nodes_[2 * k], nodes_[2 * k + 1]);
    }
  }

}  // namespace sablewave::host

namespace sablewave::policy {

  namespace {
    struct record_t {
      std::uint64_t offset;  // from the start of the GPU packet
      std::uint64_t size;  // bytes
      std::uint32_t block;
    };

    std::uint32_t read_u32(const std::uint8_t *p) {
      return std::uint32_t {p[0]} | std::uint32_t {p[1]} << 8 | std::uint32_t {p[2]} << 16 | std::uint32_t {p[3]} << 24;
    }

    // Working lists kept per thread so a frame allocates nothing once warm.
    struct scratch_t {
      std::vector<record_t> records;
      std::vector<std::uint32_t> critical;
      std::vector<std::uint32_t> detail;
      std::vector<std::uint32_t> pending;
      std::vector<std::uint32_t> words;
      host::min_tree_t tree;
    };

    class placer_t {
    public:
      placer_t(std::vector<std::uint8_t> &out, std::size_t base, const std::uint8_t *packet, std::uint64_t v, scratch_t &s): out_ {out}, base_ {base}, packet_ {packet}, v_ {v}, s_ {s} {}

      void place(const std::vector<std::uint32_t> &list) {
        s_.pending.clear();
        s_.words.clear();
        for (const auto i : list) {
          const auto &r = s_.records[i];
          if (r.size + 8 > v_) {
            // A record that cannot fit one shard is sent at once; it only
            // must not end 4 bytes short of a shard, where no record fits.
            if (static_cast<std::int64_t>(r.size % v_) == static_cast<std::int64_t>(v_) - 4 - static_cast<std::int64_t>(pos() % v_)) {
              host::append_padding_block(out_, 8);
            }
            append(r);
          } else {
            s_.pending.push_back(i);
            s_.words.push_back(static_cast<std::uint32_t>(r.size / 4));
          }
        }
        if (s_.pending.empty()) {
          return;
        }
        s_.tree.build(s_.words);
        for (std::size_t left = s_.pending.size(); left > 0;) {
          const std::uint64_t room = v_ - pos() % v_;
          const auto r = static_cast<std::uint32_t>(room / 4);
          std::uint64_t m = s_.tree.query(r);
          if (m != host::min_tree_t::none && room - 4 * std::uint64_t {s_.words[m]} == 4) {
            const std::uint64_t exact = r <= 4095 ? s_.tree.head(r) : host::min_tree_t::none;
            const std::uint64_t leaves_eight = room > 15 ? s_.tree.query(r - 2) : host::min_tree_t::none;
            m = std::min(exact, leaves_eight);
          }
          if (m == host::min_tree_t::none) {
            host::append_padding_block(out_, room);
            continue;
          }
          append(s_.records[s_.pending[m]]);
          s_.tree.remove(s_.words[m]);
          --left;
        }
      }

    private:
      // The transport puts an 8-byte frame prefix ahead of the frame.
      std::uint64_t pos() const { return out_.size() - base_ + 8; }

      void append(const record_t &r) { out_.insert(out_.end(), packet_ + r.offset, packet_ + r.offset + r.size); }

      std::vector<std::uint8_t> &out_;
      std::size_t base_;
      const std::uint8_t *packet_;
      std::uint64_t v_;
      scratch_t &s_;
    };
  }  // namespace

  std::uint64_t shard_payload(int packet_size) {
    if (packet_size - 16 >= 24 && packet_size % 4 == 0) {
      return static_cast<std::uint64_t>(packet_size - 16);
    }
    return 0;
  }

  std::uint64_t critical_block_count(std::uint32_t width, std::uint32_t height) {
    return 12 * ((std::uint64_t {width} + 1023) / 1024) * ((std::uint64_t {height} + 1023) / 1024);
  }

  void frame_length_prefixed(std::span<const linux_gpu::packet_t> packets, const std::uint8_t *bitstream, std::vector<std::uint8_t> &out) {
    std::uint64_t total = 4;
    for (const auto &p : packets) {
      total += 4 + p.size;
    }
    out.reserve(out.size() + total);
    host::append_u32_le(out, static_cast<std::uint32_t>(packets.size()));
    for (const auto &p : packets) {
      host::append_u32_le(out, static_cast<std::uint32_t>(p.size));
      out.insert(out.end(), bitstream + p.offset, bitstream + p.offset + p.size);
    }
  }

  int frame_records(std::span<const linux_gpu::packet_t> packets, const std::uint8_t *bitstream, int packet_size, std::uint64_t size_limit, std::vector<std::uint8_t> &out, std::uint64_t &critical) {
    critical = 0;
    if (packets.size() != 1 || packets[0].size <= 7) {
      return -1;
    }
    const std::uint8_t *packet = bitstream + packets[0].offset;
    const std::uint64_t size = packets[0].size;
    const std::uint32_t header = read_u32(packet);
    if (!(header & 0x80000000u) || (size_limit != 0 && size > size_limit)) {
      return -1;
    }

    thread_local scratch_t s;
    s.records.clear();
    for (std::uint64_t p = 8; p < size;) {
      if (size - p < 8) {
        return -1;
      }
      const std::uint32_t w0 = read_u32(packet + p);
      const std::uint64_t length = std::uint64_t {(w0 >> 16) & 0xFFFu} * 4;
      if (!(w0 & 0x0FFE0000u) || (w0 & 0x80000000u) || length > size - p) {
        return -1;
      }
      s.records.push_back({p, length, read_u32(packet + p + 4) >> 8});
      p += length;
    }

    const std::size_t base = out.size();
    const std::uint64_t v = shard_payload(packet_size);
    if (v == 0) {
      out.insert(out.end(), packet, packet + size);
      return 0;
    }
    // Padding grows the frame by less than one shard per shard.
    out.reserve(base + size + size / 4 + v);
    out.insert(out.end(), packet, packet + 8);

    const std::uint64_t c = critical_block_count((header & 0x3FFFu) + 1, ((header >> 14) & 0x3FFFu) + 1);
    s.critical.clear();
    s.detail.clear();
    for (std::uint32_t i = 0; i < s.records.size(); ++i) {
      (s.records[i].block < c ? s.critical : s.detail).push_back(i);
    }
    placer_t placer {out, base, packet, v, s};
    placer.place(s.critical);
    critical = out.size() - base;
    placer.place(s.detail);

    if (size_limit != 0 && out.size() - base > size_limit) {
      // Reordering made the frame too long: send it in the GPU's order.
      out.resize(base);
      out.insert(out.end(), packet, packet + size);
      critical = 0;
    }
    return 0;
  }

}  // namespace sablewave::policy
