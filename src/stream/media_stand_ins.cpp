// Stand-ins for the session video capture.
#include "stream/media_stand_ins.h"

#include "stream/session.h"

namespace stream::stand_in {

  bool video_encoder_available() {
    return true;
  }

  void capture_video(session_t &session) {
    if (session.shutdown_event) {
      session.shutdown_event->view();
    }
  }

}  // namespace stream::stand_in
