// Probing one encoder: the per-thread probe display, the test encode of one
// stream format and the capability words of every codec.
#include "video/probe.h"

#include <atomic>
#include <chrono>
#include <span>
#include <thread>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "foundation/mail.h"
#include "platform/linux/capture/display_factory.h"
#include "platform/linux/capture/portal.h"
#include "platform/linux/capture/synthetic_display.h"
#include "video/bitstream/bit_io.h"
#include "video/bitstream/h264_sps.h"
#include "video/bitstream/hevc_ps.h"
#include "video/color.h"
#include "video/encode_session.h"

namespace video {

  namespace {
    using namespace std::chrono_literals;

    std::mutex factory_mutex;
    display_factory_t display_factory;  // guarded by factory_mutex; empty: the platform's

    // One per probing thread, so consecutive probes reuse one display.
    struct probe_display_cache_t {
      std::shared_ptr<platf::display_t> display;
      platf::mem_type_e mem_type = platf::mem_type_e::unknown;
      bool synthetic = false;
      bool captured = false;  // a capture display opened since the last clear
    };

    thread_local probe_display_cache_t probe_display_cache;

    std::atomic<bool> probe_stop_requested {false};

    config_t probe_base() {
      config_t c;
      c.width = 1920;
      c.height = 1080;
      c.framerate = 60;
      c.framerate_x100 = 6000;
      c.bitrate = 1000;
      c.slices_per_frame = 1;
      c.rtx_hdr_peak_nits = 1000;
      return c;
    }

    const char *codec_label(int video_format) {
      return video_format == 1 ? "HEVC" : video_format == 2 ? "AV1" : "H.264";
    }

    // Whether the first key frame's sequence parameter set has VUI
    // parameters; 0 when it cannot be read (the headers then get rewritten).
    int first_packet_vui(const packet_raw_t &packet, int video_format) {
      if (video_format == 2) {
        return 0;
      }
      if (!dynamic_cast<const packet_raw_avcodec *>(&packet)) {
        return 1;
      }
      namespace bs = bitstream;
      std::span<const std::uint8_t> bytes {packet.data(), packet.data_size()};
      for (const auto &unit : bs::split_annexb(bytes)) {
        if (unit.payload >= unit.end) {
          continue;
        }
        const auto nal = bytes.subspan(unit.payload, unit.end - unit.payload);
        if (video_format == 0 && (nal[0] & 0x1F) == 7) {
          const auto sps = bs::read_h264_sps(nal);
          if (!sps) {
            QM_LOG(error) << "Couldn't read packet: Invalid data found when processing input";
            return 0;
          }
          return sps->vui_parameters_present_flag ? 1 : 0;
        }
        if (video_format == 1 && ((nal[0] >> 1) & 0x3F) == 33) {
          const auto sps = bs::read_hevc_sps(nal);
          if (!sps) {
            QM_LOG(error) << "Couldn't read packet: Invalid data found when processing input";
            return 0;
          }
          return sps->vui_parameters_present_flag ? 1 : 0;
        }
      }
      return 0;
    }

    bool is_native_nvenc(const encoder_t &encoder) {
      return &encoder == &nvenc;
    }

    std::shared_ptr<platf::display_t> make_synthetic(const config_t &c) {
      QM_LOG(info) << "NvEnc: using a synthetic GL/CUDA source for encoder-only probing; KMS capture readiness is validated separately";
      return std::make_shared<cuda::synthetic_cuda_display_t>(c.width, c.height, std::max(c.framerate, 1), c.dynamic_range > 0 && !c.ignore_display_hdr, platf::mem_type_e::cuda);
    }

    // The probe display for `encoder`: the thread's cached one when it fits.
    std::shared_ptr<platf::display_t> &probe_display(encoder_t &encoder, const probe_context_t &context, const config_t &test) {
      auto &cache = probe_display_cache;
      const bool synthetic = is_native_nvenc(encoder);
      const auto mem_type = encoder.platform_formats->mem_type;
      if (cache.display && cache.mem_type == mem_type && cache.synthetic == synthetic) {
        return cache.display;
      }
      if (synthetic) {
        cache.display.reset();
        cache.display = make_synthetic(test);
      } else {
        reset_display(cache.display, mem_type, context.output_name, test);
        cache.captured = cache.captured || cache.display != nullptr;
      }
      cache.mem_type = mem_type;
      cache.synthetic = synthetic;
      return cache.display;
    }

    void validated_into(int result, std::uint32_t &word, bool &vui_missing) {
      if (result == 0) {
        vui_missing = true;
      }
      (void) word;
    }

