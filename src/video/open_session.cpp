// Opening an encode session for a device: codec choice, capability checks,
// pixel formats, hardware contexts, rate control, colour, options with one
// fallback retry, HDR side data and the CPU converter where needed.
#include <shared_mutex>
#include <variant>

#include "video/color.h"
#include "video/encode_session.h"
#include "video/ffmpeg_util.h"
#include "video/software_device.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

namespace video {

  namespace {
    struct codec_ctx_deleter {
      void operator()(AVCodecContext *ctx) const { avcodec_free_context(&ctx); }
    };

    using codec_ctx_t = std::unique_ptr<AVCodecContext, codec_ctx_deleter>;

    struct buffer_deleter {
      void operator()(AVBufferRef *ref) const { av_buffer_unref(&ref); }
    };

    using buffer_t = std::unique_ptr<AVBufferRef, buffer_deleter>;

    struct frame_deleter {
      void operator()(AVFrame *frame) const { av_frame_free(&frame); }
    };

    using frame_t = std::unique_ptr<AVFrame, frame_deleter>;

    struct dict_t {
      AVDictionary *dict = nullptr;

      ~dict_t() { av_dict_free(&dict); }
    };

    void apply_options(AVDictionary **dict, const std::vector<encoder_t::option_t> &options, const config::video_t &settings) {
      for (const auto &option : options) {
        std::visit(
          [&](const auto &value) {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, int>) {
              av_dict_set_int(dict, option.name.c_str(), value, 0);
            } else if constexpr (std::is_same_v<T, int_setting_t>) {
              av_dict_set_int(dict, option.name.c_str(), settings.*(value.field), 0);
            } else if constexpr (std::is_same_v<T, optional_int_setting_t>) {
              if (const auto &v = settings.*(value.field)) {
                av_dict_set_int(dict, option.name.c_str(), *v, 0);
              }
            } else if constexpr (std::is_same_v<T, std::string>) {
              av_dict_set(dict, option.name.c_str(), value.c_str(), 0);
            } else {
              const auto &text = settings.*(value.field);
              if (!text.empty()) {
                av_dict_set(dict, option.name.c_str(), text.c_str(), 0);
              }
            }
          },
          option.value
        );
      }
    }

    int profile_for(const config_t &config) {
      const bool yuv444 = config.chroma_sampling_type == 1;
      switch (config.video_format) {
        case 0:
          return yuv444 ? FF_PROFILE_H264_HIGH_444_PREDICTIVE : FF_PROFILE_H264_HIGH;
        case 1:
          return yuv444 ? FF_PROFILE_HEVC_REXT : (config.dynamic_range ? FF_PROFILE_HEVC_MAIN_10 : FF_PROFILE_HEVC_MAIN);
        case 2:
          return yuv444 ? FF_PROFILE_AV1_HIGH : FF_PROFILE_AV1_MAIN;
        default:
          return FF_PROFILE_UNKNOWN;
      }
    }

    struct color_codes_t {
      AVColorPrimaries primaries;
      AVColorTransferCharacteristic transfer;
      AVColorSpace matrix;
    };

    color_codes_t color_codes(colorspace_e colorspace) {
      switch (colorspace) {
        case colorspace_e::bt601:
          return {AVCOL_PRI_SMPTE170M, AVCOL_TRC_SMPTE170M, AVCOL_SPC_SMPTE170M};
        case colorspace_e::bt709:
          return {AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709};
        case colorspace_e::bt2020_sdr:
          return {AVCOL_PRI_BT2020, AVCOL_TRC_BT2020_10, AVCOL_SPC_BT2020_NCL};
        case colorspace_e::bt2020_pq:
          return {AVCOL_PRI_BT2020, AVCOL_TRC_SMPTE2084, AVCOL_SPC_BT2020_NCL};
      }
      return {AVCOL_PRI_BT709, AVCOL_TRC_BT709, AVCOL_SPC_BT709};
    }

