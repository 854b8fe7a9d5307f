// The one thread that sends the audio of every session: each encoded Opus
// packet becomes an RTP datagram (sealed with AES-128-CBC when the session
// encrypts audio), and every group of four is followed by two Reed-Solomon
// parity datagrams.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "foundation/mail.h"

namespace fec {
  struct rs_t;
}

namespace stream {

  struct session_t;

  inline constexpr std::size_t audio_rtp_header_size = 12;
  inline constexpr std::size_t audio_fec_header_size = 24;
  inline constexpr std::size_t audio_shard_size = 2048;

  // The sending side's fixed state: the 4+2 codec with the parity rows the
  // clients expect.
  class audio_sender_t {
  public:
    audio_sender_t();
    ~audio_sender_t();
    audio_sender_t(const audio_sender_t &) = delete;
    audio_sender_t &operator=(const audio_sender_t &) = delete;

    // Where one datagram goes: a header and a payload sent as one.
    using send_t = std::function<void(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload)>;

    // Sends one packet of the session (and the group's parity after its
    // fourth) through `send`, advancing the session's sequence number and
    // timestamp. False when the packet could not be encrypted.
    bool send_packet(session_t &session, std::span<const std::uint8_t> opus, const send_t &send);

    bool valid() const { return rs_ != nullptr; }

  private:
    fec::rs_t *rs_ = nullptr;
    std::uint8_t iv_[16] {};
    std::uint8_t header_[audio_rtp_header_size] {};
  };

  // Thread body on the broadcast context's audio socket.
  void audioBroadcastThread(boost::asio::ip::udp::socket &sock);

}  // namespace stream