    // The HEVC/AV1 step of the single-encoder probe.
    std::uint32_t probe_higher_codec(std::shared_ptr<platf::display_t> &display, encoder_t &encoder, encoder_t::codec_entry_t &entry, int video_format, bool h264_one_ref_failed) {
      if (!display->supports_codec_mode(entry.name, probe_config_auto_ref(video_format))) {
        QM_LOG(info) << "Encoder [" << entry.name << "] is not supported on this GPU";
        return 0;
      }
      std::uint32_t word = 0;
      bool vui_missing = false;
      const int one = validate_config(display, encoder, probe_config_one_ref(video_format));
      int autoref = -1;
      if (one < 0 && h264_one_ref_failed) {
        autoref = validate_config(display, encoder, probe_config_auto_ref(video_format));
      }
      if (one < 0 && autoref < 0) {
        return 0;
      }
      word |= encoder_t::PASSED | encoder_t::DYNAMIC_RANGE | encoder_t::YUV444;
      if (one >= 0) {
        word |= encoder_t::REF_FRAMES_RESTRICT;
        validated_into(one, word, vui_missing);
      }
      if (autoref >= 0) {
        validated_into(autoref, word, vui_missing);
      }
      if (!vui_missing) {
        word |= encoder_t::VUI_PARAMETERS;
      }
      return word;
    }

    // HDR of one codec on the HDR probe display.
    void probe_hdr_for_codec(std::shared_ptr<platf::display_t> &display, encoder_t &encoder, encoder_t::codec_entry_t &entry, std::uint32_t &word, int video_format) {
      if (!(word & encoder_t::PASSED)) {
        return;
      }
      word &= ~std::uint32_t {encoder_t::YUV444};
      auto hdr = probe_config_hdr();
      hdr.video_format = video_format;
      if (display->supports_codec_mode(entry.name, hdr) && validate_config(display, encoder, hdr) >= 0) {
        word |= encoder_t::DYNAMIC_RANGE;
        if (encoder.flags & encoder_t::flag_probe_444) {
          auto hdr444 = hdr;
          hdr444.chroma_sampling_type = 1;
          if (display->supports_codec_mode(entry.name, hdr444) && validate_config(display, encoder, hdr444) >= 0) {
            word |= encoder_t::YUV444;
          }
        }
      } else {
        word &= ~std::uint32_t {encoder_t::DYNAMIC_RANGE};
      }
    }

