// Session start-up: turns an accepted ANNOUNCE into a running stream session
// and registers it with the server. Runs on the start-up worker with the
// stream lifecycle gate held; its outcome becomes the ANNOUNCE answer.
#include <cmath>
#include <shared_mutex>

#include "config/hot_reload.h"
#include "config/records/config.h"
#include "config/session_activity.h"
#include "foundation/logging.h"
#include "platform/linux/display/topology_coordinator.h"
#include "proc/proc.h"
#include "rtsp/detail/pending_launches.h"
#include "rtsp/rtsp.h"
#include "stream/session.h"
#include "video/packets.h"

namespace rtsp_stream {

  namespace {
    std::uint32_t read_be32(const std::vector<std::uint8_t> &bytes) {
      std::uint32_t v = 0;
      for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) {
        v = (v << 8) | bytes[i];
      }
      return v;
    }

    // An application session captures the display its launch owns: it holds
    // a capture reference on it, so the display is not withdrawn under the
    // capture. Without an owned display it must not start while an earlier
    // application's display is still going away.
    std::string hold_display(stream::session_t &s, const launch_session_t &launch) {
      std::uint64_t token = launch.desired_generation;
      std::string key = launch.display_identity;
      if (token != 0) {
        if (key.empty()) {
          std::lock_guard lock {s.info_mutex};
          key = s.client_id;
        }
      } else {
        const auto snapshot = proc::proc.running_app_snapshot();
        token = snapshot.display_generation;
        key = snapshot.display_client_id;
      }
      using coordinator_t = remote_display_topology::coordinator_t;
      auto &coordinator = coordinator_t::instance();
      if (token != 0) {
        auto reference = coordinator.acquire_capture_reference(key, token);
        if (!reference) {
          // A hold taken earlier goes too; it is dropped without the
          // coordinator's lock held.
          s.capture_reference.reset();
          return coordinator_t::ownership_ended_message;
        }
        s.capture_reference = std::move(reference);
      } else if (coordinator.has_pending_release()) {
        return coordinator_t::previous_release_message;
      }
      return {};
    }

    // Builds the session from the launch copy and the negotiated
    // configuration; a non-empty text when the launch cannot stream.
    std::string build_session(stream::session_t &s, startup_request_t &request) {
      auto &launch = *request.launch_copy;
      s.launch_owner = launch.display_power_lease;
      s.launch_session_id = launch.id;
      s.config = request.config;
      s.config.frame_generation.flags = launch.frame_generation_flags;
      s.config.frame_generation.provider = launch.frame_generation_provider;
      s.config.frame_generation.lossless_target_fps = launch.frame_generation_target;
      s.config.frame_generation.lossless_rtss_limit = launch.frame_generation_limit;
      s.fps = s.config.video.framerate;
      s.fps_millihz = s.config.video.framerate_x1000;
      if (launch.refresh_mhz > 0) {
        s.fps_millihz = launch.refresh_mhz < 1000 ? launch.refresh_mhz * 1000 : launch.refresh_mhz;
        s.fps = static_cast<int>(std::lround(s.fps_millihz / 1000.0));
      }
      s.override_fps_millihz = static_cast<int>(launch.override_refresh_mhz);
      s.joined_running_stream = launch.joined_running_stream;
      s.kind = launch.kind;
      s.owner_generation = static_cast<std::int64_t>(launch.owner_id);
      s.virtual_screen = launch.app_summary && (launch.app_summary->flags & 1u);
      s.client_permissions = launch.permission_mask;
      s.do_cmds = std::move(launch.client_do_commands);
      s.undo_cmds = std::move(launch.client_undo_commands);
      s.ping_payload_secret = request.encrypted_rtsp;
      {
        std::lock_guard lock {s.info_mutex};
        s.client_name = launch.client_name;
        s.client_id = launch.unique_id;
        s.uuid = uuid::uuid_t::generate().to_string();
      }

      if (launch.kind == 3) {
        if (auto error = hold_display(s, launch); !error.empty()) {
          return error;
        }
      }

      // The caller holds config_lock shared.
      const bool mute_monitor = config::video.remote_monitor_mute_audio;
      auto &video = s.config.video;
      if (launch.input_only || launch.kind == 1) {
        s.input_only = video.input_only = s.config.audio.input_only = true;
        s.audio_muted = true;
        video.capture_source = 2;
        video.capture_output.reset();
      } else if (launch.kind == 2) {
        if (!launch.capture_output_name || launch.capture_output_name->empty()) {
          return "Remote Monitor launch is missing its exact capture output";
        }
        s.input_only = video.input_only = s.config.audio.input_only = false;
        s.audio_muted = mute_monitor;
        video.capture_source = 1;
        video.capture_output = launch.capture_output_name;
      } else {
        s.input_only = video.input_only = s.config.audio.input_only = false;
        s.audio_muted = false;
        video.capture_source = 0;
        video.capture_output.reset();
      }
      QM_LOG(info) << "Session capture source: role=" << static_cast<int>(s.kind) << " source=" << static_cast<int>(video.capture_source) << " output='"
                   << video.capture_output.value_or("") << "'.";

      const crypto::aes_t key {launch.stream_key.begin(), launch.stream_key.end()};
      s.control.connect_data = launch.connect_data;
      s.control.hdr_queue = s.mail->event<std::unique_ptr<video::hdr_info_raw_t>>("hdr");
      s.control.legacy_input_enc_iv = launch.stream_iv;
      s.control.cipher = crypto::cipher::gcm_t {key};
      s.video.ping_payload = launch.ping_payload;
      s.video.lowseq = 0;
      if (s.config.encryption_flags & stream::encryption_video) {
        QM_LOG(info) << "Video encryption enabled";
        s.video.cipher.emplace(key);
        s.video.gcm_iv_counter = 0;
      }
      if (!s.audio_muted) {
        s.audio.shards.assign(6 * 2048, 0);
        for (std::size_t i = 0; i < 6; ++i) {
          s.audio.shards_p[i] = s.audio.shards.data() + i * 2048;
        }
        s.audio.fec_packet = {};
        s.audio.cipher = crypto::cipher::cbc_t {key, true};
        s.audio.ping_payload = launch.ping_payload;
        s.audio.av_ri_key_id = read_be32(launch.stream_iv);
        s.audio.sequence_number = 0;
        s.audio.timestamp = 0;
      }
      return {};
    }
  }  // namespace

  startup_outcome_t start_stream_session(startup_request_t &request) {
    // A reload deferred while streaming runs before the next stream, when
    // nothing streams any more.
    if (!stream::any_session_active() && config::hot_apply_pending.exchange(false)) {
      config::apply_config_now();
    }
    // Held shared to the end: a reload waits until the session is built,
    // started and registered with the settings it was built from.
    std::shared_lock config_shared {config::config_lock};
    startup_outcome_t outcome;
    std::shared_ptr<stream::session_t> session;
    try {
      session = std::make_shared<stream::session_t>();
      outcome.error = build_session(*session, request);
      if (outcome.error.empty() && stream::session::start(*session, request.peer_address) == 0) {
        outcome.failed = false;
      }
    } catch (const std::exception &e) {
      outcome.error = e.what();
    } catch (...) {
      outcome.error = "unknown exception";
    }
    if (outcome.failed) {
      return outcome;
    }

    detail::register_session(session, request.client_id);
    if (!request.client_id.empty()) {
      touch_client(request.client_id);
    }
    QM_LOG(info) << "New streaming session started [active sessions: " << session_count() << "]";
    return outcome;
  }

}  // namespace rtsp_stream
