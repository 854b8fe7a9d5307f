// Control message forms, the encrypted wrapper with its IVs and replay
// window, and the host's own messages.
#include "stream/control_messages.h"

#include "foundation/logging.h"
#include "platform/linux/services.h"
#include "stream/control_hooks.h"
#include "stream/control_server.h"
#include "stream/enet/enet.h"
#include "stream/session.h"

#include <cstring>

#include <netinet/in.h>

namespace stream {

  control_hooks_t control_hooks;

  namespace {

    void put16_le(std::string &out, std::uint16_t v) {
      out.push_back(static_cast<char>(v & 0xFF));
      out.push_back(static_cast<char>(v >> 8));
    }

    void put16_le(std::uint8_t *out, std::uint16_t v) {
      out[0] = static_cast<std::uint8_t>(v);
      out[1] = static_cast<std::uint8_t>(v >> 8);
    }

    void put32_le(std::uint8_t *out, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
      }
    }

    std::uint16_t get16(const char *in) {
      return static_cast<std::uint16_t>(static_cast<std::uint8_t>(in[0]) | (static_cast<std::uint8_t>(in[1]) << 8));
    }

    std::uint32_t get32(const char *in) {
      return static_cast<std::uint32_t>(get16(in)) | (static_cast<std::uint32_t>(get16(in + 2)) << 16);
    }

    constexpr std::uint32_t replay_window_bits = 64;

    // Whether `seq` may be accepted: above the highest accepted, or within
    // the window below it and not seen yet (messages on different ENet
    // channels may arrive out of order). `commit` records it.
    bool check_sequence(session_t &session, std::uint32_t seq, bool commit) {
      auto &c = session.control;
      if (!c.incoming_seen) {
        if (commit) {
          c.incoming_seen = true;
          c.incoming_highest = seq;
          c.incoming_window = 1;
        }
        return true;
      }
      const std::uint32_t ahead = seq - c.incoming_highest;
      if (ahead != 0 && ahead < 0x80000000u) {
        if (commit) {
          c.incoming_window = ahead >= replay_window_bits ? 1 : (c.incoming_window << ahead) | 1;
          c.incoming_highest = seq;
        }
        return true;
      }
      const std::uint32_t behind = c.incoming_highest - seq;
      if (behind >= replay_window_bits || (c.incoming_window & (std::uint64_t {1} << behind))) {
        return false;
      }
      if (commit) {
        c.incoming_window |= std::uint64_t {1} << behind;
      }
      return true;
    }

