// VAAPI profile, entry point, slice and rate-control choices.
#include "platform/linux/graphics/vaapi_options.h"

#include <algorithm>

#include "foundation/logging.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

namespace va {

  namespace {
    // The list, or nullopt after "<context><libva's text>".
    std::optional<std::vector<int>> list_or_log(display_queries_t::list_t result, const char *context) {
      if (auto *text = std::get_if<std::string>(&result)) {
        QM_LOG(error) << context << *text;
        return std::nullopt;
      }
      return std::get<std::vector<int>>(std::move(result));
    }

    bool contains(const std::vector<int> &values, int value) {
      return std::find(values.begin(), values.end(), value) != values.end();
    }
  }  // namespace

  std::optional<int> profile_for(const AVCodecContext &ctx) {
    switch (ctx.codec_id) {
      case AV_CODEC_ID_H264:
        return profile_h264_high;
      case AV_CODEC_ID_HEVC:
        switch (ctx.profile) {
          case FF_PROFILE_HEVC_MAIN:
            return profile_hevc_main;
          case FF_PROFILE_HEVC_MAIN_10:
            return profile_hevc_main10;
          case FF_PROFILE_HEVC_REXT: {
            const auto *desc = av_pix_fmt_desc_get(ctx.sw_pix_fmt);
            const int depth = desc ? desc->comp[0].depth : 0;
            if (depth == 8) {
              return profile_hevc_main444;
            }
            if (depth == 10) {
              return profile_hevc_main444_10;
            }
            break;
          }
          default:
            break;
        }
        break;
      case AV_CODEC_ID_AV1:
        if (ctx.profile == FF_PROFILE_AV1_MAIN) {
          return profile_av1_0;
        }
        if (ctx.profile == FF_PROFILE_AV1_HIGH) {
          return profile_av1_1;
        }
        break;
      default:
        break;
    }
    QM_LOG(error) << "Unknown encoder profile: " << ctx.profile;
    return std::nullopt;
  }

  void prepare_codec_options(const display_queries_t &display, AVCodecContext &ctx, AVDictionary **options, const rate_settings_t &settings) {
    const auto profile = profile_for(ctx);
    if (!profile) {
      return;
    }
    const auto profiles = list_or_log(display.profiles(), "Failed to query VA profiles: ");
    if (!profiles || !contains(*profiles, *profile)) {
      return;
    }
    const auto entrypoints = list_or_log(display.entrypoints(*profile), "Failed to query VA entrypoints: ");
    if (!entrypoints) {
      return;
    }
    int entrypoint = -1;
    for (const int preferred : {entrypoint_enc_slice_lp, entrypoint_enc_slice, entrypoint_enc_picture}) {
      if (contains(*entrypoints, preferred)) {
        entrypoint = preferred;
        break;
      }
    }
    if (entrypoint < 0) {
      return;
    }

    const auto vendor = display.vendor();
    if (entrypoint == entrypoint_enc_slice_lp) {
      QM_LOG(info) << "Using LP encoding mode";
      av_dict_set_int(options, "low_power", 1, 0);
    } else {
      QM_LOG(info) << "Using normal encoding mode";
    }

    const unsigned rc = display.attribute(*profile, entrypoint, attrib_rate_control).value_or(0);
    const unsigned max_slices = display.attribute(*profile, entrypoint, attrib_enc_max_slices).value_or(1);
    if (ctx.slices > 0 && unsigned(ctx.slices) > max_slices) {
      QM_LOG(info) << "Limiting slice count to encoder maximum: " << max_slices;
      ctx.slices = int(max_slices);
    }

    const auto cqp = [&] { av_dict_set_int(options, "qp", settings.qp, 0); };
    if (settings.strict_rc_buffer || vendor.find("Intel") != std::string::npos || ctx.codec_id == AV_CODEC_ID_AV1) {
      // One frame's worth of bits: the encoder never lets a frame overshoot.
      if (ctx.framerate.num > 0) {
        ctx.rc_buffer_size = int(ctx.bit_rate * ctx.framerate.den / ctx.framerate.num);
      }
      if (rc & rc_vbr) {
        QM_LOG(info) << "Using VBR with single frame VBV size";
        av_dict_set(options, "rc_mode", "VBR", 0);
      } else if (rc & rc_cbr) {
        QM_LOG(info) << "Using CBR with single frame VBV size";
        av_dict_set(options, "rc_mode", "CBR", 0);
      } else {
        QM_LOG(warning) << "Using CQP with single frame VBV size";
        cqp();
      }
    } else if (rc & (rc_vbr | rc_cbr)) {
      QM_LOG(info) << "Using default rate control";
    } else {
      QM_LOG(warning) << "Using CQP rate control";
      cqp();
    }
  }

  bool query_encode_entrypoint(const display_queries_t &display, int profile) {
    const auto entrypoints = list_or_log(display.entrypoints(profile), "Couldn't query entrypoints: ");
    return entrypoints && (contains(*entrypoints, entrypoint_enc_slice) || contains(*entrypoints, entrypoint_enc_slice_lp));
  }

  std::vector<int> required_profiles(int hevc_mode) {
    std::vector<int> profiles {profile_h264_main};
    if (hevc_mode > 1) {
      profiles.push_back(profile_hevc_main);
    }
    if (hevc_mode > 2) {
      profiles.push_back(profile_hevc_main10);
    }
    return profiles;
  }

  bool supports_profiles(const display_queries_t &display, int hevc_mode) {
    bool all = true;
    for (const int profile : required_profiles(hevc_mode)) {
      all = query_encode_entrypoint(display, profile) && all;
    }
    return all;
  }

}  // namespace va
