// The video broadcast thread: frame buffers, FEC plans, pacing, per-session
// records and the timing diagnostics of every sent frame.
#include "stream/video_broadcast.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <net/if.h>
#include <pthread.h>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "platform/linux/link_info.h"
#include "platform/linux/services.h"
#include "stream/detail/timing.h"
#include "stream/drm_timing_trace.h"
#include "stream/fec_plan.h"
#include "stream/session.h"
#include "stream/video_shards.h"
#include "stream/video_timing.h"
#include "video/packets.h"

namespace stream {

  namespace {
    using clock = std::chrono::steady_clock;

    constexpr std::size_t max_peer_records = 16;
    constexpr int sablewave_format = 3;

    // One running loop: the packets it drains and the records it keeps.
    struct loop_t {
      // Held while a packet is handled; a session's destructor takes it to
      // purge that session's packets and record.
      std::mutex mutex;
      video::packet_queue_t queue;
      std::unordered_map<const void *, video_peer_state_t> records;  // guarded by mutex
      // Sessions destroyed since the loop last took the mutex, with the
      // time of their purge; a packet popped just before its session was
      // purged is dropped by this. A packet made after the purge belongs to
      // a new session that got the same address and is sent.
      std::vector<std::pair<const void *, clock::time_point>> retired;  // guarded by mutex
      // Destructors waiting for the mutex; the loop lets them in before it
      // handles its next packet, so a purge never waits behind a stream of
      // packets.
      std::atomic<int> purges_waiting {0};
      std::condition_variable purged;  // with mutex
    };

    std::mutex loops_mutex;
    std::vector<loop_t *> loops;  // guarded by loops_mutex

    std::atomic_flag pacer_clamp_warned = ATOMIC_FLAG_INIT;

    // Everything the thread keeps across frames.
    struct thread_state_t {
      clock::time_point start;
      crypto::aes_t iv = crypto::aes_t(12);
      platf::linux_high_precision_timer timer;
      clock::time_point previous_paced_end;
      std::optional<clock::time_point> previous_capture;
      clock::time_point next_burst_summary {};
      video_send_loggers_t loggers;
      rs_cache_t codecs;
      frame_send_context_t ctx;
      std::vector<std::uint8_t> frame;
      std::vector<bool> boundary;
      std::string trace_line;
    };

    void refresh_link(video_peer_state_t &peer, const session_t &session, clock::time_point now) {
      if (peer.link_refreshed && now - *peer.link_refreshed <= std::chrono::seconds {2}) {
        return;
      }
      peer.link_refreshed = now;
      platf::link_info_t info;
      peer.routed_bps = platf::link_info_for_peer(session.media_source(), session.video.peer.address(), &info);
      peer.interface_index = static_cast<unsigned>(info.if_index);
      if (info.if_name.empty()) {
        peer.link_description = "unavailable";
      } else {
        peer.link_description = info.if_name + " (transmit " + std::to_string(info.link_bps / 1000000) + " Mbps)";
      }
    }

