// Audio datagrams on the wire: RTP headers, sequence numbers and timestamps,
// AES-CBC sizes and IVs, and the two parity packets after every four.
#include "stream/audio_broadcast.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <vector>

#include "stream/config.h"
#include "stream/session.h"

namespace {

  using bytes_t = std::vector<std::uint8_t>;

  struct datagram_t {
    bytes_t header;
    bytes_t payload;
  };

  std::uint32_t be32(const bytes_t &b, std::size_t at) {
    return (std::uint32_t {b[at]} << 24) | (std::uint32_t {b[at + 1]} << 16) | (std::uint32_t {b[at + 2]} << 8) | b[at + 3];
  }

  std::uint16_t be16(const bytes_t &b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
  }

  struct audio_wire: testing::Test {
    stream::audio_sender_t sender;
    std::shared_ptr<stream::session_t> session = std::make_shared<stream::session_t>();
    std::vector<datagram_t> sent;

    void SetUp() override {
      auto &a = session->audio;
      a.shards.assign(6 * stream::audio_shard_size, 0);
      for (std::size_t i = 0; i < 6; ++i) {
        a.shards_p[i] = a.shards.data() + i * stream::audio_shard_size;
      }
      session->config.audio.packet_duration = 5;
      ASSERT_TRUE(sender.valid());
    }

    void send(const bytes_t &opus) {
      ASSERT_TRUE(sender.send_packet(*session, opus, [&](std::span<const std::uint8_t> h, std::span<const std::uint8_t> p) {
        sent.push_back({{h.begin(), h.end()}, {p.begin(), p.end()}});
      }));
    }
  };

  TEST_F(audio_wire, a_group_of_four_then_two_parity_packets) {
    for (int i = 0; i < 4; ++i) {
      send({static_cast<std::uint8_t>(i == 0 ? 1 : 0)});
    }
    ASSERT_EQ(sent.size(), 6u);
    for (std::uint16_t s = 0; s < 4; ++s) {
      const auto &h = sent[s].header;
      ASSERT_EQ(h.size(), 12u);
      EXPECT_EQ(h[0], 0x80);
      EXPECT_EQ(h[1], 0x61);
      EXPECT_EQ(be16(h, 2), s);
      EXPECT_EQ(be32(h, 4), 5u * s) << "timestamps advance by the packet duration";
      EXPECT_EQ(be32(h, 8), 0u);
    }
    // Parity of payloads 01 00 00 00 is the first column of the matrix.
    const std::uint8_t parity[2] {0x77, 0xC7};
    for (int i = 0; i < 2; ++i) {
      const auto &h = sent[4 + i].header;
      ASSERT_EQ(h.size(), 24u);
      EXPECT_EQ(h[0], 0x80);
      EXPECT_EQ(h[1], 0x7F);
      EXPECT_EQ(be16(h, 2), 4 + i) << "the sequence numbers of the next two data packets";
      EXPECT_EQ(be32(h, 4), 0u);
      EXPECT_EQ(h[12], i);
      EXPECT_EQ(h[13], 0x61);
      EXPECT_EQ(be16(h, 14), 0) << "base sequence number";
      EXPECT_EQ(be32(h, 16), 0u) << "base timestamp";
      ASSERT_EQ(sent[4 + i].payload.size(), 1u);
      EXPECT_EQ(sent[4 + i].payload[0], parity[i]);
    }
  }

  TEST_F(audio_wire, parity_table) {
    const struct {
      std::uint8_t payloads[4];
      std::uint8_t parity[2];
    } cases[] {
      {{0, 0, 0, 1}, {0x0E, 0x6C}},
      {{0, 0, 0, 0}, {0x00, 0x00}},
      {{0, 1, 0, 0}, {0x40, 0xA7}},
    };
    for (const auto &c : cases) {
      sent.clear();
      for (auto p : c.payloads) {
        send({p});
      }
      ASSERT_EQ(sent.size(), 6u);
      EXPECT_EQ(sent[4].payload[0], c.parity[0]);
      EXPECT_EQ(sent[5].payload[0], c.parity[1]);
    }
  }

