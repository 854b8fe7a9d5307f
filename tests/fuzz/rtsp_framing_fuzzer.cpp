// Fuzzes the encrypted RTSP framing: any bytes as a client frame under a
// fixed key (header rules, tag check), and sealing then opening any text.
#include "rtsp/framing.h"

#include "fuzz_support.h"

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const crypto::aes_t key(16, 0x3C);
  crypto::cipher::gcm_t cipher {key, false};
  std::vector<std::uint8_t> plain;
  if (size >= rtsp_stream::encrypted_header_size) {
    const auto header = rtsp_stream::read_frame_header(data);
    const bool opened = rtsp_stream::open_client_frame(cipher, data, size, plain);
    fuzz::check(!opened || rtsp_stream::acceptable_frame_header(header), "opened a frame that breaks the header rules");
    fuzz::check(!opened || plain.size() == header.length, "plain text length differs from the header");
  } else {
    fuzz::check(!rtsp_stream::open_client_frame(cipher, data, size, plain), "opened a frame shorter than its header");
  }

  const std::string_view text {reinterpret_cast<const char *>(data), std::min<std::size_t>(size, rtsp_stream::max_encrypted_payload)};
  const std::uint32_t seq = size >= 4 ? (std::uint32_t {data[0]} << 24 | std::uint32_t {data[1]} << 16 | std::uint32_t {data[2]} << 8 | data[3]) : 0;
  const auto frame = rtsp_stream::seal_frame(cipher, seq, rtsp_stream::direction_client, text);
  fuzz::check(frame.size() == rtsp_stream::encrypted_header_size + text.size(), "sealed frame has the wrong size");
  fuzz::check(rtsp_stream::open_client_frame(cipher, reinterpret_cast<const std::uint8_t *>(frame.data()), frame.size(), plain),
              "a sealed frame did not open");
  fuzz::check(std::string_view {reinterpret_cast<const char *>(plain.data()), plain.size()} == text, "round trip changed the text");
  return 0;
}