    void handle_packet(thread_state_t &st, shard_sink_t &sink, udp_shard_sink_t *udp, video::packet_raw_t &packet, video_peer_state_t &peer, session_t &session) {
      auto &lg = st.loggers;
      auto &ctx = st.ctx;
      const auto pop_time = clock::now();

      // Timing samples of the pop.
      lg.packet_queue_latency.collect_and_log(detail::ms_between(packet.output_timestamp, pop_time));
      if (packet.frame_timestamp) {
        if (st.previous_capture) {
          lg.frame_capture_interval.collect_and_log(detail::ms_between(*st.previous_capture, *packet.frame_timestamp));
        }
        st.previous_capture = packet.frame_timestamp;
      }

      std::uint32_t sequence = static_cast<std::uint32_t>(session.video.lowseq);
      std::vector<std::uint8_t> replaced;
      std::span<const std::uint8_t> data {packet.data(), packet.data_size()};
      if (packet.is_idr() && packet.replacements && !packet.replacements->entries.empty()) {
        replaced = video::apply_replacements(packet);
        data = replaced;
      }

      const auto &config = session.config;
      const std::size_t s = static_cast<std::size_t>(config.packet_size) + 16;
      const std::size_t p = s - shard_header_size;
      const std::size_t n_shards = frame_data_shards(data.size(), s);
      const bool sablewave = config.video.video_format == sablewave_format;
      const bool encrypted = session.video.cipher.has_value();
      const bool ipv6_peer = session.video.peer.address().is_v6();

      // Frame header.
      video_frame_header_t header;
      header.frame_type = packet.is_idr() ? 2 : packet.after_ref_frame_invalidation ? 5 : 1;
      header.last_payload_length = last_payload_length(data.size(), s);
      const auto &reference = packet.processing_timestamp ? packet.processing_timestamp : packet.frame_timestamp;
      if (reference) {
        header.latency_tenths_ms = processing_latency_tenths(clock::now() - *reference);
        lg.frame_processing_latency.collect_and_log(header.latency_tenths_ms / 10.0);
      }
      session.host_latency_tenths_ms = header.latency_tenths_ms;

      const std::uint64_t min_parity = static_cast<std::uint64_t>(std::max(sablewave ? 2 : 0, config.min_required_fec_packets));
      sablewave_plan_t wave;
      if (sablewave) {
        sablewave_frame_t f;
        f.data_shards = n_shards;
        f.critical_bytes = packet.wavelet_flags;
        f.critical_pct = config::stream.sablewave_critical_fec_percentage;
        f.detail_pct = packet.wavelet_percentage;
        f.fec_byte_budget = packet.wavelet_bytes;
        f.min_parity = min_parity;
        f.shard_size = s;
        f.ipv6_peer = ipv6_peer;
        f.encrypted = encrypted;
        wave = plan_sablewave_frame(f);
        header.critical_shards = static_cast<std::uint16_t>(std::min<std::uint64_t>(wave.critical_shards, 65535));
        lg.sablewave_detail_protected.collect_and_log(wave.detail_protected_pct);
      }

      build_frame_buffer(st.frame, header, data, s);

      const frame_blocks_t blocks = sablewave ? blocks_from_plan(wave.plan, st.frame.size(), s) : plan_equal_blocks(st.frame.size(), s, config::stream.fec_percentage);
      QM_LOG(verbose) << "Generating " << blocks.count << " FEC blocks";

      // Pacing rate and batch size.
      std::uint64_t packets_per_ms = std::max<std::uint64_t>(1, pacing_bytes_per_ms(config::stream.pacing_max_bitrate_kbps, config.video.bitrate) / s);
      const std::size_t h = s + (encrypted ? shard_prefix_size : 0);
      std::uint64_t batch_bytes = batch_bytes_for(config::stream.video_max_batch_size_kb);
      if (sablewave) {
        refresh_link(peer, session, pop_time);
        const std::uint64_t w = sablewave_wire_bytes(s, ipv6_peer, encrypted);
        const std::int64_t kbps = std::max(0, config.video.client_bitrate_kbps > 0 ? config.video.client_bitrate_kbps : config.video.bitrate);
        const std::int64_t fps = std::max(0, config.video.framerate);
        if (peer.routed_bps) {
          packets_per_ms = peer.routed_bps / 8000 / w;
        } else {
          const std::uint64_t by_frames = (n_shards * static_cast<std::uint64_t>(fps) + 999) / 1000;
          const std::uint64_t by_rate = (static_cast<std::uint64_t>(kbps) + 8 * p - 1) / (8 * p);
          packets_per_ms = std::max(by_frames, by_rate);
        }
        packets_per_ms = std::max<std::uint64_t>(1, packets_per_ms);
        batch_bytes = std::min<std::uint64_t>(packets_per_ms * h, 65536);
        const bool changed = !peer.pacing_logged || peer.logged_bps != peer.routed_bps || peer.logged_interface != peer.interface_index;
        if (changed && (!peer.pacing_logged || pop_time - peer.pacing_logged_at >= std::chrono::seconds {30})) {
          QM_LOG(info) << "SableWave pacing: " << session.media_source().to_string() << " -> " << session.video.peer.address().to_string() << " via "
                       << peer.link_description << ", ifindex " << peer.interface_index << ", routed_link_bps " << peer.routed_bps
                       << (peer.routed_bps ? "" : " (fallback: frame/bitrate demand)") << ", " << packets_per_ms << " packets/ms at " << w
                       << " wire bytes (" << w * packets_per_ms * 8 / 1000 << " Mbps), payload " << p << " bytes, stream " << kbps << " kbps at " << fps << " fps";
          peer.pacing_logged = true;
          peer.logged_bps = peer.routed_bps;
          peer.logged_interface = peer.interface_index;
          peer.pacing_logged_at = pop_time;
        }
      }

      // Pacing start; a frame without a capture time takes the pacer's.
      const auto now = clock::now();
      const auto pacing_start = std::max(now, st.previous_paced_end);
      const bool synthetic = !packet.frame_timestamp;
      const auto capture = synthetic ? st.previous_paced_end : *packet.frame_timestamp;
      const std::uint32_t rtp = rtp_timestamp_90k(capture - st.start);

      st.boundary.clear();
      if (sablewave && packet.wavelet_flags != 0 && !data.empty()) {
        record_boundary_bits(st.boundary, data, n_shards, p);
      }

      // Send the blocks.
      const auto from = session.media_source();
      if (udp && !udp->set_route(session.video.peer.address(), session.video.peer.port(), from) && !peer.route_warned) {
        peer.route_warned = true;
        QM_LOG(warning) << "No route from " << from.to_string() << " to the video peer " << session.video.peer.address().to_string()
                        << ": its frames are dropped";
      }
      ctx.shard_size = s;
      ctx.packet = &packet;
      ctx.frame_index = static_cast<std::uint32_t>(packet.frame_index());
      ctx.sequence = sequence;
      ctx.block_index = 0;
      ctx.block_count = static_cast<std::uint64_t>(blocks.count);
      ctx.frame_shard_offset = 0;
      ctx.boundary_bits = &st.boundary;
      ctx.percentages = blocks.percentage;
      ctx.min_parity = min_parity;
      ctx.cipher = encrypted ? &*session.video.cipher : nullptr;
      ctx.iv_counter = &session.video.gcm_iv_counter;
      ctx.rtp_timestamp = rtp;
      ctx.iv = &st.iv;
      ctx.batch_limit = batch_limit_for(batch_bytes, h);
      ctx.group_packets = 0;
      ctx.packets_per_ms = packets_per_ms;
      ctx.frame_packets = 0;
      ctx.pacing_start = pacing_start;
      ctx.timer = &st.timer;
      ctx.first_send.reset();
      ctx.paced_sleep_ms = 0;
      ctx.fallback_batches = 0;
      ctx.last_send = {};
      ctx.send_time_ms = 0;
      ctx.longest_send_ms = 0;
      ctx.synthetic_timestamp = synthetic;
      ctx.loggers = &lg;
      ctx.sink = &sink;
      ctx.codecs = &st.codecs;
      for (int i = 0; i < blocks.count; ++i) {
        const auto b = static_cast<std::size_t>(i);
        send_frame_shards(ctx, std::span<std::uint8_t> {st.frame.data() + blocks.offset[b], blocks.length[b]});
      }
      st.previous_paced_end = ctx.paced_end;
      session.video.lowseq = static_cast<int>(ctx.sequence);

      // Burst summary.
      if (ctx.first_send) {
        const double burst = detail::ms_between(*ctx.first_send, ctx.last_send);
        lg.burst.collect_and_log(burst);
        if (ctx.frame_packets > 99) {
          const double mbps = burst_mbps(h, ctx.frame_packets, burst);
          lg.burst_rate.collect_and_log(mbps);
          const auto t = clock::now();
          if (t >= st.next_burst_summary) {
            st.next_burst_summary = t + std::chrono::seconds {1};
            QM_LOG(debug) << "Network: frame " << packet.frame_index() << " send burst " << burst << " ms for " << ctx.frame_packets << " packets ("
                          << h * ctx.frame_packets << " UDP payload bytes, " << mbps << " Mbps); paced sleep " << ctx.paced_sleep_ms << " ms, in send_batch() "
                          << ctx.send_time_ms << " ms (longest " << ctx.longest_send_ms << " ms), fallback batches " << ctx.fallback_batches << ", pacing "
                          << packets_per_ms << " packets/ms";
          }
        }
      }

      // Trace line and wire timeline.
      const auto send_time = clock::now();
      const bool drm = packet.timeline_timestamp && packet.timeline_timestamp != packet.frame_timestamp;
      const auto source = drm ? *packet.timeline_timestamp : capture;
      const auto kind = synthetic ? timestamp_source_e::synthetic : drm ? timestamp_source_e::drm : timestamp_source_e::frame_fallback;
      rtp_trace_line(st.trace_line, packet.frame_index(), kind, source, rtp, peer.previous, send_time, std::chrono::system_clock::now());
      drm_timing_trace_t::instance().write_line(st.trace_line);
      if (!synthetic) {
        note_wire_timeline(peer, {packet.frame_index(), rtp, source, packet.processing_timestamp, packet.output_timestamp, pop_time, send_time});
      }

      // Session counters.
      session.frames_sent.fetch_add(1, std::memory_order_relaxed);
      session.shards_sent.fetch_add(ctx.frame_packets, std::memory_order_relaxed);
      const std::size_t counted = s + ((config.encryption_flags & encryption_video) ? shard_prefix_size : 0);
      session.bytes_sent.fetch_add(ctx.frame_packets * counted, std::memory_order_relaxed);
      session.last_frame_index.store(static_cast<std::uint64_t>(packet.frame_index()), std::memory_order_relaxed);
    }

