// ANNOUNCE: builds the stream configuration, applies the encryption policy,
// claims the pending launch and queues the session start-up, whose outcome
// is the deferred answer.
#include <shared_mutex>

#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "foundation/logging.h"
#include "foundation/net.h"
#include "rtsp/announce.h"
#include "rtsp/detail/pending_launches.h"
#include "rtsp/detail/server.h"
#include "session/stream_lifecycle.h"
#include "video/video.h"

namespace rtsp_stream {

  namespace {
    std::mutex startup_mutex;
    session_startup_t session_startup;  // guarded by startup_mutex

    // The fields of the launch that the session takes; the cipher stays
    // with the launch, which answers through it.
    std::shared_ptr<launch_session_t> copy_for_session(const launch_session_t &l) {
      auto c = std::make_shared<launch_session_t>();
      c->display_power_lease = l.display_power_lease;
      c->id = l.id;
      c->kind = l.kind;
      c->owner_id = l.owner_id;
      c->capture_output_name = l.capture_output_name;
      c->client_address = l.client_address;
      c->stream_key = l.stream_key;
      c->stream_iv = l.stream_iv;
      c->ping_payload = l.ping_payload;
      c->connect_data = l.connect_data;
      c->client_name = l.client_name;
      c->claimed_uniqueid = l.claimed_uniqueid;
      c->unique_id = l.unique_id;
      c->paired_client_name = l.paired_client_name;
      c->hdr_profile = l.hdr_profile;
      c->permission_mask = l.permission_mask;
      c->app_id = l.app_id;
      c->input_only = l.input_only;
      c->host_audio = l.host_audio;
      c->width = l.width;
      c->height = l.height;
      c->refresh_mhz = l.refresh_mhz;
      c->app_summary = l.app_summary;
      c->surround_info = l.surround_info;
      c->surround_params = l.surround_params;
      c->continuous_audio = l.continuous_audio;
      c->hdr_requested = l.hdr_requested;
      c->prefer_10bit_sdr = l.prefer_10bit_sdr;
      c->hdr_forced_off = l.hdr_forced_off;
      c->vrr_requested = l.vrr_requested;
      c->override_refresh_mhz = l.override_refresh_mhz;
      c->joined_running_stream = l.joined_running_stream;
      c->launch_identifier = l.launch_identifier;
      c->frame_generation_flags = l.frame_generation_flags;
      c->frame_generation_provider = l.frame_generation_provider;
      c->frame_generation_target = l.frame_generation_target;
      c->frame_generation_limit = l.frame_generation_limit;
      c->client_do_commands = l.client_do_commands;
      c->client_undo_commands = l.client_undo_commands;
      return c;
    }

    // One queued start-up. A job the pool drops without running (shutdown)
    // still answers its client and ends its count.
    struct startup_job_t {
      rtsp_server_t *server;
      std::shared_ptr<socket_t> sock;
      std::shared_ptr<launch_session_t> launch;
      startup_request_t request;
      bool ran = false;

      ~startup_job_t() {
        if (!ran) {
          complete(server, std::move(sock), std::move(launch), request.seq, request.display_id, {true, true, {}});
        }
      }

      static void complete(rtsp_server_t *server, std::shared_ptr<socket_t> sock, std::shared_ptr<launch_session_t> launch, int seq,
                           std::array<std::uint8_t, 16> display_id, startup_outcome_t outcome) {
        asio::post(server->io, [server, sock = std::move(sock), launch = std::move(launch), seq, display_id, outcome = std::move(outcome)] {
          std::string seq_text = std::to_string(seq);
          rtsp_option_t cseq {0, const_cast<char *>("CSeq"), seq_text.data(), nullptr};
          if (outcome.discarded) {
            QM_LOG(info) << "Discarding canceled or expired RTSP startup request.";
            respond(sock->tcp_socket, launch.get(), &cseq, 503, "Service Unavailable", seq, {});
          } else if (outcome.failed) {
            QM_LOG(error) << "Failed to start a streaming session" << (outcome.error.empty() ? "" : ": " + outcome.error);
            respond(sock->tcp_socket, launch.get(), &cseq, 500, "Internal Server Error", seq, {});
          } else {
            respond(sock->tcp_socket, launch.get(), &cseq, 200, "OK", seq, {});
          }
          boost::system::error_code ec;
          sock->tcp_socket.shutdown(tcp::socket::shutdown_both, ec);
          sock->close();
          server->finish_startup(display_id);
        });
      }

