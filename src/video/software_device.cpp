// CPU conversion of BGRX captures into the encoder's frame.
#include "video/software_device.h"

#include <algorithm>
#include <cstring>

#include "video/ffmpeg_util.h"

extern "C" {
#include <libavutil/common.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace video {

  std::unique_ptr<avcodec_software_encode_device_t> avcodec_software_encode_device_t::make(AVFrame *target, bool hardware_frames, int capture_width, int capture_height, int min_threads) {
    std::unique_ptr<avcodec_software_encode_device_t> device {new avcodec_software_encode_device_t};
    device->sw_frame_ = target;
    (void) hardware_frames;

    if (capture_width <= 0 || capture_height <= 0 || target->width <= 0 || target->height <= 0) {
      QM_LOG(error) << "Failed to initialize SWS: invalid picture size " << capture_width << 'x' << capture_height;
      return nullptr;
    }
    const float scale = std::min(float(target->width) / float(capture_width), float(target->height) / float(capture_height));
    const int scaled_width = std::max(1, int(float(capture_width) * scale));
    const int scaled_height = std::max(1, int(float(capture_height) * scale));

    if (int err = av_frame_get_buffer(target, 0); err < 0) {
      QM_LOG(error) << "Failed to allocate the conversion frame: " << av_error_text(err);
      return nullptr;
    }
    if (int err = av_frame_make_writable(target); err < 0) {
      QM_LOG(error) << "Failed to allocate the conversion frame: " << av_error_text(err);
      return nullptr;
    }
    // Black once: per frame only the scaled area is written.
    std::ptrdiff_t linesizes[4];
    for (int i = 0; i < 4; ++i) {
      linesizes[i] = target->linesize[i];
    }
    av_image_fill_black(target->data, linesizes, AVPixelFormat(target->format), target->color_range, target->width, target->height);

    device->input_frame_ = av_frame_alloc();
    device->scaled_frame_ = av_frame_alloc();
    if (!device->input_frame_ || !device->scaled_frame_) {
      QM_LOG(error) << "Failed to initialize SWS: out of memory";
      return nullptr;
    }
    device->input_frame_->format = AV_PIX_FMT_BGR0;
    device->input_frame_->width = capture_width;
    device->input_frame_->height = capture_height;
    device->scaled_frame_->format = target->format;
    device->scaled_frame_->width = scaled_width;
    device->scaled_frame_->height = scaled_height;
    if (scaled_width != target->width || scaled_height != target->height) {
      if (int err = av_frame_get_buffer(device->scaled_frame_, 0); err < 0) {
        QM_LOG(error) << "Failed to allocate the conversion frame: " << av_error_text(err);
        return nullptr;
      }
    }
    device->offset_x_ = (target->width - scaled_width) / 2;
    device->offset_y_ = (target->height - scaled_height) / 2;

    device->sws_ = sws_alloc_context();
    if (!device->sws_) {
      QM_LOG(error) << "Failed to initialize SWS: out of memory";
      return nullptr;
    }
    AVDictionary *options = nullptr;
    av_dict_set_int(&options, "srcw", capture_width, 0);
    av_dict_set_int(&options, "srch", capture_height, 0);
    av_dict_set_int(&options, "src_format", AV_PIX_FMT_BGR0, 0);
    av_dict_set_int(&options, "dstw", scaled_width, 0);
    av_dict_set_int(&options, "dsth", scaled_height, 0);
    av_dict_set_int(&options, "dst_format", target->format, 0);
    av_dict_set_int(&options, "sws_flags", 0x40200, 0);
    av_dict_set_int(&options, "threads", min_threads, 0);
    const int set = av_opt_set_dict(device->sws_, &options);
    av_dict_free(&options);
    if (set < 0) {
      QM_LOG(error) << "Failed to set SWS options: " << av_error_text(set);
      return nullptr;
    }
    if (int err = sws_init_context(device->sws_, nullptr, nullptr); err < 0) {
      QM_LOG(error) << "Failed to initialize SWS: " << av_error_text(err);
      return nullptr;
    }
    return device;
  }

  avcodec_software_encode_device_t::~avcodec_software_encode_device_t() {
    sws_freeContext(sws_);
    av_frame_free(&scaled_frame_);
    av_frame_free(&input_frame_);
    if (sw_frame_ == hw_frame_) {
      hw_frame_ = nullptr;
    }
    av_frame_free(&sw_frame_);
    av_frame_free(&hw_frame_);
    // `frame` was one of the two above; the base must not free it again.
    frame = nullptr;
  }

  int avcodec_software_encode_device_t::scaled_width() const {
    return scaled_frame_ ? scaled_frame_->width : 0;
  }

  int avcodec_software_encode_device_t::scaled_height() const {
    return scaled_frame_ ? scaled_frame_->height : 0;
  }

  void avcodec_software_encode_device_t::apply_colorspace() {
    int table = SWS_CS_ITU709;
    switch (colorspace.colorspace) {
      case colorspace_e::bt601:
        table = SWS_CS_ITU601;
        break;
      case colorspace_e::bt709:
        table = SWS_CS_ITU709;
        break;
      case colorspace_e::bt2020_sdr:
      case colorspace_e::bt2020_pq:
        table = SWS_CS_BT2020;
        break;
    }
    sws_setColorspaceDetails(sws_, sws_getCoefficients(SWS_CS_ITU601), 0, sws_getCoefficients(table), colorspace.full_range ? 1 : 0, 0, 1 << 16, 1 << 16);
  }

  int avcodec_software_encode_device_t::set_frame(AVFrame *new_frame, AVBufferRef *hw_frames_ctx) {
    if (hw_frames_ctx) {
      if (hw_frame_ != new_frame) {
        av_frame_free(&hw_frame_);
      }
      hw_frame_ = new_frame;
      frame = new_frame;
      if (int err = av_hwframe_get_buffer(hw_frames_ctx, new_frame, 0); err < 0) {
        QM_LOG(error) << "Failed to allocate a hardware frame: " << av_error_text(err);
        return -1;
      }
      return 0;
    }
    if (sw_frame_ != new_frame) {
      av_frame_free(&sw_frame_);
    }
    sw_frame_ = new_frame;
    frame = new_frame;
    return 0;
  }

  int avcodec_software_encode_device_t::convert(platf::img_t &img) {
    if (!img.data || img.width != input_frame_->width || img.height != input_frame_->height || img.row_pitch < img.width * 4) {
      QM_LOG(error) << "Couldn't scale frame: the image does not match the capture size";
      return -1;
    }
    const std::uint8_t *src[4] {img.data, nullptr, nullptr, nullptr};
    const int src_stride[4] {img.row_pitch, 0, 0, 0};

    AVFrame *dst = sw_frame_;
    const bool direct = scaled_frame_->width == sw_frame_->width && scaled_frame_->height == sw_frame_->height;
    if (!direct) {
      dst = scaled_frame_;
    }
    const int rows = sws_scale(sws_, src, src_stride, 0, img.height, dst->data, dst->linesize);
    if (rows <= 0) {
      QM_LOG(error) << "Couldn't scale frame: " << av_error_text(rows < 0 ? rows : AVERROR(EINVAL));
      return -1;
    }

    if (!direct) {
      const auto *desc = av_pix_fmt_desc_get(AVPixelFormat(scaled_frame_->format));
      for (int plane = 0; plane < 4 && scaled_frame_->data[plane]; ++plane) {
        int step = 0;
        for (int c = 0; c < desc->nb_components; ++c) {
          if (desc->comp[c].plane == plane) {
            step = std::max(step, desc->comp[c].step);
          }
        }
        const int shift_w = plane == 0 ? 0 : desc->log2_chroma_w;
        const int shift_h = plane == 0 ? 0 : desc->log2_chroma_h;
        const int width_bytes = AV_CEIL_RSHIFT(scaled_frame_->width, shift_w) * step;
        const int height = AV_CEIL_RSHIFT(scaled_frame_->height, shift_h);
        const int x = (offset_x_ >> shift_w) * step;
        const int y = offset_y_ >> shift_h;
        for (int row = 0; row < height; ++row) {
          std::memcpy(sw_frame_->data[plane] + (y + row) * sw_frame_->linesize[plane] + x, scaled_frame_->data[plane] + row * scaled_frame_->linesize[plane], width_bytes);
        }
      }
    }

    if (frame && frame->hw_frames_ctx) {
      if (int err = av_hwframe_transfer_data(frame, sw_frame_, 0); err < 0) {
        QM_LOG(error) << "Failed to transfer image data to hardware frame: " << av_error_text(err);
        return -1;
      }
    }
    return 0;
  }

}  // namespace video