    // A frame the client never gets breaks every later frame until a key
    // frame, so each one is counted, logged and answered with a key-frame
    // request (unless the frame in hand is a key frame already).
    void note_dropped_frames(session_t &session, std::int64_t count, bool have_key_frame, const char *why) {
      const auto total = session.frames_dropped.fetch_add(static_cast<std::uint64_t>(count), std::memory_order_relaxed) + static_cast<std::uint64_t>(count);
      QM_LOG(warning) << "Dropped " << count << " video frame(s) that could not be delivered (" << why << "; " << total << " in this session)"
                      << (have_key_frame ? "" : "; requesting a key frame");
      if (!have_key_frame && session.video.idr_events) {
        session.video.idr_events->raise(true);
      }
    }

    // Frame indices of a session are consecutive from its encoder; a jump
    // forward means frames were lost before the broadcast (the packet queue
    // is emptied when it overflows).
    void check_frame_sequence(video_peer_state_t &peer, session_t &session, const video::packet_raw_t &packet) {
      const auto index = packet.frame_index();
      if (peer.last_frame_index && index > *peer.last_frame_index + 1) {
        note_dropped_frames(session, index - *peer.last_frame_index - 1, packet.is_idr(), "packet queue overflow");
      }
      peer.last_frame_index = index;
    }

