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
    const std::size_t at = bytes.size();
    bytes.resize(at + n);
    const auto words = static_cast<std::uint32_t>(n / 4 - 2);
    const std::uint8_t head[8] {0xFF, 0xFF, 0xFF, 0xFF, static_cast<std::uint8_t>(words), static_cast<std::uint8_t>(words >> 8), static_cast<std::uint8_t>(words >> 16), static_cast<std::uint8_t>(words >> 24)};
    std::memcpy(bytes.data() + at, head, std::min(n, sizeof head));
  }

  void shard_filler_t::build(std::span<const std::uint32_t> words) {
    count_ = words.size();
    taken_ = 0;
    front_ = 0;
    lengths_.assign(words.begin(), words.end());
    words_.assign(words.begin(), words.end());
    // One more than the records: the scan writes a place ahead of its count.
    order_.resize(count_ + 1);
    next_.resize(count_);
    // Each queue is linked from its end, so that its head comes out first.
    std::fill(head_.begin(), head_.begin() + scan_floor, gone);
    for (std::uint64_t i = count_; i-- > 0;) {
      const std::uint32_t w = words[i];
      if (w < scan_floor) {
        next_[i] = head_[w];
        head_[w] = static_cast<std::uint32_t>(i);
      }
    }
    filled_ = 0;
    for (std::uint32_t w = 0; w < scan_floor; ++w) {
      filled_ |= std::uint64_t {head_[w] != gone} << w;
    }
  }

  std::uint32_t shard_filler_t::fill(std::uint32_t room) {
    std::uint32_t *const words = words_.data();
    if (room >= scan_floor) {
      // Every record is read and kept or taken without a branch; the room
      // is the only thing one step hands the next.
      const std::uint64_t first = taken_;
      std::uint64_t i = front_, n = taken_;
      std::uint32_t *const order = order_.data();
      for (; (i < count_) & (room >= scan_floor); ++i) {
        const std::uint32_t w = words[i];
        const bool fits = (w <= room) & (w != room - 1);
        order[n] = static_cast<std::uint32_t>(i);
        n += fits;
        room = fits ? room - w : room;
      }
      taken_ = n;
      // What the scan took leaves its queue and the scan, in the order
      // taken.
      for (std::uint64_t k = first; k < n; ++k) {
        words[order[k]] = gone;
        unqueue(order[k]);
      }
      while (front_ < i && words[front_] == gone) {
        ++front_;
      }
      if (i == count_) {
        // Nothing passed over fits a smaller room.
        return room;
      }
    }
    while (room != 0) {
      // The least head among the lengths up to the room but one word short.
      std::uint64_t candidates = filled_ & ((std::uint64_t {2} << room) - 1) & ~(std::uint64_t {1} << (room - 1));
      std::uint32_t best = gone;
      while (candidates != 0) {
        best = std::min(best, head_[static_cast<std::size_t>(__builtin_ctzll(candidates))]);
        candidates &= candidates - 1;
      }
      if (best == gone) {
        break;
      }
      words[best] = gone;
      order_[taken_++] = best;
      room -= lengths_[best];
      unqueue(best);
    }
    return room;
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
    // shard, sent first, and the first `small` entries of `offsets` and
    // `words`: the others with their lengths in words. The two arrays only
    // grow, so that a warm frame neither allocates nor clears them.
    struct kind_t {
      std::vector<record_t> large;
      std::vector<std::uint64_t> offsets;
      std::vector<std::uint32_t> words;
      std::size_t small = 0;

      void clear() {
        large.clear();
        small = 0;
      }

      void make_room(std::size_t n) {
        if (words.size() < n) {
          offsets.resize(n);
          words.resize(n);
        }
      }

      void add(std::uint64_t p, std::uint32_t w, std::uint64_t v) {
        if (std::uint64_t {w} * 4 + 8 > v) {
          large.push_back({p, std::uint64_t {w} * 4});
          return;
        }
        if (small == words.size()) {
          make_room(std::max<std::size_t>(64, 2 * small));
        }
        offsets[small] = p;
        words[small] = w;
        ++small;
      }
    };

    // One piece of the frame: packet bytes, or padding when `offset` is
    // `padding`.
    struct piece_t {
      static constexpr std::uint64_t padding = ~std::uint64_t {0};
      std::uint64_t offset;
      std::uint64_t size;
    };

    // Lays out the frame as a list of pieces before any byte moves, so that
    // the search keeps its state in registers rather than around each copy.
    // Records taken in the GPU's order lie back to back in the packet and
    // join into one piece.
    class planner_t {
    public:
      // Room for `records` records: each gets at most one piece and one
      // padding ahead of it.
      planner_t(std::vector<piece_t> &pieces, std::size_t records, std::uint64_t v, host::shard_filler_t &filler): v_ {v}, filler_ {filler} {
        if (pieces.size() < 2 * records + 4) {
          pieces.resize(2 * records + 4);
        }
        pieces_ = pieces.data();
      }

      // Bytes of the frame so far.
      std::uint64_t written() const { return written_; }

      // The pieces, once every kind is placed.
      std::span<const piece_t> pieces() {
        pieces_[count_] = run_;
        return {pieces_, count_ + 1};
      }

      void place(const kind_t &kind) {
        state_t t {*this};
        for (const auto &r : kind.large) {
          // A record that cannot fit one shard is sent at once; it only
          // must not end 4 bytes short of a shard, where no record fits.
          if (static_cast<std::int64_t>(r.size % v_) == static_cast<std::int64_t>(v_) - 4 - static_cast<std::int64_t>(t.fill)) {
            t.pad(8);
          }
          t.append(r.offset, r.size);
        }
        if (kind.small != 0) {
          place_small(kind, t);
        }
        t.store(*this);
      }

    private:
      // The planner's state as locals of the placing loop.
      struct state_t {
        const std::uint64_t v;
        piece_t *const pieces;
        std::size_t count;
        piece_t run;  // the last piece, still growing
        std::uint64_t run_end;  // where a record joining it starts
        std::uint64_t fill;  // bytes of the current shard used
        std::uint64_t written;

        explicit state_t(const planner_t &p):
            v {p.v_}, pieces {p.pieces_}, count {p.count_}, run {p.run_}, run_end {p.run_end_}, fill {p.fill_}, written {p.written_} {}

        void store(planner_t &p) const {
          p.count_ = count;
          p.run_ = run;
          p.run_end_ = run_end;
          p.fill_ = fill;
          p.written_ = written;
        }

        void append(std::uint64_t offset, std::uint64_t size) {
          // Written every time, kept only when a new piece starts.
          const bool joins = offset == run_end;
          pieces[count] = run;
          count += joins ? 0 : 1;
          run = joins ? piece_t {run.offset, run.size + size} : piece_t {offset, size};
          run_end = offset + size;
          advance(size);
        }

        void pad(std::uint64_t n) {
          pieces[count++] = run;
          run = {piece_t::padding, n};
          run_end = piece_t::padding;
          advance(n);
        }

        // Keeps fill without a division for the common step within a shard.
        void advance(std::uint64_t n) {
          written += n;
          fill += n;
          if (fill >= v) {
            fill = n < v ? fill - v : fill % v;
          }
        }
      };

      void place_small(const kind_t &kind, state_t &t) {
        filler_.build({kind.words.data(), kind.small});
        const std::uint64_t *const offsets = kind.offsets.data();
        const std::uint32_t *const words = kind.words.data();
        for (std::uint64_t placed = 0; filler_.pending() > 0;) {
          // Room is a whole number of words: every piece is.
          const auto room = static_cast<std::uint32_t>(std::min<std::uint64_t>((v_ - t.fill) / 4, 0xFFFFFFFFu));
          const std::uint32_t left = filler_.fill(room);
          const auto taken = filler_.taken();
          for (; placed < taken.size(); ++placed) {
            const std::uint32_t i = taken[placed];
            t.append(offsets[i], 4 * std::uint64_t {words[i]});
          }
          if (left != 0 && filler_.pending() > 0) {
            t.pad(4 * std::uint64_t {left});
          }
        }
      }

      const std::uint64_t v_;
      host::shard_filler_t &filler_;
      piece_t *pieces_;
      std::size_t count_ = 0;
      piece_t run_ {0, 8};  // the sequence header
      std::uint64_t run_end_ = 8;
      std::uint64_t written_ = 8;
      // Bytes of the current shard used; the transport puts an 8-byte frame
      // prefix ahead of the frame.
      std::uint64_t fill_ = 16;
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

  namespace {
    // Working lists kept per thread so a frame allocates nothing once warm.
    struct scratch_t {
      kind_t critical;
      kind_t detail;
      host::shard_filler_t filler;
      std::vector<piece_t> pieces;
    };

    // What the framing needs of the GPU packet before its records.
    struct packet_view_t {
      const std::uint8_t *packet;
      std::uint64_t size;
      std::uint64_t v;
      std::uint64_t c;  // blocks below it are critical
    };

    // False when the GPU output is malformed.
    bool frame_of(std::span<const linux_gpu::packet_t> packets, const std::uint8_t *bitstream, int packet_size, std::uint64_t size_limit, packet_view_t &f) {
      if (packets.size() != 1 || packets[0].size <= 7) {
        return false;
      }
      f.packet = bitstream + packets[0].offset;
      f.size = packets[0].size;
      const std::uint32_t header = read_u32(f.packet);
      if (!(header & 0x80000000u) || (size_limit != 0 && f.size > size_limit)) {
        return false;
      }
      f.v = shard_payload(packet_size);
      f.c = critical_block_count((header & 0x3FFFu) + 1, ((header >> 14) & 0x3FFFu) + 1);
      return true;
    }

    // A record header's first word is valid when its length is at least two
    // words and bit 31 is clear.
    bool valid_record_word(std::uint32_t w0) {
      return (w0 & 0x0FFE0000u) && !(w0 & 0x80000000u);
    }

    // A record is critical when its block index (header word 1 above the
    // quantiser code) lies below the frame's critical block count.
    bool is_critical(const packet_view_t &f, std::uint64_t p) {
      return (read_u32(f.packet + p + 4) >> 8) < f.c;
    }

    void sort_record(const packet_view_t &f, scratch_t &s, std::uint64_t p, std::uint32_t words) {
      auto &kind = is_critical(f, p) ? s.critical : s.detail;
      kind.add(p, words, f.v);
    }

    // The records read from their headers, each place from the length
    // before it.
    bool parse_records(const packet_view_t &f, scratch_t &s) {
      for (std::uint64_t p = 8; p < f.size;) {
        if (f.size - p < 8) {
          return false;
        }
        // Every header read waits for the last one: from the level-1 cache
        // that chain runs three times faster than from level 2.
        __builtin_prefetch(f.packet + p + 1024);
        const std::uint32_t w0 = read_u32(f.packet + p);
        const std::uint32_t words = (w0 >> 16) & 0xFFFu;
        if (!valid_record_word(w0) || std::uint64_t {words} * 4 > f.size - p) {
          return false;
        }
        if (f.v != 0) {
          sort_record(f, s, p, words);
        }
        p += std::uint64_t {words} * 4;
      }
      return true;
    }

    // The records at the lengths given, each header checked to hold that
    // length: with the places known ahead the header reads do not wait on
    // each other. False when anything disagrees with the bytes.
    bool records_at(const packet_view_t &f, std::span<const std::uint32_t> lengths, scratch_t &s) {
      // Small detail records, nearly all of them, are written in place;
      // the others go through the general path.
      s.detail.make_room(lengths.size());
      std::uint64_t *const offsets = s.detail.offsets.data();
      std::uint32_t *const words_of = s.detail.words.data();
      std::size_t small = 0;
      const std::uint64_t small_limit = f.v < 8 ? 0 : f.v - 8;
      std::uint64_t p = 8;
      for (const std::uint32_t words : lengths) {
        if (f.size - p < 8) {
          return false;
        }
        const std::uint32_t w0 = read_u32(f.packet + p);
        const std::uint64_t length = std::uint64_t {words} * 4;
        if (((w0 >> 16) & 0xFFFu) != words || !valid_record_word(w0) || length > f.size - p) {
          return false;
        }
        if (f.v != 0) {
          if (is_critical(f, p)) {
            s.critical.add(p, words, f.v);
          } else if (length > small_limit) {
            s.detail.large.push_back({p, length});
          } else {
            offsets[small] = p;
            words_of[small] = words;
            ++small;
          }
        }
        p += length;
      }
      s.detail.small = small;
      return p == f.size;
    }

    // Appends the frame of records sorted into `s`.
    void place_records(const packet_view_t &f, scratch_t &s, std::uint64_t size_limit, std::vector<std::uint8_t> &out, std::uint64_t &critical) {
      if (f.v == 0) {
        out.insert(out.end(), f.packet, f.packet + f.size);
        return;
      }
      const std::size_t records = s.critical.large.size() + s.critical.small + s.detail.large.size() + s.detail.small;
      planner_t planner {s.pieces, records, f.v, s.filler};
      planner.place(s.critical);
      const std::uint64_t critical_end = planner.written();
      planner.place(s.detail);
      if (size_limit != 0 && planner.written() > size_limit) {
        // Reordering would make the frame too long: send it in the GPU's
        // order.
        out.insert(out.end(), f.packet, f.packet + f.size);
        return;
      }
      out.reserve(out.size() + planner.written());
      for (const auto &piece : planner.pieces()) {
        if (piece.offset == piece_t::padding) {
          host::append_padding_block(out, piece.size);
        } else {
          out.insert(out.end(), f.packet + piece.offset, f.packet + piece.offset + piece.size);
        }
      }
      critical = critical_end;
    }

    scratch_t &scratch() {
      thread_local scratch_t s;
      s.critical.clear();
      s.detail.clear();
      return s;
    }
  }  // namespace

  int frame_records(std::span<const linux_gpu::packet_t> packets, const std::uint8_t *bitstream, int packet_size, std::uint64_t size_limit, std::vector<std::uint8_t> &out, std::uint64_t &critical) {
    critical = 0;
    packet_view_t f;
    if (!frame_of(packets, bitstream, packet_size, size_limit, f)) {
      return -1;
    }
    auto &s = scratch();
    if (!parse_records(f, s)) {
      return -1;
    }
    place_records(f, s, size_limit, out, critical);
    return 0;
  }

  int frame_records(std::span<const linux_gpu::packet_t> packets, const std::uint8_t *bitstream, std::span<const std::uint32_t> record_words, int packet_size, std::uint64_t size_limit, std::vector<std::uint8_t> &out, std::uint64_t &critical) {
    critical = 0;
    packet_view_t f;
    if (!frame_of(packets, bitstream, packet_size, size_limit, f)) {
      return -1;
    }
    auto &s = scratch();
    if (!records_at(f, record_words, s)) {
      // Lengths that disagree with the headers: the headers decide, as
      // they do without lengths.
      return frame_records(packets, bitstream, packet_size, size_limit, out, critical);
    }
    place_records(f, s, size_limit, out, critical);
    return 0;
  }

}  // namespace sablewave::policy
