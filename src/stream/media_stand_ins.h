// Stand-ins for the parts of the media path that other work builds: the
// video send thread and the per-session video capture. Only these two
// functions change when the real ones are on main; the callers stay.
#pragma once

#include <boost/asio/ip/udp.hpp>

namespace stream {

  struct session_t;

  namespace stand_in {
    // In place of videoBroadcastThread: takes every packet of the process
    // mail's "video_packets" queue and drops it, until the queue stops or
    // "broadcast_shutdown" is raised.
    void video_broadcast(boost::asio::ip::udp::socket &sock);

    // Whether a working video encoder has been chosen (the probe's chosen
    // encoder); the stand-in capture needs none.
    bool video_encoder_available();

    // In place of video::capture_async: sends no frames and returns once the
    // session's "shutdown" event holds a value.
    void capture_video(session_t &session);
  }  // namespace stand_in

}  // namespace stream