    // Sizes the frame path cannot work with never reach it.
    bool packet_size_usable(const session_t &session) {
      return session.config.packet_size >= 17 && session.config.packet_size <= 65507 - 64;
    }
  }  // namespace

  std::uint64_t pacing_bytes_per_ms(int cap_kbps, int bitrate_kbps) {
    if (cap_kbps <= 0) {
      return 100000;
    }
    const std::int64_t cap = cap_kbps;
    const std::int64_t bitrate = std::max(0, bitrate_kbps);
    if (cap * 1000 < bitrate * 1100) {
      if (!pacer_clamp_warned.test_and_set()) {
        QM_LOG(warning) << "pacing_max_bitrate_kbps (" << cap << " kbps) is below the negotiated stream bitrate (" << bitrate
                        << " kbps); clamping the pacer to 110% of the stream bitrate";
      }
      return static_cast<std::uint64_t>(bitrate * 110000 / 800000);
    }
    return static_cast<std::uint64_t>(cap * 1000 / 8000);
  }

  std::uint64_t batch_bytes_for(int max_batch_size_kb) {
    const auto kb = static_cast<std::uint64_t>(static_cast<unsigned>(max_batch_size_kb));
    return kb < 65 ? kb * 1024 : 65536;
  }

  std::uint64_t batch_limit_for(std::uint64_t batch_bytes, std::size_t datagram_size) {
    if (datagram_size == 0 || batch_bytes < datagram_size) {
      return 1;
    }
    return std::min<std::uint64_t>(batch_bytes / datagram_size, max_batch_shards);
  }

  std::uint16_t processing_latency_tenths(std::chrono::nanoseconds delay) {
    const std::int64_t tenths = ((delay.count() / 1000) + 50) / 100;
    return static_cast<std::uint16_t>(std::clamp<std::int64_t>(tenths, 0, 0xFFFF));
  }

