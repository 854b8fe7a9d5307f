// The control thread's passes over the sessions, its exit, and the handlers
// of the client's control messages.
#include "stream/control_thread.h"

#include "config/records/config.h"
#include "foundation/logging.h"
#include "foundation/mail.h"
#include "foundation/net.h"
#include "platform/linux/services.h"
#include "proc/proc.h"
#include "session/client_permissions.h"
#include "stream/control_hooks.h"
#include "stream/control_messages.h"
#include "stream/control_server.h"
#include "stream/enet/enet.h"
#include "stream/session.h"
#include "stream/udp_receive.h"

#include <boost/asio/ip/address.hpp>

#include <pthread.h>

#include <iomanip>
#include <shared_mutex>
#include <sstream>
#include <thread>

namespace stream {

  namespace {

    using nvhttp::perm_clipboard_set;
    using nvhttp::perm_file_upload;
    using nvhttp::perm_server_cmd;

    std::string hex(std::uint32_t value, int digits) {
      std::ostringstream out;
      out << std::uppercase << std::hex << std::setw(digits) << std::setfill('0') << value;
      return out.str();
    }

    std::uint32_t read_le32(std::string_view p, std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<std::uint8_t>(p[at + i]);
      }
      return v;
    }

    std::int64_t read_le64(std::string_view p, std::size_t at) {
      std::uint64_t v = 0;
      for (int i = 7; i >= 0; --i) {
        v = (v << 8) | static_cast<std::uint8_t>(p[at + i]);
      }
      return static_cast<std::int64_t>(v);
    }

