// Stand-ins for the video send thread and the session video capture.
#include "stream/media_stand_ins.h"

#include <pthread.h>

#include "foundation/mail.h"
#include "stream/session.h"
#include "video/packets.h"

namespace stream::stand_in {

  void video_broadcast(boost::asio::ip::udp::socket &) {
    pthread_setname_np(pthread_self(), "stream::videoBr");
    auto packets = mail::process_mail->queue<video::packet_t>(mail::video_packets);
    auto broadcast_shutdown = mail::process_mail->event<bool>(mail::broadcast_shutdown);
    while (auto packet = packets->pop()) {
      if (broadcast_shutdown->peek()) {
        break;
      }
    }
  }

  bool video_encoder_available() {
    return true;
  }

  void capture_video(session_t &session) {
    if (session.shutdown_event) {
      session.shutdown_event->view();
    }
  }

}  // namespace stream::stand_in
