// Fuzzes the control message parser: one client message through the control
// server's dispatch and the handlers, on a plain or an encrypted control
// stream. For the encrypted stream the fuzzer also seals its bytes with the
// session's key, so the inner messages are reached past the tag check.
//
// Input: byte 0 picks the mode (bit 0 encrypted stream, bit 1 seal the rest
// as a wrapper's plaintext, bit 2 the control bit of the encryption flags),
// bytes 1-4 the wrapper's sequence number, the rest the message.
#include "stream/control_hooks.h"
#include "stream/control_messages.h"
#include "stream/control_server.h"
#include "stream/control_thread.h"
#include "stream/session.h"

#include "fuzz_support.h"

#include <cstring>
#include <memory>

namespace {

  const crypto::aes_t key(16, 0x5A);

  void take_input(stream::session_t &, std::vector<std::uint8_t> &&packet) {
    fuzz::check(packet.size() < 70000, "input packet within a control message");
  }

}  // namespace

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 5) {
    return 0;
  }
  static const auto server = [] {
    auto s = std::make_unique<stream::control_server_t>();
    stream::register_control_handlers(*s);
    return s;
  }();
  // A server command is never run: nothing is configured.
  stream::control_hooks.submit_input = take_input;

  stream::session_t session;
  session.state = static_cast<int>(stream::session::state_e::RUNNING);
  session.client_permissions = 0xFFFFFFFF;
  session.control.cipher = crypto::cipher::gcm_t {key, false};
  session.control.legacy_input_enc_iv.assign(16, 0x11);
  const std::uint8_t mode = data[0];
  session.config.control_protocol_type = (mode & 1) ? stream::control_protocol_encrypted : 2;
  session.config.encryption_flags = (mode & 4) ? stream::encryption_control : 0;
  std::uint32_t seq;
  std::memcpy(&seq, data + 1, 4);
  data += 5;
  size -= 5;

  std::vector<std::uint8_t> packet(data, data + size);
  if ((mode & 2) && size >= 4) {
    // The client's wrapper around the fuzzer's framed message.
    std::vector<std::uint8_t> iv;
    stream::build_control_iv(iv, seq, mode & 4, false);
    crypto::cipher::gcm_t client {key, false};
    packet.assign(24 + size, 0);
    client.encrypt({reinterpret_cast<const char *>(data), size}, packet.data() + 8, packet.data() + 24, iv);
    packet[0] = 0x01;
    const auto length = static_cast<std::uint16_t>(size + 20);
    packet[2] = static_cast<std::uint8_t>(length);
    packet[3] = static_cast<std::uint8_t>(length >> 8);
    std::memcpy(packet.data() + 4, &seq, 4);
  }
  if (packet.size() < 2) {
    return 0;
  }
  const std::uint16_t type = static_cast<std::uint16_t>(packet[0] | (packet[1] << 8));
  server->dispatch(type, &session, {reinterpret_cast<const char *>(packet.data()) + 2, packet.size() - 2}, false);
  return 0;
}
