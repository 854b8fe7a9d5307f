// OPTIONS, DESCRIBE, SETUP and PLAY: the requests that describe the host's
// streams to a routed client. None of them changes the launch.
#include "rtsp/detail/server.h"

#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "foundation/net.h"
#include "video/video.h"

namespace rtsp_stream {

  namespace {
    // The audio layouts the host encodes, as DESCRIBE announces them:
    // channels, streams, coupled streams, channel mapping.
    struct audio_layout_t {
      int channels;
      int streams;
      int coupled;
      std::array<std::uint8_t, 8> mapping;
    };

    constexpr audio_layout_t audio_layouts[] {
      {2, 1, 1, {0, 1}},  // stereo
      {2, 1, 1, {0, 1}},  // high-quality stereo
      {6, 4, 2, {0, 1, 2, 3, 4, 5}},  // 5.1
      {6, 6, 0, {0, 1, 2, 3, 4, 5}},  // high-quality 5.1
      {8, 5, 3, {0, 1, 2, 3, 4, 5, 6, 7}},  // 7.1
      {8, 8, 0, {0, 1, 2, 3, 4, 5, 6, 7}},  // high-quality 7.1
    };

    struct cseq_t {
      explicit cseq_t(int seq): text {std::to_string(seq)} {
        option.name = const_cast<char *>("CSeq");
        option.value = text.data();
      }

      std::string text;
      rtsp_option_t option {};
    };

    bool reply_ok(std::shared_ptr<socket_t> &sock, std::shared_ptr<launch_session_t> &launch, const msg_owner_t &req,
                  std::string_view payload = {}) {
      cseq_t cseq {req->seq};
      respond(sock->tcp_socket, launch.get(), &cseq.option, 200, "OK", req->seq, payload);
      return false;
    }
  }  // namespace

  std::string describe_text(const launch_session_t &launch, std::string_view gamepad, int encryption_mode, bool ref_frame_invalidation,
                            int hevc_mode, int av1_mode, int sablewave_mode) {
    std::string sdp;
    const bool rich_pads = gamepad == "auto" || gamepad == "ds4" || gamepad == "ds5";
    sdp += "a=x-ss-general.featureFlags:" + std::to_string(rich_pads ? 3 : 1) + "\n";
    sdp += "a=x-ss-general.encryptionSupported:" + std::to_string(encryption_mode == 0 ? 5 : 7) + "\n";
    sdp += "a=x-ss-general.encryptionRequested:" + std::to_string(encryption_mode == 2 ? 7 : 1) + "\n";
    if (ref_frame_invalidation) {
      sdp += "a=x-nv-video[0].refPicInvalidation:1\n";
    }
    if (hevc_mode != 1) {
      sdp += "sprop-parameter-sets=AAAAAU\n";
    }
    if (av1_mode != 1) {
      sdp += "a=rtpmap:98 AV1/90000\n";
    }
    if (sablewave_mode > 1) {
      sdp += "a=rtpmap:99 SABLEWAVE/90000\n";
      sdp += "a=x-ss-sablewave.bitstream:186f0393\n";
    }
    if (!launch.surround_params.empty()) {
      for (int i = 0; i < 2; ++i) {
        sdp += "a=fmtp:97 surround-params=" + launch.surround_params + "\n";
      }
    }
    for (std::size_t i = 0; i < std::size(audio_layouts); ++i) {
      auto layout = audio_layouts[i];
      if (i == 2 || i == 4) {
        // The client's surround order: positions 3, 4, 5 rotate left by one.
        const auto third = layout.mapping[3];
        layout.mapping[3] = layout.mapping[4];
        layout.mapping[4] = layout.mapping[5];
        layout.mapping[5] = third;
      }
      sdp += "a=fmtp:97 surround-params=" + std::to_string(layout.channels) + std::to_string(layout.streams) +
             std::to_string(layout.coupled);
      for (int c = 0; c < layout.channels; ++c) {
        sdp += static_cast<char>('0' + layout.mapping[c]);
      }
      sdp += "\n";
    }
    return sdp;
  }

  setup_reply_t setup_stream(std::string_view target) {
    setup_reply_t reply;
    const auto eq = target.find('=');
    if (eq == std::string_view::npos) {
      return reply;
    }
    auto type = target.substr(eq + 1);
    type = type.substr(0, type.find('/'));
    if (type == "video") {
      reply = {true, net::map_port(net::port_video), false};
    } else if (type == "audio") {
      reply = {true, net::map_port(net::port_audio), false};
    } else if (type == "control") {
      reply = {true, net::map_port(net::port_control), true};
    }
    return reply;
  }

  bool cmd_option(rtsp_server_t *, std::shared_ptr<socket_t> sock, std::shared_ptr<launch_session_t> launch, msg_owner_t &&req) {
    return reply_ok(sock, launch, req);
  }

  bool cmd_play(rtsp_server_t *, std::shared_ptr<socket_t> sock, std::shared_ptr<launch_session_t> launch, msg_owner_t &&req) {
    return reply_ok(sock, launch, req);
  }

  bool cmd_describe(rtsp_server_t *, std::shared_ptr<socket_t> sock, std::shared_ptr<launch_session_t> launch, msg_owner_t &&req) {
    boost::system::error_code ec;
    const auto remote = sock->tcp_socket.remote_endpoint(ec);
    if (ec) {
      QM_LOG(error) << "Failed to query RTSP remote endpoint: " << ec.message();
      cseq_t cseq {req->seq};
      respond(sock->tcp_socket, launch.get(), &cseq.option, 500, "Internal Server Error", req->seq, {});
      return false;
    }
    const auto caps = video::ensure_encoder_capabilities(false);
    std::string gamepad;
    int mode;
    {
      std::shared_lock lk {config::config_lock};
      std::shared_lock fields {config::session_fields_mutex};
      gamepad = config::input.gamepad;
      mode = net::encryption_mode_for_address(remote.address());
    }
    // Reference-frame invalidation is offered only when the chosen encoder does it.
    const bool invalidation = video::active_ref_frame_invalidation.load();
    return reply_ok(sock, launch, req, describe_text(*launch, gamepad, mode, invalidation, caps.hevc_mode, caps.av1_mode, caps.sablewave_mode));
  }

  bool cmd_setup(rtsp_server_t *, std::shared_ptr<socket_t> sock, std::shared_ptr<launch_session_t> launch, msg_owner_t &&req) {
    const auto stream = setup_stream(req->message.request.target ? req->message.request.target : "");
    if (!stream.found) {
      respond(sock->tcp_socket, launch.get(), nullptr, 404, "NOT FOUND", req->seq, {});
      return false;
    }
    cseq_t cseq {req->seq};
    std::string session_value = "AACFECBEFDBB;timeout = 90";
    std::string transport = "server_port=" + std::to_string(stream.port);
    std::string binding = stream.control ? std::to_string(launch->connect_data) : launch->ping_payload;
    rtsp_option_t session_option {0, const_cast<char *>("Session"), session_value.data(), nullptr};
    rtsp_option_t transport_option {0, const_cast<char *>("Transport"), transport.data(), nullptr};
    rtsp_option_t binding_option {0, const_cast<char *>(stream.control ? "X-SS-Connect-Data" : "X-SS-Ping-Payload"), binding.data(), nullptr};
    cseq.option.next = &session_option;
    session_option.next = &transport_option;
    transport_option.next = &binding_option;
    respond(sock->tcp_socket, launch.get(), &cseq.option, 200, "OK", req->seq, {});
    return false;
  }

}  // namespace rtsp_stream