    bool probe_encoder_inner(encoder_t &encoder, bool prefer_automatic_first, const probe_context_t &context) {
      const int hevc_mode = active_hevc_mode.load();
      const int av1_mode = active_av1_mode.load();
      const bool auto_limited = (encoder.flags & encoder_t::flag_h264_only_auto) != 0;
      const bool test_hevc = hevc_mode == 2 || hevc_mode == 3 || (hevc_mode == 0 && !auto_limited);
      const bool test_av1 = av1_mode == 2 || av1_mode == 3 || (av1_mode == 0 && !auto_limited);

      // The test sessions open only for codecs whose word says PASSED, so
      // every bit is offered while probing; the results are worked out
      // locally and published whole at the end.
      constexpr std::uint32_t all = 0x1F;
      std::uint32_t h264 = all, hevc = all, av1 = all;
      const auto publish = [&] {
        encoder.h264.capabilities.publish(h264);
        encoder.hevc.capabilities.publish(hevc);
        encoder.av1.capabilities.publish(av1);
      };
      publish();

      auto &display = probe_display(encoder, context, probe_config_auto_ref(0));
      if (!display) {
        h264 = hevc = av1 = 0;
        publish();
        return false;
      }

      if (!display->supports_codec_mode(encoder.h264.name, probe_config_auto_ref(0))) {
        h264 = hevc = av1 = 0;
        publish();
        QM_LOG(info) << "Encoder [" << encoder.name << "] is not supported on this GPU";
        return true;  // reported without the "failed" line by the caller
      }

      bool vui_missing = false;
      int one = -1;
      int autoref = -1;
      if (prefer_automatic_first) {
        autoref = validate_config(display, encoder, probe_config_auto_ref(0));
        if (autoref >= 0) {
          one = validate_config(display, encoder, probe_config_one_ref(0));
        }
      } else {
        one = validate_config(display, encoder, probe_config_one_ref(0));
        if (one < 0) {
          autoref = validate_config(display, encoder, probe_config_auto_ref(0));
        }
      }
      const bool h264_ok = prefer_automatic_first ? autoref >= 0 : (one >= 0 || autoref >= 0);
      if (!h264_ok) {
        h264 = hevc = av1 = 0;
        publish();
        QM_LOG(warning) << "Encoder [" << encoder.name << "] failed H.264 validation before HEVC/AV1 capability probing completed; higher codec support is unknown";
        return false;
      }
      h264 = encoder_t::PASSED | encoder_t::DYNAMIC_RANGE | encoder_t::YUV444;
      if (one >= 0) {
        h264 |= encoder_t::REF_FRAMES_RESTRICT;
        validated_into(one, h264, vui_missing);
      }
      if (autoref >= 0) {
        validated_into(autoref, h264, vui_missing);
      }
      if (!vui_missing) {
        h264 |= encoder_t::VUI_PARAMETERS;
      }
      const bool h264_one_ref_failed = one < 0;

      hevc = test_hevc && !encoder.hevc.name.empty() ? probe_higher_codec(display, encoder, encoder.hevc, 1, h264_one_ref_failed) : 0;
      av1 = test_av1 && !encoder.av1.name.empty() ? probe_higher_codec(display, encoder, encoder.av1, 2, h264_one_ref_failed) : 0;

      bool keep_444 = false;
      if (encoder.flags & encoder_t::flag_probe_444) {
        keep_444 = display->supports_codec_mode(encoder.h264.name, probe_config_h264_444()) && validate_config(display, encoder, probe_config_h264_444()) >= 0;
      }
      if (!keep_444) {
        h264 &= ~std::uint32_t {encoder_t::YUV444};
      }

      const auto hdr_test = probe_config_hdr();
      auto hevc_hdr = hdr_test;
      hevc_hdr.video_format = 1;
      auto av1_hdr = hdr_test;
      av1_hdr.video_format = 2;
      const bool hdr_possible = (!encoder.hevc.name.empty() && display->supports_codec_mode(encoder.hevc.name, hevc_hdr)) ||
                                (!encoder.av1.name.empty() && display->supports_codec_mode(encoder.av1.name, av1_hdr));
      if (!hdr_possible) {
        constexpr auto dr = std::uint32_t {encoder_t::DYNAMIC_RANGE};
        constexpr auto y444 = std::uint32_t {encoder_t::YUV444};
        h264 &= ~dr;
        hevc &= ~(dr | y444);
        av1 &= ~(dr | y444);
      } else {
        auto &cache = probe_display_cache;
        cache.display.reset();
        if (is_native_nvenc(encoder)) {
          cache.display = make_synthetic(hdr_test);
        } else {
          reset_display(cache.display, encoder.platform_formats->mem_type, context.output_name, hdr_test);
        }
        cache.mem_type = encoder.platform_formats->mem_type;
        cache.synthetic = is_native_nvenc(encoder);
        if (!cache.display) {
          publish();
          return false;
        }
        h264 &= ~std::uint32_t {encoder_t::DYNAMIC_RANGE};
        probe_hdr_for_codec(cache.display, encoder, encoder.hevc, hevc, 1);
        probe_hdr_for_codec(cache.display, encoder, encoder.av1, av1, 2);
      }

      bool replace_headers = false;
      {
        std::shared_lock lk {config::config_lock};
        replace_headers = config::marrowby.flags[config::flag::replace_video_headers];
      }
      if (replace_headers) {
        h264 &= ~std::uint32_t {encoder_t::VUI_PARAMETERS};
        hevc &= ~std::uint32_t {encoder_t::VUI_PARAMETERS};
      }
      publish();
      if (!(h264 & encoder_t::VUI_PARAMETERS)) {
        QM_LOG(warning) << encoder.name << ": h264 missing sps->vui parameters";
      }
      if ((hevc & encoder_t::PASSED) && !(hevc & encoder_t::VUI_PARAMETERS)) {
        QM_LOG(warning) << encoder.name << ": hevc missing sps->vui parameters";
      }
      return true;
    }
  }  // namespace

  config_t probe_config_one_ref(int video_format) {
    auto c = probe_base();
    c.num_ref_frames = 1;
    c.encoder_csc_mode = 1;
    c.video_format = video_format;
    return c;
  }

  config_t probe_config_auto_ref(int video_format) {
    auto c = probe_base();
    c.encoder_csc_mode = 1;
    c.video_format = video_format;
    return c;
  }

  config_t probe_config_h264_444() {
    auto c = probe_base();
    c.encoder_csc_mode = 1;
    c.chroma_sampling_type = 1;
    return c;
  }

  config_t probe_config_hdr() {
    auto c = probe_base();
    c.encoder_csc_mode = 3;
    c.video_format = 1;
    c.dynamic_range = 1;
    return c;
  }

