// Defaults of the capture display and encode-device bases.
#include "platform/linux/capture/display.h"

extern "C" {
#include <libavutil/frame.h>
}

namespace platf {

  const char *pix_fmt_name(pix_fmt_e pix_fmt) {
    switch (pix_fmt) {
      case pix_fmt_e::yuv420p:
        return "yuv420p";
      case pix_fmt_e::yuv420p10:
        return "yuv420p10";
      case pix_fmt_e::nv12:
        return "nv12";
      case pix_fmt_e::p010:
        return "p010";
      case pix_fmt_e::ayuv:
        return "ayuv";
      case pix_fmt_e::y410:
        return "y410";
      case pix_fmt_e::yuv444p16:
        return "yuv444p16";
      default:
        return "unknown";
    }
  }

  display_t::display_t() noexcept:
      sleep_target {std::chrono::steady_clock::now()},
      sleep_overshoot_stats {"Frame capture sleep overshoot", "ms", 20} {}

  int avcodec_encode_device_t::set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) {
    (void) hw_frames_ctx;
    // The caller handed ownership over; nothing may keep it.
    av_frame_free(&frame);
    QM_LOG(error) << "Illegal call to hwdevice_t::set_frame(). Did you forget to override it?";
    return -1;
  }

  avcodec_encode_device_t::~avcodec_encode_device_t() {
    av_frame_free(&frame);
  }

}  // namespace platf