      void run() {
        ran = true;
        startup_outcome_t outcome;
        {
          nvhttp::stream_lifecycle_users.fetch_add(1);
          std::unique_lock gate {nvhttp::stream_lifecycle_mutex};
          if (!detail::find_live_launch(*launch)) {
            outcome.discarded = true;
          } else {
            session_startup_t startup;
            {
              std::lock_guard lk {startup_mutex};
              startup = session_startup;
            }
            try {
              outcome = startup ? startup(request) : start_stream_session(request);
            } catch (const std::exception &e) {
              outcome = {false, true, e.what()};
            } catch (...) {
              outcome = {false, true, "unknown exception"};
            }
          }
          gate.unlock();
          lifecycle_gate_leave();
        }
        complete(server, std::move(sock), std::move(launch), request.seq, request.display_id, std::move(outcome));
      }
    };
  }  // namespace

  void set_session_startup(session_startup_t startup) {
    std::lock_guard lk {startup_mutex};
    std::swap(session_startup, startup);
  }

  bool cmd_announce(rtsp_server_t *server, std::shared_ptr<socket_t> sock, std::shared_ptr<launch_session_t> launch, msg_owner_t &&req) {
    const int seq = req->seq;
    std::string seq_text = std::to_string(seq);
    rtsp_option_t cseq {0, const_cast<char *>("CSeq"), seq_text.data(), nullptr};
    const auto reply = [&](int code, const char *status) {
      respond(sock->tcp_socket, launch.get(), &cseq, code, status, seq, {});
      return false;
    };

    std::vector<std::string_view> hosts;
    for (auto *o = req->option_list; o; o = o->next) {
      if (std::strcmp(o->name, "Host") == 0) {
        hosts.emplace_back(o->value);
      }
    }
    announce_settings_t settings;
    {
      std::shared_lock lk {config::config_lock};
      settings.packetsize = config::stream.packetsize;
      settings.fec_percentage = config::stream.fec_percentage;
      settings.max_bitrate = config::video.max_bitrate;
      settings.limit_framerate = config::video.limit_framerate;
      settings.rtx_hdr = config::video.rtx_hdr;
      settings.rtx_hdr_peak_brightness = config::video.rtx_hdr_peak_brightness;
    }
    settings.rtx_hdr_override = config::runtime_override_enabled("rtx_hdr");
    const auto caps = video::ensure_encoder_capabilities(false);
    settings.hevc_mode = caps.hevc_mode;
    settings.av1_mode = caps.av1_mode;
    settings.sablewave_mode = caps.sablewave_mode;

    const std::string_view payload {req->payload ? req->payload : "", req->payload ? static_cast<std::size_t>(req->payload_len) : 0};
    auto result = build_stream_config(payload, hosts, *launch, settings);
    if (result.status != 200) {
      return reply(result.status, result.status_text.c_str());
    }

    boost::system::error_code ec;
    const auto remote = sock->tcp_socket.remote_endpoint(ec);
    if (ec) {
      QM_LOG(error) << "Failed to query RTSP remote endpoint: " << ec.message();
      return reply(500, "Internal Server Error");
    }
    int mode;
    {
      std::shared_lock lk {config::config_lock};
      mode = net::encryption_mode_for_address(remote.address());
    }
    // Mandatory encryption covers every stream, control included.
    constexpr auto all_streams = stream::encryption_control | stream::encryption_video | stream::encryption_audio;
    if (mode == 2 && (result.config.encryption_flags & all_streams) != all_streams) {
      QM_LOG(error) << "Rejecting client that cannot comply with mandatory encryption requirement";
      return reply(403, "Forbidden");
    }

    if (!detail::claim_startup(*launch)) {
      QM_LOG(warning) << "Rejecting a duplicate RTSP ANNOUNCE for launch " << launch->id;
      return reply(409, "Conflict");
    }

    auto job = std::make_shared<startup_job_t>();
    job->server = server;
    job->request.launch_copy = copy_for_session(*launch);
    job->request.config = std::move(result.config);
    job->request.peer_address = address_text(remote.address());
    job->request.client_id = launch->unique_id;
    job->request.seq = seq;
    job->request.display_id = launch->launch_identifier;
    job->request.encrypted_rtsp = launch->rtsp_cipher.has_value();
    job->ran = true;  // not queued yet: nothing to answer from its release

    try {
      if (server->stopping) {
        throw std::runtime_error {"RTSP server is stopping"};
      }
      server->startups_in_flight.fetch_add(1);
      job->sock = sock;
      job->launch = launch;
      job->ran = false;
      try {
        server->run_startup(job->request.display_id, [job] { job->run(); });
      } catch (...) {
        job->ran = true;
        job->sock.reset();
        job->launch.reset();
        throw;
      }
    } catch (const std::exception &e) {
      detail::release_startup_claim(*launch);
      QM_LOG(error) << "Failed to queue RTSP ANNOUNCE startup task: " << e.what();
      return reply(500, "Internal Server Error");
    } catch (...) {
      detail::release_startup_claim(*launch);
      QM_LOG(error) << "Failed to queue RTSP ANNOUNCE startup task with an unknown exception";
      return reply(500, "Internal Server Error");
    }
    return true;
  }

}  // namespace rtsp_stream
