// The wavelet-codec encode loop: captured images at the stream's rate (or
// at least the minimum rate), one standalone frame per packet, and the
// send-rate report for static pictures of the "records" framing.
#include "video/wavelet_loop.h"

#include <algorithm>
#include <cmath>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "video/capture.h"
#include "video/encode_session.h"
#include "video/wavelet_codec.h"
#include "wavelet/encoder/wavelet_encoder.h"

namespace video {

  namespace {
    using clock = std::chrono::steady_clock;

    std::uint32_t word_at(const std::vector<std::uint8_t> &bytes, std::size_t at) {
      return std::uint32_t {bytes[at]} | std::uint32_t {bytes[at + 1]} << 8 | std::uint32_t {bytes[at + 2]} << 16 | std::uint32_t {bytes[at + 3]} << 24;
    }

    std::uint64_t fnv1a(const std::vector<std::uint8_t> &bytes, std::size_t at, std::size_t size) {
      std::uint64_t h = 0xcbf29ce484222325ull;
      for (std::size_t i = 0; i < size; ++i) {
        std::uint8_t b = bytes[at + i];
        if (i == 3) {
          b &= 0x8F;
        }
        h ^= b;
        h *= 0x100000001b3ull;
      }
      return h;
    }

    // Posts a wavelet packet: one per session may wait in the queue, a newer
    // frame replaces the older.
    void post_replacing(const packet_queue_t &queue, packet_t packet) {
      packet->output_timestamp = clock::now();
      void *const session = packet->channel_data;
      queue->replace_or_push(std::move(packet), [session](const packet_t &queued) { return queued && queued->channel_data == session; });
    }
  }  // namespace

  std::uint64_t sablewave_frame_byte_cap(int packet_size, bool critical_fec, bool length_prefixed) {
    const std::uint64_t packets = critical_fec ? 3000 : 4000;
    const std::uint64_t payload = static_cast<std::uint64_t>(packet_size - 16);
    if (length_prefixed) {
      return payload * packets / 12 * 8 - 8;
    }
    return payload * packets - 8;
  }

  sablewave_rate_probe_t::sablewave_rate_probe_t(double nominal_interval_s): nominal_ {nominal_interval_s} {}

  std::pair<int, std::uint64_t> sablewave_rate_probe_t::reset() {
    previous_records_.clear();
    previous_header_key_ = 0;
    have_previous_ = false;
    smoothed_ = 0;
    slow_time_ = 0;
    return {0, 0};
  }

  std::pair<int, std::uint64_t> sablewave_rate_probe_t::track(double t, const std::vector<std::uint8_t> &frame, int bitrate_kbps) {
    const double dt = have_previous_ ? t - previous_time_ : 0;
    if (have_previous_ && dt > 0 && dt <= 1.01 * nominal_) {
      previous_records_.clear();
      previous_total_ = 0;
      smoothed_ = dt;
      slow_time_ = 0;
      previous_time_ = t;
      return {0, 0};
    }

    const auto invalid_header = [&] {
      previous_records_.clear();
      have_previous_ = false;
      previous_total_ = 0;
      smoothed_ = 0;
      slow_time_ = 0;
      return std::pair<int, std::uint64_t> {0, 0};
    };
    if (frame.size() < 8) {
      return invalid_header();
    }
    const auto w0 = word_at(frame, 0);
    const auto w1 = word_at(frame, 4);
    const std::uint32_t count = w1 & 0xFFFFFF;
    if (!(w0 & 0x80000000u) || w0 == 0xFFFFFFFFu || (w1 & 0x03000000u) || count < 1 || count > frame.size() / 8 - 1) {
      return invalid_header();
    }
    const std::uint64_t header_key = (std::uint64_t {w0 & 0x8FFFFFFFu} << 32) | (w1 & 0xFF000000u);

    std::map<std::uint32_t, std::uint64_t> records;
    std::uint64_t total = 0, repeated = 0;
    std::uint32_t seen = 0;
    std::size_t at = 8;
    while (frame.size() - at >= 8) {
      const auto a = word_at(frame, at);
      const auto b = word_at(frame, at + 4);
      if (a == 0xFFFFFFFFu) {
        const std::uint64_t block = std::uint64_t {b} * 4 + 8;
        if (block > frame.size() - at) {
          return reset();
        }
        at += static_cast<std::size_t>(block);
        continue;
      }
      const std::size_t length = static_cast<std::size_t>((a >> 16) & 0xFFF) * 4;
      if ((a & 0x80000000u) || length < 8 || length > frame.size() - at) {
        return reset();
      }
      const std::uint32_t id = b >> 8;
      const auto hash = fnv1a(frame, at, length);
      if (!records.emplace(id, hash).second) {
        return reset();
      }
      total += length;
      if (const auto it = previous_records_.find(id); it != previous_records_.end() && it->second == hash && previous_header_key_ == header_key) {
        repeated += length;
      }
      ++seen;
      at += length;
    }
    if (frame.size() != at || seen != count) {
      return reset();
    }

    const std::uint64_t previous_total = previous_total_;
    previous_records_ = std::move(records);
    previous_total_ = total;
    previous_header_key_ = header_key;
    previous_time_ = t;
    have_previous_ = true;

    if (dt <= 0 || dt > 0.25) {
      smoothed_ = 0;
      slow_time_ = 0;
      return {0, 0};
    }
    const double s = smoothed_ <= 0 ? dt : smoothed_ + dt / (dt + 0.25) * (dt - smoothed_);
    const double total_max = static_cast<double>(std::max(total, previous_total));
    const double m = std::min(dt, s);
    if (static_cast<double>(repeated) >= 0.75 * total_max && m > 1.01 * nominal_) {
      slow_time_ += std::min(0.05, dt);
      smoothed_ = s;
      if (slow_time_ >= 0.25) {
        const double percent = std::clamp((m / nominal_ - 1) * 100, 0.0, 50.0);
        const double bytes = std::max(bitrate_kbps, 0) * 125.0 * std::min(0.05, m);
        return {static_cast<int>(percent), static_cast<std::uint64_t>(bytes)};
      }
      return {0, 0};
    }
    slow_time_ = 0;
    smoothed_ = s;
    return {0, 0};
  }

