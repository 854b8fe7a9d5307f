// The encode loop of one encode session: newest captured image in, packets
// out, control requests in between, a minimum frame rate on a still screen.
#include <cmath>
#include <shared_mutex>
#include <thread>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "video/capture.h"
#include "video/encode_session.h"

namespace video {

  namespace {
    using clock = std::chrono::steady_clock;

    // Destroys the session under the teardown lock; an FFmpeg session on a
    // thread given 5 seconds, so a driver stuck in its teardown costs that
    // thread and not the stream.
    void teardown(encode_session_ptr session, const encoder_t &encoder) {
      if (!session) {
        return;
      }
      if ((encoder.flags & encoder_t::flag_locked_teardown) || !dynamic_cast<avcodec_encode_session_t *>(session.get())) {
        std::lock_guard lk {encoder_teardown_mutex};
        session.reset();
        return;
      }
      auto owned = std::shared_ptr<encode_session_t> {session.release()};
      const bool finished = amf::lifecycle::run_with_timeout(
        [owned = std::move(owned)]() mutable {
          std::lock_guard lk {encoder_teardown_mutex};
          owned.reset();
        },
        5
      );
      if (!finished) {
        QM_LOG(error) << "Encoder teardown did not finish within 5 seconds; abandoning the session to keep the stream host alive";
      }
    }

    int run(int &frame_nr, const encode_posts_t &m, const img_event_t &images, config_t &config, platf::display_t &display, encode_session_t &session, safe::event_t<bool> &reinit_event, void *channel_data, encoder_demand_t *demand) {
      if (config.framerate_millihz <= 0) {
        const int fallback = config.framerate > 0 ? config.framerate * 1000 : 60000;
        QM_LOG(warning) << "Encoding framerate missing; falling back to " << fallback;
        config.framerate_millihz = fallback;
      }
      double minimum_target;
      {
        std::shared_lock lk {config::config_lock};
        minimum_target = config::video.minimum_fps_target;
      }
      const auto rule = minimum_fps_rule(minimum_target, config.framerate_millihz);
      QM_LOG(info) << "Minimum FPS target set to ~" << static_cast<double>(rule.target_millihz) / 2000 << "fps (" << rule.interval_ns * 2 << "ns)";
      const auto frame_threshold = std::chrono::nanoseconds {1'000'000'000'000LL / config.framerate_millihz};
      QM_LOG(info) << "Encoding Frame threshold: " << frame_threshold.count() << "ns";
      const auto min_wait = std::chrono::nanoseconds {static_cast<std::int64_t>(std::ceil(rule.interval_ns))};

      {
        auto placeholder = display.alloc_img();
        if (!placeholder || display.dummy_img(placeholder.get()) != 0 || session.convert(*placeholder) != 0) {
          return 0;
        }
      }

      if (config.input_only) {
        QM_LOG(info) << "Input only session, video will not be captured.";
        const auto now = clock::now();
        if (encode_native(frame_nr, session, m.packets, channel_data, now, {now, now}) != 0) {
          QM_LOG(error) << "Could not encode dummy video packet";
          return 0;
        }
        ++frame_nr;
        while (!m.shutdown->peek() && images->running() && !reinit_event.peek()) {
          std::this_thread::sleep_for(std::chrono::milliseconds {300});
        }
        return 0;
      }

      const bool first_run = frame_nr <= 1;
      bool awaiting_first_image = true;
      bool placeholder_sent = false;
      timestamp_pacer_t pacer {frame_threshold};
      std::uint64_t popped_real = 0, pop_timeouts = 0, gate_skipped = 0, encoded = 0;
      auto stats_start = clock::now();

      for (;;) {
        if (clock::now() - stats_start > std::chrono::nanoseconds {9'999'999'999LL}) {
          QM_LOG(debug) << "Encode loop [" << channel_data << "] " << config.width << 'x' << config.height << ": popped_real=" << popped_real << " popped_placeholder=" << 0
                        << " pop_timeouts=" << pop_timeouts << " gate_skipped=" << gate_skipped << " converted=" << popped_real << " encoded=" << encoded
                        << " dropped_submissions=" << 0 << " frame_nr=" << frame_nr;
          popped_real = pop_timeouts = gate_skipped = encoded = 0;
          stats_start = clock::now();
        }
        if (m.shutdown->peek() || !images->running() || (reinit_event.peek() && frame_nr > 1)) {
          return 0;
        }

        std::optional<int> new_bitrate;
        while (auto b = m.bitrate->pop(std::chrono::milliseconds::zero())) {
          new_bitrate = b;
        }
        if (new_bitrate) {
          config.bitrate = *new_bitrate;
          config.requested_bitrate = *new_bitrate;
          if (session.set_bitrate(*new_bitrate)) {
            QM_LOG(info) << "Applied runtime bitrate " << *new_bitrate << " kbps (live)";
          } else if (frame_nr > 1) {
            QM_LOG(info) << "Rebuilding encoder to apply runtime bitrate " << *new_bitrate << " kbps";
            return 0;
          }
        }

        while (m.invalidate->peek()) {
          if (auto range = m.invalidate->pop(std::chrono::milliseconds::zero())) {
            session.invalidate_ref_frames(range->first, range->second);
          }
        }

        const bool began_awaiting = awaiting_first_image;
        std::shared_ptr<platf::img_t> img;
        bool skip_wait = false;
        if (m.idr->peek()) {
          (void) m.idr->pop(std::chrono::milliseconds::zero());
          session.request_idr_frame();
          // A key frame goes out now, not after the next image.
          skip_wait = !images->peek();
        }
        if (!skip_wait) {
          if (awaiting_first_image && first_run && !placeholder_sent) {
            img = images->pop(std::chrono::milliseconds::zero());
          } else {
            // The capture takes the next picture now if none waits, and
            // learns when this encoder is ready either way.
            if (demand) {
              demand->ready(images->peek());
            }
            img = images->pop(min_wait);
            if (!images->running()) {
              return 0;
            }
          }
          if (!img) {
            ++pop_timeouts;
          }
        }

        packet_raw_t::timestamp_t paced, frame_ts, capture_ts;
        if (img) {
          if (awaiting_first_image) {
            session.request_idr_frame();
          }
          if (session.convert(*img) != 0) {
            QM_LOG(error) << "Could not convert image";
            return 0;
          }
          // Backends stamp every image; one without a stamp is taken as
          // captured now.
          const auto stamp = img->frame_timestamp.value_or(clock::now());
          paced = pacer.pace(stamp);
          frame_ts = img->frame_timestamp;
          capture_ts = img->capture_timestamp;
          ++popped_real;
          awaiting_first_image = false;
        } else if (awaiting_first_image && (placeholder_sent || !first_run)) {
          ++gate_skipped;
          continue;
        }

        if (encode_native(frame_nr, session, m.packets, channel_data, paced, {frame_ts, capture_ts}) != 0) {
          QM_LOG(error) << "Could not encode video packet";
          return 0;
        }
        ++frame_nr;
        ++encoded;
        if (began_awaiting) {
          placeholder_sent = true;
        }
        session.request_normal_frame();
      }
    }
  }  // namespace

