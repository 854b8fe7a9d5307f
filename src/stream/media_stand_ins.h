// Stand-ins for the parts of the media path that other work builds: the
// per-session video capture. Only these functions change when the real ones
// are on main; the callers stay.
#pragma once

#include <boost/asio/ip/udp.hpp>

namespace stream {

  struct session_t;

  namespace stand_in {
    // Whether a working video encoder has been chosen (the probe's chosen
    // encoder); the stand-in capture needs none.
    bool video_encoder_available();

    // In place of video::capture_async: sends no frames and returns once the
    // session's "shutdown" event holds a value.
    void capture_video(session_t &session);
  }  // namespace stand_in

}  // namespace stream
