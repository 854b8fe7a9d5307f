// The session capture cycle: the whole video life of one stream session.
#include <system_error>
#include <thread>

#include "foundation/logging.h"
#include "platform/linux/services.h"
#include "video/capture.h"

namespace video {

  namespace {
    using namespace std::chrono_literals;

    const char *coding_text(colorspace_e c) {
      switch (c) {
        case colorspace_e::bt601:
          return "SDR (Rec. 601)";
        case colorspace_e::bt709:
          return "SDR (Rec. 709)";
        case colorspace_e::bt2020_sdr:
          return "SDR (Rec. 2020)";
        case colorspace_e::bt2020_pq:
          return "HDR (Rec. 2020 + SMPTE 2084 PQ)";
      }
      return "unknown";
    }

    // Back-off of a stream whose encode session cannot be made: retrying at
    // once would spin a core on a failing driver.
    std::chrono::milliseconds session_backoff(int failures) {
      return std::chrono::milliseconds {std::min(100 << std::min(failures - 1, 5), 2000)};
    }
  }  // namespace

  colorspace_t log_encoder_colorspace(platf::display_t &display, const config_t &config, hdr_latch_t &latch, hdr_info_t &hdr_out) {
    const bool display_hdr = display.is_hdr();
    bool hdr = display_hdr;
    if (config.dynamic_range > 0 && !config.sdr_10bit && !config.ignore_display_hdr) {
      if (display_hdr) {
        latch.display_was_hdr = true;
      } else if (latch.display_was_hdr) {
        QM_LOG(info) << "Display momentarily reported SDR during reinit; keeping HDR colorspace for this HDR session.";
        hdr = true;
      }
    }
    const auto colour = colorspace_for(config, hdr);
    hdr_out = std::make_unique<hdr_info_raw_t>(false);
    if (colour.colorspace == colorspace_e::bt2020_pq) {
      platf::hdr_metadata_t metadata {};
      if (display_hdr && display.get_hdr_metadata(metadata)) {
        latch.metadata_cached = true;
        latch.metadata = metadata;
        hdr_out = std::make_unique<hdr_info_raw_t>(true, metadata);
      } else if (latch.metadata_cached) {
        hdr_out = std::make_unique<hdr_info_raw_t>(true, latch.metadata);
      } else {
        QM_LOG(error) << "Couldn't get display hdr metadata when colorspace selection indicates it should have one";
      }
    }
    QM_LOG(info) << "Creating encoder [sablewave]";
    QM_LOG(info) << "Color coding: " << coding_text(colour.colorspace);
    QM_LOG(info) << "Color depth: " << colour.bit_depth << "-bit";
    QM_LOG(info) << "Color range: " << (colour.full_range ? "JPEG" : "MPEG");
    return colour;
  }

  bool capture_thread_ctx_t::start(encoder_t &e, std::function<void()> on_end) {
    encoder = &e;
    reinit_event.reset();
    try {
      capture_thread = std::thread {[this, on_end = std::move(on_end)] {
        captureThread(capture_ctx_queue, display, reinit_event, *encoder, &demand);
        if (on_end) {
          on_end();
        }
      }};
    } catch (const std::system_error &err) {
      QM_LOG(error) << "Could not start the capture thread: " << err.what();
      return false;
    }
    return true;
  }

  void capture_thread_ctx_t::stop() {
    capture_ctx_queue->stop();
    demand.wake();
    if (capture_thread.joinable()) {
      capture_thread.join();
    }
    std::lock_guard lk {display.mutex};
    display.display.reset();
  }

