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
#if defined(__SSE2__)
    // Bit j set when group[j] <= r: the saturating group[j] - r is zero
    // exactly then.
    std::uint32_t fits_in_group(const std::uint16_t *group, std::uint32_t r) {
      const __m128i limit = _mm_set1_epi16(static_cast<short>(r));
      const __m128i zero = _mm_setzero_si128();
      const __m128i lo = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(group)), limit), zero);
      const __m128i hi = _mm_cmpeq_epi16(_mm_subs_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(group + 8)), limit), zero);
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_packs_epi16(lo, hi)));
    }

    // The minimum of the group as if entry `lane` were gone: the group is
    // read before that entry is written, which a load right after the
    // 2-byte store would wait for.
    std::uint16_t group_min_without(const std::uint16_t *group, std::uint32_t lane) {
      const __m128i at = _mm_set1_epi16(static_cast<short>(lane));
      const __m128i lo = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(group)), _mm_cmpeq_epi16(_mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7), at));
      const __m128i hi = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(group + 8)), _mm_cmpeq_epi16(_mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15), at));
      const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
      __m128i m = _mm_min_epi16(_mm_xor_si128(lo, flip), _mm_xor_si128(hi, flip));
      m = _mm_min_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
      m = _mm_min_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
      m = _mm_min_epi16(m, _mm_shufflelo_epi16(m, _MM_SHUFFLE(2, 3, 0, 1)));
      return static_cast<std::uint16_t>(_mm_cvtsi128_si32(m) ^ 0x8000);
    }

    std::uint16_t group_min(const std::uint16_t *group) {
      // Signed minimum on values shifted by 0x8000 orders them as unsigned.
      const __m128i flip = _mm_set1_epi16(static_cast<short>(0x8000));
      __m128i m = _mm_min_epi16(_mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(group)), flip),
                                _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(group + 8)), flip));
      m = _mm_min_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
      m = _mm_min_epi16(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
      m = _mm_min_epi16(m, _mm_shufflelo_epi16(m, _MM_SHUFFLE(2, 3, 0, 1)));
      return static_cast<std::uint16_t>(_mm_cvtsi128_si32(m) ^ 0x8000);
    }
#else
    std::uint32_t fits_in_group(const std::uint16_t *group, std::uint32_t r) {
      std::uint32_t mask = 0;
      for (std::uint32_t j = 0; j < 16; ++j) {
        mask |= std::uint32_t {group[j] <= r} << j;
      }
      return mask;
    }

    std::uint16_t group_min_without(const std::uint16_t *group, std::uint32_t lane) {
      std::uint16_t m = 0xFFFF;
      for (std::uint32_t j = 0; j < 16; ++j) {
        m = j == lane ? m : std::min(m, group[j]);
      }
      return m;
    }

    std::uint16_t group_min(const std::uint16_t *group) {
      return *std::min_element(group, group + 16);
    }
