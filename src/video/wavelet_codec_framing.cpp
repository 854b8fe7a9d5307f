// The two wire framings of a coded wavelet frame.
#include "video/wavelet_codec_framing.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sablewave::host {

  void append_u32_le(std::vector<std::uint8_t> &bytes, std::uint32_t value) {
    const std::uint8_t b[4] {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
    bytes.insert(bytes.end(), b, b + 4);
  }

  void append_padding_block(std::vector<std::uint8_t> &bytes, std::size_t n) {
    const std::size_t at = bytes.size();
    bytes.resize(at + n);
    const auto words = static_cast<std::uint32_t>(n / 4 - 2);
    const std::uint8_t head[8] {0xFF, 0xFF, 0xFF, 0xFF, static_cast<std::uint8_t>(words), static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words >> 16), static_cast<std::uint8_t>(words >> 24)};
    std::memcpy(bytes.data() + at, head, std::min(n, sizeof head));
  }

  namespace {
    // Bit j set when group[j] <= r and group[j] != skip, over 16 entries.
#if defined(__SSE2__)
    std::uint32_t fits_in_group(const std::uint16_t *group, std::uint32_t r, std::uint16_t skip) {
      // The saturating group[j] - r is zero exactly when group[j] <= r.
      const __m128i limit = _mm_set1_epi16(static_cast<short>(r));
      const __m128i zero = _mm_setzero_si128();
      const __m128i other = _mm_set1_epi16(static_cast<short>(skip));
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(group));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(group + 8));
      const __m128i lo = _mm_andnot_si128(_mm_cmpeq_epi16(a, other), _mm_cmpeq_epi16(_mm_subs_epu16(a, limit), zero));
      const __m128i hi = _mm_andnot_si128(_mm_cmpeq_epi16(b, other), _mm_cmpeq_epi16(_mm_subs_epu16(b, limit), zero));
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
    }
#else
    std::uint32_t fits_in_group(const std::uint16_t *group, std::uint32_t r, std::uint16_t skip) {
      std::uint32_t mask = 0;
      for (std::uint32_t j = 0; j < 16; ++j) {
        mask |= std::uint32_t {group[j] <= r && group[j] != skip} << j;
      }
      return mask;
    }
