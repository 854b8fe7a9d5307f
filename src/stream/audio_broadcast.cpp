// The audio broadcast thread: RTP packets, AES-CBC sealing and the parity
// of each group of four.
#include "stream/audio_broadcast.h"

#include <cstring>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <pthread.h>

#include "audio/audio.h"
#include "foundation/logging.h"
#include "foundation/udp_send.h"
#include "platform/linux/services.h"
#include "stream/config.h"
#include "stream/fec/reed_solomon.h"
#include "stream/session.h"

namespace stream {

  namespace {
    // Parity rows of the 4+2 code the clients decode with.
    constexpr std::uint8_t parity_rows[2][4] {
      {0x77, 0x40, 0x38, 0x0E},
      {0xC7, 0xA7, 0x0D, 0x6C},
    };

    void put16_be(std::uint8_t *p, std::uint16_t v) {
      p[0] = static_cast<std::uint8_t>(v >> 8);
      p[1] = static_cast<std::uint8_t>(v);
    }

    void put32_be(std::uint8_t *p, std::uint32_t v) {
      p[0] = static_cast<std::uint8_t>(v >> 24);
      p[1] = static_cast<std::uint8_t>(v >> 16);
      p[2] = static_cast<std::uint8_t>(v >> 8);
      p[3] = static_cast<std::uint8_t>(v);
    }

    // Encrypts into `out` with the session's CBC context (made once);
    // the ciphertext length, or -1.
    int seal(crypto::cipher::cbc_t &cipher, const std::uint8_t *iv, std::span<const std::uint8_t> plain, std::uint8_t *out) {
      if (!cipher.encrypt_ctx) {
        if (cipher.key.size() < 16) {
          return -1;
        }
        cipher.encrypt_ctx.reset(EVP_CIPHER_CTX_new());
        if (!cipher.encrypt_ctx || EVP_EncryptInit_ex(cipher.encrypt_ctx.get(), EVP_aes_128_cbc(), nullptr, cipher.key.data(), iv) != 1) {
          cipher.encrypt_ctx.reset();
          ERR_clear_error();
          return -1;
        }
        EVP_CIPHER_CTX_set_padding(cipher.encrypt_ctx.get(), cipher.padding ? 1 : 0);
      }
      auto *ctx = cipher.encrypt_ctx.get();
      int update = 0;
      int final_len = 0;
      if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) != 1 ||
          EVP_EncryptUpdate(ctx, out, &update, plain.data(), static_cast<int>(plain.size())) != 1 ||
          EVP_EncryptFinal_ex(ctx, out + update, &final_len) != 1) {
        ERR_clear_error();
        return -1;
      }
      return update + final_len;
    }
  }  // namespace

  audio_sender_t::audio_sender_t():
      rs_ {fec::rs_new ? fec::rs_new(4, 2) : nullptr} {
    if (rs_ != nullptr) {
      std::memcpy(rs_->matrix, parity_rows, sizeof(parity_rows));
    }
    header_[0] = 0x80;
    header_[1] = 0x61;
  }

  audio_sender_t::~audio_sender_t() {
    if (rs_ != nullptr && fec::rs_release) {
      fec::rs_release(rs_);
    }
  }

  bool audio_sender_t::send_packet(session_t &session, std::span<const std::uint8_t> opus, const send_t &send) {
    auto &a = session.audio;
    if (a.shards.size() < 6 * audio_shard_size || opus.size() > audio::max_packet_size) {
      // A muted session has no shards; an oversized packet cannot be ours.
      return true;
    }
    const std::uint16_t s = a.sequence_number;
    const std::uint32_t t = a.timestamp;
    put32_be(iv_, a.av_ri_key_id + s);
    std::uint8_t *shard = a.shards_p[s % 4];

    std::size_t length;
    if (session.config.encryption_flags & encryption_audio) {
      const int sealed = seal(a.cipher, iv_, opus, shard);
      if (sealed < 0) {
        QM_LOG(error) << "Couldn't encode audio packet";
        return false;
      }
      length = static_cast<std::size_t>(sealed);
    } else {
      std::memcpy(shard, opus.data(), opus.size());
      length = opus.size();
    }

    QM_LOG(verbose) << "Audio [seq " << s << ", pts " << t << "] ::  send...";
    a.sequence_number = static_cast<std::uint16_t>(s + 1);
    a.timestamp = t + static_cast<std::uint32_t>(session.config.audio.packet_duration);

    put16_be(header_ + 2, s);
    put32_be(header_ + 4, t);
    send({header_, audio_rtp_header_size}, {shard, length});

    auto &fec = a.fec_packet;
    if (s % 4 == 0) {
      fec.base_sequence_number = s;
      fec.base_timestamp = t;
    }
    if (s % 4 == 3 && rs_ != nullptr) {
      if (fec::rs_encode(rs_, a.shards_p.data(), 6, static_cast<int>(length)) != 0) {
        return true;
      }
      std::uint8_t header[audio_fec_header_size] {};
      for (int i = 0; i < 2; ++i) {
        header[0] = fec.header;
        header[1] = fec.packet_type;
        put16_be(header + 2, static_cast<std::uint16_t>(s + 1 + i));
        put32_be(header + 4, 0);
        put32_be(header + 8, 0);
        header[12] = static_cast<std::uint8_t>(i);
        header[13] = fec.payload_type;
        put16_be(header + 14, fec.base_sequence_number);
        put32_be(header + 16, fec.base_timestamp);
        put32_be(header + 20, 0);
        send({header, audio_fec_header_size}, {a.shards_p[4 + i], length});
        QM_LOG(verbose) << "Audio FEC [" << (s & ~3) << " " << i << "] ::  send...";
      }
    }
    return true;
  }

  void audioBroadcastThread(boost::asio::ip::udp::socket &sock) {
    auto broadcast_shutdown = mail::process_mail->event<bool>(mail::broadcast_shutdown);
    auto packets = mail::process_mail->queue<audio::packet_t>(mail::audio_packets);
    {
      audio_sender_t sender;
      pthread_setname_np(pthread_self(), "stream::audioBr");
      platf::set_thread_priority(2);
      const int fd = sock.native_handle();

      while (auto packet = packets->pop()) {
        if (broadcast_shutdown->peek()) {
          break;
        }
        auto &[session, bytes] = *packet;
        if (!session) {
          continue;
        }
        const auto &peer = session->audio.peer;
        const auto target = peer.address();
        const auto source = session->media_source();
        const auto send = [&](std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload) {
          platf::send_udp({header.data(), header.size(), payload.data(), payload.size(), fd, target, peer.port(), source});
        };
        try {
          if (!sender.send_packet(*session, {bytes.begin(), bytes.end()}, send)) {
            break;
          }
        } catch (const std::exception &e) {
          QM_LOG(error) << "Broadcast audio failed " << e.what();
          std::this_thread::sleep_for(std::chrono::milliseconds {100});
        }
      }
    }
    broadcast_shutdown->raise(true);
  }

}  // namespace stream
