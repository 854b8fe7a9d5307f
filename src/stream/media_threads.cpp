// The two media threads of a session: each waits for its client's first
// ping, marks its socket's traffic, then feeds the video pipeline or runs
// the audio capture until the session ends, and stops the session on its
// way out.
#include <pthread.h>

#include "audio/audio.h"
#include "foundation/logging.h"
#include "foundation/udp_send.h"
#include "stream/broadcast.h"
#include "stream/media_stand_ins.h"
#include "stream/session.h"
#include "stream/udp_receive.h"

namespace stream::session {

  void video_thread(session_t *session) {
    pthread_setname_np(pthread_self(), "session::video");
    {
      auto ref = session->broadcast_ref;
      if (ref && wait_for_initial_ping(*session, *ref, socket_e::video, session->video.ping_payload, session->video.peer) == 0) {
        session->video.qos = platf::enable_socket_qos(ref->video_sock.native_handle(), session->video.peer.address(), platf::stream_traffic_e::video,
                                                      session->config.video_qos_type != 0);
        QM_LOG(debug) << "Start capturing Video";
        if (!stand_in::video_encoder_available()) {
          QM_LOG(error) << "No encoder available for capture";
        } else {
          if (session->video.idr_events) {
            session->video.idr_events->raise(true);
          }
          stand_in::capture_video(*session);
        }
      }
    }
    stop(*session);
  }

  void audio_thread(session_t *session) {
    pthread_setname_np(pthread_self(), "session::audio");
    {
      auto ref = session->broadcast_ref;
      if (ref && wait_for_initial_ping(*session, *ref, socket_e::audio, session->audio.ping_payload, session->audio.peer) == 0) {
        session->audio.qos = platf::enable_socket_qos(ref->audio_sock.native_handle(), session->audio.peer.address(), platf::stream_traffic_e::audio,
                                                      session->config.audio_qos_type != 0);
        QM_LOG(debug) << "Start capturing Audio";
        // Queued packets hold the session, so it outlives its last packet.
        audio::capture(session->mail, session->config.audio, session->weak_from_this().lock());
      }
    }
    stop(*session);
  }

}  // namespace stream::session