  void set_display_factory(display_factory_t factory) {
    std::lock_guard lk {factory_mutex};
    display_factory = std::move(factory);
  }

  std::shared_ptr<platf::display_t> make_capture_display(platf::mem_type_e mem_type, const std::string &name, const config_t &config) {
    display_factory_t factory;
    {
      std::lock_guard lk {factory_mutex};
      factory = display_factory;
    }
    return factory ? factory(mem_type, name, config) : platf::make_display(mem_type, name, config);
  }

  void clear_probe_display_cache() {
    probe_display_cache = {};
  }

  bool probe_opened_capture_display() {
    return probe_display_cache.captured;
  }

  void reset_display(std::shared_ptr<platf::display_t> &holder, platf::mem_type_e mem_type, const std::string &name, const config_t &config) {
    // The old display goes first: two displays of one output never coexist.
    holder.reset();
    holder = make_capture_display(mem_type, name, config);
    if (holder || portal::share_refused()) {
      return;  // a retry would put the refused Share dialog up again
    }
    std::this_thread::sleep_for(200ms);
    holder = make_capture_display(mem_type, name, config);
    if (!holder) {
      std::this_thread::sleep_for(300ms);
    }
  }

  bool probe_stopping() {
    return probe_stop_requested.load(std::memory_order_acquire);
  }

  void set_probe_stop(bool stop) {
    probe_stop_requested.store(stop, std::memory_order_release);
  }

  int validate_config(std::shared_ptr<platf::display_t> &display, encoder_t &encoder, const config_t &config) {
    const int attempts = config.video_format == 0 ? 1 : 3;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 60s;
    const char *label = codec_label(config.video_format);

    for (int attempt = 1;; ++attempt) {
      if (probe_stopping()) {
        return -1;
      }
      int result = -1;
      {
        hdr_latch_t latch;
        auto device = make_encode_device_for_display(*display, encoder, config, &latch);
        encode_session_ptr session;
        if (device) {
          session = make_encode_session(display.get(), encoder, config, display->width, display->height, std::move(device), deadline, {});
        }
        if (session) {
          auto img = display->alloc_img();
          if (img && display->dummy_img(img.get()) == 0 && session->convert(*img) == 0) {
            session->request_idr_frame();
            auto mail = std::make_shared<safe::mail_raw_t>();
            auto packets = mail->queue<packet_t>(mail::video_packets);
            for (int n = 0;;) {
              if (auto packet = packets->try_pop()) {
                if (!packet->is_idr()) {
                  QM_LOG(error) << "First packet type is not an IDR frame";
                } else {
                  result = first_packet_vui(*packet, config.video_format);
                }
                break;
              }
              if (n >= 256 || std::chrono::steady_clock::now() >= deadline) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
                QM_LOG(error) << "Encoder probe produced no packet after " << n << " submissions in " << ms << "ms; treating " << label << " as unsupported.";
                break;
              }
              ++n;
              if (encode_native(n, *session, packets, nullptr, std::chrono::steady_clock::now()) != 0) {
                break;
              }
            }
          }
          if (encoder.flags & encoder_t::flag_locked_teardown) {
            std::lock_guard lk {encoder_teardown_mutex};
            session.reset();
          } else {
            destroy_encode_session_bounded(session, "probe");
          }
        }
      }

      if (is_native_nvenc(encoder) && nvenc_quarantined.load()) {
        QM_LOG(error) << "NvEnc: native probe teardown was unsafe; rejecting the probe result and quarantining native NVENC until process restart";
        return -1;
      }
      if (result >= 0) {
        return result;
      }
      if (attempt >= attempts) {
        return -1;
      }
      QM_LOG(debug) << "Encoder probe: failed to validate " << label << " config (attempt " << attempt << "/3), retrying.";
      std::this_thread::sleep_for(50ms);
    }
  }

  bool probe_encoder(encoder_t &encoder, bool prefer_automatic_first, const probe_context_t &context) {
    QM_LOG(info) << "Trying encoder [" << encoder.name << ']';
    bool ok = false;
    bool unsupported = false;
    try {
      ok = probe_encoder_inner(encoder, prefer_automatic_first, context);
      unsupported = ok && !encoder.h264.capabilities.has(encoder_t::PASSED);
    } catch (...) {
      QM_LOG(info) << "Encoder [" << encoder.name << "] failed";
      throw;
    }
    if (unsupported) {
      return false;
    }
    if (!ok) {
      QM_LOG(info) << "Encoder [" << encoder.name << "] failed";
    }
    return ok;
  }

}  // namespace video
