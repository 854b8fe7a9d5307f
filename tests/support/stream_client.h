// A whole GameStream stream client for tests, benchmarks and the hand-run
// stream check, written from the protocol's description: it launches an
// application over HTTPS with a paired client certificate, negotiates over
// RTSP (plain or encrypted), pings the video and audio ports, connects the
// ENet control stream (encrypted or plain messages) and then receives:
// video shards (AES-GCM, Reed-Solomon recovery of lost data shards,
// reassembly, decoding with libavcodec) and audio packets (RTP, the 4+2
// parity, AES-CBC, decoding with libopus). One thread of its own does the
// networking and decoding; the caller reads statistics, decoded pictures and
// decoded sound.
//
//   test_support::stream_options_t options;
//   options.https_port = base - 5;
//   options.identity = &paired_identity;
//   test_support::stream_client_t client {options};
//   ASSERT_TRUE(client.launch()) << client.error();    // /applist + /launch
//   ASSERT_TRUE(client.negotiate()) << client.error(); // RTSP up to ANNOUNCE
//   ASSERT_TRUE(client.start()) << client.error();     // pings, ENet, receiving
//   client.wait_for([](const auto &s) { return s.frames_decoded >= 60; }, 10s);
//   client.request_idr();
//   client.stop();
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/gamestream_client.h"

namespace test_support {

  struct stream_options_t {
    std::string address = "127.0.0.1";  // IPv4: the ENet client speaks IPv4 only
    std::uint16_t https_port = 0;  // the host's base port - 5
    const tls_identity_t *identity = nullptr;  // a paired client certificate
    std::string uniqueid = "0123456789ABCDEF";
    std::string app_title = "Desktop";

    int width = 1280;
    int height = 720;
    int fps = 60;
    int bitrate_kbps = 10000;
    int packet_size = 1024;  // video payload bytes per datagram
    int video_format = 0;  // 0 H.264, 1 HEVC, 2 AV1, 3 SableWave (never decoded here)
    // x-ss-video[0].sablewaveFeatures, sent when set: bit 0 asks for the
    // record framing with critical FEC, else packets come length-prefixed.
    std::optional<std::uint32_t> sablewave_features;
    int audio_packet_ms = 5;
    int min_fec_packets = 0;

    bool encrypted_rtsp = true;  // asks for rtspenc:// (corever 1)
    bool encrypt_video = true;
    bool encrypt_audio = true;
    bool encrypt_control = true;  // encrypted control wrapper (useReliableUdp 13)

    std::array<std::uint8_t, 16> key {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    std::uint32_t key_id = 7;

    // Where the pings (and so the host's datagrams) go; 0 = the ports the
    // SETUP replies named. A test puts a lossy relay in between this way.
    std::uint16_t video_port_override = 0;
    std::uint16_t audio_port_override = 0;

    bool decode_video = true;  // libavcodec; false only reassembles
    bool keep_payload = false;  // frame_info_t::payload holds the encoder output
    bool decode_audio = true;  // libopus
    // A lost or unrecoverable frame asks the host for a key frame, as a
    // real client would.
    bool request_idr_on_loss = true;
    std::chrono::milliseconds control_ping_interval {100};
    std::chrono::milliseconds udp_ping_interval {500};
    std::size_t max_audio_samples = 48000 * 2 * 60;  // a minute of stereo is kept at most
  };

  // A paired client's stream of a small desktop: 640×360 at 30 frames/s,
  // video only.
  inline stream_options_t small_desktop_stream(std::uint16_t https_port, const tls_identity_t &identity, std::string uniqueid) {
    stream_options_t options;
    options.https_port = https_port;
    options.identity = &identity;
    options.uniqueid = std::move(uniqueid);
    options.width = 640;
    options.height = 360;
    options.fps = 30;
    options.decode_audio = false;
    return options;
  }

  // One frame as reassembled from its shards.
  struct frame_info_t {
    std::uint32_t frame_index = 0;
    std::uint32_t rtp_timestamp = 0;
    int frame_type = 0;  // 2 IDR, 5 first after an invalidation, 1 others
    double host_latency_ms = 0;  // the host's processing latency field
    std::size_t bytes = 0;  // encoder output
    std::vector<std::uint8_t> payload;  // that output, with keep_payload
    std::size_t shards = 0;  // data and parity shards received
    std::size_t rebuilt_shards = 0;  // data shards rebuilt from parity
    std::chrono::steady_clock::time_point first_shard;
    std::chrono::steady_clock::time_point last_shard;
  };

  // One decoded picture as packed RGB (3 bytes per pixel, rows without gaps).
  struct decoded_frame_t {
    std::uint32_t frame_index = 0;
    bool key_frame = false;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    std::chrono::steady_clock::time_point decoded_at;
  };

  struct stream_stats_t {
    std::uint64_t video_datagrams = 0;
    std::uint64_t video_rejected = 0;  // malformed or not authentic
    std::uint64_t frames_complete = 0;  // reassembled (with or without parity)
    std::uint64_t frames_recovered = 0;  // of those, needed parity
    std::uint64_t frames_lost = 0;  // never complete (or never seen at all)
    std::uint64_t key_frames = 0;
    std::uint64_t frames_decoded = 0;
    std::uint64_t decode_errors = 0;
    std::uint64_t frames_skipped = 0;  // not decoded while waiting for a key frame
    std::uint64_t idr_requests = 0;  // sent by this client (asked or after a loss)
    std::uint32_t last_frame_index = 0;