  min_fps_rule_t minimum_fps_rule(double minimum_fps_target, int framerate_millihz) {
    if (minimum_fps_target > 0) {
      const double target = minimum_fps_target * 1000;
      return {1e12 / target, static_cast<std::int64_t>(target)};
    }
    if (framerate_millihz < 50000) {
      return {1e8, 10000};
    }
    const std::int64_t target = framerate_millihz / 5;
    return {1e12 / static_cast<double>(target), target};
  }

  clock::time_point timestamp_pacer_t::pace(clock::time_point frame_timestamp) {
    clock::time_point paced = frame_timestamp;
    if (next_) {
      const auto d = frame_timestamp > *next_ ? frame_timestamp - *next_ : *next_ - frame_timestamp;
      if (d < threshold_ / 4) {
        paced = *next_;
      }
    }
    next_ = paced + threshold_;
    return paced;
  }

  encode_posts_t encode_posts_t::of(const safe::mail_t &mail) {
    return {
      mail->event<bool>(mail::shutdown),
      mail::process_mail->queue<packet_t>(mail::video_packets),
      mail->event<bool>(mail::idr),
      mail->event<std::pair<std::int64_t, std::int64_t>>(mail::invalidate_ref_frames),
      mail->event<int>(mail::dynamic_bitrate),
      mail->event<input::touch_port_t>(mail::touch_port),
      mail->event<hdr_info_t>(mail::hdr),
    };
  }

  int encode_run(int &frame_nr, const encode_posts_t &posts, const img_event_t &images, config_t &config, std::shared_ptr<platf::display_t> display, std::unique_ptr<platf::encode_device_t> device, safe::event_t<bool> &reinit_event, encoder_t &encoder, void *channel_data, clock::time_point deadline, const std::function<bool()> &cancel, std::optional<hdr_info_raw_t> &last_hdr, encoder_demand_t *demand) {
    posts.touch_port->raise(make_touch_port(*display, config.width, config.height));
    {
      auto info = std::make_unique<hdr_info_raw_t>(device && device->hdr_metadata_valid, device ? device->hdr_metadata : platf::hdr_metadata_t {});
      publish_hdr_info(posts.hdr, last_hdr, info);
    }

    auto session = make_encode_session(display.get(), encoder, config, display->width, display->height, std::move(device), deadline, cancel);
    if (!session) {
      if (&encoder == &nvenc) {
        QM_LOG(error) << "NvEnc: native session initialization failed; refusing silent FFmpeg NVENC fallback";
      }
      return 3;
    }
    run(frame_nr, posts, images, config, *display, *session, reinit_event, channel_data, demand);
    teardown(std::move(session), encoder);
    return 0;
  }

}  // namespace video
