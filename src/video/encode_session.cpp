// The FFmpeg and native NVENC encode sessions.
#include "video/encode_session.h"

#include "video/color.h"
#include "video/ffmpeg_util.h"
#include "video/nvenc/nvenc_base.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/mastering_display_metadata.h>
}

namespace video {

  avcodec_encode_session_t::avcodec_encode_session_t(AVCodecContext *ctx, std::unique_ptr<platf::avcodec_encode_device_t> device, int inject):
      avcodec_ctx {ctx},
      device {std::move(device)},
      inject {inject} {}

  avcodec_encode_session_t::~avcodec_encode_session_t() {
    // The codec first: it may still reference the device's frames.
    avcodec_free_context(&avcodec_ctx);
    device.reset();
    replacements.reset();
    sps.reset();
    sps_old.reset();
    vps.reset();
    vps_old.reset();
  }

  int avcodec_encode_session_t::convert(platf::img_t &img) {
    if (!device) {
      return -1;
    }
    return device->convert(img);
  }

  void avcodec_encode_session_t::request_idr_frame() {
    if (device && device->frame) {
      // FFmpeg 5.1 marks key frames with the field, not a flag bit.
      device->frame->key_frame = 1;
      device->frame->pict_type = AV_PICTURE_TYPE_I;
    }
  }

  void avcodec_encode_session_t::request_normal_frame() {
    if (device && device->frame) {
      device->frame->key_frame = 0;
      device->frame->pict_type = AV_PICTURE_TYPE_NONE;
    }
  }

  void avcodec_encode_session_t::invalidate_ref_frames(std::int64_t, std::int64_t) {
    QM_LOG(error) << "Encoder doesn't support reference frame invalidation";
    request_idr_frame();
  }

  void attach_hdr_side_data(AVFrame *frame, const platf::hdr_metadata_t &metadata, bool content_light_always) {
    AVMasteringDisplayMetadata *mdm = nullptr;
    if (auto *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA)) {
      mdm = reinterpret_cast<AVMasteringDisplayMetadata *>(sd->data);
    } else {
      mdm = av_mastering_display_metadata_create_side_data(frame);
    }
    if (mdm) {
      for (int i = 0; i < 3; ++i) {
        mdm->display_primaries[i][0] = av_make_q(metadata.display_primaries[i].x, 50000);
        mdm->display_primaries[i][1] = av_make_q(metadata.display_primaries[i].y, 50000);
      }
      mdm->white_point[0] = av_make_q(metadata.white_point.x, 50000);
      mdm->white_point[1] = av_make_q(metadata.white_point.y, 50000);
      mdm->min_luminance = av_make_q(metadata.min_display_luminance, 10000);
      mdm->max_luminance = av_make_q(metadata.max_display_luminance, 1);
      mdm->has_primaries = metadata.display_primaries[0].x != 0;
      mdm->has_luminance = metadata.max_display_luminance != 0;
    }
    if (!content_light_always && metadata.max_content_light_level == 0 && metadata.max_frame_average_light_level == 0) {
      return;
    }
    AVContentLightMetadata *clm = nullptr;
    if (auto *sd = av_frame_get_side_data(frame, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL)) {
      clm = reinterpret_cast<AVContentLightMetadata *>(sd->data);
    } else {
      clm = av_content_light_metadata_create_side_data(frame);
    }
    if (clm) {
      clm->MaxCLL = metadata.max_content_light_level;
      clm->MaxFALL = metadata.max_frame_average_light_level;
    }
  }

  void avcodec_encode_session_t::set_hdr_metadata(const platf::hdr_metadata_t &metadata) {
    if (device && device->frame) {
      attach_hdr_side_data(device->frame, metadata, true);
    }
  }

  nvenc_encode_session_t::nvenc_encode_session_t(std::unique_ptr<platf::nvenc_encode_device_t> device):
      device {std::move(device)} {}

  nvenc_encode_session_t::~nvenc_encode_session_t() {
    if (!device) {
      return;
    }
    if (device->teardown_safe()) {
      device.reset();
      return;
    }
    nvenc_quarantined.store(true);
    QM_LOG(error) << "NvEnc: encoder teardown failed; quarantining native NVENC and the complete device until process exit";
    // Whatever a live native session may still touch stays allocated.
    (void) device.release();
  }

  int nvenc_encode_session_t::convert(platf::img_t &img) {
    if (!device) {
      return -1;
    }
    return device->convert(img);
  }

  bool nvenc_encode_session_t::set_bitrate(int kbps) {
    if (!device || !device->encoder()) {
      return false;
    }
    return device->encoder()->set_bitrate(kbps);
  }

  void nvenc_encode_session_t::set_hdr_metadata(const platf::hdr_metadata_t &metadata) {
    if (!device || !device->encoder()) {
      return;
    }
    device->hdr_metadata = metadata;
    device->hdr_metadata_valid = true;
    device->encoder()->set_hdr_metadata(metadata);
  }

  void nvenc_encode_session_t::invalidate_ref_frames(std::int64_t first_signed, std::int64_t last_signed) {
    if (!device || !device->encoder()) {
      return;
    }
    auto &enc = *device->encoder();
    const auto first = static_cast<std::uint64_t>(first_signed);
    const auto last = static_cast<std::uint64_t>(last_signed);
    if (!enc.push_context()) {
      force_idr = true;
      return;
    }
    struct pop_t {
      nvenc::nvenc_base &enc;

      ~pop_t() { enc.pop_context(); }
    } pop {enc};

    if (!enc.encoder || !enc.rfi_supported) {
      force_idr = true;
      return;
    }
    if (first >= enc.last_rfi_range.first && enc.last_rfi_range.second >= last) {
      QM_LOG(debug) << "NvEnc: rfi request " << first << '-' << last << " already done";
      return;
    }
    enc.rfi_pending = true;
    if (last < first) {
      QM_LOG(error) << "NvEnc: invaid rfi request " << first << '-' << last << ", generating IDR";
      force_idr = true;
      return;
    }
    const auto last_encoded = enc.last_encoded_frame_index;
    QM_LOG(debug) << "NvEnc: rfi request " << first << '-' << last << " expanding to last encoded frame " << last_encoded;
    enc.last_rfi_range = {first, last_encoded};
    const std::uint64_t count = last_encoded - first + 1;
    if (count >= enc.max_ref_frames) {
      QM_LOG(debug) << "NvEnc: rfi request too large, generating IDR";
      force_idr = true;
      return;
    }
    if (last_encoded < first) {
      return;
    }
    for (auto i = first; i <= last_encoded; ++i) {
      if (enc.nvenc_failed(enc.nvenc->nvEncInvalidateRefFrames(enc.encoder, i))) {
        QM_LOG(error) << "NvEnc: NvEncInvalidateRefFrames() " << i << " failed: " << enc.last_error_string;
        force_idr = true;
        return;
      }
    }
  }

}  // namespace video