  std::uint32_t rtp_timestamp_90k(std::chrono::nanoseconds since_start) {
    const std::int64_t x = since_start.count() * 9;
    std::int64_t q = x / 100000;
    std::int64_t r = x % 100000;
    if (r < 0) {
      r += 100000;
      q -= 1;
    }
    if (r > 50000 || (r == 50000 && (q & 1))) {
      ++q;
    }
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(q));
  }

  void record_boundary_bits(std::vector<bool> &bits, std::span<const std::uint8_t> data, std::size_t data_shards, std::size_t payload) {
    bits.assign(data_shards, false);
    std::size_t j = 0;
    bool first = true;
    while (j < data.size()) {
      const std::size_t left = data.size() - j;
      if (left < 8) {
        bits.clear();
        return;
      }
      if ((j + 8) % payload == 0) {
        const std::size_t bit = (j + 8) / payload;
        if (bit < bits.size()) {
          bits[bit] = true;
        }
      } else if (first) {
        bits[0] = true;
      }
      first = false;
      std::uint32_t value;
      std::memcpy(&value, data.data() + j, 4);
      std::uint64_t length;
      if (value == 0xFFFFFFFFu) {
        std::uint32_t next;
        std::memcpy(&next, data.data() + j + 4, 4);
        length = static_cast<std::uint64_t>(next) * 4 + 8;
      } else if (!(value & 0x80000000u)) {
        length = static_cast<std::uint64_t>((value >> 16) & 0xFFF) * 4;
        if (length < 8) {
          bits.clear();
          return;
        }
      } else {
        length = 8;
      }
      if (length > left) {
        bits.clear();
        return;
      }
      j += static_cast<std::size_t>(length);
    }
  }

  void video_broadcast_loop(int socket, const safe::mail_t &mail, const video_broadcast_options_t &options) {
    loop_t loop;
    loop.queue = mail->queue<video::packet_t>(mail::video_packets);
    const auto shutdown = mail->event<bool>(mail::broadcast_shutdown);

    auto st = std::make_unique<thread_state_t>();
    st->start = clock::now();
    if (!st->timer.is_valid()) {
      QM_LOG(error) << "Failed to create timer, aborting video broadcast thread";
      shutdown->raise(true);
      return;
    }
    st->previous_paced_end = clock::now();
    udp_shard_sink_t sink {socket, options.first_method};

    {
      std::lock_guard lock {loops_mutex};
      loops.push_back(&loop);
    }

    while (true) {
      auto packet = loop.queue->pop();
      if (!packet || shutdown->peek()) {
        break;
      }
      std::unique_lock lock {loop.mutex};
      loop.purged.wait(lock, [&loop] {
        return loop.purges_waiting.load() == 0;
      });
      // The session whose frame is being sent; valid while the lock is held.
      session_t *sending = nullptr;
      try {
        if (st->loggers.network_latency.enabled()) {
          st->loggers.network_start = clock::now();
        }
        const void *channel = packet->channel_data;
        const bool retired = std::any_of(loop.retired.begin(), loop.retired.end(), [&](const auto &r) {
          return r.first == channel && packet->output_timestamp <= r.second;
        });
        loop.retired.clear();
        if (!channel || retired) {
          continue;
        }
        auto *session = static_cast<session_t *>(packet->channel_data);
        if (!packet_size_usable(*session)) {
          continue;
        }
        auto it = loop.records.find(channel);
        if (it == loop.records.end()) {
          if (loop.records.size() >= max_peer_records) {
            loop.records.erase(loop.records.begin());
          }
          it = loop.records.emplace(channel, video_peer_state_t {}).first;
        }
        check_frame_sequence(it->second, *session, *packet);
        sending = session;
        handle_packet(*st, sink, &sink, *packet, it->second, *session);
        sending = nullptr;
      } catch (const std::exception &e) {
        QM_LOG(error) << "Broadcast video failed " << e.what();
        if (sending) {
          note_dropped_frames(*sending, 1, false, "sending failed");
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds {100});
      } catch (...) {
        QM_LOG(error) << "Broadcast video failed (unknown exception)";
        if (sending) {
          note_dropped_frames(*sending, 1, false, "sending failed");
        }
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds {100});
      }
    }

    {
      std::lock_guard lock {loops_mutex};
      std::erase(loops, &loop);
    }
    shutdown->raise(true);
  }

  void videoBroadcastThread(boost::asio::ip::udp::socket &sock) {
    // The kernel keeps 15 characters of a thread name.
    pthread_setname_np(pthread_self(), std::string {"stream::videoBroadcast"}.substr(0, 15).c_str());
    platf::set_thread_priority(3);
    video_broadcast_loop(sock.native_handle(), mail::process_mail);
  }

  namespace detail {
    void forget_video_session(const session_t *session) {
      const void *channel = session;
      std::lock_guard lock {loops_mutex};
      for (auto *loop : loops) {
        loop->purges_waiting.fetch_add(1);
        {
          std::lock_guard loop_lock {loop->mutex};
          loop->queue->erase_if([channel](const video::packet_t &packet) {
            return !packet || packet->channel_data == channel;
          });
          loop->records.erase(channel);
          loop->retired.emplace_back(channel, clock::now());
          loop->purges_waiting.fetch_sub(1);
        }
        loop->purged.notify_all();
      }
    }
  }  // namespace detail

}  // namespace stream