    std::uint32_t read_be32(std::string_view p, std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        v = (v << 8) | static_cast<std::uint8_t>(p[at + i]);
      }
      return v;
    }

    // Adds one to a counter that stops at its maximum.
    void saturating_increment(std::atomic<std::uint32_t> &counter) {
      auto value = counter.load();
      while (value != UINT32_MAX && !counter.compare_exchange_weak(value, value + 1)) {
      }
    }

    // Clipboard, file transfer and server commands are refused on a control
    // stream without encryption when the client's network requires it.
    bool encryption_required_but_missing(const session_t &session) {
      if (session.config.control_protocol_type == control_protocol_encrypted || session.control.peer == nullptr) {
        return false;
      }
      boost::system::error_code ec;
      auto address = boost::asio::ip::make_address(platf::sockaddr_to_string(reinterpret_cast<const sockaddr *>(&session.control.peer->address.address)), ec);
      if (ec) {
        return true;
      }
      std::shared_lock lock {config::config_lock};
      return net::encryption_mode_for_address(address) == 2;
    }

    // Printable form of client text for a log line.
    std::string printable(std::string_view text) {
      std::string out;
      for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x20 && u < 0x7F) {
          out.push_back(c);
        } else {
          out += "\\x" + hex(u, 2);
        }
      }
      return out;
    }

    void forward_feedback(session_t &session) {
      auto &queue = session.control.feedback_queue;
      if (!queue) {
        return;
      }
      while (queue->peek()) {
        auto item = queue->pop(std::chrono::milliseconds {0});
        if (!item) {
          break;
        }
        const auto &msg = *item;
        switch (msg.type) {
          case platf::gamepad_feedback_e::rumble:
            QM_LOG(verbose) << "Rumble: " << msg.id << " :: " << hex(msg.rumble.lowfreq, 4) << " :: " << hex(msg.rumble.highfreq, 4);
            break;
          case platf::gamepad_feedback_e::rumble_triggers:
            QM_LOG(verbose) << "Rumble triggers: " << msg.id << " :: " << hex(msg.rumble_triggers.left_trigger, 4) << " :: " << hex(msg.rumble_triggers.right_trigger, 4);
            break;
          case platf::gamepad_feedback_e::set_motion_event_state:
            QM_LOG(verbose) << "Motion event state: " << msg.id << " :: " << hex(msg.motion_event_state.report_rate, 4) << " :: " << hex(msg.motion_event_state.motion_type, 2);
            break;
          case platf::gamepad_feedback_e::set_rgb_led:
            QM_LOG(verbose) << "RGB: " << msg.id << " :: " << hex(msg.rgb_led.r, 2) << hex(msg.rgb_led.g, 2) << hex(msg.rgb_led.b, 2);
            break;
          case platf::gamepad_feedback_e::set_adaptive_triggers:
            break;
          case platf::gamepad_feedback_e::haptics_block:
            if (!(session.config.ml_feature_flags & 0x04)) {
              continue;
            }
            break;
          default:
            QM_LOG(error) << "Unknown gamepad feedback message type";
            continue;
        }
        const std::string plaintext = feedback_message(msg);
        const bool haptics = msg.type == platf::gamepad_feedback_e::haptics_block;
        std::vector<std::uint8_t> buffer(plaintext.size() + control_wrapper_overhead);
        const auto message = encode_control(session, plaintext, buffer);
        auto *packet = enet::enet_packet_create(message.data(), message.size(), haptics ? 0u : static_cast<std::uint32_t>(enet::ENET_PACKET_FLAG_RELIABLE));
        if (enet::enet_peer_send(session.control.peer, haptics ? 8 : 0, packet) != 0) {
          enet::enet_packet_destroy(packet);
          QM_LOG(warning) << "Couldn't send gamepad feedback to [" << peer_text(session) << "]";
        }
      }
    }

    void forward_hdr(session_t &session) {
      if (control_hooks.take_hdr_mode == nullptr) {
        return;
      }
      bool enabled = false;
      std::array<std::uint8_t, 26> metadata {};
      while (control_hooks.take_hdr_mode(session, enabled, metadata)) {
        const std::string plaintext = hdr_mode_message(enabled, metadata);
        std::vector<std::uint8_t> buffer(plaintext.size() + control_wrapper_overhead);
        const auto message = encode_control(session, plaintext, buffer);
        auto *packet = enet::enet_packet_create(message.data(), message.size(), enet::ENET_PACKET_FLAG_RELIABLE);
        if (enet::enet_peer_send(session.control.peer, 0, packet) == 0) {
          QM_LOG(debug) << "Sent HDR mode: " << (enabled ? 1 : 0);
        } else {
          enet::enet_packet_destroy(packet);
          QM_LOG(warning) << "Couldn't send HDR mode to [" << peer_text(session) << "]";
        }
      }
    }

    bool shutting_down() {
      if (!mail::process_mail) {
        return false;
      }
      auto shutdown = mail::process_mail->event<bool>(mail::shutdown);
      auto broadcast_shutdown = mail::process_mail->event<bool>(mail::broadcast_shutdown);
      return shutdown->peek() || broadcast_shutdown->peek();
    }

    std::string peer_or_expected_address(const session_t &session) {
      if (session.control.peer != nullptr) {
        return platf::sockaddr_to_string(reinterpret_cast<const sockaddr *>(&session.control.peer->address.address));
      }
      return session.control.expected_peer_address;
    }

  }  // namespace

  namespace control_handlers {

    void on_periodic_ping(session_t *, std::string_view) {
      QM_LOG(verbose) << "type [IDX_PERIODIC_PING]";
    }

    void on_start_a(session_t *, std::string_view) {
      QM_LOG(debug) << "type [IDX_START_A]";
    }

    void on_start_b(session_t *, std::string_view) {
      QM_LOG(debug) << "type [IDX_START_B]";
    }

    void on_termination(session_t *session, std::string_view payload) {
      QM_LOG(debug) << "type [IDX_TERMINATION]";
      if (payload.size() >= 4) {
        QM_LOG(info) << "Client requested termination with reason 0x" << hex(read_be32(payload, 0), 8);
      } else if (payload.size() >= 2) {
        const std::uint32_t reason = static_cast<std::uint8_t>(payload[0]) | (static_cast<std::uint8_t>(payload[1]) << 8);
        QM_LOG(info) << "Client requested termination with reason 0x" << hex(reason, 8);
      } else {
        QM_LOG(info) << "Client requested termination with empty reason payload (" << payload.size() << " bytes)";
      }
      session::stop(*session);
    }

    void on_loss_stats(session_t *session, std::string_view payload) {
      if (payload.size() < 16) {
        QM_LOG(warning) << "Ignoring short IDX_LOSS_STATS payload (" << payload.size() << " bytes)";
        return;
      }
      std::int32_t count = static_cast<std::int32_t>(read_le32(payload, 0));
      const std::int32_t time = static_cast<std::int32_t>(read_le32(payload, 4));
      const std::int32_t frame = static_cast<std::int32_t>(read_le32(payload, 12));
      count = std::clamp(count, 0, 1000000);
      auto total = session->reported_lost_frames.load();
      while (!session->reported_lost_frames.compare_exchange_weak(total, total > INT64_MAX - count ? INT64_MAX : total + count)) {
      }
      QM_LOG(verbose) << "type [IDX_LOSS_STATS]\n---begin stats---\nloss count since last report [" << count << "]\ntime in milli since last report [" << time << "]\nlast good frame ["
                      << frame << "]\n---end stats---";
    }

    void on_request_idr_frame(session_t *session, std::string_view) {
      QM_LOG(debug) << "type [IDX_REQUEST_IDR_FRAME]";
      saturating_increment(session->idr_requests);
      if (session->config.video.video_format != 3 && session->video.idr_events) {
        session->video.idr_events->raise(true);
      }
    }

    void on_invalidate_ref_frames(session_t *session, std::string_view payload) {
      if (payload.size() < 16) {
        QM_LOG(warning) << "Ignoring short IDX_INVALIDATE_REF_FRAMES payload (" << payload.size() << " bytes)";
        return;
      }
      const std::int64_t first = read_le64(payload, 0);
      const std::int64_t last = read_le64(payload, 8);
      if (first < 0 || last < first) {
        QM_LOG(warning) << "Ignoring invalid IDX_INVALIDATE_REF_FRAMES payload first=" << first << " last=" << last;
        return;
      }
      saturating_increment(session->ref_invalidation_requests);
      QM_LOG(debug) << "type [IDX_INVALIDATE_REF_FRAMES]\nfirstFrame [" << first << "]\nlastFrame [" << last << "]";
      if (session->config.video.video_format != 3 && session->video.invalidate_ref_frames_events) {
        session->video.invalidate_ref_frames_events->raise(std::pair<std::int64_t, std::int64_t> {first, last});
      }
    }

    void on_input_data(session_t *session, std::string_view payload) {
      QM_LOG(debug) << "type [IDX_INPUT_DATA]";
      if (payload.size() < 4 || read_be32(payload, 0) >= 0x80000000u) {
        QM_LOG(warning) << "Ignoring malformed IDX_INPUT_DATA payload (" << payload.size() << " bytes)";
        session::stop(*session);
        return;
      }
      const std::uint32_t cipher_length = read_be32(payload, 0);
      if (payload.size() - 4 < cipher_length) {
        QM_LOG(warning) << "Ignoring truncated IDX_INPUT_DATA payload (" << payload.size() << " bytes, cipher=" << cipher_length << ")";
        session::stop(*session);
        return;
      }
      std::vector<std::uint8_t> plaintext;
      // Shorter than the tag cannot verify: the same refusal as a bad tag.
      if (cipher_length < crypto::cipher::tag_size ||
          session->control.cipher.decrypt(payload.substr(4, cipher_length), plaintext, session->control.legacy_input_enc_iv) != 0) {
        QM_LOG(error) << "Failed to verify tag";
        session::stop(*session);
        return;
      }
      auto &iv = session->control.legacy_input_enc_iv;
      if (cipher_length >= iv.size() + 16 && iv.size() >= 16) {
        std::copy(payload.end() - 16, payload.end(), iv.begin());
      }
      if (control_hooks.submit_input != nullptr) {
        control_hooks.submit_input(*session, std::move(plaintext));
      }
    }

    void on_exec_server_cmd(session_t *session, std::string_view payload) {
      QM_LOG(debug) << "type [IDX_EXEC_SERVER_CMD]";
      if (!(session->client_permissions & perm_server_cmd)) {
        QM_LOG(debug) << "Permission Exec Server Cmd deined for [" << session->client_name << "]";
        return;
      }
      if (encryption_required_but_missing(*session)) {
        QM_LOG(warning) << "Refusing server command from [" << session->client_name << "]: its network requires an encrypted control stream";
        return;
      }
      if (payload.empty()) {
        QM_LOG(warning) << "Ignoring short IDX_EXEC_SERVER_CMD payload (" << payload.size() << " bytes)";
        return;
      }
      const auto index = static_cast<std::uint8_t>(payload[0]);
      config::server_cmd_t command;
      {
        std::shared_lock lock {config::config_lock};
        if (index >= config::marrowby.server_cmd.size()) {
          QM_LOG(error) << "Invalid server command index: " << static_cast<int>(index);
          return;
        }
        command = config::marrowby.server_cmd[index];
      }
      QM_LOG(info) << "Executing server command: " << command.name;
      if (control_hooks.run_server_command == nullptr) {
        QM_LOG(error) << "Server commands cannot run: no runner is installed";
        return;
      }
      // The runner gets its own copy: the session may end before it does.
      std::thread {[command, runner = control_hooks.run_server_command] {
        runner(command);
      }}.detach();
    }

    void on_set_clipboard(session_t *session, std::string_view payload) {
      // The text itself stays out of the log: it may hold anything.
      QM_LOG(info) << "type [IDX_SET_CLIPBOARD]: size: " << payload.size();
      if (!(session->client_permissions & perm_clipboard_set)) {
        QM_LOG(debug) << "Permission Clipboard Set deined for [" << session->client_name << "]";
        return;
      }
      if (encryption_required_but_missing(*session)) {
        QM_LOG(warning) << "Refusing clipboard from [" << session->client_name << "]: its network requires an encrypted control stream";
      }
    }

    void on_file_transfer_nonce_request(session_t *session, std::string_view payload) {
      QM_LOG(info) << "type [IDX_FILE_TRANSFER_NONCE_REQUEST]: " << printable(payload) << " size: " << payload.size();
      if (!(session->client_permissions & perm_file_upload)) {
        QM_LOG(debug) << "Permission File Upload deined for [" << session->client_name << "]";
      }
    }

  }  // namespace control_handlers

  void register_control_handlers(control_server_t &server) {
    using namespace control_handlers;
    auto &h = server.handlers;
    h[IDX_PERIODIC_PING] = on_periodic_ping;
    h[IDX_START_A] = on_start_a;
    h[IDX_START_B] = on_start_b;
    h[IDX_TERMINATION] = on_termination;
    h[IDX_TERMINATION_LEGACY] = on_termination;
    h[IDX_LOSS_STATS] = on_loss_stats;
    h[IDX_REQUEST_IDR_FRAME] = on_request_idr_frame;
    h[IDX_INVALIDATE_REF_FRAMES] = on_invalidate_ref_frames;
    h[IDX_INPUT_DATA] = on_input_data;
    h[IDX_EXEC_SERVER_CMD] = on_exec_server_cmd;
    h[IDX_SET_CLIPBOARD] = on_set_clipboard;
    h[IDX_FILE_TRANSFER_NONCE_REQUEST] = on_file_transfer_nonce_request;
    h[IDX_ENCRYPTED] = [&server](session_t *session, std::string_view payload) {
      decrypt_control(server, session, payload);
    };
  }

  control_pass_result_t control_pass(control_server_t &server, control_thread_state_t &state, std::int32_t app_id, bool launch_activity, std::chrono::steady_clock::time_point now) {
    bool fast_feedback = false;
    bool application_session_pending = false;
    bool other_kind_present = false;
    bool peers_closing = false;
    send_termination_t send_termination;
    // For a ping time-out's words; read before host_mutex, which comes after
    // config_lock.
    std::uint16_t control_port;
    {
      std::shared_lock config_shared {config::config_lock};
      control_port = net::map_port(net::port_control);
    }
    {
      std::lock_guard host_lock {server.host_mutex};
      std::lock_guard lock {server.sessions_mutex};
      server.end_closing_peers(now);
      // The thread stays for the clients still told of their stream's end.
      peers_closing = !server.closing.empty();
      if (app_id <= 0) {
        if (!state.application_gone) {
          state.application_gone_since = now;
        }
        if (server.sessions.empty()) {
          if (!launch_activity && !peers_closing) {
            return {false, 0};
          }
          state.application_gone = true;
          return {true, 150};
        }
        state.application_gone = true;
      } else {
        state.application_gone = false;
        if (server.sessions.empty()) {
          return {true, 150};
        }
      }

      for (std::size_t i = 0; i < server.sessions.size();) {
        if (shutting_down()) {
          break;
        }
        session_t *session = server.sessions[i];
        if (session->config.ml_feature_flags & 0x04) {
          fast_feedback = true;
        }

        if (now > session->ping_timeout) {
          QM_LOG(info) << peer_or_expected_address(*session) << ": Ping Timeout";
          if (session->control.peer == nullptr) {
            const std::uint32_t count = server.host != nullptr ? server.host->totalReceivedPackets - session->control.initial_received_packets : 0;
            const auto port = control_port;
            if (count == 0) {
              QM_LOG(error) << "The control stream peer never connected and no UDP datagrams reached the control socket (port " << port << ") during this session. "
                            << udp_blocked_advice;
            } else {
              QM_LOG(error) << "The control stream peer never connected, but " << count << " UDP datagram(s) reached the control socket (port " << port
                            << "). The ENet handshake did not complete; outbound replies to the client may be getting dropped.";
            }
          }
          session->client_disconnected = true;
          session::stop(*session);
        }

        if (session->state.load() == static_cast<int>(session::state_e::STOPPING)) {
          server.sessions.erase(server.sessions.begin() + static_cast<std::ptrdiff_t>(i));
          server.release_peer(*session, now);
          continue;
        }

        const bool application_ended = session->kind == 3 && app_id <= 0;
        if (session->control.peer == nullptr) {
          if (application_ended) {
            if (state.application_gone && now - state.application_gone_since > std::chrono::nanoseconds {999999999}) {
              QM_LOG(info) << "Stopping pending control session from [" << session->control.expected_peer_address << "] because the app terminated before the peer connected.";
              session::stop(*session);
            }
            application_session_pending = true;
          } else if (session->kind == 3) {
            application_session_pending = true;
          } else {
            other_kind_present = true;
          }
        } else if (application_ended) {
          QM_LOG(info) << "Stopping game control session because the app terminated.";
          send_termination(*session);
          session::stop(*session);
          application_session_pending = true;
        } else {
          if (session->kind != 3) {
            other_kind_present = true;
          }
          forward_feedback(*session);
          forward_hdr(*session);
        }
        ++i;
      }
      peers_closing = !server.closing.empty();
    }

    if (app_id > 0 || launch_activity || application_session_pending || other_kind_present || peers_closing) {
      return {true, fast_feedback ? 5u : 150u};
    }
    return {false, 0};
  }

  void control_thread_exit(control_server_t &server) {
    std::lock_guard host_lock {server.host_mutex};
    std::lock_guard lock {server.sessions_mutex};
    send_termination_t send_termination;
    for (session_t *session : server.sessions) {
      send_termination(*session);
      session::reset_input(*session);
      if (session->shutdown_event) {
        session->shutdown_event->raise(true);
      }
      session->control_end.raise(true);
    }
    if (server.host != nullptr) {
      enet::enet_host_flush(server.host);
    }
    server.end_closing_peers(std::chrono::steady_clock::now(), true);
  }

  void controlBroadcastThread(control_server_t *server) {
    register_control_handlers(*server);
    server->install_address_verifier();
    // Linux keeps 15 characters of a thread's name.
    pthread_setname_np(pthread_self(), "stream::control");
    platf::set_thread_priority(3);

    control_thread_state_t state;
    while (!shutting_down()) {
      const std::int32_t app_id = proc::proc.running();
      const bool launch_activity = control_hooks.launch_activity != nullptr && control_hooks.launch_activity();
      const auto result = control_pass(*server, state, app_id, launch_activity, std::chrono::steady_clock::now());
      if (!result.keep_running) {
        QM_LOG(info) << "Process terminated";
        break;
      }
      server->handle_connection(result.service_timeout);
    }
    control_thread_exit(*server);
  }

}  // namespace stream
