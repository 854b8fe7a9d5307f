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
#include "video/encoders.h"
#include "video/packets.h"
#include "video/shared_capture.h"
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

    // A capture of its own: for encoders that need one per session, for the
    // launch's exact output or no capture at all, and for the wavelet codec.
    bool needs_own_capture(const video::config_t &config) {
      const auto *encoder = video::chosen_encoder.load();
      return (encoder && (encoder->flags & video::encoder_t::flag_capture_per_session)) || config.capture_source != 0 || config.video_format == 3;
    }

    // Hands the session to the shared capture and waits until that is done
    // with it; a full, stopped or failed shared capture ends the session.
    void run_on_shared_capture(session_t &session, const video::config_t &config) {
      auto &state = video::shared_capture_state();
      bool holds_use = false;
      {
        std::lock_guard lock {state.mutex};
        if (state.users == 0) {
          {
            std::lock_guard queue_lock {state.queue.mutex};
            state.queue.state = video::sync_session_queue_t::idle;
            state.queue.capacity = 30;
            state.queue.sessions.clear();
          }
          holds_use = state.start && state.start(state.queue) == 0;
          state.users = holds_use ? 1 : 0;
        } else {
          ++state.users;
          holds_use = true;
        }
      }

      const auto &session_mail = session.mail;
      video::sync_session_ctx_t ctx {
        std::make_shared<safe::event_t<bool>>(),
        session.shutdown_event,
        mail::process_mail->queue<video::packet_t>(mail::video_packets),
        session_mail->event<bool>(mail::idr),
        session_mail->event<video::hdr_info_t>(mail::hdr),
        session_mail->event<input::touch_port_t>(mail::touch_port),
        session_mail->event<int>(mail::dynamic_bitrate),
        session_mail->event<std::pair<std::int64_t, std::int64_t>>(mail::invalidate_ref_frames),
        config,
        &session,
      };
      const auto join_event = ctx.join_event;
      bool queued = false;
      if (holds_use) {
        {
          std::lock_guard queue_lock {state.queue.mutex};
          if (state.queue.state != video::sync_session_queue_t::stopped && state.queue.sessions.size() < state.queue.capacity) {
            state.queue.sessions.push_back(std::move(ctx));
            state.queue.state = video::sync_session_queue_t::ready;
            queued = true;
          }
        }
        if (queued) {
          state.queue.cv.notify_all();
        }
      }
      if (queued) {
        (void) join_event->view();
      } else {
        session.shutdown_event->raise(true);
        join_event->raise(true);
        QM_LOG(error) << "Shared capture session queue is full or stopped; rejecting the session.";
      }
      if (holds_use) {
        video::release_shared_capture_state();
      }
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
          if (needs_own_capture(config)) {
            video::capture_async(std::move(mail), config, session);
          } else {
            run_on_shared_capture(*session, config);
          }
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
