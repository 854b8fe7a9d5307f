// Whole-host figures of a stream, in one process over loopback: the real X11
// capture of a private Xvfb showing a moving picture, the session capture
// cycle (video::capture_async with libx264) and the real video broadcast
// thread sending sealed shards from its own UDP socket to clients that open,
// reassemble and rebuild them with ISA-L.
//
//   host_latency  capture timestamp -> last shard of the frame handed to the
//                 socket (the sender's "kind=rtp" trace records both), p50
//                 and p99, against the bare libx264 encode of the same
//                 pictures with the same settings, in alternating rounds.
//   loss          real encoded frames through a relay that drops a share of
//                 the video datagrams at random: frames the client rebuilds
//                 byte for byte, so it needs no IDR.
//   scale         1, 2 and 4 sessions at once: frames delivered per client
//                 per second and host CPU time per delivered frame.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "config/records/config.h"
#include "cpu_time.h"
#include "foundation/logging.h"
#include "foundation/mail.h"
#include "platform/linux/capture/platform_init.h"
#include "platform/linux/services.h"
#include "stream/drm_timing_trace.h"
#include "stream/session.h"
#include "stream/video_broadcast.h"
#include "support/process.h"
#include "support/udp_peer.h"
#include "support/udp_relay.h"
#include "support/video_shard_client.h"
#include "video/packets.h"
#include "video/video.h"

extern "C" {
#include <libavutil/log.h>
}

// Last: it brings Xlib, whose macros would break the headers above.
#include "moving_screen.h"

namespace {

  using clock_type = std::chrono::steady_clock;
  using test_support::bytes_t;
  namespace asio = boost::asio;

  // What a typical client negotiates: 1392-byte packets, video encryption,
  // at least two parity shards per block; the host's FEC percentage is the
  // default setting.
  constexpr int packet_size = 1392;
  constexpr std::size_t shard_size = packet_size + 16;
  constexpr int min_fec_packets = 2;

  std::int64_t ns_of(clock_type::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  }



  double percentile(std::vector<double> v, double p) {
    if (v.empty()) {
      return 0;
    }
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
  }

  double mean(const std::vector<double> &v) {
    double sum = 0;
    for (double x : v) {
      sum += x;
    }
    return v.empty() ? 0 : sum / static_cast<double>(v.size());
  }

  // The host side that lives for the whole program, as a broadcast context
  // does for its sessions: platform services, the process mail, the frame
  // trace in a private folder, the encoder chosen by start-up probing and
  // the video broadcast thread on its own loopback socket.
  class host_t {
  public:
    static host_t &get() {
      static host_t host;
      return host;
    }

    ~host_t() {
      if (broadcast_.joinable()) {
        mail::process_mail->queue<video::packet_t>(mail::video_packets)->stop();
        broadcast_.join();
      }
      if (!std::getenv("STREAM_BENCH_KEEP_TRACE")) {
        std::error_code ec;
        std::filesystem::remove_all(trace_dir_, ec);
      } else {
        std::fprintf(stderr, "trace kept in %s\n", trace_dir_.c_str());
      }
    }

    const std::string &error() const { return error_; }

    asio::ip::udp::endpoint endpoint() const { return endpoint_; }

    // The sender's "kind=rtp" trace records of frames sent within [from, to]:
    // capture and send time in steady-clock nanoseconds.
    std::vector<std::pair<std::int64_t, std::int64_t>> sent_frames(std::int64_t from, std::int64_t to) const {
      stream::drm_timing_trace_t::instance().flush();
      std::vector<std::pair<std::int64_t, std::int64_t>> out;
      std::ifstream in {trace_dir_ / stream::drm_timing_trace_t::file_name};
      std::string line;
      const auto field = [&line](const char *name) -> std::int64_t {
        const auto at = line.find(name);
        return at == std::string::npos ? -1 : std::stoll(line.substr(at + std::strlen(name)));
      };
      while (std::getline(in, line)) {
        if (line.rfind("kind=rtp ", 0) != 0) {
          continue;
        }
        // The image's own capture time: "raw_ns" where the encoder paced the
        // frame's time onto its grid, "frame_ns" where it kept it; frames
        // without a capture ("synthetic") are not counted.
        auto captured = field(" raw_ns=");
        if (captured < 0) {
          captured = field(" frame_ns=");
        }
        const auto sent = field(" send_ns=");
        if (captured >= 0 && sent >= from && sent <= to) {
          out.emplace_back(captured, sent);
        }
      }
      return out;
    }