  void encode_cycle(capture_thread_ctx_t &capture, const encode_posts_t &posts, const safe::mail_t &mail, config_t &config, void *channel_data) {
    const auto &shutdown = posts.shutdown;
    auto images = make_img_event();
    auto &queue = capture.capture_ctx_queue;
    auto &reinit_event = capture.reinit_event;
    auto &display_ref = capture.display;
    encoder_t *encoder = capture.encoder;

    // Whatever ends this consumer's video ends the stream.
    const auto finish = [&] {
      images->stop();
      shutdown->raise(true);
    };

    // Requests of consumers that left before the capture thread admitted
    // them (it admits none while it selects or rebuilds its display) would
    // fill the bounded queue, and a push onto a full queue drops every
    // waiting request, live ones too.
    queue->erase_if([](const capture_ctx_t &c) { return !c.images || !c.images->running(); });
    queue->push(capture_ctx_t {images, config});
    if (!queue->running()) {
      finish();
      return;
    }
    platf::set_thread_priority(3);

    int frame_nr = 1;
    hdr_latch_t latch;
    std::optional<hdr_info_raw_t> last_hdr;
    int native_failures = 0;
    int session_failures = 0;

    const auto native_failure = [&](const char *words) {
      const int n = native_failures + 1;
      if (n > 2) {
        QM_LOG(error) << "NvEnc: native " << words << " failed 3 times; ending the stream without changing encoder implementations";
        return false;
      }
      const auto wait = 100ms * (1 << native_failures);
      QM_LOG(warning) << "NvEnc: native " << words << " failed; retrying in " << wait.count() << "ms without falling back to FFmpeg NVENC";
      std::this_thread::sleep_for(wait);
      native_failures = n;
      return true;
    };

    for (;;) {
      // A stopped request queue means the capture thread has ended (or is
      // ending): it may never have admitted this consumer.
      if (shutdown->peek() || !images->running() || !queue->running()) {
        break;
      }
      if (reinit_event.peek()) {
        std::this_thread::sleep_for(20ms);
        continue;
      }
      std::shared_ptr<platf::display_t> display;
      {
        std::lock_guard lk {display_ref.mutex};
        display = display_ref.display.lock();
      }
      if (!display) {
        // The capture thread has not published its first display yet.
        std::this_thread::sleep_for(1ms);
        continue;
      }

      if (config.video_format == 3) {
        if (!mail) {
          QM_LOG(error) << "Wavelet-codec streams need a capture of their own";
          break;
        }
        hdr_info_t hdr;
        const auto colour = log_encoder_colorspace(*display, config, latch, hdr);
        posts.touch_port->raise(make_touch_port(*display, config.width, config.height));
        publish_hdr_info(posts.hdr, last_hdr, hdr);
        if (!encode_run_sablewave(frame_nr, mail, images, config, display, colour, reinit_event, channel_data)) {
          break;
        }
        continue;
      }

      auto device = make_encode_device_for_display(*display, *encoder, config, &latch);
      if (!device) {
        if (encoder == &nvenc && native_failure("device creation")) {
          continue;
        }
        break;
      }
      const auto cancel = [&] { return shutdown->peek() || reinit_event.peek() || !images->running(); };
      const int status = encode_run(frame_nr, posts, images, config, display, std::move(device), reinit_event, *encoder, channel_data, std::chrono::steady_clock::now() + 5s, cancel, last_hdr, &capture.demand);
      display.reset();
      if (status == 3) {
        if (encoder == &nvenc) {
          if (!native_failure("session initialization")) {
            break;
          }
          continue;
        }
        ++session_failures;
        const auto wait = session_backoff(session_failures);
        if (session_failures == 1 || wait != session_backoff(session_failures - 1)) {
          QM_LOG(warning) << "Encode session could not be made; retrying in " << wait.count() << "ms";
        }
        // Woken early by shutdown; the wait is bounded either way.
        (void) shutdown->view(wait);
        continue;
      }
      native_failures = 0;
      session_failures = 0;
    }
    finish();
  }

  void capture_async(std::shared_ptr<safe::mail_raw_t> mail, config_t &config, void *channel_data) {
    const auto posts = encode_posts_t::of(mail);
    // The stream keeps the encoder it started with: a later probe (another
    // client's launch) may choose another one, which this stream's sessions,
    // packets and client negotiation were never made for.
    encoder_t *encoder = chosen_encoder.load();
    if (!encoder) {
      QM_LOG(error) << "No encoder available for async capture";
      posts.shutdown->raise(true);
      return;
    }
    capture_thread_ctx_t capture;
    if (!capture.start(*encoder)) {
      posts.shutdown->raise(true);
      return;
    }
    encode_cycle(capture, posts, mail, config, channel_data);
    capture.stop();
  }

}  // namespace video
