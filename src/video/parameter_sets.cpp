// Rewriting the encoder's H.264 SPS or HEVC VPS/SPS with our colour
// description; the transport substitutes the bytes in key frames.
#include <span>

#include "video/bitstream/bit_io.h"
#include "video/bitstream/h264_sps.h"
#include "video/bitstream/hevc_ps.h"
#include "video/encode_session.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace video {

  namespace {
    namespace bs = bitstream;

    using shared_bytes_t = std::shared_ptr<const std::string>;

    shared_bytes_t to_buffer(std::string bytes) {
      return std::make_shared<const std::string>(std::move(bytes));
    }

    // The first unit of `type` in the packet, start code included as found.
    struct found_unit_t {
      std::span<const std::uint8_t> with_start_code;
      std::span<const std::uint8_t> nal;
    };

    std::optional<found_unit_t> find_unit(std::span<const std::uint8_t> packet, bool hevc, int type) {
      for (const auto &unit : bs::split_annexb(packet)) {
        if (unit.end <= unit.payload) {
          continue;
        }
        const auto header = packet[unit.payload];
        const int unit_type = hevc ? (header >> 1) & 0x3F : header & 0x1F;
        if (unit_type == type) {
          return found_unit_t {packet.subspan(unit.start, unit.end - unit.start), packet.subspan(unit.payload, unit.end - unit.payload)};
        }
      }
      return std::nullopt;
    }

    std::string as_string(std::span<const std::uint8_t> bytes) {
      return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
    }

    // A pair whose rewritten unit is missing is skipped: an empty replacement
    // would cut the encoder's own parameter set out of every key frame.
    void append_pair(packet_raw_t::replacement_list_t &list, const shared_bytes_t &old, const shared_bytes_t &replacement) {
      if (!old || !replacement || old->empty() || replacement->empty()) {
        return;
      }
      list.buffers.push_back(old);
      list.buffers.push_back(replacement);
      list.entries.push_back({*old, *replacement});
    }

    void rewrite_h264(avcodec_encode_session_t &session, std::span<const std::uint8_t> packet) {
      const auto unit = find_unit(packet, false, 7);
      if (!unit) {
        QM_LOG(error) << "Couldn't read packet: no sequence parameter set in the first packet";
        return;
      }
      auto sps = bs::read_h264_sps(unit->nal);
      if (!sps) {
        QM_LOG(error) << "Couldn't read packet: malformed sequence parameter set";
        return;
      }
      const auto *ctx = session.avcodec_ctx;
      if (ctx->refs > 0) {
        sps->max_num_ref_frames = static_cast<std::uint32_t>(ctx->refs);
      }
      auto &v = sps->vui;
      v = {};
      sps->vui_parameters_present_flag = true;
      v.video_signal_type_present_flag = true;
      v.video_format = 5;
      v.video_full_range_flag = ctx->color_range == AVCOL_RANGE_JPEG;
      v.colour_description_present_flag = true;
      v.colour_primaries = ctx->color_primaries;
      v.transfer_characteristics = ctx->color_trc;
      v.matrix_coefficients = ctx->colorspace;
      v.bitstream_restriction_flag = true;
      v.motion_vectors_over_pic_boundaries_flag = true;
      v.log2_max_mv_length_horizontal = 16;
      v.log2_max_mv_length_vertical = 16;
      v.max_num_reorder_frames = 0;
      v.max_dec_frame_buffering = sps->max_num_ref_frames;

      session.sps = to_buffer(bs::with_start_code(bs::write_h264_sps(*sps)));
      session.sps_old = to_buffer(as_string(unit->with_start_code));
    }

    void rewrite_hevc(avcodec_encode_session_t &session, std::span<const std::uint8_t> packet) {
      const auto vps_unit = find_unit(packet, true, 32);
      const auto sps_unit = find_unit(packet, true, 33);
      if (!vps_unit || !sps_unit) {
        QM_LOG(error) << "Couldn't read packet: no video or sequence parameter set in the first packet";
        return;
      }
      const auto vps = bs::read_hevc_vps(vps_unit->nal);
      const auto sps = bs::read_hevc_sps(sps_unit->nal);
      if (!vps || !sps) {
        QM_LOG(error) << "Couldn't read packet: malformed video or sequence parameter set";
        return;
      }
      const auto *ctx = session.avcodec_ctx;
      bs::hevc_vui_t v;
      v.video_signal_type_present_flag = true;
      v.video_format = 5;
      v.video_full_range_flag = ctx->color_range == AVCOL_RANGE_JPEG;
      v.colour_description_present_flag = true;
      v.colour_primaries = ctx->color_primaries;
      v.transfer_characteristics = ctx->color_trc;
      v.matrix_coefficients = ctx->colorspace;
      v.vui_timing_info_present_flag = vps->timing_info_present_flag;
      v.vui_num_units_in_tick = vps->num_units_in_tick;
      v.vui_time_scale = vps->time_scale;
      v.vui_poc_proportional_to_timing_flag = vps->poc_proportional_to_timing_flag;
      v.vui_num_ticks_poc_diff_one_minus1 = vps->num_ticks_poc_diff_one_minus1;
      v.bitstream_restriction_flag = true;
      v.motion_vectors_over_pic_boundaries_flag = true;
      v.restricted_ref_pic_lists_flag = true;
      v.log2_max_mv_length_horizontal = 15;
      v.log2_max_mv_length_vertical = 15;

      session.vps = to_buffer(bs::with_start_code(bs::write_hevc_vps(*vps)));
      session.vps_old = to_buffer(as_string(vps_unit->with_start_code));
      session.sps = to_buffer(bs::with_start_code(bs::write_hevc_sps(*sps, v)));
      session.sps_old = to_buffer(as_string(sps_unit->with_start_code));
    }
  }  // namespace

  void rewrite_parameter_sets(avcodec_encode_session_t &session, const std::uint8_t *data, std::size_t size) {
    const int mode = session.inject;
    session.inject = 0;
    session.sps.reset();
    session.sps_old.reset();
    session.vps.reset();
    session.vps_old.reset();
    if (mode != 1 && mode != 2) {
      return;
    }
    const std::span<const std::uint8_t> packet {data, size};
    if (mode == 1) {
      rewrite_h264(session, packet);
    } else {
      rewrite_hevc(session, packet);
    }

    // A new list: packets already queued keep the one they carry.
    auto list = std::make_shared<packet_raw_t::replacement_list_t>();
    if (session.replacements) {
      *list = *session.replacements;
    }
    if (mode == 2) {
      append_pair(*list, session.vps_old, session.vps);
    }
    append_pair(*list, session.sps_old, session.sps);
    session.replacements = std::move(list);
  }

}  // namespace video
