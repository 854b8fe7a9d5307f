// FFmpeg error texts.
#include "video/ffmpeg_util.h"

extern "C" {
#include <libavutil/error.h>
}

namespace video {

  std::string av_error_text(int err) {
    char buf[64] {};
    av_strerror(err, buf, sizeof buf);
    return buf;
  }

}  // namespace video