    // The first datagram that reaches the video socket within 2 s, and where
    // it came from (a client's ping, as the receive thread would read it).
    std::optional<asio::ip::udp::endpoint> receive_ping() {
      pollfd p {socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 2000) <= 0) {
        return std::nullopt;
      }
      char buffer[256];
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      socket_.receive_from(asio::buffer(buffer), from, 0, ec);
      if (ec) {
        return std::nullopt;
      }
      return from;
    }

  private:
    host_t() {
      logging::min_level.store(4);
      av_log_set_level(AV_LOG_ERROR);
      trace_dir_ = test_support::make_temp_dir("stream_bench");
      stream::drm_timing_trace_t::set_directory(trace_dir_);
      mail::process_mail = std::make_shared<safe::mail_raw_t>();
      {
        std::unique_lock lk {config::config_lock};
        config::video.encoder.clear();
        config::stream.pacing_max_bitrate_kbps = 0;
      }
      // Start-up and probing need a screen; a small one serves.
      screen_for_probe_ = std::make_unique<bench::moving_screen_t>(640, 480);
      if (!screen_for_probe_->ok()) {
        error_ = "Xvfb is not available";
        return;
      }
      screen_for_probe_->activate();
      // Capture back ends are chosen against the screen DISPLAY names.
      platform_ = platf::init();
      if (!platform_) {
        error_ = "platform services did not start";
        return;
      }
      // Every GPU candidate is refused with an error line on this host.
      logging::min_level.store(5);
      const bool probed = video::probe_encoders() == 0 && video::chosen_encoder.load();
      logging::min_level.store(4);
      if (!probed) {
        error_ = "no encoder passed the probe";
        return;
      }
      screen_for_probe_.reset();

      // The video socket as the broadcast context opens it.
      boost::system::error_code ec;
      socket_.open(asio::ip::udp::v4(), ec);
      socket_.set_option(asio::socket_base::send_buffer_size {1024 * 1024}, ec);
      socket_.bind({asio::ip::make_address("127.0.0.1"), 0}, ec);
      if (ec) {
        error_ = "video socket: " + ec.message();
        return;
      }
      endpoint_ = socket_.local_endpoint(ec);
      auto queue = mail::process_mail->queue<video::packet_t>(mail::video_packets);
      broadcast_ = std::thread {[this] {
        stream::videoBroadcastThread(socket_);
      }};
    }

