// Small FFmpeg helpers of the video folder.
#pragma once

#include <string>

#include "platform/linux/capture/display.h"

namespace video {

  // FFmpeg's message for an error code, formatted into a 64-byte buffer.
  std::string av_error_text(int err);

  // Mastering-display side data on the frame (created or updated) and, when
  // `content_light_always` or either light level is set, content-light data.
  void attach_hdr_side_data(AVFrame *frame, const platf::hdr_metadata_t &metadata, bool content_light_always);

}  // namespace video