  TEST_F(audio_wire, sequence_wraps_without_breaking_groups_and_sessions_count_apart) {
    session->audio.sequence_number = 65532;
    session->audio.timestamp = 100;
    auto other = std::make_shared<stream::session_t>();
    other->audio.shards.assign(6 * stream::audio_shard_size, 0);
    for (std::size_t i = 0; i < 6; ++i) {
      other->audio.shards_p[i] = other->audio.shards.data() + i * stream::audio_shard_size;
    }
    other->config.audio.packet_duration = 10;
    std::vector<datagram_t> other_sent;
    const auto other_send = [&](std::span<const std::uint8_t> h, std::span<const std::uint8_t> p) {
      other_sent.push_back({{h.begin(), h.end()}, {p.begin(), p.end()}});
    };
    for (int i = 0; i < 4; ++i) {
      send({7});
      ASSERT_TRUE(sender.send_packet(*other, bytes_t {9}, other_send));
    }
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(be16(sent[3].header, 2), 65535);
    EXPECT_EQ(be16(sent[4].header, 2), 0) << "parity takes the next numbers, wrapping";
    EXPECT_EQ(be16(sent[4].header, 14), 65532);
    EXPECT_EQ(be32(sent[4].header, 16), 100u);
    EXPECT_EQ(session->audio.sequence_number, 0);
    ASSERT_EQ(other_sent.size(), 6u);
    EXPECT_EQ(be16(other_sent[3].header, 2), 3);
    EXPECT_EQ(be32(other_sent[3].header, 4), 30u);
  }

  TEST_F(audio_wire, encrypted_payload_sizes_and_ivs) {
    session->config.encryption_flags = stream::encryption_audio;
    const crypto::aes_t key(16, 0x24);
    session->audio.cipher = crypto::cipher::cbc_t {key, true};
    session->audio.av_ri_key_id = 0xFFFFFFFE;
    const struct {
      std::size_t plain;
      std::size_t sealed;
    } sizes[] {{20, 32}, {32, 48}, {1, 16}, {1400, 1408}};
    std::uint16_t s = 0;
    for (const auto &c : sizes) {
      sent.clear();
      const bytes_t opus(c.plain, 0x5A);
      send(opus);
      ASSERT_FALSE(sent.empty());
      const auto &payload = sent[0].payload;
      EXPECT_EQ(payload.size(), c.sealed);
      // Decrypts with IV bytes 0-3 = key id + sequence number (mod 2^32).
      std::uint8_t iv[16] {};
      const std::uint32_t id = 0xFFFFFFFEu + s;
      iv[0] = id >> 24;
      iv[1] = id >> 16;
      iv[2] = id >> 8;
      iv[3] = id;
      auto *ctx = EVP_CIPHER_CTX_new();
      bytes_t plain(payload.size() + 16);
      int n = 0;
      int f = 0;
      ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv), 1);
      ASSERT_EQ(EVP_DecryptUpdate(ctx, plain.data(), &n, payload.data(), static_cast<int>(payload.size())), 1);
      EXPECT_EQ(EVP_DecryptFinal_ex(ctx, plain.data() + n, &f), 1) << "sequence " << s;
      EVP_CIPHER_CTX_free(ctx);
      plain.resize(static_cast<std::size_t>(n + f));
      EXPECT_EQ(plain, opus);
      ++s;
    }
  }

  TEST_F(audio_wire, a_muted_session_or_an_oversized_packet_sends_nothing) {
    auto muted = std::make_shared<stream::session_t>();
    EXPECT_TRUE(sender.send_packet(*muted, bytes_t(10), [&](auto, auto) {
      ADD_FAILURE() << "nothing is sent for a session without shards";
    }));
    EXPECT_TRUE(sender.send_packet(*session, bytes_t(1401), [&](auto, auto) {
      ADD_FAILURE() << "a packet larger than the encoder makes is not sent";
    }));
    EXPECT_EQ(session->audio.sequence_number, 0);
  }

}  // namespace