    std::uint64_t audio_datagrams = 0;
    std::uint64_t audio_packets = 0;  // data packets received
    std::uint64_t audio_parity = 0;
    std::uint64_t audio_recovered = 0;  // data packets rebuilt from parity
    std::uint64_t audio_lost = 0;  // neither received nor rebuilt
    std::uint64_t audio_rejected = 0;  // malformed or failed decryption
    std::uint64_t audio_decoded = 0;  // packets through libopus
    std::uint64_t audio_samples = 0;  // decoded samples per channel

    bool control_connected = false;
    bool host_terminated = false;  // termination message or ENet disconnect
    std::uint32_t termination_reason = 0;
    std::vector<std::uint8_t> termination_message;  // as framed (decrypted)
    int termination_channel = -1;  // the ENet channel it came on
    bool termination_encrypted = false;  // inside the AES-GCM wrapper
    std::uint64_t control_messages = 0;  // received from the host
  };

  // One line of the counters, for messages and reports.
  std::string describe(const stream_stats_t &stats);

  class stream_client_t {
  public:
    explicit stream_client_t(stream_options_t options);
    ~stream_client_t();  // stops the thread, leaves the ENet connection
    stream_client_t(const stream_client_t &) = delete;
    stream_client_t &operator=(const stream_client_t &) = delete;

    // Step 1: /applist, find the application by title, /launch. False with
    // error() when a step fails.
    bool launch();
    // Step 2: OPTIONS, DESCRIBE, SETUP audio/video/control, PLAY, ANNOUNCE
    // (200 once the host runs the session).
    bool negotiate();
    // Step 3: the socket for each stream, first pings, the ENet connection,
    // then the receiving thread.
    bool start();
    bool connect() { return launch() && negotiate() && start(); }

    // Leaves the control stream (ENet disconnect) and ends the thread.
    void stop();
    // Ends the thread without a word to the host (a client that vanished).
    void abandon();

    // Control messages from any thread; false when not connected.
    bool request_idr();
    bool send_control(std::uint16_t type, const std::vector<std::uint8_t> &payload);
    // One input packet (as the input core reads it: length, magic, body) as
    // the input data message: as it is inside the encrypted control wrapper;
    // on a plain control stream sealed with AES-GCM under the launch key and
    // the launch IV, which each message then replaces with its last 16 bytes.
    bool send_input(const std::vector<std::uint8_t> &packet);

    // HTTPS requests of the running client: the bitrate's status_code (or
    // -1 when no reply), and /cancel's success.
    int set_bitrate(int kbps);
    bool cancel();

    stream_stats_t stats() const;
    // Waits until the predicate holds for the statistics (true) or the
    // limit passes (false).
    bool wait_for(const std::function<bool(const stream_stats_t &)> &predicate, std::chrono::milliseconds limit) const;

    // Called on the client's thread; keep them short.
    void on_frame(std::function<void(const frame_info_t &)> callback);
    void on_picture(std::function<void(const decoded_frame_t &)> callback);
    // Every control message from the host, unwrapped: its type and payload.
    void on_control_message(std::function<void(std::uint16_t, const std::vector<std::uint8_t> &)> callback);

    // The decoded sound so far (interleaved 16-bit, 48 kHz), emptied.
    std::vector<std::int16_t> take_audio();
    int audio_channels() const { return 2; }

    const std::string &error() const { return error_; }
    const std::string &session_url() const { return session_url_; }
    const std::string &describe_sdp() const { return describe_sdp_; }
    std::uint16_t video_port() const { return video_port_; }
    std::uint16_t audio_port() const { return audio_port_; }
    std::uint16_t control_port() const { return control_port_; }
    const std::string &ping_payload() const { return ping_payload_; }

    // The ANNOUNCE body this client sends.
    std::string announce_body() const;

  private:
    struct impl_t;

    bool fail(std::string why);
    void run();

    stream_options_t options_;
    std::string error_;
    std::string app_id_;
    std::string session_url_;
    std::uint16_t rtsp_port_ = 0;
    std::string describe_sdp_;
    std::string ping_payload_;
    std::uint32_t connect_data_ = 0;
    std::uint16_t video_port_ = 0;
    std::uint16_t audio_port_ = 0;
    std::uint16_t control_port_ = 0;
    std::unique_ptr<impl_t> impl_;
    std::thread thread_;
    std::atomic<bool> stop_ {false};
    std::atomic<bool> leave_ {true};
  };

  // Share of the signal's power at `frequency` (first channel of interleaved
  // 16-bit samples), from a Goertzel filter over blocks of 100 ms averaged
  // over the blocks that are not silent: near 1 for a pure tone at that
  // frequency, near 0 for silence or other sounds.
  double tone_share(const std::vector<std::int16_t> &samples, int channels, int rate, double frequency);

}  // namespace test_support
