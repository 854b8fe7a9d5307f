// The CPU converter of FFmpeg sessions fed with system-memory BGRX images:
// scales into the encoder's pixel format, letterboxes on black and uploads
// into a hardware frame when the encoder needs one.
#pragma once

#include <memory>

#include "platform/linux/capture/display.h"

struct SwsContext;

namespace video {

  class avcodec_software_encode_device_t final: public platf::avcodec_encode_device_t {
  public:
    // `target` is the frame the scaled picture goes into (the encoder's own
    // frame, or a system-memory frame for hardware encoders); it must have
    // its format, size and colour range set. Null after one error line.
    static std::unique_ptr<avcodec_software_encode_device_t> make(AVFrame *target, bool hardware_frames, int capture_width, int capture_height, int min_threads);

    ~avcodec_software_encode_device_t() override;

    int convert(platf::img_t &img) override;
    void apply_colorspace() override;
    int set_frame(AVFrame *frame, AVBufferRef *hw_frames_ctx) override;

    int offset_x() const { return offset_x_; }

    int offset_y() const { return offset_y_; }

    int scaled_width() const;
    int scaled_height() const;

  private:
    avcodec_software_encode_device_t() = default;

    AVFrame *hw_frame_ = nullptr;
    AVFrame *sw_frame_ = nullptr;
    AVFrame *input_frame_ = nullptr;
    AVFrame *scaled_frame_ = nullptr;
    SwsContext *sws_ = nullptr;
    int offset_x_ = 0;
    int offset_y_ = 0;
  };

}  // namespace video
