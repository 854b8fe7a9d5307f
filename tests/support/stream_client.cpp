// The stream client: launch, RTSP, pings, control stream, video and audio.
#include "support/stream_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <isa-l/erasure_code.h>
#include <openssl/evp.h>
#include <opus/opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sstream>

#include "support/enet_client.h"
#include "support/rtsp_client.h"
#include "support/video_shard_client.h"

namespace test_support {

  namespace {

    using namespace std::chrono_literals;
    using clock_t_ = std::chrono::steady_clock;

    constexpr std::uint16_t idx_encrypted = 0x0001;
    constexpr std::uint16_t idx_termination = 0x0100;
    constexpr std::uint16_t idx_termination_host = 0x0109;
    constexpr std::uint16_t idx_periodic_ping = 0x0200;
    constexpr std::uint16_t idx_request_idr_frame = 0x0302;
    constexpr std::uint16_t idx_input_data = 0x0206;

    // The fixed parity rows of the audio stream's 4+2 code.
    constexpr std::uint8_t audio_parity_rows[2][4] {{0x77, 0x40, 0x38, 0x0E}, {0xC7, 0xA7, 0x0D, 0x6C}};

    void put_le16(std::vector<std::uint8_t> &out, std::uint16_t v) {
      out.push_back(static_cast<std::uint8_t>(v));
      out.push_back(static_cast<std::uint8_t>(v >> 8));
    }

    void put_le32(std::vector<std::uint8_t> &out, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      }
    }

    void put_be32(std::vector<std::uint8_t> &out, std::uint32_t v) {
      for (int i = 3; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
      }
    }

    std::uint16_t le16(const std::uint8_t *p) {
      return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
    }

    std::uint16_t be16(const std::uint8_t *p) {
      return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    }

    std::uint32_t be32(const std::uint8_t *p) {
      return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) | (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
    }

    using evp_ctx_t = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

