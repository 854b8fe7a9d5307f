// A small RTSP client written from the protocol description: one request per
// TCP connection, in plain text or in encrypted frames (AES-128-GCM, 24-byte
// header, IV = sequence number little-endian, six zeros, 'C' or 'H', 'R').
//
//   test_support::rtsp_client_t client {port};
//   auto reply = client.request("OPTIONS", "rtsp://127.0.0.1:48010", 1);
//   EXPECT_EQ(reply.code, 200);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

  struct rtsp_reply_t {
    bool received = false;  // a whole reply arrived (and, encrypted, verified)
    int code = 0;
    std::string status;
    std::vector<std::pair<std::string, std::string>> options;  // in the order received
    std::string payload;
    std::string raw;  // the reply text (decrypted for encrypted replies)
    std::uint32_t frame_seq = 0;  // sequence number of an encrypted reply
    bool closed_after = false;  // the host closed the connection after the reply

    std::optional<std::string> option(std::string_view name) const;
  };

  // Sends `bytes` on a new connection to 127.0.0.1:`port` (in pieces with a
  // pause between them when `pieces` splits them) and reads until the host
  // closes or `limit` passes.
  std::string rtsp_exchange(std::uint16_t port, const std::vector<std::string> &pieces,
                            std::chrono::milliseconds limit = std::chrono::seconds {5});

  // Parses a plain reply text; `received` false when it is not one.
  rtsp_reply_t parse_rtsp_reply(std::string_view text);

  // AES-128-GCM frames of the encrypted framing.
  std::string seal_rtsp_frame(const std::vector<std::uint8_t> &key, std::uint32_t seq, char direction, std::string_view text);
  std::optional<std::string> open_rtsp_frame(const std::vector<std::uint8_t> &key, std::string_view frame, char direction,
                                             std::uint32_t *seq = nullptr);

  class rtsp_client_t {
  public:
    // Without a key requests go in plain text; with one, in encrypted frames.
    explicit rtsp_client_t(std::uint16_t port, std::optional<std::vector<std::uint8_t>> key = std::nullopt);

    // One request on a new connection: start line, CSeq, the extra options,
    // Content-length when there is a body, the blank line and the body.
    rtsp_reply_t request(std::string_view method, std::string_view target, int seq,
                         const std::vector<std::pair<std::string, std::string>> &options = {}, std::string_view body = {});

    // The message text a request would carry.
    static std::string request_text(std::string_view method, std::string_view target, int seq,
                                    const std::vector<std::pair<std::string, std::string>> &options, std::string_view body);

  private:
    std::uint16_t port_;
    std::optional<std::vector<std::uint8_t>> key_;
    std::uint32_t next_seq_ = 1;
  };

}  // namespace test_support