  bool encode_run_sablewave(int &frame_nr, const safe::mail_t &mail, const img_event_t &images, config_t &config, std::shared_ptr<platf::display_t> display, const colorspace_t &colour, safe::event_t<bool> &reinit_event, void *channel_data) {
    const bool yuv444 = config.chroma_sampling_type == 1;
    int critical_fec;
    double minimum_fps;
    {
      std::shared_lock lk {config::config_lock};
      critical_fec = config::stream.sablewave_critical_fec_percentage;
      minimum_fps = config::video.minimum_fps_target;
    }
    if (config.width < 1 || config.height < 1 || !display || (!yuv444 && (config.width % 2 || config.height % 2)) || config.framerate < 1 || config.bitrate < 1 || config.packet_size <= 16) {
      QM_LOG(error) << "SableWave: could not create the encoder for " << config.width << 'x' << config.height;
      return false;
    }
    if (const auto why = SableWave::layout_refusal(config.width, config.height, yuv444); !why.empty()) {
      QM_LOG(error) << "SableWave: could not create the encoder for " << config.width << 'x' << config.height << ": " << why;
      return false;
    }

    sablewave::host::encoder_params_t params;
    params.width = config.width;
    params.height = config.height;
    params.yuv444 = yuv444;
    params.colour = colour;
    params.framerate = config.framerate;
    params.bitrate_kbps = config.bitrate;
    params.length_prefixed = config.sablewave_length_prefixed != 0;
    params.packet_size = config.packet_size;
    params.critical_fec = critical_fec > 0;
    params.display = display;
    params.frame_byte_cap = sablewave_frame_byte_cap(config.packet_size, params.critical_fec, params.length_prefixed);
    params.nominal_interval_s = 1.0 / config.framerate;
    params.measured_interval_s = params.nominal_interval_s;
    auto encoder = sablewave::host::make_encoder(params);
    if (!encoder) {
      QM_LOG(error) << "SableWave: could not create the encoder for " << config.width << 'x' << config.height;
      return false;
    }
    const bool records_fec = params.critical_fec && !params.length_prefixed;

    bool result = false;
    {
      auto shutdown = mail->event<bool>(mail::shutdown);
      auto idr = mail->event<bool>(mail::idr);
      auto invalidate = mail->event<std::pair<std::int64_t, std::int64_t>>(mail::invalidate_ref_frames);
      auto bitrate = mail->event<int>(mail::dynamic_bitrate);
      auto packets = mail::process_mail->queue<packet_t>(mail::video_packets);

      std::shared_ptr<platf::img_t> current = display->alloc_img();
      if (!current || display->dummy_img(current.get()) != 0) {
        QM_LOG(error) << "SableWave: could not allocate the initial frame";
      } else {
        const double wait_ms = minimum_fps > 0 ? 1000.0 / std::min<double>(config.framerate, minimum_fps) : 1000.0 / config.framerate;
        const auto wait = std::chrono::nanoseconds {static_cast<std::int64_t>(std::ceil(wait_ms * 1e6))};
        sablewave_rate_probe_t tracker {params.nominal_interval_s};
        std::vector<std::uint8_t> bytes;

        for (;;) {
          if (shutdown->peek() || !images->running()) {
            break;
          }
          if (reinit_event.peek() && frame_nr > 1) {
            result = true;
            break;
          }
          std::optional<int> new_bitrate;
          while (auto b = bitrate->pop(std::chrono::milliseconds::zero())) {
            new_bitrate = b;
          }
          if (new_bitrate) {
            config.bitrate = *new_bitrate;
            config.requested_bitrate = *new_bitrate;
            encoder->set_bitrate(*new_bitrate);
          }
          // Every wavelet frame stands alone: nothing to invalidate or force.
          while (invalidate->pop(std::chrono::milliseconds::zero())) {
          }
          (void) idr->pop(std::chrono::milliseconds::zero());

          packet_raw_t::timestamp_t frame_ts, capture_ts;
          if (auto img = images->pop(wait)) {
            current = std::move(img);
            frame_ts = current->frame_timestamp;
            capture_ts = current->capture_timestamp;
          } else if (!images->running()) {
            break;
          }

          const auto t = clock::now();
          encoder->on_frame_time(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
          std::uint64_t flags = 0;
          bytes.clear();
          const int status = encoder->encode(*current, bytes, flags);
          if (status < 0) {
            QM_LOG(error) << "SableWave: encoding failed; ending the video stream";
            break;
          }
          if (status > 0) {
            continue;
          }
          std::pair<int, std::uint64_t> report {0, 0};
          if (records_fec) {
            report = tracker.track(std::chrono::duration<double>(t.time_since_epoch()).count(), bytes, config.bitrate);
          }
          auto packet = std::make_unique<packet_raw_generic>(std::vector<std::uint8_t> {bytes}, frame_nr++, true);
          packet->channel_data = channel_data;
          packet->wavelet_flags = flags;
          packet->wavelet_percentage = report.first;
          packet->wavelet_bytes = report.second;
          packet->frame_timestamp = frame_ts;
          packet->processing_timestamp = capture_ts;
          post_replacing(packets, std::move(packet));
        }
      }
    }
    std::lock_guard lk {encoder_teardown_mutex};
    encoder.reset();
    return result;
  }

}  // namespace video