#endif
  }  // namespace

  void fit_finder_t::build(std::span<const std::uint32_t> words) {
    count_ = words.size();
    front_ = 0;
    buckets_built_ = false;
    std::size_t depth = 1;
    for (std::uint64_t n = count_; n > fan; n = (n + fan - 1) / fan) {
      ++depth;
    }
    levels_.resize(std::max(levels_.size(), depth));
    auto &bottom = levels_[0];
    bottom.assign(words.begin(), words.end());
    bottom.resize((count_ + fan - 1) / fan * fan + fan, gone);
    std::size_t level = 1;
    for (; level < depth; ++level) {
      const auto &below = levels_[level - 1];
      auto &above = levels_[level];
      const std::uint64_t groups = (level == 1 ? count_ + fan - 1 : below.size()) / fan;
      above.assign((groups + fan - 1) / fan * fan, gone);
      for (std::uint64_t g = 0; g < groups; ++g) {
        above[g] = group_min(below.data() + g * fan);
      }
    }
    for (; level < levels_.size(); ++level) {
      levels_[level].clear();
    }
  }

  std::uint64_t fit_finder_t::query(std::uint32_t r) const {
    if (front_ < count_ && levels_[0][front_] <= r) {
      return front_;
    }
    return first_fit(r, front_);
  }

  std::uint64_t fit_finder_t::query_not_one_short(std::uint32_t r, std::uint64_t after) {
    // Records one word short are usually few: step over them in the tree,
    // and only when there are many ask the exact buckets.
    std::uint64_t from = after + 1;
    for (int step = 0; step < 8; ++step) {
      const std::uint64_t i = first_fit(r, from);
      if (i == none || levels_[0][i] != r - 1) {
        return i;
      }
      from = i + 1;
    }
    return std::min(exact(r), r >= 2 ? first_fit(r - 2, from) : none);
  }

  std::uint64_t fit_finder_t::first_fit(std::uint32_t r, std::uint64_t start) const {
    if (r == 0 || start >= count_) {
      return none;
    }
    r = std::min<std::uint32_t>(r, 4095);
    // The group from the start on, then rightwards level by level: at each
    // level the entries right of the one just searched. Those never cover
    // the front, whose levels above are left behind by remove().
    std::uint64_t i = start;
    std::size_t level = 0;
    std::uint32_t mask;
    while (true) {
      const auto &entries = levels_[level];
      const std::uint64_t group = i / fan;
      if (group * fan >= entries.size()) {
        return none;
      }
      mask = fits_in_group(entries.data() + group * fan, r) & (~std::uint32_t {0} << (i % fan));
      if (mask != 0) {
        i = group * fan + static_cast<std::uint64_t>(__builtin_ctz(mask));
        break;
      }
      if (level + 1 >= levels_.size() || levels_[level + 1].empty()) {
        return none;
      }
      i = group + 1;
      ++level;
    }
    while (level > 0) {
      --level;
      mask = fits_in_group(levels_[level].data() + i * fan, r);
      i = i * fan + static_cast<std::uint64_t>(__builtin_ctz(mask));
    }
    return i;
  }

  std::uint64_t fit_finder_t::exact(std::uint32_t words) {
    // Mostly found right behind the front, before any bucket is needed.
    for (std::uint64_t i = front_; i < front_ + 2 * fan && i < count_; ++i) {
      if (levels_[0][i] == words) {
        return i;
      }
    }
    if (!buckets_built_) {
      // A counting sort by length of the records still pending keeps each
      // bucket in position order.
      std::uint32_t longest = 0;
      for (std::uint64_t i = front_; i < count_; ++i) {
        if (levels_[0][i] != gone) {
          longest = std::max<std::uint32_t>(longest, levels_[0][i]);
        }
      }
      bucket_head_.assign(longest + 2, 0);
      for (std::uint64_t i = front_; i < count_; ++i) {
        if (levels_[0][i] != gone) {
          ++bucket_head_[levels_[0][i] + 1];
        }
      }
      for (std::uint32_t w = 1; w <= longest + 1; ++w) {
        bucket_head_[w] += bucket_head_[w - 1];
      }
      bucket_end_.assign(bucket_head_.begin(), bucket_head_.end() - 1);
      order_.resize(count_);
      for (std::uint64_t i = front_; i < count_; ++i) {
        if (levels_[0][i] != gone) {
          order_[bucket_end_[levels_[0][i]]++] = i;
        }
      }
      bucket_head_.pop_back();
      buckets_built_ = true;
    }
    if (words >= bucket_head_.size()) {
      return none;
    }
    auto &head = bucket_head_[words];
    while (head < bucket_end_[words] && levels_[0][order_[head]] == gone) {
      ++head;
    }
    return head < bucket_end_[words] ? order_[head] : none;
  }

  void fit_finder_t::remove(std::uint64_t i) {
    auto &bottom = levels_[0];
    if (i == front_) {
      bottom[i] = gone;
      // Searches start at the front, so the levels above need not know.
      while (front_ < count_ && bottom[front_] == gone) {
        ++front_;
      }
      return;
    }
    std::uint16_t m = group_min_without(bottom.data() + i / fan * fan, static_cast<std::uint32_t>(i % fan));
    bottom[i] = gone;
    for (std::size_t level = 1; level < levels_.size() && !levels_[level].empty(); ++level) {
      const std::uint64_t group = i / fan;
      if (levels_[level][group] == m) {
        break;
      }
      std::uint16_t above = 0;
      if (level + 1 < levels_.size() && !levels_[level + 1].empty()) {
        above = std::min(m, group_min_without(levels_[level].data() + group / fan * fan, static_cast<std::uint32_t>(group % fan)));
      }
      levels_[level][group] = m;
      m = above;
      i = group;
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