    encode_session_ptr open_native(std::unique_ptr<platf::nvenc_encode_device_t> device, const config_t &config) {
      if (device->create_encoder(config, device->colorspace)) {
        return std::make_unique<nvenc_encode_session_t>(std::move(device));
      }
      if (!device->teardown_safe()) {
        nvenc_quarantined.store(true);
        QM_LOG(error) << "NvEnc: failed initialization could not be torn down; quarantining native NVENC and the complete device until process exit";
        (void) device.release();
      }
      return nullptr;
    }
  }  // namespace

  encode_session_ptr make_encode_session(platf::display_t *display, encoder_t &encoder, const config_t &config, int width, int height, std::unique_ptr<platf::encode_device_t> encode_device, std::chrono::steady_clock::time_point, const std::function<bool()> &, bool *out_flag_1, bool *out_flag_2) {
    if (out_flag_1) {
      *out_flag_1 = false;
    }
    if (out_flag_2) {
      *out_flag_2 = false;
    }
    if (!encode_device) {
      return nullptr;
    }
    if (dynamic_cast<platf::nvenc_encode_device_t *>(encode_device.get())) {
      std::unique_ptr<platf::nvenc_encode_device_t> device {static_cast<platf::nvenc_encode_device_t *>(encode_device.release())};
      return open_native(std::move(device), config);
    }
    auto *raw_avcodec = dynamic_cast<platf::avcodec_encode_device_t *>(encode_device.get());
    if (!raw_avcodec) {
      return nullptr;
    }
    std::unique_ptr<platf::avcodec_encode_device_t> device {static_cast<platf::avcodec_encode_device_t *>(encode_device.release())};

    const auto *formats = dynamic_cast<const encoder_platform_formats_avcodec *>(encoder.platform_formats.get());
    if (!formats) {
      return nullptr;
    }
    auto &codec = select_codec_entry(encoder, config);
    const auto caps = codec.capabilities.load();
    if (!(caps & encoder_t::PASSED) || (display && !display->supports_codec_mode(codec.name, config))) {
      QM_LOG(error) << encoder.name << ": " << codec.name << " mode not supported";
      return nullptr;
    }
    if (config.dynamic_range && !(caps & encoder_t::DYNAMIC_RANGE)) {
      QM_LOG(error) << codec.name << ": dynamic range not supported";
      return nullptr;
    }
    if (config.chroma_sampling_type == 1 && !(caps & encoder_t::YUV444)) {
      QM_LOG(error) << codec.name << ": YUV 4:4:4 not supported";
      return nullptr;
    }
    // Every rate below divides by the frame rate; the stream's format is
    // refused here rather than trapping later.
    if (!valid_framerate(config)) {
      QM_LOG(error) << "Refusing to open [" << codec.name << "] with frame rate " << config.framerate << " (must be at least 1)";
      return nullptr;
    }
    const AVCodec *av_codec = codec.name.empty() ? nullptr : avcodec_find_encoder_by_name(codec.name.c_str());
    if (!av_codec) {
      QM_LOG(error) << "Couldn't open [" << codec.name << ']';
      return nullptr;
    }

    const auto colorspace = device->colorspace;
    if (!device->is_initialized()) {
      QM_LOG(error) << encoder.name << ": failed to initialize the hardware encode device";
      return nullptr;
    }

    int sw_fmt = AV_PIX_FMT_NONE;
    if (colorspace.bit_depth == 8) {
      sw_fmt = config.chroma_sampling_type == 0 ? formats->sw_format_8bit : config.chroma_sampling_type == 1 ? formats->sw_format_444_8bit : AV_PIX_FMT_NONE;
    } else if (colorspace.bit_depth == 10) {
      sw_fmt = config.chroma_sampling_type == 0 ? formats->sw_format_10bit : config.chroma_sampling_type == 1 ? formats->sw_format_444_10bit : AV_PIX_FMT_NONE;
    }

    config::video_t settings;
    {
      std::shared_lock lk {config::config_lock};
      settings = config::video;
    }
    const bool hardware = formats->base_device_type != AV_HWDEVICE_TYPE_NONE;

    codec_ctx_t ctx;
    bool retrying = false;
    for (;;) {
      ctx.reset(avcodec_alloc_context3(av_codec));
      if (!ctx) {
        QM_LOG(error) << "Could not open codec [" << codec.name << "]: out of memory";
        return nullptr;
      }
      dict_t options;
      ctx->width = config.width;
      ctx->height = config.height;
      ctx->time_base = AVRational {1, config.framerate};
      ctx->framerate = AVRational {config.framerate, 1};
      if (config.framerate_x100 > 0) {
        const auto [num, den] = framerate_to_rational(config.framerate_x100);
        ctx->framerate = AVRational {num, den};
        ctx->time_base = AVRational {den, num};
      }
      ctx->profile = profile_for(config);
      ctx->max_b_frames = 0;
      ctx->gop_size = (encoder.flags & encoder_t::flag_short_gop) ? 32767 : 2147483647;
      ctx->keyint_min = 2147483647;
      if (config.num_ref_frames != 0) {
        if (caps & encoder_t::REF_FRAMES_RESTRICT) {
          ctx->refs = config.num_ref_frames;
        } else {
          QM_LOG(warning) << "Client requested reference frame limit, but encoder doesn't support it!";
        }
      }
      ctx->flags2 |= AV_CODEC_FLAG2_FAST;
      ctx->flags = AV_CODEC_FLAG_CLOSED_GOP | AV_CODEC_FLAG_LOW_DELAY;
      const auto codes = color_codes(colorspace.colorspace);
      ctx->color_primaries = codes.primaries;
      ctx->color_trc = codes.transfer;
      ctx->colorspace = codes.matrix;
      ctx->color_range = colorspace.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
      ctx->sw_pix_fmt = AVPixelFormat(sw_fmt);

      int slices;
      if (hardware) {
        ctx->pix_fmt = AVPixelFormat(formats->device_pixel_format);
        buffer_t hw_device {formats->make_hw_device ? formats->make_hw_device(device.get()) : nullptr};
        if (!hw_device) {
          return nullptr;
        }
        buffer_t frames {av_hwframe_ctx_alloc(hw_device.get())};
        if (!frames) {
          return nullptr;
        }
        auto *frames_ctx = reinterpret_cast<AVHWFramesContext *>(frames->data);
        frames_ctx->format = AVPixelFormat(formats->device_pixel_format);
        frames_ctx->sw_format = AVPixelFormat(sw_fmt);
        frames_ctx->width = ctx->width;
        frames_ctx->height = ctx->height;
        frames_ctx->initial_pool_size = 0;
        device->prepare_hw_frames(frames.get());
        if (av_hwframe_ctx_init(frames.get()) < 0) {
          return nullptr;
        }
        ctx->hw_frames_ctx = av_buffer_ref(frames.get());
        slices = config.slices_per_frame;
      } else {
        ctx->pix_fmt = AVPixelFormat(sw_fmt);
        slices = std::max(config.slices_per_frame, settings.min_threads);
      }
      ctx->slices = slices;
      ctx->thread_type = FF_THREAD_SLICE;
      ctx->thread_count = slices;

      apply_options(&options.dict, codec.common_options, settings);
      apply_options(&options.dict, config.dynamic_range ? codec.hdr_options : codec.sdr_options, settings);
      if (config.chroma_sampling_type == 1) {
        apply_options(&options.dict, config.dynamic_range ? codec.hdr444_options : codec.sdr444_options, settings);
      }
      if (retrying) {
        apply_options(&options.dict, codec.fallback_options, settings);
      }

      // 64-bit products: 800000 kbps is still in range everywhere.
      const std::int64_t bits = std::int64_t {config.bitrate} * 1000;
      ctx->rc_max_rate = bits;
      ctx->bit_rate = bits;
      ctx->rc_min_rate = bits;
      if (!(encoder.flags & encoder_t::flag_no_rc_buffer)) {
        std::int64_t buffer;
        if (!hardware && (slices > 1 || config.video_format == 1)) {
          // (framerate * 10) / 15 is 0 below 2 fps: divide by at least 1.
          buffer = bits / std::max<std::int64_t>(1, (std::int64_t {config.framerate} * 10) / 15);
        } else {
          buffer = bits / config.framerate;
        }
        ctx->rc_buffer_size = int(std::min<std::int64_t>(buffer, INT32_MAX));
      }

      device->prepare_codec_options(ctx.get(), &options.dict);
      const int status = avcodec_open2(ctx.get(), av_codec, &options.dict);
      if (status >= 0) {
        break;
      }
      if (!codec.fallback_options.empty() && !retrying) {
        QM_LOG(info) << "Retrying with fallback configuration options for [" << codec.name << "] after error: " << av_error_text(status);
        retrying = true;
        continue;
      }
      QM_LOG(error) << "Could not open codec [" << codec.name << "]: " << av_error_text(status);
      return nullptr;
    }

    frame_t frame {av_frame_alloc()};
    if (!frame) {
      return nullptr;
    }
    frame->format = ctx->pix_fmt;
    frame->width = ctx->width;
    frame->height = ctx->height;
    frame->color_range = ctx->color_range;
    frame->color_primaries = ctx->color_primaries;
    frame->color_trc = ctx->color_trc;
    frame->colorspace = ctx->colorspace;
    frame->chroma_location = ctx->chroma_sample_location;

    if (colorspace.colorspace == colorspace_e::bt2020_pq) {
      if (device->hdr_metadata_valid) {
        attach_hdr_side_data(frame.get(), device->hdr_metadata, false);
      } else {
        QM_LOG(warning) << "No HDR metadata available to attach to the encoded stream";
      }
    }

    AVFrame *encoder_frame = frame.get();
    if (!device->data) {
      // CPU conversion: the software encoder's frame is the scaler's target;
      // a hardware encoder gets a system-memory frame uploaded each time.
      frame_t target;
      if (hardware) {
        target.reset(av_frame_alloc());
        if (!target) {
          return nullptr;
        }
        target->format = sw_fmt;
        target->width = frame->width;
        target->height = frame->height;
        target->color_range = frame->color_range;
      } else {
        target = std::move(frame);
      }
      // The converter owns its target from here on, also when it fails.
      auto converter = avcodec_software_encode_device_t::make(target.release(), hardware, width, height, settings.min_threads);
      if (!converter) {
        return nullptr;
      }
      converter->colorspace = device->colorspace;
      converter->rtx_hdr = device->rtx_hdr;
      converter->hdr_metadata_valid = device->hdr_metadata_valid;
      converter->hdr_metadata = device->hdr_metadata;
      device = std::move(converter);
    }
    // The device owns the encoder frame from here on.
    (void) frame.release();
    if (device->set_frame(encoder_frame, ctx->hw_frames_ctx) != 0) {
      return nullptr;
    }
    device->apply_colorspace();

    const int inject = (caps & encoder_t::VUI_PARAMETERS) ? 0 : config.video_format == 0 ? 1 : config.video_format == 1 ? 2 : 0;
    return std::make_unique<avcodec_encode_session_t>(ctx.release(), std::move(device), inject);
  }

}  // namespace video
