// Video shards: header layout, parity, AES-GCM sealing and paced batches.
#include "stream/video_shards.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "platform/linux/services.h"
#include "stream/detail/timing.h"
#include "video/packets.h"

namespace stream {

  namespace {
    using clock = std::chrono::steady_clock;

    void put_le16(std::uint8_t *p, std::uint16_t v) {
      p[0] = static_cast<std::uint8_t>(v);
      p[1] = static_cast<std::uint8_t>(v >> 8);
    }

    void put_le32(std::uint8_t *p, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
    }

    void put_be16(std::uint8_t *p, std::uint16_t v) {
      p[0] = static_cast<std::uint8_t>(v >> 8);
      p[1] = static_cast<std::uint8_t>(v);
    }

    void put_be32(std::uint8_t *p, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * (3 - i)));
      }
    }

    std::uint32_t get_le32(const std::uint8_t *p) {
      return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
    }

    std::uint32_t get_be32(const std::uint8_t *p) {
      return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) | (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
    }

    // Warned once per process; later clamps are verbose.
    std::atomic_flag clamp_warned = ATOMIC_FLAG_INIT;

    // Paces, then sends one batch and accounts for it.
    void send_batch(frame_send_context_t &ctx, const shard_batch_t &batch) {
      auto &lg = *ctx.loggers;
      if (ctx.group_packets >= ctx.packets_per_ms || ctx.frame_packets == 0) {
        const auto target = ctx.pacing_start + std::chrono::nanoseconds {ctx.frame_packets * 1'000'000 / ctx.packets_per_ms};
        const auto now = clock::now();
        if (now >= target) {
          lg.late.collect_and_log(detail::ms_between(target, now));
        } else {
          lg.sleep.collect_and_log(detail::ms_between(now, target));
          if (ctx.timer) {
            ctx.timer->sleep_for(target - now);
          }
          if (ctx.first_send) {
            ctx.paced_sleep_ms += detail::ms_between(now, clock::now());
          }
        }
        ctx.group_packets = 0;
      }

      lg.batch_count.collect_and_log(static_cast<double>(batch.count));
      if (lg.batch_latency.enabled()) {
        lg.batch_start = clock::now();
      }
      const auto t0 = clock::now();
      if (!ctx.first_send) {
        ctx.first_send = t0;
      }

      if (ctx.sink && ctx.sink->send(batch)) {
        ++ctx.fallback_batches;
      }

      if (lg.batch_latency.enabled()) {
        lg.batch_latency.collect_and_log(detail::ms_between(lg.batch_start, clock::now()));
      }
      ctx.last_send = clock::now();
      const double d = detail::ms_between(t0, ctx.last_send);
      ctx.send_time_ms += d;
      ctx.longest_send_ms = std::max(ctx.longest_send_ms, d);
      ctx.group_packets += batch.count;
      ctx.frame_packets += batch.count;
    }
  }  // namespace

  void video_frame_header_t::write(std::uint8_t *out) const {
    out[0] = header_type;
    put_le16(out + 1, latency_tenths_ms);
    out[3] = frame_type;
    put_le16(out + 4, last_payload_length);
    put_le16(out + 6, critical_shards);
  }

  video_shard_header_t video_shard_header_t::read(const std::uint8_t *in) {
    video_shard_header_t h;
    h.rtp_flags = in[shard_field::rtp_flags];
    h.payload_type = in[shard_field::payload_type];
    h.sequence = static_cast<std::uint16_t>((in[shard_field::sequence] << 8) | in[shard_field::sequence + 1]);
    h.timestamp = get_be32(in + shard_field::timestamp);
    h.ssrc = get_le32(in + shard_field::ssrc);
    h.packet_index = get_le32(in + shard_field::packet_index);
    h.frame_index = get_le32(in + shard_field::frame_index);
    h.shard_flags = in[shard_field::shard_flags];
    h.boundary_flags = in[shard_field::boundary_flags];
    h.fec_flags = in[shard_field::fec_flags];
    h.fec_blocks = in[shard_field::fec_blocks];
    h.fec_info = get_le32(in + shard_field::fec_info);
    return h;
  }

  video_send_loggers_t::video_send_loggers_t():
      frame_processing_latency {"Frame processing latency", "ms", 20},
      frame_capture_interval {"Frame capture interval", "ms", 20},
      packet_queue_latency {"Video packet queue latency", "ms", 20},
      sleep {"Network: rate control sleep", "ms", 20},
      late {"Network: rate control late", "ms", 20},
      frame_packets {"Network: frame packets sent", "packets", 20},
      batch_count {"Network: send_batch packet count", "packets", 20},
      batch_latency {"Network: each send_batch() latency", "ms", 20},
      fec_block_latency {"Network: each FEC block latency", "ms", 20},
      network_latency {"Network: frame's overall network latency", "ms", 20},
      burst {"Network: frame send burst", "ms", 20},
      burst_rate {"Network: frame send burst rate (100+ packets)", "Mbps", 20},
      sablewave_detail_protected {"SableWave: detail packets protected", "%", 20} {}

  rs_cache_t::~rs_cache_t() {
    for (auto *rs : codecs_) {
      fec::rs_release(rs);
    }
  }

  fec::rs_t *rs_cache_t::get(int k, int m) {
    if (k < 1 || m < 1 || k + m > 255) {
      return nullptr;
    }
    if (codecs_.empty()) {
      codecs_.assign(256 * 256, nullptr);
    }
    auto &slot = codecs_[static_cast<std::size_t>(k) * 256 + static_cast<std::size_t>(m)];
    if (!slot) {
      slot = fec::rs_new(k, m);
    }
    return slot;
  }

  void seal_shard(crypto::cipher::gcm_t &cipher, crypto::aes_t &iv, std::uint64_t &counter, std::uint32_t frame_index, std::uint8_t *prefix, std::uint8_t *shard, std::size_t size) {
    const std::uint64_t value = counter++;
    for (int b = 0; b < 8; ++b) {
      iv[static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(value >> (8 * b));
    }
    iv[11] = 0x56;
    std::memcpy(prefix, iv.data(), 12);
    put_le32(prefix + 12, frame_index);
    // A failure leaves a tag that will not verify; the client drops the shard.
    cipher.encrypt(std::string_view {reinterpret_cast<const char *>(shard), size}, prefix + 16, shard, iv);
  }

  std::size_t frame_data_shards(std::size_t encoded_size, std::size_t shard_size) {
    const std::size_t payload = shard_size - shard_header_size;
    return (encoded_size + frame_header_size + payload - 1) / payload;
  }

  std::uint16_t last_payload_length(std::size_t encoded_size, std::size_t shard_size) {
    const std::size_t payload = shard_size - shard_header_size;
    const std::size_t rem = (encoded_size + frame_header_size) % payload;
    return static_cast<std::uint16_t>(rem == 0 ? payload : rem);
  }

  void build_frame_buffer(std::vector<std::uint8_t> &out, const video_frame_header_t &header, std::span<const std::uint8_t> data, std::size_t shard_size) {
    const std::size_t payload = shard_size - shard_header_size;
    const std::size_t total = data.size() + frame_header_size;
    const std::size_t shards = (total + payload - 1) / payload;
    out.resize(total + shards * shard_header_size);

    std::uint8_t head[frame_header_size];
    header.write(head);
    // The payload is the frame header followed by the data; each piece of
    // it gets a zeroed header area in front.
    std::size_t pos = 0;  // position in the payload
    std::uint8_t *dst = out.data();
    while (pos < total) {
      std::memset(dst, 0, shard_header_size);
      dst += shard_header_size;
      const std::size_t piece = std::min(payload, total - pos);
      std::size_t left = piece;
      if (pos < frame_header_size) {
        const std::size_t from_head = std::min(frame_header_size - pos, left);
        std::memcpy(dst, head + pos, from_head);
        dst += from_head;
        left -= from_head;
        pos += from_head;
      }
      if (left) {
        std::memcpy(dst, data.data() + (pos - frame_header_size), left);
        dst += left;
        pos += left;
      }
    }
  }

  void send_frame_shards(frame_send_context_t &ctx, std::span<std::uint8_t> block) {
    auto &lg = *ctx.loggers;
    const std::size_t s = ctx.shard_size;
    const std::size_t q = block.size() / s;
    const std::size_t r = block.size() % s;
    const std::size_t k = q + (r != 0);
    if (k == 0) {
      return;
    }
    int pct = ctx.block_index < max_fec_blocks ? ctx.percentages[static_cast<std::size_t>(ctx.block_index)] : 0;
    const std::uint8_t fec_blocks = static_cast<std::uint8_t>(((ctx.block_count - 1) << 6) | (static_cast<std::uint64_t>(ctx.block_index) << 4));

    // 1. Data-shard headers.
    std::uint8_t *base = block.data();
    for (std::size_t i = 0; i < k; ++i) {
      std::uint8_t *h = base + i * s;
      put_le32(h + shard_field::frame_index, ctx.frame_index);
      h[shard_field::fec_flags] = 0x10;
      put_le32(h + shard_field::packet_index, static_cast<std::uint32_t>((ctx.sequence + i) << 8));
      h[shard_field::shard_flags] = i == 0 ? 0x05 : 0x01;
      h[shard_field::fec_blocks] = fec_blocks;
      const std::uint64_t bit = ctx.frame_shard_offset + i;
      if (ctx.boundary_bits && bit < ctx.boundary_bits->size() && (*ctx.boundary_bits)[bit]) {
        h[shard_field::boundary_flags] |= 0x80;
      }
      if (i == k - 1) {
        h[shard_field::shard_flags] |= 0x02;
      }
    }
    if (lg.fec_block_latency.enabled()) {
      lg.fec_block_start = clock::now();
    }

    // 2. Parity count, raised to the minimum.
    std::uint64_t m = fec_parity_ceil(k, pct);
    if (pct != 0 && m < ctx.min_parity) {
      pct = static_cast<int>(std::min<std::uint64_t>(ctx.min_parity * 100 / k, 0x7fffffff));
      m = ctx.min_parity;
      QM_LOG(verbose) << "Increasing FEC percentage to " << pct << " to meet parity shard minimum";
    }
    // A block the codec cannot hold (more than 255 shards) or a percentage
    // the 8-bit fec_info field cannot carry is clamped to what fits; a
    // hostile minimum must never produce unsent or garbage parity.
    if (pct != 0 && (k + m > 255 || pct > 255)) {
      const std::uint64_t fit = k < 255 ? std::min<std::uint64_t>(255 - k, 255 * k / 100) : 0;
      const int fit_pct = k ? static_cast<int>(fit * 100 / k) : 0;
      if (!clamp_warned.test_and_set()) {
        QM_LOG(warning) << "FEC block of " << k << " data shards cannot carry " << m << " parity shards; sending " << (fit_pct ? fit : 0) << " parity shards";
      } else {
        QM_LOG(verbose) << "FEC block of " << k << " data shards clamped to " << (fit_pct ? fit : 0) << " parity shards";
      }
      m = fit_pct ? fit : 0;
      pct = fit_pct;
    }
    fec::rs_t *rs = nullptr;
    if (pct != 0 && m != 0) {
      rs = ctx.codecs->get(static_cast<int>(k), static_cast<int>(m));
      if (!rs) {
        QM_LOG(error) << "No Reed-Solomon codec for " << k << '+' << m << " shards; block sent without parity";
      }
    }
    if (!rs) {
      m = 0;
      pct = 0;
    }

    // 3. Shard table: whole data shards in place, the short last one and the
    // parity in the work buffer.
    const std::size_t n = k + m;
    const std::size_t work_shards = m + (r != 0);
    if (ctx.work.size() < work_shards * s) {
      ctx.work.resize(work_shards * s);
    }
    if (work_shards) {
      std::memset(ctx.work.data(), 0, work_shards * s);
    }
    if (ctx.table.size() < n) {
      ctx.table.resize(n);
    }
    for (std::size_t i = 0; i < q; ++i) {
      ctx.table[i] = base + i * s;
    }
    std::uint8_t *spill = ctx.work.data();
    if (r != 0) {
      std::memcpy(spill, base + q * s, r);
      ctx.table[q] = spill;
      spill += s;
    }
    for (std::size_t i = 0; i < m; ++i) {
      ctx.table[k + i] = spill + i * s;
    }

    // 4. Parity over the full shards, header area included.
    if (rs) {
      fec::rs_encode(rs, ctx.table.data(), static_cast<int>(n), static_cast<int>(s));
      if (lg.fec_block_latency.enabled()) {
        lg.fec_block_latency.collect_and_log(detail::ms_between(lg.fec_block_start, clock::now()));
      }
    }

    // 5. Final headers, sealing and batches.
    const std::uint32_t fec_pct_bits = static_cast<std::uint32_t>(pct) << 4;
    const std::uint32_t data_bits = static_cast<std::uint32_t>(k) << 22;
    std::uint8_t *prefix_ptrs[max_batch_shards];
    std::size_t batch_first = 0;
    const std::size_t limit = std::clamp<std::uint64_t>(ctx.batch_limit, 1, max_batch_shards);
    for (std::size_t j = 0; j < n; ++j) {
      std::uint8_t *h = ctx.table[j];
      h[shard_field::rtp_flags] = 0x90;
      put_le32(h + shard_field::fec_info, static_cast<std::uint32_t>(j << 12) | data_bits | fec_pct_bits);
      put_be16(h + shard_field::sequence, static_cast<std::uint16_t>(ctx.sequence + j));
      put_be32(h + shard_field::timestamp, ctx.rtp_timestamp);
      h[shard_field::fec_blocks] = fec_blocks;
      put_le32(h + shard_field::frame_index, ctx.frame_index);

      const std::size_t slot = j - batch_first;
      if (ctx.cipher) {
        seal_shard(*ctx.cipher, *ctx.iv, *ctx.iv_counter, ctx.frame_index, ctx.prefixes[slot].data(), h, s);
        prefix_ptrs[slot] = ctx.prefixes[slot].data();
      }

      if (slot + 1 == limit || j + 1 == n) {
        const shard_batch_t batch {
          ctx.cipher ? prefix_ptrs : nullptr,
          ctx.cipher ? shard_prefix_size : 0,
          ctx.table.data() + batch_first,
          s,
          slot + 1,
        };
        send_batch(ctx, batch);
        batch_first = j + 1;
      }
    }

    // 7. Frame accounting.
    ctx.paced_end = ctx.pacing_start + std::chrono::nanoseconds {ctx.frame_packets * 1'000'000 / ctx.packets_per_ms};
    lg.frame_packets.collect_and_log(static_cast<double>(ctx.frame_packets));
    if (lg.network_latency.enabled()) {
      lg.network_latency.collect_and_log(detail::ms_between(lg.network_start, clock::now()));
    }
    QM_LOG(verbose) << "Sent Frame seq [" << ctx.frame_index << "] pts [" << ctx.rtp_timestamp << "] shards [" << n << '/' << pct << "%]"
                    << (ctx.synthetic_timestamp ? " Dupe" : "") << (ctx.packet && ctx.packet->is_idr() ? " Key" : "")
                    << (ctx.packet && ctx.packet->after_ref_frame_invalidation ? " RFI" : "");
    ++ctx.block_index;
    ctx.frame_shard_offset += k;
    ctx.sequence += static_cast<std::uint32_t>(n);
  }

}  // namespace stream