#endif
  }  // namespace

  void fit_finder_t::build(std::span<const std::uint32_t> words) {
    count_ = words.size();
    front_ = 0;
    buckets_built_ = false;
    words_.assign(words.begin(), words.end());
    words_.resize(count_ + window, gone);
  }

  std::uint64_t fit_finder_t::query(std::uint32_t r) {
    if (front_ < count_ && words_[front_] <= r) {
      return front_;
    }
    return first_fit(r, gone, front_);
  }

  std::uint64_t fit_finder_t::query_not_one_short(std::uint32_t r, std::uint64_t after) {
    // A length never reaches 4096, so a larger r - 1 skips nothing.
    return r == 0 ? none : first_fit(r, r - 1 < 4096 ? r - 1 : gone, after + 1);
  }

  std::uint64_t fit_finder_t::first_fit(std::uint32_t r, std::uint32_t skip, std::uint64_t start) {
    if (r == 0 || start >= count_) {
      return none;
    }
    r = std::min<std::uint32_t>(r, 4095);
    const auto other = static_cast<std::uint16_t>(skip);
    const std::uint16_t *at = words_.data() + start;
    const std::uint32_t mask = fits_in_group(at, r, other) | fits_in_group(at + 16, r, other) << 16;
    if (mask != 0) {
      return start + static_cast<std::uint64_t>(__builtin_ctz(mask));
    }
    if (start + window >= count_) {
      return none;
    }
    // Past the window: the least head of the buckets that fit. Every
    // pending record up to the window's end that fits was in it.
    if (!buckets_built_) {
      build_buckets();
    }
    std::uint64_t best = none;
    const std::uint32_t top = std::min(r, longest_);
    for (std::uint32_t group = 0; group <= top / 64; ++group) {
      std::uint64_t bits = filled_[group];
      if (group == top / 64 && top % 64 != 63) {
        bits &= (std::uint64_t {2} << (top % 64)) - 1;
      }
      while (bits != 0) {
        const std::uint32_t w = group * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits));
        bits &= bits - 1;
        if (w != skip) {
          best = std::min(best, head(w));
        }
      }
    }
    return best;
  }

  std::uint64_t fit_finder_t::head(std::uint32_t words) {
    std::uint32_t h = bucket_head_[words];
    const std::uint32_t end = bucket_end_[words];
    while (h < end && words_[order_[h]] == gone) {
      ++h;
    }
    bucket_head_[words] = h;
    if (h == end) {
      filled_[words / 64] &= ~(std::uint64_t {1} << (words % 64));
      return none;
    }
    return order_[h];
  }

  void fit_finder_t::build_buckets() {
    // A counting sort by length of the records still pending keeps each
    // bucket in position order.
    longest_ = 0;
    for (std::uint64_t i = front_; i < count_; ++i) {
      if (words_[i] != gone) {
        longest_ = std::max<std::uint32_t>(longest_, words_[i]);
      }
    }
    bucket_head_.assign(longest_ + 2, 0);
    for (std::uint64_t i = front_; i < count_; ++i) {
      if (words_[i] != gone) {
        ++bucket_head_[words_[i] + 1];
      }
    }
    for (std::uint32_t w = 1; w <= longest_ + 1; ++w) {
      bucket_head_[w] += bucket_head_[w - 1];
    }
    // Bucket starts, as write cursors that end at the bucket ends.
    bucket_end_.assign(bucket_head_.begin(), bucket_head_.end() - 1);
    order_.resize(count_);
    for (std::uint64_t i = front_; i < count_; ++i) {
      if (words_[i] != gone) {
        order_[bucket_end_[words_[i]]++] = static_cast<std::uint32_t>(i);
      }
    }
    bucket_head_.pop_back();
    filled_.assign(longest_ / 64 + 1, 0);
    for (std::uint32_t w = 0; w <= longest_; ++w) {
      if (bucket_end_[w] != bucket_head_[w]) {
        filled_[w / 64] |= std::uint64_t {1} << (w % 64);
      }
    }
    buckets_built_ = true;
  }

  std::uint64_t fit_finder_t::exact(std::uint32_t words) {
    if (words == 0 || words >= gone || front_ >= count_) {
      return none;
    }
    // Mostly found right behind the front, before any bucket is needed.
    const auto w = static_cast<std::uint16_t>(words);
    for (std::uint64_t i = front_; i < front_ + window; ++i) {
      if (words_[i] == w) {
        return i;
      }
    }
    if (front_ + window >= count_) {
      return none;
    }
    if (!buckets_built_) {
      build_buckets();
    }
    return words <= longest_ ? head(words) : none;
  }

  void fit_finder_t::remove(std::uint64_t i) {
    words_[i] = gone;
    // Searches start at the front; the buckets step over the mark.
    while (front_ < count_ && words_[front_] == gone) {
      ++front_;
    }
  }

}  // namespace sablewave::host

namespace sablewave::policy {

  namespace {
    struct record_t {
      std::uint64_t offset;  // from the start of the GPU packet
      std::uint64_t size;  // bytes
    };

    std::uint32_t read_u32(const std::uint8_t *p) {
      return std::uint32_t {p[0]} | std::uint32_t {p[1]} << 8 | std::uint32_t {p[2]} << 16 | std::uint32_t {p[3]} << 24;
    }

    // The records of one kind (critical or detail): those too large for a
    // shard, sent first, and the small ones with their lengths in words.
    struct kind_t {
      std::vector<record_t> large;
      std::vector<record_t> small;
      std::vector<std::uint32_t> words;

      void clear() {
        large.clear();
        small.clear();
        words.clear();
      }
    };

    // Working lists kept per thread so a frame allocates nothing once warm.
    struct scratch_t {
      kind_t critical;
      kind_t detail;
      host::fit_finder_t finder;
    };

    // Appends records to the output. Records taken in the GPU's order lie
    // back to back in the packet, so such a run is copied at once when
    // something else comes next.
    class placer_t {
    public:
      placer_t(std::vector<std::uint8_t> &out, const std::uint8_t *packet, std::uint64_t v, host::fit_finder_t &finder):
          out_ {out}, base_ {out.size()}, packet_ {packet}, v_ {v}, finder_ {finder} {}

      ~placer_t() { flush(); }

      // Bytes of the frame so far.
      std::uint64_t written() const { return out_.size() - base_ + (run_end_ - run_begin_); }