    // AES-128-GCM with a 12-byte IV; the tag goes to / comes from `tag`.
    bool gcm_seal(const std::uint8_t *key, const std::uint8_t *iv, const std::vector<std::uint8_t> &plain, std::uint8_t *tag,
                  std::vector<std::uint8_t> &out) {
      evp_ctx_t ctx {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
      out.resize(plain.size());
      int len = 0;
      int final_len = 0;
      return EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
             EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) == 1 &&
             EVP_EncryptUpdate(ctx.get(), out.data(), &len, plain.data(), static_cast<int>(plain.size())) == 1 &&
             EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &final_len) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
    }

    std::optional<std::vector<std::uint8_t>> gcm_open(const std::uint8_t *key, const std::uint8_t *iv, const std::uint8_t *tag,
                                                      const std::uint8_t *cipher, std::size_t size) {
      evp_ctx_t ctx {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
      std::vector<std::uint8_t> out(size + 16);
      int len = 0;
      int final_len = 0;
      const bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) == 1 &&
                      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) == 1 &&
                      EVP_DecryptUpdate(ctx.get(), out.data(), &len, cipher, static_cast<int>(size)) == 1 &&
                      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t *>(tag)) == 1 &&
                      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) == 1;
      if (!ok) {
        return std::nullopt;
      }
      out.resize(static_cast<std::size_t>(len + final_len));
      return out;
    }

    std::optional<std::vector<std::uint8_t>> cbc_open(const std::uint8_t *key, const std::uint8_t *iv, const std::uint8_t *cipher, std::size_t size) {
      if (size == 0 || size % 16 != 0) {
        return std::nullopt;
      }
      evp_ctx_t ctx {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
      std::vector<std::uint8_t> out(size + 16);
      int len = 0;
      int final_len = 0;
      const bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
                      EVP_DecryptUpdate(ctx.get(), out.data(), &len, cipher, static_cast<int>(size)) == 1 &&
                      EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &final_len) == 1;
      if (!ok) {
        return std::nullopt;
      }
      out.resize(static_cast<std::size_t>(len + final_len));
      return out;
    }

    // A UDP socket on the loopback address towards one host port.
    int open_udp(const std::string &address) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        return -1;
      }
      // Whole key frames arrive in one burst; a small buffer would lose them.
      int size = 16 * 1024 * 1024;
      if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) != 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
      }
      sockaddr_in local {};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &local.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof(local)) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    }

    void send_udp(int fd, const std::string &address, std::uint16_t port, const std::string &bytes) {
      sockaddr_in to {};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
      ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
    }

    std::string hex_of(const std::array<std::uint8_t, 16> &key) {
      static const char digits[] = "0123456789ABCDEF";
      std::string out;
      for (auto b : key) {
        out += digits[b >> 4];
        out += digits[b & 15];
      }
      return out;
    }

  }  // namespace

  struct stream_client_t::impl_t {
    stream_options_t options;
    int video_fd = -1;
    int audio_fd = -1;
    std::unique_ptr<enet_client_t> control;

    mutable std::mutex mutex;  // guards everything below that other threads read
    stream_stats_t stats;
    std::function<void(const frame_info_t &)> frame_callback;
    std::function<void(const decoded_frame_t &)> picture_callback;
    std::function<void(std::uint16_t, const std::vector<std::uint8_t> &)> control_callback;
    std::vector<std::int16_t> pcm;
    std::deque<std::pair<std::uint16_t, std::vector<std::uint8_t>>> outgoing;  // control messages to send
    bool connected = false;

    // Video state, the client thread's own.
    std::optional<bytes_t> video_key;
    std::size_t shard_size = 0;
    std::unique_ptr<video_frame_collector_t> collector;
    struct frame_track_t {
      int block_count = 0;
      std::map<int, std::pair<int, std::set<int>>> blocks;  // index -> (data shards, shards seen)
      std::size_t shards = 0;
      clock_t_::time_point first;
      clock_t_::time_point last;
      std::uint32_t rtp_timestamp = 0;
    };
    std::map<std::uint32_t, frame_track_t> frames;
    std::optional<std::uint32_t> newest_frame;  // highest frame index seen
    std::set<std::uint32_t> finished;  // complete or given up, recent ones only
    bool waiting_for_key = true;  // decode nothing before the first key frame
    clock_t_::time_point last_idr_request {};

    AVCodecContext *decoder = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *picture = nullptr;
    SwsContext *scaler = nullptr;

    // Audio state.
    OpusDecoder *opus = nullptr;
    struct audio_group_t {
      std::array<std::optional<std::vector<std::uint8_t>>, 4> data;  // payloads as received
      std::array<std::optional<std::vector<std::uint8_t>>, 2> parity;
    };
    std::map<std::int64_t, audio_group_t> audio_groups;  // by extended sequence / 4
    std::optional<std::int64_t> audio_last_ext;  // extended sequence of the newest packet
    std::optional<std::int64_t> audio_next_group;  // the next group to play

    // Control stream.
    std::uint32_t control_seq = 0;
    std::array<std::uint8_t, 16> input_iv {};  // the launch IV, then each input message's last 16 bytes

    ~impl_t() {
      if (scaler) {
        sws_freeContext(scaler);
      }
      av_frame_free(&picture);
      av_packet_free(&packet);
      avcodec_free_context(&decoder);
      if (opus) {
        opus_decoder_destroy(opus);
      }
      if (video_fd >= 0) {
        ::close(video_fd);
      }
      if (audio_fd >= 0) {
        ::close(audio_fd);
      }
    }

    template<class F>
    void update(F &&f) {
      std::lock_guard lock {mutex};
      f(stats);
    }

    // ---- control ----

    // One message as the host reads it: plain (type + payload) or the
    // encrypted wrapper around the framed form.
    std::optional<std::vector<std::uint8_t>> encode_control(std::uint16_t type, const std::vector<std::uint8_t> &payload) {
      std::vector<std::uint8_t> framed;
      put_le16(framed, type);
      if (!options.encrypt_control) {
        framed.insert(framed.end(), payload.begin(), payload.end());
        return framed;
      }
      put_le16(framed, static_cast<std::uint16_t>(payload.size()));
      framed.insert(framed.end(), payload.begin(), payload.end());
      const std::uint32_t seq = control_seq++;
      std::uint8_t iv[12] {};
      for (int i = 0; i < 4; ++i) {
        iv[i] = static_cast<std::uint8_t>(seq >> (8 * i));
      }
      iv[10] = 'C';
      iv[11] = 'C';
      std::uint8_t tag[16];
      std::vector<std::uint8_t> cipher;
      if (!gcm_seal(options.key.data(), iv, framed, tag, cipher)) {
        return std::nullopt;
      }
      std::vector<std::uint8_t> wrapper;
      put_le16(wrapper, idx_encrypted);
      put_le16(wrapper, static_cast<std::uint16_t>(4 + 16 + cipher.size()));
      put_le32(wrapper, seq);
      wrapper.insert(wrapper.end(), tag, tag + 16);
      wrapper.insert(wrapper.end(), cipher.begin(), cipher.end());
      return wrapper;
    }

    bool send_now(std::uint16_t type, const std::vector<std::uint8_t> &payload) {
      auto bytes = encode_control(type, payload);
      return bytes && control && control->send(0, *bytes, enet_delivery_e::reliable);
    }

    // A message from the host on `channel`: framed, inside a wrapper when
    // encrypted.
    void on_control(const std::vector<std::uint8_t> &bytes, std::uint8_t channel) {
      if (bytes.size() < 4) {
        return;
      }
      std::vector<std::uint8_t> framed = bytes;
      if (le16(bytes.data()) == idx_encrypted) {
        if (bytes.size() < 24 || le16(bytes.data() + 2) + 4u != bytes.size()) {
          return;
        }
        std::uint8_t iv[12] {};
        std::memcpy(iv, bytes.data() + 4, 4);
        iv[10] = 'H';
        iv[11] = 'C';
        auto plain = gcm_open(options.key.data(), iv, bytes.data() + 8, bytes.data() + 24, bytes.size() - 24);
        if (!plain || plain->size() < 4) {
          return;
        }
        framed = std::move(*plain);
      }
      const auto type = le16(framed.data());
      std::function<void(std::uint16_t, const std::vector<std::uint8_t> &)> callback;
      {
        std::lock_guard lock {mutex};
        callback = control_callback;
      }
      if (callback) {
        // The host frames each message as type, length, payload.
        callback(type, std::vector<std::uint8_t>(framed.begin() + 4, framed.end()));
      }
      update([&](stream_stats_t &s) {
        ++s.control_messages;
        if (type == idx_termination_host || type == idx_termination) {
          s.host_terminated = true;
          s.termination_reason = framed.size() >= 8 ? be32(framed.data() + 4) : 0;
          s.termination_message = framed;
          s.termination_channel = channel;
          s.termination_encrypted = le16(bytes.data()) == idx_encrypted;
        }
      });
    }

    // ---- video ----

    void ask_for_key_frame(bool because_of_loss) {
      if (because_of_loss && !options.request_idr_on_loss) {
        return;
      }
      const auto now = clock_t_::now();
      // One request per loss burst: the key frame takes a moment to come.
      if (because_of_loss && now - last_idr_request < 200ms) {
        return;
      }
      last_idr_request = now;
      if (send_now(idx_request_idr_frame, {})) {
        update([](stream_stats_t &s) { ++s.idr_requests; });
      }
    }

    void frame_lost(std::uint32_t count) {
      update([&](stream_stats_t &s) { s.frames_lost += count; });
      waiting_for_key = true;
      ask_for_key_frame(true);
    }

    void on_video_datagram(const bytes_t &datagram) {
      update([](stream_stats_t &s) { ++s.video_datagrams; });
      const std::size_t size = video_key ? datagram.size() - std::min<std::size_t>(datagram.size(), 32) : datagram.size();
      if (size < 32 + 8) {
        update([](stream_stats_t &s) { ++s.video_rejected; });
        return;
      }
      auto shard = open_datagram(datagram, video_key);
      if (!shard || (shard->header.rtp_flags & 0x80) == 0) {
        update([](stream_stats_t &s) { ++s.video_rejected; });
        return;
      }
      if (!collector) {
        shard_size = size;
        collector = std::make_unique<video_frame_collector_t>(shard_size);
      }
      if (size != shard_size) {
        update([](stream_stats_t &s) { ++s.video_rejected; });
        return;
      }
      const auto &h = shard->header;
      const std::uint32_t index = h.frame_index;
      if (finished.count(index) || (newest_frame && static_cast<std::int32_t>(index - *newest_frame) < -64)) {
        return;  // a late shard of a frame already done with
      }
      if (!newest_frame) {
        newest_frame = index;
      } else if (static_cast<std::int32_t>(index - *newest_frame) > 0) {
        // Frames before the previous one that are still incomplete are lost
        // (shards of one frame are sent together), and so are frames of
        // which not a single shard arrived.
        const std::uint32_t skipped = index - *newest_frame - 1;
        newest_frame = index;
        if (skipped > 0) {
          frame_lost(skipped);
        }
        for (auto it = frames.begin(); it != frames.end();) {
          if (static_cast<std::int32_t>(index - it->first) > 1) {
            finished.insert(it->first);
            collector->erase(it->first);
            it = frames.erase(it);
            frame_lost(1);
          } else {
            ++it;
          }
        }
      }
      const int k = h.data_shards();
      const int m = parity_for(k, h.percentage());
      if (k <= 0 || h.shard_in_block() >= k + m) {
        update([](stream_stats_t &s) { ++s.video_rejected; });
        return;
      }
      auto &track = frames[index];
      const auto now = clock_t_::now();
      if (track.shards == 0) {
        track.first = now;
        track.rtp_timestamp = h.timestamp;
      }
      track.last = now;
      ++track.shards;
      track.block_count = h.block_count();
      auto &block = track.blocks[h.block_index()];
      block.first = k;
      block.second.insert(h.shard_in_block());
      collector->add(*shard);

      // Complete once every block holds as many shards as it has data shards.
      if (static_cast<int>(track.blocks.size()) < track.block_count) {
        return;
      }
      for (const auto &[bi, b] : track.blocks) {
        if (static_cast<int>(b.second.size()) < b.first) {
          return;
        }
      }
      std::size_t rebuilt = 0;
      auto payload = collector->payload(index, &rebuilt);
      frame_info_t info;
      info.frame_index = index;
      info.rtp_timestamp = track.rtp_timestamp;
      info.shards = track.shards;
      info.rebuilt_shards = rebuilt;
      info.first_shard = track.first;
      info.last_shard = track.last;
      finished.insert(index);
      collector->erase(index);
      frames.erase(index);
      while (finished.size() > 256) {
        finished.erase(finished.begin());
      }
      if (!payload || payload->size() < 8 || (*payload)[0] != 1) {
        frame_lost(1);
        return;
      }
      info.frame_type = (*payload)[3];
      info.host_latency_ms = le16(payload->data() + 1) / 10.0;
      info.bytes = payload->size() - 8;
      if (options.keep_payload) {
        info.payload.assign(payload->begin() + 8, payload->end());
      }
      const bool key = info.frame_type == 2;
      std::function<void(const frame_info_t &)> callback;
      update([&](stream_stats_t &s) {
        ++s.frames_complete;
        s.frames_recovered += rebuilt > 0 ? 1 : 0;
        s.key_frames += key ? 1 : 0;
        s.last_frame_index = index;
      });
      {
        std::lock_guard lock {mutex};
        callback = frame_callback;
      }
      if (callback) {
        callback(info);
      }
      if (key) {
        waiting_for_key = false;
      }
      if (!options.decode_video) {
        return;
      }
      if (waiting_for_key) {
        update([](stream_stats_t &s) { ++s.frames_skipped; });
        return;
      }
      decode_picture(index, key, payload->data() + 8, payload->size() - 8);
    }

    bool open_decoder() {
      const AVCodecID id = options.video_format == 1 ? AV_CODEC_ID_HEVC : options.video_format == 2 ? AV_CODEC_ID_AV1 : AV_CODEC_ID_H264;
      const AVCodec *codec = avcodec_find_decoder(id);
      if (!codec) {
        return false;
      }
      decoder = avcodec_alloc_context3(codec);
      decoder->thread_count = 1;
      decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
      packet = av_packet_alloc();
      picture = av_frame_alloc();
      return avcodec_open2(decoder, codec, nullptr) == 0;
    }

    void decode_picture(std::uint32_t index, bool key, const std::uint8_t *data, std::size_t size) {
      if (!decoder) {
        return;
      }
      av_packet_unref(packet);
      if (av_new_packet(packet, static_cast<int>(size)) != 0) {
        return;
      }
      std::memcpy(packet->data, data, size);
      if (avcodec_send_packet(decoder, packet) != 0) {
        update([](stream_stats_t &s) { ++s.decode_errors; });
        waiting_for_key = true;
        ask_for_key_frame(true);
        return;
      }
      while (avcodec_receive_frame(decoder, picture) == 0) {
        if (picture->decode_error_flags != 0) {
          update([](stream_stats_t &s) { ++s.decode_errors; });
        }
        update([](stream_stats_t &s) { ++s.frames_decoded; });
        std::function<void(const decoded_frame_t &)> callback;
        {
          std::lock_guard lock {mutex};
          callback = picture_callback;
        }
        if (callback) {
          decoded_frame_t out;
          out.frame_index = index;
          out.key_frame = key;
          out.width = picture->width;
          out.height = picture->height;
          out.decoded_at = clock_t_::now();
          scaler = sws_getCachedContext(scaler, picture->width, picture->height, static_cast<AVPixelFormat>(picture->format), picture->width,
                                        picture->height, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
          if (scaler) {
            out.rgb.resize(static_cast<std::size_t>(picture->width) * picture->height * 3);
            std::uint8_t *planes[1] {out.rgb.data()};
            int strides[1] {picture->width * 3};
            sws_scale(scaler, picture->data, picture->linesize, 0, picture->height, planes, strides);
            callback(out);
          }
        }
        av_frame_unref(picture);
      }
    }

    // ---- audio ----

    void on_audio_datagram(const std::vector<std::uint8_t> &d) {
      update([](stream_stats_t &s) { ++s.audio_datagrams; });
      if (d.size() < 12 || d[0] != 0x80) {
        update([](stream_stats_t &s) { ++s.audio_rejected; });
        return;
      }
      const std::uint8_t type = d[1];
      std::uint16_t seq = be16(d.data() + 2);
      bool parity = false;
      int parity_index = 0;
      if (type == 0x7F) {
        if (d.size() < 24 || d[12] > 1) {
          update([](stream_stats_t &s) { ++s.audio_rejected; });
          return;
        }
        parity = true;
        parity_index = d[12];
        seq = be16(d.data() + 14);  // the group's first data packet
      } else if (type != 0x61) {
        update([](stream_stats_t &s) { ++s.audio_rejected; });
        return;
      }
      // Extend the 16-bit sequence number so groups stay ordered across the wrap.
      std::int64_t ext = seq;
      if (audio_last_ext) {
        const auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq - static_cast<std::uint16_t>(*audio_last_ext)));
        ext = *audio_last_ext + delta;
      }
      if (!parity && (!audio_last_ext || ext > *audio_last_ext)) {
        audio_last_ext = ext;
      } else if (!audio_last_ext) {
        audio_last_ext = ext;
      }
      const std::int64_t group_index = ext >= 0 ? ext / 4 : (ext - 3) / 4;
      if (!audio_next_group || group_index - *audio_next_group > 1000) {
        audio_next_group = group_index;  // the first packet, or a jump no concealment could cover
      }
      update([&](stream_stats_t &s) { ++(parity ? s.audio_parity : s.audio_packets); });
      if (group_index < *audio_next_group) {
        return;  // that group was played already
      }
      auto &group = audio_groups[group_index];
      std::vector<std::uint8_t> payload(d.begin() + (parity ? 24 : 12), d.end());
      if (parity) {
        group.parity[static_cast<std::size_t>(parity_index)] = std::move(payload);
      } else {
        group.data[static_cast<std::size_t>(seq % 4)] = std::move(payload);
      }
      // A data packet of a later group means the earlier groups are over
      // (their parity follows their fourth packet).
      if (!parity) {
        while (*audio_next_group < group_index) {
          play_group(*audio_next_group);
          ++*audio_next_group;
        }
        if (seq % 4 == 3 && group.data[0] && group.data[1] && group.data[2]) {
          play_group(group_index);  // whole: no need to wait for parity
          ++*audio_next_group;
        }
      }
    }

    // Rebuilds up to two missing payloads of a group from its parity, then
    // decrypts and decodes the four packets in order.
    void play_group(std::int64_t group_index) {
      auto it = audio_groups.find(group_index);
      if (it == audio_groups.end()) {
        update([](stream_stats_t &s) { s.audio_lost += 4; });
        conceal(4);
        return;
      }
      auto group = std::move(it->second);
      audio_groups.erase(it);
      std::vector<int> missing;
      for (int i = 0; i < 4; ++i) {
        if (!group.data[static_cast<std::size_t>(i)]) {
          missing.push_back(i);
        }
      }
      const int parities = (group.parity[0] ? 1 : 0) + (group.parity[1] ? 1 : 0);
      if (!missing.empty() && static_cast<int>(missing.size()) <= parities) {
        rebuild_audio(group, missing);
      }
      for (int i = 0; i < 4; ++i) {
        auto &payload = group.data[static_cast<std::size_t>(i)];
        if (!payload) {
          update([](stream_stats_t &s) { ++s.audio_lost; });
          conceal(1);
          continue;
        }
        const auto seq = static_cast<std::uint16_t>(group_index * 4 + i);
        decode_audio(seq, *payload);
      }
    }

    void rebuild_audio(audio_group_t &group, const std::vector<int> &missing) {
      const std::size_t length = group.parity[0] ? group.parity[0]->size() : group.parity[1]->size();
      // Rows of the 6x4 code: identity for the data, then the fixed parity rows.
      std::uint8_t matrix[6][4] {};
      for (int i = 0; i < 4; ++i) {
        matrix[i][i] = 1;
      }
      std::memcpy(matrix[4], audio_parity_rows[0], 4);
      std::memcpy(matrix[5], audio_parity_rows[1], 4);
      std::vector<int> rows;
      std::vector<std::vector<std::uint8_t>> shards;
      for (int r = 0; r < 6 && rows.size() < 4; ++r) {
        const auto &present = r < 4 ? group.data[static_cast<std::size_t>(r)] : group.parity[static_cast<std::size_t>(r - 4)];
        if (present) {
          rows.push_back(r);
          auto shard = *present;
          shard.resize(length, 0);
          shards.push_back(std::move(shard));
        }
      }
      if (rows.size() < 4) {
        return;
      }
      std::uint8_t sub[16];
      std::uint8_t inverse[16];
      for (int r = 0; r < 4; ++r) {
        std::memcpy(sub + r * 4, matrix[rows[static_cast<std::size_t>(r)]], 4);
      }
      if (gf_invert_matrix(sub, inverse, 4) != 0) {
        return;
      }
      for (int lost : missing) {
        std::vector<std::uint8_t> out(length, 0);
        for (int c = 0; c < 4; ++c) {
          const std::uint8_t coefficient = inverse[lost * 4 + c];
          for (std::size_t b = 0; b < length; ++b) {
            out[b] ^= gf_mul(coefficient, shards[static_cast<std::size_t>(c)][b]);
          }
        }
        group.data[static_cast<std::size_t>(lost)] = std::move(out);
        update([](stream_stats_t &s) { ++s.audio_recovered; });
      }
    }

    void decode_audio(std::uint16_t seq, const std::vector<std::uint8_t> &payload) {
      std::vector<std::uint8_t> plain;
      if (options.encrypt_audio) {
        std::uint8_t iv[16] {};
        const std::uint32_t value = options.key_id + seq;
        iv[0] = static_cast<std::uint8_t>(value >> 24);
        iv[1] = static_cast<std::uint8_t>(value >> 16);
        iv[2] = static_cast<std::uint8_t>(value >> 8);
        iv[3] = static_cast<std::uint8_t>(value);
        auto opened = cbc_open(options.key.data(), iv, payload.data(), payload.size());
        if (!opened) {
          update([](stream_stats_t &s) { ++s.audio_rejected; });
          conceal(1);
          return;
        }
        plain = std::move(*opened);
      } else {
        plain = payload;
      }
      if (!opus) {
        return;
      }
      std::int16_t samples[5760 * 2];
      const int n = opus_decode(opus, plain.data(), static_cast<opus_int32>(plain.size()), samples, 5760, 0);
      if (n < 0) {
        update([](stream_stats_t &s) { ++s.audio_rejected; });
        return;
      }
      keep_samples(samples, n);
      update([&](stream_stats_t &s) {
        ++s.audio_decoded;
        s.audio_samples += static_cast<std::uint64_t>(n);
      });
    }

    // Packet-loss concealment keeps the decoded sound in step with time.
    void conceal(int packets) {
      if (!opus) {
        return;
      }
      std::int16_t samples[5760 * 2];
      for (int i = 0; i < packets; ++i) {
        const int n = opus_decode(opus, nullptr, 0, samples, options.audio_packet_ms * 48, 0);
        if (n > 0) {
          keep_samples(samples, n);
        }
      }
    }

    void keep_samples(const std::int16_t *samples, int frames) {
      std::lock_guard lock {mutex};
      if (pcm.size() + static_cast<std::size_t>(frames) * 2 <= options.max_audio_samples) {
        pcm.insert(pcm.end(), samples, samples + frames * 2);
      }
    }
  };

  stream_client_t::stream_client_t(stream_options_t options):
      options_ {std::move(options)},
      impl_ {std::make_unique<impl_t>()} {
    impl_->options = options_;
    // The launch IV: the key id, big-endian, then zeros.
    for (int i = 0; i < 4; ++i) {
      impl_->input_iv[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(options_.key_id >> (24 - 8 * i));
    }
  }

  stream_client_t::~stream_client_t() {
    stop();
  }

  bool stream_client_t::fail(std::string why) {
    error_ = std::move(why);
    return false;
  }

  bool stream_client_t::launch() {
    if (!options_.identity) {
      return fail("no client identity");
    }
    auto applist = gamestream_get(options_.https_port, true, options_.identity, "/applist", {{"uniqueid", options_.uniqueid}});
    auto apps = parse_xml(applist.body);
    if (!apps.ok) {
      return fail("/applist: " + applist.raw);
    }
    for (const auto &app : apps.root.children) {
      const auto *title = app.child("AppTitle");
      const auto *id = app.child("ID");
      if (title && id && title->text == options_.app_title) {
        app_id_ = id->text;
      }
    }
    if (app_id_.empty()) {
      return fail("no application \"" + options_.app_title + "\" in " + applist.body);
    }
    const auto mode = std::to_string(options_.width) + "x" + std::to_string(options_.height) + "x" + std::to_string(options_.fps);
    auto launch = gamestream_get(options_.https_port, true, options_.identity, "/launch",
                                 {{"uniqueid", options_.uniqueid},
                                  {"appid", app_id_},
                                  {"mode", mode},
                                  {"rikey", hex_of(options_.key)},
                                  {"rikeyid", std::to_string(options_.key_id)},
                                  {"localAudioPlayMode", "0"},
                                  {"surroundAudioInfo", "196610"},
                                  {"corever", options_.encrypted_rtsp ? "1" : "0"}});
    auto doc = parse_xml(launch.body);
    const auto *url = doc.ok ? doc.root.child("sessionUrl0") : nullptr;
    if (!url) {
      return fail("/launch: " + launch.raw);
    }
    session_url_ = url->text;
    const auto colon = session_url_.rfind(':');
    if (colon == std::string::npos) {
      return fail("no port in the session URL " + session_url_);
    }
    rtsp_port_ = static_cast<std::uint16_t>(std::stoul(session_url_.substr(colon + 1)));
    const bool encrypted = session_url_.rfind("rtspenc://", 0) == 0;
    if (encrypted != options_.encrypted_rtsp) {
      return fail("the host answered with " + session_url_);
    }
    return true;
  }

  std::string stream_client_t::announce_body() const {
    const int encryption = (options_.encrypt_control ? 1 : 0) | (options_.encrypt_video ? 2 : 0) | (options_.encrypt_audio ? 4 : 0);
    std::ostringstream body;
    auto line = [&](const std::string &name, auto value) {
      body << "a=" << name << ":" << value << " \r\n";
    };
    body << "v=0\r\n";
    line("x-nv-video[0].clientViewportWd", options_.width);
    line("x-nv-video[0].clientViewportHt", options_.height);
    line("x-nv-video[0].maxFPS", options_.fps);
    line("x-nv-video[0].packetSize", options_.packet_size);
    line("x-nv-video[0].videoEncoderSlicesPerFrame", 1);
    line("x-nv-video[0].maxNumReferenceFrames", 1);
    line("x-nv-vqos[0].bw.maximumBitrateKbps", options_.bitrate_kbps);
    line("x-nv-vqos[0].bitStreamFormat", options_.video_format);
    line("x-nv-vqos[0].fec.minRequiredFecPackets", options_.min_fec_packets);
    if (options_.sablewave_features) {
      line("x-ss-video[0].sablewaveFeatures", *options_.sablewave_features);
    }
    line("x-nv-aqos.packetDuration", options_.audio_packet_ms);
    line("x-nv-audio.surround.numChannels", 2);
    line("x-nv-audio.surround.channelMask", 3);
    line("x-nv-audio.surround.AudioQuality", 0);
    line("x-nv-general.useReliableUdp", options_.encrypt_control ? 13 : 1);
    line("x-ss-general.encryptionEnabled", encryption);
    return body.str();
  }

  bool stream_client_t::negotiate() {
    std::optional<std::vector<std::uint8_t>> key;
    if (options_.encrypted_rtsp) {
      key.emplace(options_.key.begin(), options_.key.end());
    }
    rtsp_client_t rtsp {rtsp_port_, key};
    const auto target = "rtsp://" + options_.address + ":" + std::to_string(rtsp_port_);
    int seq = 1;
    auto options = rtsp.request("OPTIONS", target, seq++);
    if (options.code != 200) {
      return fail("OPTIONS: " + options.raw);
    }
    auto describe = rtsp.request("DESCRIBE", target, seq++);
    if (describe.code != 200) {
      return fail("DESCRIBE: " + describe.raw);
    }
    describe_sdp_ = describe.payload;
    auto port_of = [](const rtsp_reply_t &reply) -> std::uint16_t {
      const auto transport = reply.option("Transport");
      const std::string prefix = "server_port=";
      if (!transport || transport->rfind(prefix, 0) != 0) {
        return 0;
      }
      return static_cast<std::uint16_t>(std::stoul(transport->substr(prefix.size())));
    };
    auto audio = rtsp.request("SETUP", "streamid=audio/0/0", seq++);
    auto video = rtsp.request("SETUP", "streamid=video/0/0", seq++);
    auto control = rtsp.request("SETUP", "streamid=control/13/0", seq++);
    if (audio.code != 200 || video.code != 200 || control.code != 200) {
      return fail("SETUP: " + audio.raw + video.raw + control.raw);
    }
    audio_port_ = port_of(audio);
    video_port_ = port_of(video);
    control_port_ = port_of(control);
    const auto payload = video.option("X-SS-Ping-Payload");
    const auto connect = control.option("X-SS-Connect-Data");
    if (!audio_port_ || !video_port_ || !control_port_ || !payload || payload->size() != 16 || !connect) {
      return fail("SETUP replies lack ports or tokens");
    }
    ping_payload_ = *payload;
    connect_data_ = static_cast<std::uint32_t>(std::stoul(*connect));
    auto play = rtsp.request("PLAY", target, seq++);
    if (play.code != 200) {
      return fail("PLAY: " + play.raw);
    }
    auto announce = rtsp.request("ANNOUNCE", target, seq++, {}, announce_body());
    if (announce.code != 200) {
      return fail("ANNOUNCE: " + (announce.received ? announce.raw : std::string {"no reply"}));
    }
    return true;
  }

  bool stream_client_t::start() {
    auto &impl = *impl_;
    impl.video_fd = open_udp(options_.address);
    impl.audio_fd = open_udp(options_.address);
    if (impl.video_fd < 0 || impl.audio_fd < 0) {
      return fail("cannot open the UDP sockets");
    }
    if (options_.encrypt_video) {
      impl.video_key.emplace(options_.key.begin(), options_.key.end());
    }
    if (options_.decode_video && !impl.open_decoder()) {
      return fail("no libavcodec decoder for video format " + std::to_string(options_.video_format));
    }
    if (options_.decode_audio) {
      int error = 0;
      impl.opus = opus_decoder_create(48000, 2, &error);
      if (!impl.opus) {
        return fail("opus_decoder_create failed");
      }
    }
    // The first pings name this client's sockets; the video and audio
    // threads of the session wait for them before they send anything.
    const std::string ping = ping_payload_ + std::string {"\x00\x00\x00\x01", 4};
    const auto video_to = options_.video_port_override ? options_.video_port_override : video_port_;
    const auto audio_to = options_.audio_port_override ? options_.audio_port_override : audio_port_;
    send_udp(impl.video_fd, options_.address, video_to, ping);
    send_udp(impl.audio_fd, options_.address, audio_to, ping);

    impl.control = std::make_unique<enet_client_t>();
    if (!impl.control->connect(options_.address, control_port_, 9, connect_data_, 5s)) {
      return fail("the control stream did not connect");
    }
    {
      std::lock_guard lock {impl.mutex};
      impl.connected = true;
      impl.stats.control_connected = true;
    }
    stop_ = false;
    thread_ = std::thread {[this] { run(); }};
    return true;
  }

  void stream_client_t::run() {
    auto &impl = *impl_;
    const auto video_to = options_.video_port_override ? options_.video_port_override : video_port_;
    const auto audio_to = options_.audio_port_override ? options_.audio_port_override : audio_port_;
    const std::string ping = ping_payload_ + std::string {"\x00\x00\x00\x01", 4};
    auto next_control_ping = clock_t_::now();
    auto next_udp_ping = clock_t_::now() + options_.udp_ping_interval;
    std::vector<std::uint8_t> buffer(65536);
    while (!stop_) {
      pollfd fds[2] {{impl.video_fd, POLLIN, 0}, {impl.audio_fd, POLLIN, 0}};
      ::poll(fds, 2, 2);
      // Drain each socket, bounded so one stream never starves the other.
      for (int i = 0; i < 256; ++i) {
        const auto n = ::recv(impl.video_fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          break;
        }
        impl.on_video_datagram(bytes_t(buffer.begin(), buffer.begin() + n));
      }
      for (int i = 0; i < 64; ++i) {
        const auto n = ::recv(impl.audio_fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          break;
        }
        impl.on_audio_datagram(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n));
      }
      for (int i = 0; i < 64; ++i) {
        auto event = impl.control->service(0ms);
        if (event.type == enet_client_event_t::none) {
          break;
        }
        if (event.type == enet_client_event_t::receive) {
          impl.on_control(event.payload, event.channel);
        } else if (event.type == enet_client_event_t::disconnect) {
          std::lock_guard lock {impl.mutex};
          impl.connected = false;
          impl.stats.control_connected = false;
          impl.stats.host_terminated = true;
        }
      }
      std::deque<std::pair<std::uint16_t, std::vector<std::uint8_t>>> outgoing;
      bool connected = false;
      {
        std::lock_guard lock {impl.mutex};
        outgoing.swap(impl.outgoing);
        connected = impl.connected;
      }
      const auto now = clock_t_::now();
      if (connected) {
        for (auto &[type, payload] : outgoing) {
          if (type == idx_request_idr_frame) {
            impl.ask_for_key_frame(false);
          } else {
            impl.send_now(type, payload);
          }
        }
        if (now >= next_control_ping) {
          impl.send_now(idx_periodic_ping, {});
          next_control_ping = now + options_.control_ping_interval;
        }
        impl.control->flush();
      }
      if (now >= next_udp_ping) {
        send_udp(impl.video_fd, options_.address, video_to, ping);
        send_udp(impl.audio_fd, options_.address, audio_to, ping);
        next_udp_ping = now + options_.udp_ping_interval;
      }
    }
    if (leave_ && impl.connected) {
      impl.control->disconnect(0, 1s);
    }
  }

  void stream_client_t::stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  void stream_client_t::abandon() {
    leave_ = false;
    stop();
  }

  bool stream_client_t::request_idr() {
    return send_control(idx_request_idr_frame, {});
  }

  bool stream_client_t::send_control(std::uint16_t type, const std::vector<std::uint8_t> &payload) {
    std::lock_guard lock {impl_->mutex};
    if (!impl_->connected || !thread_.joinable()) {
      return false;
    }
    impl_->outgoing.emplace_back(type, payload);
    return true;
  }

  bool stream_client_t::send_input(const std::vector<std::uint8_t> &packet) {
    std::vector<std::uint8_t> payload;
    {
      std::lock_guard lock {impl_->mutex};
      if (!impl_->connected || !thread_.joinable()) {
        return false;
      }
      if (options_.encrypt_control) {
        impl_->outgoing.emplace_back(idx_input_data, packet);
        return true;
      }
      auto &iv = impl_->input_iv;
      evp_ctx_t ctx {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
      std::vector<std::uint8_t> cipher(packet.size());
      std::uint8_t tag[16];
      int len = 0;
      int final_len = 0;
      if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
          EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, options_.key.data(), iv.data()) != 1 ||
          EVP_EncryptUpdate(ctx.get(), cipher.data(), &len, packet.data(), static_cast<int>(packet.size())) != 1 ||
          EVP_EncryptFinal_ex(ctx.get(), cipher.data() + len, &final_len) != 1 ||
          EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) {
        return false;
      }
      put_be32(payload, static_cast<std::uint32_t>(16 + cipher.size()));
      payload.insert(payload.end(), tag, tag + 16);
      payload.insert(payload.end(), cipher.begin(), cipher.end());
      if (16 + cipher.size() >= iv.size() + 16) {
        std::copy(payload.end() - 16, payload.end(), iv.begin());
      }
      impl_->outgoing.emplace_back(idx_input_data, std::move(payload));
    }
    return true;
  }

  void stream_client_t::on_control_message(std::function<void(std::uint16_t, const std::vector<std::uint8_t> &)> callback) {
    std::lock_guard lock {impl_->mutex};
    impl_->control_callback = std::move(callback);
  }

  int stream_client_t::set_bitrate(int kbps) {
    auto reply = gamestream_get(options_.https_port, true, options_.identity, "/bitrate",
                                {{"uniqueid", options_.uniqueid}, {"bitrate", std::to_string(kbps)}});
    auto doc = parse_xml(reply.body);
    const auto *code = doc.ok ? doc.root.attribute("status_code") : nullptr;
    return code ? std::stoi(*code) : -1;
  }

  bool stream_client_t::cancel() {
    auto reply = gamestream_get(options_.https_port, true, options_.identity, "/cancel", {{"uniqueid", options_.uniqueid}});
    auto doc = parse_xml(reply.body);
    const auto *code = doc.ok ? doc.root.attribute("status_code") : nullptr;
    const auto *cancelled = doc.ok ? doc.root.child("cancel") : nullptr;
    return code && *code == "200" && (!cancelled || cancelled->text == "1");
  }

  stream_stats_t stream_client_t::stats() const {
    std::lock_guard lock {impl_->mutex};
    return impl_->stats;
  }

  bool stream_client_t::wait_for(const std::function<bool(const stream_stats_t &)> &predicate, std::chrono::milliseconds limit) const {
    const auto deadline = clock_t_::now() + limit;
    for (;;) {
      if (predicate(stats())) {
        return true;
      }
      if (clock_t_::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
  }

  void stream_client_t::on_frame(std::function<void(const frame_info_t &)> callback) {
    std::lock_guard lock {impl_->mutex};
    impl_->frame_callback = std::move(callback);
  }

  void stream_client_t::on_picture(std::function<void(const decoded_frame_t &)> callback) {
    std::lock_guard lock {impl_->mutex};
    impl_->picture_callback = std::move(callback);
  }

  std::vector<std::int16_t> stream_client_t::take_audio() {
    std::lock_guard lock {impl_->mutex};
    return std::exchange(impl_->pcm, {});
  }

  std::string describe(const stream_stats_t &s) {
    std::ostringstream out;
    out << "video: " << s.video_datagrams << " datagrams (" << s.video_rejected << " rejected), " << s.frames_complete << " frames (" << s.key_frames
        << " key, " << s.frames_recovered << " recovered, " << s.frames_lost << " lost, " << s.frames_decoded << " decoded, " << s.decode_errors
        << " decode errors, " << s.frames_skipped << " skipped); audio: " << s.audio_packets << " packets + " << s.audio_parity << " parity ("
        << s.audio_recovered << " recovered, " << s.audio_lost << " lost, " << s.audio_rejected << " rejected, " << s.audio_decoded
        << " decoded); idr requests " << s.idr_requests << "; control " << (s.control_connected ? "connected" : "not connected")
        << (s.host_terminated ? ", ended by the host" : "");
    return out.str();
  }

  double tone_share(const std::vector<std::int16_t> &samples, int channels, int rate, double frequency) {
    if (channels <= 0 || rate <= 0) {
      return 0;
    }
    // Blocks of 100 ms: lost packets and concealment break the phase
    // between blocks, never inside most of them.
    const std::size_t block = static_cast<std::size_t>(rate) / 10;
    const std::size_t n = samples.size() / static_cast<std::size_t>(channels);
    const double coefficient = 2 * std::cos(2 * M_PI * frequency / rate);
    double sum = 0;
    int counted = 0;
    for (std::size_t start = 0; start + block <= n; start += block) {
      double s1 = 0;
      double s2 = 0;
      double energy = 0;
      for (std::size_t i = start; i < start + block; ++i) {
        const double x = samples[i * static_cast<std::size_t>(channels)];
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += x * x;
      }
      if (energy <= 0) {
        continue;
      }
      // A sine of amplitude A gives |X|^2 = (A b / 2)^2 and energy A^2 b / 2
      // over b samples, so |X|^2 * 2 / (b * energy) is 1 for a pure tone.
      const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
      sum += std::min(1.0, power * 2 / (static_cast<double>(block) * energy));
      ++counted;
    }
    return counted ? sum / counted : 0;
  }

}  // namespace test_support