    std::string error_;
    std::filesystem::path trace_dir_;
    std::unique_ptr<platf::deinit_t> platform_;
    std::unique_ptr<bench::moving_screen_t> screen_for_probe_;
    asio::io_context io_;
    asio::ip::udp::socket socket_ {io_};
    asio::ip::udp::endpoint endpoint_;
    std::thread broadcast_;
  };

  bench::moving_screen_t *screen(int width, int height) {
    static std::map<std::pair<int, int>, std::unique_ptr<bench::moving_screen_t>> screens;
    for (auto &[size, s] : screens) {
      s->pause();
    }
    auto &s = screens[{width, height}];
    if (!s) {
      s = std::make_unique<bench::moving_screen_t>(width, height);
    }
    if (!s->ok()) {
      return nullptr;
    }
    s->activate();
    return s.get();
  }

  const crypto::aes_t &video_key() {
    static const crypto::aes_t key(16, 0x5c);
    return key;
  }

  // A UDP socket on loopback with room for a burst of key-frame shards.
  struct client_socket_t: test_support::udp_peer_t {
    client_socket_t() { force_receive_buffer(16 << 20); }

    // Receives for as long as `keep_going` says (polling every 20 ms),
    // handing every datagram to `on_datagram`.
    template<class KeepGoing, class OnDatagram>
    void receive(KeepGoing &&keep_going, OnDatagram &&on_datagram) {
      bytes_t buffer(65536);
      bytes_t datagram;
      while (keep_going()) {
        pollfd p {fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
          continue;
        }
        for (;;) {
          const auto n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
          if (n < 0) {
            break;
          }
          datagram.assign(buffer.begin(), buffer.begin() + n);
          on_datagram(datagram);
        }
      }
    }

    const std::uint16_t port = local_port();
  };

  // Counts the frames a client could hand to its decoder: every FEC block
  // has at least as many shards as it has data shards.
  class frame_counter_t {
  public:
    void add(const test_support::opened_shard_t &shard, clock_type::time_point now) {
      const auto &h = shard.header;
      if (h.frame_index < oldest_) {
        return;
      }
      auto &f = frames_[h.frame_index];
      if (f.delivered) {
        return;
      }
      f.block_count = h.block_count();
      auto &b = f.blocks[h.block_index()];
      b.k = h.data_shards();
      ++b.received;
      if (static_cast<int>(f.blocks.size()) == f.block_count && std::all_of(f.blocks.begin(), f.blocks.end(), [](const auto &e) {
            return e.second.received >= e.second.k;
          })) {
        f.delivered = true;
        deliveries.push_back(now);
      }
      // Frames far behind the newest are gone for good.
      while (!frames_.empty() && frames_.begin()->first + 120 < h.frame_index) {
        oldest_ = frames_.begin()->first + 1;
        frames_.erase(frames_.begin());
      }
    }

    std::vector<clock_type::time_point> deliveries;

  private:
    struct block_t {
      int k = 0;
      int received = 0;
    };

    struct frame_t {
      int block_count = 1;
      bool delivered = false;
      std::map<int, block_t> blocks;
    };

    std::map<std::uint32_t, frame_t> frames_;
    std::uint32_t oldest_ = 0;
  };

  // One client's stream session on the host: the session record the
  // broadcast thread sends from, its capture cycle, and the client that
  // receives, opens and counts its frames.
  class stream_t {
  public:
    stream_t(int width, int height, int fps, int bitrate_kbps) {
      session_ = std::make_shared<stream::session_t>();
      session_->config.packet_size = packet_size;
      session_->config.min_required_fec_packets = min_fec_packets;
      session_->config.encryption_flags = stream::encryption_video;
      session_->config.video.width = width;
      session_->config.video.height = height;
      session_->config.video.framerate = fps;
      session_->config.video.bitrate = bitrate_kbps;
      session_->video.cipher.emplace(video_key());
      session_->local_address = asio::ip::make_address("127.0.0.1");
      session_->video.peer = {asio::ip::make_address("127.0.0.1"), client_.port};

      config_.width = width;
      config_.height = height;
      config_.framerate = fps;
      config_.framerate_millihz = fps * 1000;
      config_.bitrate = bitrate_kbps;
      config_.slices_per_frame = 1;
      config_.encoder_csc_mode = 2;  // BT.709, limited range
      config_.packet_size = packet_size;

      receiver_ = std::thread {[this] {
        const auto end = clock_type::now() + std::chrono::seconds {120};
        client_.receive(
          [&] {
            client_cpu_ns_ = bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
            return !stop_ && clock_type::now() < end;
          },
          [&](const bytes_t &datagram) {
            const auto opened = test_support::open_datagram(datagram, bytes_t {video_key().begin(), video_key().end()});
            if (opened) {
              std::lock_guard lock {mutex_};
              counter_.add(*opened, clock_type::now());
            }
          });
      }};
      capture_ = std::thread {[this] {
        video::capture_async(session_->mail, config_, session_.get());
      }};
    }

    ~stream_t() {
      session_->mail->event<bool>(mail::shutdown)->raise(true);
      capture_.join();
      stop_ = true;
      receiver_.join();
    }

    stream_t(const stream_t &) = delete;
    stream_t &operator=(const stream_t &) = delete;

    // Frames delivered within [from, to].
    std::size_t delivered(clock_type::time_point from, clock_type::time_point to) {
      std::lock_guard lock {mutex_};
      return static_cast<std::size_t>(std::count_if(counter_.deliveries.begin(), counter_.deliveries.end(), [&](auto t) {
        return t >= from && t <= to;
      }));
    }

    std::int64_t client_cpu() const { return client_cpu_ns_.load(); }

    bool ended() { return session_->mail->event<bool>(mail::shutdown)->peek(); }

  private:
    std::shared_ptr<stream::session_t> session_;
    video::config_t config_;
    client_socket_t client_;
    std::mutex mutex_;
    frame_counter_t counter_;  // guarded by mutex_
    std::atomic<bool> stop_ {false};
    std::atomic<std::int64_t> client_cpu_ns_ {0};
    std::thread receiver_;
    std::thread capture_;
  };

  void use_preset(const char *preset) {
    std::unique_lock lk {config::config_lock};
    config::video.sw_preset = preset;
    config::video.sw_tune = "zerolatency";
  }

  // Args: preset (0 the default setting "superfast", 1 "ultrafast"), frame
  // rate. One iteration: three rounds of a 3 s stream at 1080p and then the
  // bare encode of as many pictures as it sent.
  void host_latency(benchmark::State &state) {
    auto &host = host_t::get();
    if (!host.error().empty()) {
      state.SkipWithError(host.error().c_str());
      return;
    }
    auto *s = screen(1920, 1080);
    if (!s) {
      state.SkipWithError("Xvfb is not available");
      return;
    }
    use_preset(state.range(0) == 0 ? "superfast" : "ultrafast");
    const int fps = static_cast<int>(state.range(1));
    constexpr auto warm_up = std::chrono::milliseconds {700};
    std::vector<double> latency_ms;
    std::vector<double> bare_ms;
    std::size_t frames = 0;
    for (auto _ : state) {
      for (int round = 0; round < 3; ++round) {
        std::size_t sent = 0;
        {
          stream_t stream {1920, 1080, fps, 20000};
          const auto from = clock_type::now() + warm_up;
          std::this_thread::sleep_for(warm_up + std::chrono::seconds {3});
          const auto to = clock_type::now();
          if (stream.ended()) {
            state.SkipWithError("the capture cycle ended");
            return;
          }
          for (const auto &[captured, sent_ns] : host.sent_frames(ns_of(from), ns_of(to))) {
            if (captured >= ns_of(from)) {
              latency_ms.push_back(static_cast<double>(sent_ns - captured) / 1e6);
              ++sent;
            }
          }
          frames += stream.delivered(from, to);
        }
        // On the stream's own thread priority: the session's video thread
        // raises its own (and the encoder threads it starts inherit it), so a
        // bare encode at the default priority would lose to the machine's
        // other work what the stream does not.
        bool opened = false;
        std::thread bare {[&] {
          platf::set_thread_priority(3);
          bench::bare_x264_t encoder {1920, 1080, fps, 20000};
          if (!(opened = encoder.ok())) {
            return;
          }
          // The key frame and the first frames of a fresh encoder are not
          // what a running stream sees; the stream's are skipped too.
          const std::size_t skip = 20;
          for (std::size_t n = 0; n < sent + skip; ++n) {
            const auto &picture = s->pictures()[n % s->pictures().size()];
            const auto t0 = clock_type::now();
            benchmark::DoNotOptimize(encoder.encode(picture.data()));
            if (n >= skip) {
              bare_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
            }
          }
        }};
        bare.join();
        if (!opened) {
          state.SkipWithError("libx264 did not open");
          return;
        }
      }
    }
    const double p50 = percentile(latency_ms, 0.5);
    const double bare_p50 = percentile(bare_ms, 0.5);
    state.counters["latency_p50_ms"] = p50;
    state.counters["latency_p99_ms"] = percentile(latency_ms, 0.99);
    state.counters["latency_mean_ms"] = mean(latency_ms);
    state.counters["bare_p50_ms"] = bare_p50;
    state.counters["bare_mean_ms"] = mean(bare_ms);
    state.counters["p50_ratio"] = bare_p50 > 0 ? p50 / bare_p50 : 0;
    state.counters["frames_measured"] = static_cast<double>(latency_ms.size());
    state.counters["client_frames"] = static_cast<double>(frames);
    // Below the stream's rate, the encoder fell behind the capture and the
    // images waited for it.
    const double sent_fps = static_cast<double>(latency_ms.size()) / (3.0 * 3.0 * static_cast<double>(state.iterations()));
    state.counters["sent_fps"] = sent_fps;
    // The rate the bare encode sustains back to back, at most the asked one:
    // what a stream paced by its encoder can keep at best.
    const double bare_mean = mean(bare_ms);
    const double bare_fps = bare_mean > 0 ? std::min(static_cast<double>(fps), 1000.0 / bare_mean) : 0;
    state.counters["bare_fps"] = bare_fps;
    state.counters["fps_ratio"] = bare_fps > 0 ? sent_fps / bare_fps : 0;
    state.counters["p99_over_p50"] = p50 > 0 ? percentile(latency_ms, 0.99) / p50 : 0;
  }

  // Args: number of sessions. 1280x720 at 60 fps each, 10 Mbps; the figure
  // is taken over 5 s after 1 s of start-up.
  void scale(benchmark::State &state) {
    auto &host = host_t::get();
    if (!host.error().empty()) {
      state.SkipWithError(host.error().c_str());
      return;
    }
    auto *s = screen(1280, 720);
    if (!s) {
      state.SkipWithError("Xvfb is not available");
      return;
    }
    use_preset("superfast");
    const int sessions = static_cast<int>(state.range(0));
    double fps_sum = 0;
    double fps_min = 1e9;
    double cpu_per_frame_sum = 0;
    double x_cpu_per_frame_sum = 0;
    double host_cores_sum = 0;
    int runs = 0;
    for (auto _ : state) {
      std::vector<std::unique_ptr<stream_t>> streams;
      for (int i = 0; i < sessions; ++i) {
        streams.push_back(std::make_unique<stream_t>(1280, 720, 60, 10000));
      }
      std::this_thread::sleep_for(std::chrono::seconds {1});
      const auto cpu_of_others = [&] {
        std::int64_t ns = s->painter_cpu().count();
        for (auto &st : streams) {
          ns += st->client_cpu();
        }
        return ns;
      };
      const auto from = clock_type::now();
      const auto process_from = bench::cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
      const auto others_from = cpu_of_others();
      const auto x_from = bench::process_cpu_ns(s->server_pid());
      std::this_thread::sleep_for(std::chrono::seconds {5});
      const auto to = clock_type::now();
      const auto host_cpu = (bench::cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - process_from) - (cpu_of_others() - others_from);
      const auto x_cpu = bench::process_cpu_ns(s->server_pid()) - x_from;
      const double seconds = std::chrono::duration<double>(to - from).count();
      std::size_t total = 0;
      for (auto &st : streams) {
        if (st->ended()) {
          state.SkipWithError("a capture cycle ended");
          return;
        }
        const auto n = st->delivered(from, to);
        total += n;
        fps_min = std::min(fps_min, static_cast<double>(n) / seconds);
      }
      streams.clear();
      fps_sum += static_cast<double>(total) / seconds / sessions;
      cpu_per_frame_sum += total ? static_cast<double>(host_cpu) / 1e6 / static_cast<double>(total) : 0;
      x_cpu_per_frame_sum += total ? static_cast<double>(x_cpu) / 1e6 / static_cast<double>(total) : 0;
      host_cores_sum += static_cast<double>(host_cpu) / 1e9 / seconds;
      ++runs;
    }
    state.counters["fps_per_client"] = fps_sum / runs;
    state.counters["fps_slowest_client"] = fps_min;
    state.counters["host_cpu_ms_per_frame"] = cpu_per_frame_sum / runs;
    state.counters["xserver_cpu_ms_per_frame"] = x_cpu_per_frame_sum / runs;
    state.counters["host_cores_busy"] = host_cores_sum / runs;
  }

  // Real 1080p60 libx264 frames (20 Mbps, the session's settings) of the
  // moving picture: one key frame, then P frames.
  const std::vector<bytes_t> &encoded_frames() {
    static const std::vector<bytes_t> frames = [] {
      std::vector<bytes_t> out;
      const auto pictures = bench::make_pictures(1920, 1080);
      use_preset("superfast");
      bench::bare_x264_t encoder {1920, 1080, 60, 20000};
      if (!encoder.ok()) {
        return out;
      }
      for (std::size_t n = 0; out.size() < 120 && n < 240; ++n) {
        bytes_t bytes;
        encoder.encode(pictures[n % pictures.size()].data(), &bytes);
        if (!bytes.empty()) {
          out.push_back(std::move(bytes));
        }
      }
      return out;
    }();
    return frames;
  }

  // Args: percentage of video datagrams dropped. 300 frames at 60 fps per
  // iteration through the relay; every frame is checked byte for byte.
  void loss(benchmark::State &state) {
    auto &host = host_t::get();
    if (!host.error().empty()) {
      state.SkipWithError(host.error().c_str());
      return;
    }
    const auto &frames = encoded_frames();
    if (frames.size() < 2) {
      state.SkipWithError("libx264 did not open");
      return;
    }
    constexpr std::int64_t frames_per_run = 300;
    const int drop_pct = static_cast<int>(state.range(0));
    // The frame sent as index i (from 1): the key frame first, then the P
    // frames in a loop.
    const auto frame_for = [&frames](std::int64_t i) -> const bytes_t & {
      return i == 1 ? frames[0] : frames[1 + static_cast<std::size_t>(i - 2) % (frames.size() - 1)];
    };
    std::uint64_t within_total = 0;
    std::uint64_t within_recovered = 0;
    std::uint64_t recovered_total = 0;
    std::uint64_t datagrams_total = 0;
    std::uint64_t dropped_total = 0;
    std::uint64_t unintended_total = 0;
    std::uint64_t rebuilt_total = 0;
    std::uint64_t data_shards_total = 0;
    std::uint64_t parity_shards_total = 0;
    // Each run (and repetition) draws other losses.
    static std::uint64_t seed = 1;
    for (auto _ : state) {
      test_support::udp_relay_t relay {host.endpoint().port()};
      std::mt19937_64 rng {seed++ * 7919 + static_cast<std::uint64_t>(drop_pct)};
      relay.drop_to_client([&rng, drop_pct](const bytes_t &, int) {
        return static_cast<int>(rng() % 1000) < drop_pct * 10;
      });

      // The client's first datagram tells the relay where the client is and
      // reaches the host from the relay's side, as a client's ping does.
      client_socket_t client;
      {
        sockaddr_in relay_address {};
        relay_address.sin_family = AF_INET;
        relay_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        relay_address.sin_port = htons(relay.port());
        ::sendto(client.fd, "PING", 4, 0, reinterpret_cast<sockaddr *>(&relay_address), sizeof(relay_address));
      }
      const auto peer = host.receive_ping();
      if (!peer) {
        state.SkipWithError("the client's ping did not reach the host");
        return;
      }

      auto session = std::make_shared<stream::session_t>();
      session->config.packet_size = packet_size;
      session->config.min_required_fec_packets = min_fec_packets;
      session->config.encryption_flags = stream::encryption_video;
      session->config.video.width = 1920;
      session->config.video.height = 1080;
      session->config.video.framerate = 60;
      session->config.video.bitrate = 20000;
      session->video.cipher.emplace(video_key());
      session->local_address = asio::ip::make_address("127.0.0.1");
      session->video.peer = *peer;

      test_support::video_frame_collector_t collector {shard_size};
      std::map<std::uint32_t, int> block_counts;
      std::uint64_t received = 0;
      std::atomic<bool> done {false};
      std::thread receiver {[&] {
        const auto end = clock_type::now() + std::chrono::seconds {60};
        const bytes_t key {video_key().begin(), video_key().end()};
        client.receive(
          [&] {
            return !done && clock_type::now() < end;
          },
          [&](const bytes_t &datagram) {
            ++received;
            if (const auto opened = test_support::open_datagram(datagram, key)) {
              block_counts[opened->header.frame_index] = opened->header.block_count();
              collector.add(*opened);
            }
          });
      }};

      auto queue = mail::process_mail->queue<video::packet_t>(mail::video_packets);
      auto next = clock_type::now();
      for (std::int64_t i = 1; i <= frames_per_run; ++i) {
        std::this_thread::sleep_until(next);
        next += std::chrono::microseconds {16667};
        auto bytes = frame_for(i);
        auto packet = std::make_unique<video::packet_raw_generic>(std::move(bytes), i, i == 1);
        packet->channel_data = session.get();
        packet->frame_timestamp = clock_type::now();
        queue->push(std::move(packet));
      }
      const auto deadline = clock_type::now() + std::chrono::seconds {10};
      while (session->frames_sent.load() < static_cast<std::uint64_t>(frames_per_run) && clock_type::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds {5});
      }
      // What the relay forwarded has reached the client's socket by then.
      std::this_thread::sleep_for(std::chrono::milliseconds {300});
      done = true;
      receiver.join();

      std::uint64_t forwarded = 0;
      for (const auto &seen : relay.seen()) {
        if (!seen.to_server) {
          ++datagrams_total;
          dropped_total += seen.dropped ? 1 : 0;
          forwarded += seen.dropped ? 0 : 1;
        }
      }
      unintended_total += forwarded - std::min(forwarded, received);

      for (std::int64_t i = 1; i <= frames_per_run; ++i) {
        const auto index = static_cast<std::uint32_t>(i);
        // Recoverable: every block has at least its data shard count.
        bool within = block_counts.count(index) != 0;
        for (int b = 0; b < block_counts[index]; ++b) {
          const auto *block = collector.block(index, b);
          within = within && block && std::count_if(block->shards.begin(), block->shards.end(), [](const bytes_t &x) {
                                        return !x.empty();
                                      }) >= block->k;
          if (block) {
            data_shards_total += static_cast<std::uint64_t>(block->k);
            parity_shards_total += static_cast<std::uint64_t>(block->m);
          }
        }
        std::size_t rebuilt = 0;
        const auto payload = collector.payload(index, &rebuilt);
        const auto &expected = frame_for(i);
        const bool intact = payload && payload->size() == expected.size() + 8 && std::equal(expected.begin(), expected.end(), payload->begin() + 8);
        within_total += within ? 1 : 0;
        within_recovered += within && intact ? 1 : 0;
        recovered_total += intact ? 1 : 0;
        rebuilt_total += intact ? rebuilt : 0;
      }
      session.reset();
    }
    const double sent = static_cast<double>(state.iterations() * frames_per_run);
    state.counters["fec_percentage"] = config::stream.fec_percentage;
    state.counters["min_fec_packets"] = min_fec_packets;
    state.counters["datagrams_dropped_pct"] = datagrams_total ? 100.0 * static_cast<double>(dropped_total) / static_cast<double>(datagrams_total) : 0;
    state.counters["frames_recovered_pct"] = 100.0 * static_cast<double>(recovered_total) / sent;
    state.counters["within_budget_pct"] = 100.0 * static_cast<double>(within_total) / sent;
    state.counters["within_budget_recovered_pct"] = within_total ? 100.0 * static_cast<double>(within_recovered) / static_cast<double>(within_total) : 0;
    state.counters["idr_needed_frames"] = (sent - static_cast<double>(recovered_total)) / static_cast<double>(state.iterations());
    state.counters["shards_rebuilt_per_frame"] = static_cast<double>(rebuilt_total) / sent;
    state.counters["data_shards_per_frame"] = static_cast<double>(data_shards_total) / sent;
    state.counters["parity_shards_per_frame"] = static_cast<double>(parity_shards_total) / sent;
    state.counters["unintended_losses"] = static_cast<double>(unintended_total);
  }

}  // namespace

BENCHMARK(host_latency)->ArgNames({"ultrafast", "fps"})->ArgsProduct({{0, 1}, {60, 30}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(loss)->ArgName("drop_pct")->Arg(5)->Arg(10)->Arg(20)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(scale)->ArgName("clients")->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