      void append(std::uint64_t offset, std::uint64_t size) {
        if (offset != run_end_) {
          flush();
          run_begin_ = offset;
        }
        run_end_ = offset + size;
        advance(size);
      }

      void place(const kind_t &kind) {
        for (const auto &r : kind.large) {
          // A record that cannot fit one shard is sent at once; it only
          // must not end 4 bytes short of a shard, where no record fits.
          if (static_cast<std::int64_t>(r.size % v_) == static_cast<std::int64_t>(v_) - 4 - static_cast<std::int64_t>(fill_)) {
            pad(8);
          }
          append(r.offset, r.size);
        }
        if (kind.small.empty()) {
          return;
        }
        finder_.build(kind.words);
        for (std::size_t left = kind.small.size(); left > 0;) {
          const std::uint64_t room = v_ - fill_;
          const auto r = static_cast<std::uint32_t>(std::min<std::uint64_t>(room / 4, 0xFFFFFFFFu));
          std::uint64_t m = finder_.query(r);
          if (m != host::fit_finder_t::none && room - 4 * std::uint64_t {kind.words[m]} == 4) {
            // It would leave 4 bytes: an exact fit or one leaving 8 or more.
            m = finder_.query_not_one_short(r, m);
          }
          if (m == host::fit_finder_t::none) {
            pad(room);
            continue;
          }
          append(kind.small[m].offset, kind.small[m].size);
          finder_.remove(m);
          --left;
        }
      }

      void flush() {
        if (run_end_ != run_begin_) {
          out_.insert(out_.end(), packet_ + run_begin_, packet_ + run_end_);
          run_begin_ = run_end_;
        }
      }

    private:
      // Keeps fill_ without a division for the common step within a shard.
      void advance(std::uint64_t n) {
        fill_ += n;
        if (fill_ >= v_) {
          fill_ = n < v_ ? fill_ - v_ : fill_ % v_;
        }
      }

      void pad(std::uint64_t n) {
        flush();
        host::append_padding_block(out_, n);
        advance(n);
      }

      std::vector<std::uint8_t> &out_;
      const std::size_t base_;
      const std::uint8_t *packet_;
      const std::uint64_t v_;
      host::fit_finder_t &finder_;
      std::uint64_t run_begin_ = 0;  // packet bytes appended but not yet copied
      std::uint64_t run_end_ = 0;
      // Bytes of the current shard used; the transport puts an 8-byte frame
      // prefix ahead of the frame.
      std::uint64_t fill_ = 8;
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

    const std::uint64_t v = shard_payload(packet_size);
    const std::uint64_t c = critical_block_count((header & 0x3FFFu) + 1, ((header >> 14) & 0x3FFFu) + 1);
    thread_local scratch_t s;
    s.critical.clear();
    s.detail.clear();
    for (std::uint64_t p = 8; p < size;) {
      if (size - p < 8) {
        return -1;
      }
      // Each record's place comes from the length before it, so every
      // header read waits for the last one: from the level-1 cache that
      // chain runs three times faster than from level 2.
      __builtin_prefetch(packet + p + 1024);
      const std::uint32_t w0 = read_u32(packet + p);
      const std::uint32_t words = (w0 >> 16) & 0xFFFu;
      const std::uint64_t length = std::uint64_t {words} * 4;
      if (!(w0 & 0x0FFE0000u) || (w0 & 0x80000000u) || length > size - p) {
        return -1;
      }
      if (v != 0) {
        auto &kind = (read_u32(packet + p + 4) >> 8) < c ? s.critical : s.detail;
        if (length + 8 > v) {
          kind.large.push_back({p, length});
        } else {
          kind.small.push_back({p, length});
          kind.words.push_back(words);
        }
      }
      p += length;
    }

    const std::size_t base = out.size();
    if (v == 0) {
      out.insert(out.end(), packet, packet + size);
      return 0;
    }
    // Padding grows the frame by less than one shard per shard.
    out.reserve(base + size + size / 4 + v);
    {
      placer_t placer {out, packet, v, s.finder};
      placer.append(0, 8);
      placer.place(s.critical);
      critical = placer.written();
      placer.place(s.detail);
    }

    if (size_limit != 0 && out.size() - base > size_limit) {
      // Reordering made the frame too long: send it in the GPU's order.
      out.resize(base);
      out.insert(out.end(), packet, packet + size);
      critical = 0;
    }
    return 0;
  }

}  // namespace sablewave::policy