    bool control_bit(const session_t &session) {
      return session.config.encryption_flags & encryption_control;
    }

  }  // namespace

  std::string type_hex(std::uint16_t type) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(4, '0');
    for (int i = 0; i < 4; ++i) {
      out[3 - i] = digits[(type >> (4 * i)) & 0xF];
    }
    return out;
  }

  std::string frame_control(std::uint16_t type, std::string_view payload) {
    std::string out;
    out.reserve(4 + payload.size());
    put16_le(out, type);
    put16_le(out, static_cast<std::uint16_t>(payload.size()));
    out.append(payload);
    return out;
  }

  std::string feedback_message(const platf::gamepad_feedback_msg_t &msg) {
    std::string payload;
    switch (msg.type) {
      case platf::gamepad_feedback_e::rumble:
        payload.append("\xEE\xFF\xC0\x00", 4);
        put16_le(payload, msg.id);
        put16_le(payload, msg.rumble.lowfreq);
        put16_le(payload, msg.rumble.highfreq);
        return frame_control(IDX_RUMBLE, payload);
      case platf::gamepad_feedback_e::rumble_triggers:
        put16_le(payload, msg.id);
        put16_le(payload, msg.rumble_triggers.left_trigger);
        put16_le(payload, msg.rumble_triggers.right_trigger);
        return frame_control(IDX_RUMBLE_TRIGGERS, payload);
      case platf::gamepad_feedback_e::set_motion_event_state:
        put16_le(payload, msg.id);
        put16_le(payload, msg.motion_event_state.report_rate);
        payload.push_back(static_cast<char>(msg.motion_event_state.motion_type));
        return frame_control(IDX_MOTION_EVENT_STATE, payload);
      case platf::gamepad_feedback_e::set_rgb_led:
        put16_le(payload, msg.id);
        payload.push_back(static_cast<char>(msg.rgb_led.r));
        payload.push_back(static_cast<char>(msg.rgb_led.g));
        payload.push_back(static_cast<char>(msg.rgb_led.b));
        return frame_control(IDX_RGB_LED, payload);
      case platf::gamepad_feedback_e::set_adaptive_triggers:
        put16_le(payload, msg.id);
        payload.append(reinterpret_cast<const char *>(msg.adaptive_triggers.data.data()), msg.adaptive_triggers.data.size());
        return frame_control(IDX_TRIGGER_EFFECT, payload);
      case platf::gamepad_feedback_e::haptics_block: {
        payload.assign(12, '\0');
        payload[0] = 0x01;
        payload[1] = 0x01;
        put16_le(reinterpret_cast<std::uint8_t *>(payload.data()) + 2, msg.id);
        put32_le(reinterpret_cast<std::uint8_t *>(payload.data()) + 4, msg.haptics.block_counter);
        payload[8] = static_cast<char>(0xF0);
        payload.append(reinterpret_cast<const char *>(msg.haptics.samples.data()), msg.haptics.samples.size());
        return frame_control(IDX_DS5_HAPTICS, payload);
      }
    }
    return {};
  }

  std::string hdr_mode_message(bool enabled, std::span<const std::uint8_t, 26> metadata) {
    std::string payload;
    payload.push_back(enabled ? 1 : 0);
    payload.append(reinterpret_cast<const char *>(metadata.data()), metadata.size());
    return frame_control(IDX_HDR_MODE, payload);
  }

  void build_control_iv(std::vector<std::uint8_t> &iv, std::uint32_t seq, bool with_control_bit, bool host_to_client) {
    if (with_control_bit) {
      iv.assign(12, 0);
      put32_le(iv.data(), seq);
      iv[10] = host_to_client ? 'H' : 'C';
      iv[11] = 'C';
    } else {
      iv.assign(16, 0);
      iv[0] = static_cast<std::uint8_t>(seq);
    }
  }

  std::string_view encode_control(session_t &session, std::string_view plaintext, std::span<std::uint8_t> buffer) {
    if (session.config.control_protocol_type != control_protocol_encrypted) {
      return plaintext;
    }
    // The number is spent even when encryption fails.
    const std::uint32_t seq = session.control.seq++;
    build_control_iv(session.control.outgoing_iv, seq, control_bit(session), true);
    if (buffer.size() < plaintext.size() + control_wrapper_overhead) {
      QM_LOG(error) << "Couldn't encrypt control data";
      return {};
    }
    const int length = session.control.cipher.encrypt(plaintext, buffer.data() + 8, buffer.data() + control_wrapper_overhead, session.control.outgoing_iv);
    if (length <= 0) {
      QM_LOG(error) << "Couldn't encrypt control data";
      return {};
    }
    put16_le(buffer.data(), IDX_ENCRYPTED);
    put16_le(buffer.data() + 2, static_cast<std::uint16_t>(length + 20));
    put32_le(buffer.data() + 4, seq);
    return {reinterpret_cast<const char *>(buffer.data()), static_cast<std::size_t>(length) + control_wrapper_overhead};
  }

  namespace {

    // Checks the wrapper's form; the payload starts at its length field.
    bool wrapper_form_ok(std::string_view payload, bool log) {
      if (payload.size() <= 5) {
        if (log) {
          QM_LOG(warning) << "Control: Runt encrypted packet payload";
        }
        return false;
      }
      const std::uint16_t length = get16(payload.data());
      const std::size_t whole = payload.size() + 2;
      if (static_cast<std::size_t>(length) + 4 != whole) {
        if (log) {
          QM_LOG(warning) << "Control: malformed encrypted packet length " << length << " for payload " << whole;
        }
        return false;
      }
      if (length < control_wrapper_overhead) {
        if (log) {
          QM_LOG(warning) << "Control: Runt packet";
        }
        return false;
      }
      return true;
    }

  }  // namespace

  void decrypt_control(control_server_t &server, session_t *session, std::string_view payload) {
    QM_LOG(verbose) << "type [IDX_ENCRYPTED]";
    if (!wrapper_form_ok(payload, true)) {
      return;
    }
    const std::uint32_t seq = get32(payload.data() + 2);
    if (!check_sequence(*session, seq, false)) {
      QM_LOG(warning) << "Control: refused replayed or stale sequence number " << seq;
      return;
    }
    build_control_iv(session->control.incoming_iv, seq, control_bit(*session), false);
    std::vector<std::uint8_t> plaintext;
    if (session->control.cipher.decrypt(payload.substr(6), plaintext, session->control.incoming_iv) != 0) {
      // The sender may not be the client at all: an unauthenticated message
      // is dropped and ends nothing.
      QM_LOG(error) << "Failed to verify tag";
      return;
    }
    check_sequence(*session, seq, true);

    if (plaintext.size() < 4) {
      QM_LOG(warning) << "Control: malformed decrypted control packet";
      session::stop(*session);
      return;
    }
    const std::uint16_t type = get16(reinterpret_cast<const char *>(plaintext.data()));
    if (type == IDX_ENCRYPTED) {
      QM_LOG(error) << "Bad packet type [IDX_ENCRYPTED] found";
      session::stop(*session);
      return;
    }
    if (type == IDX_INPUT_DATA) {
      std::vector<std::uint8_t> packet(plaintext.begin() + 4, plaintext.end());
      if (control_hooks.submit_input != nullptr) {
        control_hooks.submit_input(*session, std::move(packet));
      }
      return;
    }
    server.dispatch(type, session, std::string_view {reinterpret_cast<const char *>(plaintext.data()) + 4, plaintext.size() - 4}, true);
  }

  bool control_wrapper_authentic(session_t &session, std::span<const std::uint8_t> packet) {
    if (session.config.control_protocol_type != control_protocol_encrypted || packet.size() < 2) {
      return false;
    }
    std::string_view whole {reinterpret_cast<const char *>(packet.data()), packet.size()};
    if (get16(whole.data()) != IDX_ENCRYPTED) {
      return false;
    }
    auto payload = whole.substr(2);
    if (!wrapper_form_ok(payload, false)) {
      return false;
    }
    const std::uint32_t seq = get32(payload.data() + 2);
    if (!check_sequence(session, seq, false)) {
      return false;
    }
    std::vector<std::uint8_t> iv;
    build_control_iv(iv, seq, control_bit(session), false);
    std::vector<std::uint8_t> plaintext;
    return session.control.cipher.decrypt(payload.substr(6), plaintext, iv) == 0 && plaintext.size() >= 4;
  }

  std::string peer_text(const session_t &session) {
    const enet::ENetPeer *peer = session.control.peer;
    if (peer == nullptr) {
      return {};
    }
    const auto *address = reinterpret_cast<const sockaddr *>(&peer->address.address);
    std::uint16_t port = 0;
    if (address->sa_family == AF_INET) {
      port = ntohs(reinterpret_cast<const sockaddr_in *>(address)->sin_port);
    } else if (address->sa_family == AF_INET6) {
      port = ntohs(reinterpret_cast<const sockaddr_in6 *>(address)->sin6_port);
    }
    return platf::sockaddr_to_string(address) + ":" + std::to_string(port);
  }

  void send_termination_t::operator()(session_t &session) {
    enet::ENetPeer *peer = session.control.peer;
    if (peer == nullptr) {
      return;
    }
    const std::string_view plaintext {reinterpret_cast<const char *>(termination_plaintext.data()), termination_plaintext.size()};
    const auto message = encode_control(session, plaintext, buffer);
    enet::ENetPacket *packet = enet::enet_packet_create(message.data(), message.size(), enet::ENET_PACKET_FLAG_RELIABLE);
    if (enet::enet_peer_send(peer, 0, packet) != 0) {
      enet::enet_packet_destroy(packet);
      QM_LOG(warning) << "Couldn't send termination code to [" << peer_text(session) << "]";
      return;
    }
    session.control.termination_sent = true;
  }

}  // namespace stream
