// Encrypted RTSP frames: IVs, header limits, tags, and interoperation with
// the test client's own AES-GCM implementation.
#include "rtsp/framing.h"

#include <gtest/gtest.h>

#include "support/rtsp_client.h"

namespace {

  const crypto::aes_t key(16, 0x5A);

  TEST(rtsp_framing, iv_layout) {
    const auto iv = rtsp_stream::frame_iv(1, rtsp_stream::direction_host);
    EXPECT_EQ(iv, (crypto::aes_t {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x48, 0x52}));
    EXPECT_EQ(rtsp_stream::frame_iv(0x01020304, rtsp_stream::direction_client),
              (crypto::aes_t {4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0x43, 0x52}));
  }

  TEST(rtsp_framing, header_limits) {
    struct {
      std::uint32_t word;
      bool ok;
    } const cases[] {
      {0x80000000u + 2023, true},
      {0x80000000u + 2024, false},
      {0x80000000u, true},
      {2023, false},  // no encrypted bit
      {0xFFFFFFFFu, false},
    };
    for (const auto &c : cases) {
      const std::uint8_t header[8] {static_cast<std::uint8_t>(c.word >> 24), static_cast<std::uint8_t>(c.word >> 16),
                                    static_cast<std::uint8_t>(c.word >> 8), static_cast<std::uint8_t>(c.word), 0, 0, 0, 9};
      const auto h = rtsp_stream::read_frame_header(header);
      EXPECT_EQ(h.seq, 9u);
      EXPECT_EQ(rtsp_stream::acceptable_frame_header(h), c.ok) << std::hex << c.word;
    }
  }

  TEST(rtsp_framing, host_frame_opens_with_the_client_and_back) {
    crypto::cipher::gcm_t cipher {key, false};
    const std::string text(40, 'x');
    const auto frame = rtsp_stream::seal_host_frame(cipher, 1, text);
    ASSERT_EQ(frame.size(), 64u);
    EXPECT_EQ(frame.substr(0, 4), std::string("\x80\x00\x00\x28", 4));
    EXPECT_EQ(frame.substr(4, 4), std::string("\x00\x00\x00\x01", 4));
    std::uint32_t seq = 0;
    const std::vector<std::uint8_t> raw_key(key.begin(), key.end());
    EXPECT_EQ(test_support::open_rtsp_frame(raw_key, frame, 'H', &seq), text);
    EXPECT_EQ(seq, 1u);
    EXPECT_FALSE(test_support::open_rtsp_frame(raw_key, frame, 'C')) << "the direction is part of the IV";

    const auto client = test_support::seal_rtsp_frame(raw_key, 7, 'C', "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    std::vector<std::uint8_t> plain;
    ASSERT_TRUE(rtsp_stream::open_client_frame(cipher, reinterpret_cast<const std::uint8_t *>(client.data()), client.size(), plain));
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    // The same sequence number again still verifies: client numbers only build IVs.
    ASSERT_TRUE(rtsp_stream::open_client_frame(cipher, reinterpret_cast<const std::uint8_t *>(client.data()), client.size(), plain));
  }

  TEST(rtsp_framing, tampered_or_misframed_client_frames_fail) {
    crypto::cipher::gcm_t cipher {key, false};
    const std::vector<std::uint8_t> raw_key(key.begin(), key.end());
    const auto good = test_support::seal_rtsp_frame(raw_key, 3, 'C', "PLAY x RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    std::vector<std::uint8_t> plain;
    auto flipped_tag = good;
    flipped_tag[8] ^= 0x01;
    auto flipped_text = good;
    flipped_text.back() ^= 0x80;
    auto other_seq = good;
    other_seq[7] ^= 0x01;
    const auto other_key = test_support::seal_rtsp_frame(std::vector<std::uint8_t>(16, 1), 3, 'C', "PLAY x RTSP/1.0\r\nCSeq: 5\r\n\r\n");
    for (const auto &frame : {flipped_tag, flipped_text, other_seq, other_key, good.substr(0, good.size() - 1), good.substr(0, 10)}) {
      EXPECT_FALSE(rtsp_stream::open_client_frame(cipher, reinterpret_cast<const std::uint8_t *>(frame.data()), frame.size(), plain));
    }
  }

}  // namespace
