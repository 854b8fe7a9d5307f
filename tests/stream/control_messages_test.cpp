// Control messages: the encrypted wrapper both ways (IVs, sequence numbers,
// the validation table, replays) and the dispatch rules of an encrypted
// control stream.
#include "stream/control_messages.h"

#include "stream/control_hooks.h"
#include "stream/control_server.h"
#include "stream/session.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

  using bytes_t = std::vector<std::uint8_t>;

  const crypto::aes_t key {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

  struct encrypted_session_t {
    stream::session_t session;
    stream::control_server_t server;
    std::vector<std::pair<std::uint16_t, std::string>> dispatched;

    explicit encrypted_session_t(std::int32_t protocol = stream::control_protocol_encrypted, std::uint32_t flags = stream::encryption_control) {
      session.config.control_protocol_type = protocol;
      session.config.encryption_flags = flags;
      session.control.cipher = crypto::cipher::gcm_t {key, false};
      session.state = static_cast<int>(stream::session::state_e::RUNNING);
      for (std::uint16_t type : {stream::IDX_PERIODIC_PING, stream::IDX_TERMINATION}) {
        server.handlers[type] = [this, type](stream::session_t *, std::string_view payload) {
          dispatched.emplace_back(type, std::string {payload});
        };
      }
      server.handlers[stream::IDX_ENCRYPTED] = [this](stream::session_t *s, std::string_view payload) {
        stream::decrypt_control(server, s, payload);
      };
    }

    // What the client sends: a wrapper sealed with the client-to-host IV.
    bytes_t client_wrapper(std::uint32_t seq, const bytes_t &framed, bool tamper = false) {
      crypto::cipher::gcm_t cipher {key, false};
      bytes_t iv(12, 0);
      std::memcpy(iv.data(), &seq, 4);
      iv[10] = 'C';
      iv[11] = 'C';
      bytes_t out(24 + framed.size());
      cipher.encrypt({reinterpret_cast<const char *>(framed.data()), framed.size()}, out.data() + 8, out.data() + 24, iv);
      out[0] = 0x01;
      out[1] = 0x00;
      const auto length = static_cast<std::uint16_t>(framed.size() + 20);
      out[2] = static_cast<std::uint8_t>(length);
      out[3] = static_cast<std::uint8_t>(length >> 8);
      std::memcpy(out.data() + 4, &seq, 4);
      if (tamper) {
        out.back() ^= 1;
      }
      return out;
    }

    // The control server's path for one received packet.
    void receive(const bytes_t &packet) {
      const std::uint16_t type = static_cast<std::uint16_t>(packet[0] | (packet[1] << 8));
      server.dispatch(type, &session, {reinterpret_cast<const char *>(packet.data()) + 2, packet.size() - 2}, false);
    }
  };

  bytes_t framed(std::uint16_t type, const bytes_t &payload = {}) {
    bytes_t out(4 + payload.size());
    out[0] = static_cast<std::uint8_t>(type);
    out[1] = static_cast<std::uint8_t>(type >> 8);
    out[2] = static_cast<std::uint8_t>(payload.size());
    std::copy(payload.begin(), payload.end(), out.begin() + 4);
    return out;
  }

  TEST(ControlEncode, PlainStreamSendsTheFramedMessageUnchanged) {
    encrypted_session_t s {2, 0};
    std::array<std::uint8_t, 64> buffer {};
    const std::string_view plaintext {reinterpret_cast<const char *>(stream::termination_plaintext.data()), 8};
    auto out = stream::encode_control(s.session, plaintext, buffer);
    EXPECT_EQ(out, plaintext);
    EXPECT_EQ(std::string(out), std::string("\x09\x01\x04\x00\x80\x03\x00\x23", 8));
    EXPECT_EQ(s.session.control.seq, 0u);
  }

  TEST(ControlEncode, WrapperCarriesSequenceAndDecryptsWithTheHostIv) {
    encrypted_session_t s;
    std::array<std::uint8_t, 64> buffer {};
    const std::string_view plaintext {reinterpret_cast<const char *>(stream::termination_plaintext.data()), 8};
    for (std::uint32_t seq : {0u, 1u}) {
      auto out = stream::encode_control(s.session, plaintext, buffer);
      ASSERT_EQ(out.size(), 32u);
      const auto *b = reinterpret_cast<const std::uint8_t *>(out.data());
      EXPECT_EQ(b[0], 0x01);
      EXPECT_EQ(b[1], 0x00);
      EXPECT_EQ(b[2] | (b[3] << 8), 28);
      EXPECT_EQ(b[4] | (b[5] << 8) | (b[6] << 16) | (b[7] << 24), static_cast<int>(seq));
      const bytes_t iv {static_cast<std::uint8_t>(seq), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x43};
      EXPECT_EQ(s.session.control.outgoing_iv, iv);
      crypto::cipher::gcm_t client {key, false};
      std::vector<std::uint8_t> decrypted;
      ASSERT_EQ(client.decrypt(out.substr(8), decrypted, iv), 0);
      EXPECT_EQ(std::string(decrypted.begin(), decrypted.end()), std::string(plaintext));
    }
    EXPECT_EQ(s.session.control.seq, 2u);
  }

  TEST(ControlEncode, WithoutTheControlBitTheIvIsSixteenBytes) {
    std::vector<std::uint8_t> iv;
    stream::build_control_iv(iv, 0x01020304, false, true);
    bytes_t expected(16, 0);
    expected[0] = 0x04;
    EXPECT_EQ(iv, expected);
    stream::build_control_iv(iv, 0x01020304, true, false);
    EXPECT_EQ(iv, (bytes_t {4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 'C', 'C'}));
  }

  TEST(ControlDecrypt, WrapperValidationTable) {
    struct case_t {
      const char *name;
      std::function<bytes_t(encrypted_session_t &)> packet;
      bool delivered;
      bool stops_session;
    };
    auto truncate = [](bytes_t b, std::size_t n) {
      b.resize(n);
      return b;
    };
    const case_t cases[] {
      {"smallest framed message", [](auto &s) { return s.client_wrapper(0, framed(stream::IDX_PERIODIC_PING)); }, true, false},
      {"runt payload", [&](auto &s) { return truncate(s.client_wrapper(0, framed(stream::IDX_PERIODIC_PING)), 7); }, false, false},
      {"length disagrees with size", [&](auto &s) { return truncate(s.client_wrapper(0, framed(stream::IDX_PERIODIC_PING, {1, 2})), 29); }, false, false},
      {"length 23",
       [](auto &) {
         bytes_t b(27, 0);
         b[0] = 1;
         b[2] = 23;
         return b;
       },
       false, false},
      {"tag does not verify", [](auto &s) { return s.client_wrapper(0, framed(stream::IDX_PERIODIC_PING), true); }, false, false},
      {"nested wrapper", [](auto &s) { return s.client_wrapper(0, framed(stream::IDX_ENCRYPTED, bytes_t(30, 0))); }, false, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      encrypted_session_t s;
      s.receive(c.packet(s));
      EXPECT_EQ(s.dispatched.size(), c.delivered ? 1u : 0u);
      if (c.delivered) {
        EXPECT_EQ(s.dispatched[0].first, stream::IDX_PERIODIC_PING);
        EXPECT_TRUE(s.dispatched[0].second.empty());
      }
      EXPECT_EQ(s.session.state.load(), static_cast<int>(c.stops_session ? stream::session::state_e::STOPPING : stream::session::state_e::RUNNING));
    }
  }

  TEST(ControlDecrypt, ReplayedSequenceNumbersAreRefused) {
    encrypted_session_t s;
    auto first = s.client_wrapper(5, framed(stream::IDX_PERIODIC_PING, {1}));
    s.receive(first);
    s.receive(first);
    EXPECT_EQ(s.dispatched.size(), 1u);

    // Later numbers go; an earlier one not seen yet still goes (other ENet
    // channels may overtake); it does not go twice.
    s.receive(s.client_wrapper(9, framed(stream::IDX_PERIODIC_PING, {2})));
    s.receive(s.client_wrapper(7, framed(stream::IDX_PERIODIC_PING, {3})));
    s.receive(s.client_wrapper(7, framed(stream::IDX_PERIODIC_PING, {3})));
    ASSERT_EQ(s.dispatched.size(), 3u);
    EXPECT_EQ(s.dispatched[2].second, std::string("\x03", 1));

    // Far behind the highest number: refused.
    s.receive(s.client_wrapper(200, framed(stream::IDX_PERIODIC_PING)));
    s.receive(s.client_wrapper(100, framed(stream::IDX_PERIODIC_PING)));
    EXPECT_EQ(s.dispatched.size(), 4u);

    // A forged wrapper does not spend its number.
    s.receive(s.client_wrapper(201, framed(stream::IDX_PERIODIC_PING), true));
    s.receive(s.client_wrapper(201, framed(stream::IDX_PERIODIC_PING)));
    EXPECT_EQ(s.dispatched.size(), 5u);
  }

  TEST(ControlDecrypt, AuthenticityCheckChangesNothing) {
    encrypted_session_t s;
    auto good = s.client_wrapper(3, framed(stream::IDX_PERIODIC_PING));
    EXPECT_TRUE(stream::control_wrapper_authentic(s.session, good));
    EXPECT_TRUE(stream::control_wrapper_authentic(s.session, good));
    EXPECT_FALSE(stream::control_wrapper_authentic(s.session, s.client_wrapper(4, framed(stream::IDX_PERIODIC_PING), true)));
    s.receive(good);
    EXPECT_EQ(s.dispatched.size(), 1u);
    EXPECT_FALSE(stream::control_wrapper_authentic(s.session, good));  // spent now

    encrypted_session_t plain {2, 0};
    EXPECT_FALSE(stream::control_wrapper_authentic(plain.session, plain.client_wrapper(0, framed(stream::IDX_PERIODIC_PING))));
  }

  TEST(ControlDispatch, EncryptedStreamTakesOnlyWrappersFromTheNetwork) {
    encrypted_session_t s;
    s.receive(framed(stream::IDX_PERIODIC_PING));
    EXPECT_TRUE(s.dispatched.empty());
    s.receive(s.client_wrapper(0, framed(stream::IDX_PERIODIC_PING)));
    EXPECT_EQ(s.dispatched.size(), 1u);

    encrypted_session_t plain {2, 0};
    // The plain form is the type and then the payload, no length.
    plain.receive(bytes_t {0x09, 0x01, 1, 2, 3, 4});
    ASSERT_EQ(plain.dispatched.size(), 1u);
    EXPECT_EQ(plain.dispatched[0].second, std::string("\x01\x02\x03\x04", 4));
    plain.receive(framed(0x1234, {1, 2, 3}));  // no handler: only a debug record
    EXPECT_EQ(plain.dispatched.size(), 1u);
  }

  TEST(ControlDecrypt, InputInsideAWrapperGoesStraightToInput) {
    static std::vector<std::uint8_t> received;
    received.clear();
    stream::control_hooks.submit_input = [](stream::session_t &, std::vector<std::uint8_t> &&packet) {
      received = std::move(packet);
    };
    encrypted_session_t s;
    s.receive(s.client_wrapper(0, framed(stream::IDX_INPUT_DATA, {0, 0, 0, 4, 0xAA, 0xBB, 0xCC, 0xDD})));
    EXPECT_EQ(received, (bytes_t {0, 0, 0, 4, 0xAA, 0xBB, 0xCC, 0xDD}));
    EXPECT_TRUE(s.dispatched.empty());
    stream::control_hooks.submit_input = nullptr;
  }

  TEST(ControlMessages, HostMessagesHaveTheirLayouts) {
    platf::gamepad_feedback_msg_t rumble = platf::gamepad_feedback_msg_t::make_rumble(2, 0x1234, 0xABCD);
    EXPECT_EQ(stream::feedback_message(rumble), std::string("\x0B\x01\x0A\x00\xEE\xFF\xC0\x00\x02\x00\x34\x12\xCD\xAB", 14));

    platf::gamepad_feedback_msg_t triggers;
    triggers.type = platf::gamepad_feedback_e::rumble_triggers;
    triggers.id = 1;
    triggers.rumble_triggers = {0x0102, 0x0304};
    EXPECT_EQ(stream::feedback_message(triggers), std::string("\x00\x55\x06\x00\x01\x00\x02\x01\x04\x03", 10));

    platf::gamepad_feedback_msg_t motion;
    motion.type = platf::gamepad_feedback_e::set_motion_event_state;
    motion.id = 3;
    motion.motion_event_state = {100, 2};
    EXPECT_EQ(stream::feedback_message(motion), std::string("\x01\x55\x05\x00\x03\x00\x64\x00\x02", 9));

    platf::gamepad_feedback_msg_t led;
    led.type = platf::gamepad_feedback_e::set_rgb_led;
    led.rgb_led = {0x10, 0x20, 0x30};
    EXPECT_EQ(stream::feedback_message(led), std::string("\x02\x55\x05\x00\x00\x00\x10\x20\x30", 9));

    platf::gamepad_feedback_msg_t effect;
    effect.type = platf::gamepad_feedback_e::set_adaptive_triggers;
    effect.adaptive_triggers.data.fill(7);
    EXPECT_EQ(stream::feedback_message(effect).size(), 4u + 25u);

    platf::gamepad_feedback_msg_t haptics;
    haptics.type = platf::gamepad_feedback_e::haptics_block;
    haptics.id = 1;
    haptics.haptics.block_counter = 0x01020304;
    const auto h = stream::feedback_message(haptics);
    ASSERT_EQ(h.size(), 976u);
    EXPECT_EQ(h.substr(0, 16), std::string("\x01\x56\xCC\x03\x01\x01\x01\x00\x04\x03\x02\x01\xF0\x00\x00\x00", 16));

    std::array<std::uint8_t, 26> metadata {};
    metadata[0] = 0x11;
    metadata[25] = 0x99;
    const auto hdr = stream::hdr_mode_message(true, metadata);
    ASSERT_EQ(hdr.size(), 31u);
    EXPECT_EQ(hdr.substr(0, 6), std::string("\x0E\x01\x1B\x00\x01\x11", 6));
    EXPECT_EQ(static_cast<std::uint8_t>(hdr.back()), 0x99);

    EXPECT_EQ(stream::type_hex(0x0206), "0206");
    EXPECT_EQ(stream::type_hex(0xABCD), "ABCD");
  }

}  // namespace
