// Pending-launch registry internals shared by the RTSP server's files.
#pragma once

namespace rtsp_stream::detail {

  // Drops every pending launch and tells the display side when any was
  // pending. Takes the stream lifecycle gate.
  void clear_launch_sessions();

}  // namespace rtsp_stream::detail
