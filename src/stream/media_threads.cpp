// The two media threads of a session: each waits for its client's first
// ping, marks its socket's traffic, then feeds the video pipeline or runs
// the audio capture until the session ends, and stops the session on its
// way out.
#include <pthread.h>

#include "audio/audio.h"
#include "foundation/logging.h"
#include "foundation/udp_send.h"
#include "stream/broadcast.h"
#include "stream/session.h"
#include "stream/udp_receive.h"
#include "video/video.h"

namespace stream::session {

  namespace {
    // The session's own copy of its video format, in the form the capture
    // and encode loops read; they write bitrate changes back into it.
    video::config_t capture_config(const config_t &config) {
      const auto &v = config.video;
      video::config_t c;
      c.width = v.width;
      c.height = v.height;
      c.framerate = v.framerate;
      c.framerate_x100 = v.client_refresh_rate_x100;
      c.bitrate = v.bitrate;
      c.slices_per_frame = v.slices_per_frame;
      c.num_ref_frames = v.num_ref_frames;
      c.encoder_csc_mode = v.encoder_csc_mode;
      c.video_format = v.video_format;
      c.dynamic_range = v.dynamic_range;
      c.sdr_10bit = v.sdr_10bit;
      c.ignore_display_hdr = v.hdr_suppressed;
      c.rtx_hdr = v.rtx_hdr;
      c.rtx_hdr_peak_nits = v.rtx_hdr_peak_brightness;
      c.chroma_sampling_type = v.chroma_sampling_type;
      c.intra_refresh = v.intra_refresh;
      c.framerate_millihz = v.framerate_x1000;
      c.input_only = v.input_only;
      c.capture_source = v.capture_source;
      c.capture_output = v.capture_output;
      c.vrr_low_latency = v.vrr_low_latency;
      c.requested_bitrate = v.client_bitrate_kbps != 0 ? v.client_bitrate_kbps : v.bitrate;
      // Only wavelet-codec streams size their frames by the network packet.
      if (v.video_format == 3) {
        c.packet_size = v.sablewave_packet_size;
        c.sablewave_length_prefixed = v.sablewave_framing;
      }
      return c;
    }
  }  // namespace

  void video_thread(session_t *session) {
    pthread_setname_np(pthread_self(), "session::video");
    {
      auto ref = session->broadcast_ref;
      if (ref && wait_for_initial_ping(*session, *ref, socket_e::video, session->video.ping_payload, session->video.peer) == 0) {
        session->video.qos = platf::enable_socket_qos(ref->video_sock.native_handle(), session->video.peer.address(), platf::stream_traffic_e::video,
                                                      session->config.video_qos_type != 0);
        QM_LOG(debug) << "Start capturing Video";
        auto config = capture_config(session->config);
        auto mail = session->mail;
        if (!video::chosen_encoder.load()) {
          QM_LOG(error) << "No encoder available for capture";
        } else {
          if (session->video.idr_events) {
            session->video.idr_events->raise(true);
          }
          // Packets carry the session as their channel data; the broadcast
          // thread maps them back to it.
          video::capture_async(std::move(mail), config, session);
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
