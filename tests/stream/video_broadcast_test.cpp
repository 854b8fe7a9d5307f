// The video broadcast loop end to end over loopback UDP: frames posted on a
// mail's "video_packets" are received, opened and checked field by field,
// and rebuilt by the ISA-L client after random loss within the parity
// budget. Also the loop's rules (pacing rate, batch size, latency field, RTP
// clock, record boundaries) and its handling of gone sessions and failures.
#include "stream/video_broadcast.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "stream/drm_timing_trace.h"
#include "stream/session.h"
#include "support/process.h"
#include "support/udp_peer.h"
#include "support/video_shard_client.h"
#include "video/packets.h"

namespace {

  using test_support::bytes_t;
  using clock_type = std::chrono::steady_clock;

  // A packet as the encoder posts it.
  video::packet_t make_packet(stream::session_t *session, std::int64_t index, bool idr, std::size_t size, std::uint32_t seed) {
    bytes_t data(size);
    std::mt19937 rng {seed};
    for (auto &b : data) {
      b = static_cast<std::uint8_t>(rng());
    }
    auto packet = std::make_unique<video::packet_raw_generic>(std::move(data), index, idr);
    packet->channel_data = session;
    packet->frame_timestamp = clock_type::now();
    return packet;
  }

  // The process keeps one frame timing trace, opened by the first frame
  // that any test of this program sends, whichever runs first: its folder
  // is set before every test.
  class trace_folder_t: public ::testing::Environment {
  public:
    void SetUp() override {
      dir = test_support::make_temp_dir("video_trace");
      stream::drm_timing_trace_t::set_directory(dir);
    }

    void TearDown() override {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }

    static inline std::filesystem::path dir;
  };

  [[maybe_unused]] ::testing::Environment *const trace_folder = ::testing::AddGlobalTestEnvironment(new trace_folder_t);

  class video_broadcast_test: public ::testing::Test {
  protected:
    void SetUp() override {
      // The sender's socket is non-blocking, as the broadcast context's is.
      ::fcntl(sender.fd, F_SETFL, ::fcntl(sender.fd, F_GETFL) | O_NONBLOCK);
      receiver.force_receive_buffer(16 << 20);
      timeval tv {0, 200000};
      ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }

    void TearDown() override { stop(); }

    std::shared_ptr<stream::session_t> make_session(int packet_size, bool encrypt) {
      auto session = std::make_shared<stream::session_t>();
      session->config.packet_size = packet_size;
      session->video.peer = boost::asio::ip::udp::endpoint {boost::asio::ip::make_address("127.0.0.1"), receiver.local_port()};
      session->set_local_address(boost::asio::ip::make_address("127.0.0.1"));
      if (encrypt) {
        session->video.cipher.emplace(key);
        session->config.encryption_flags = stream::encryption_video;
      }
      return session;
    }

    void start(stream::batch_method_e method = stream::batch_method_e::segmented) {
      queue = mail->queue<video::packet_t>(mail::video_packets);
      loop = std::thread {[this, method] {
        stream::video_broadcast_loop(sender.fd, mail, {method});
      }};
    }

    void stop() {
      if (loop.joinable()) {
        queue->stop();
        loop.join();
      }
    }

    // Waits (bounded) until the session has sent `frames` frames.
    bool wait_frames(stream::session_t &session, std::uint64_t frames) {
      const auto deadline = clock_type::now() + std::chrono::seconds {20};
      while (session.frames_sent.load() < frames) {
        if (clock_type::now() > deadline) {
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {2});
      }
      return true;
    }

    std::vector<bytes_t> receive(std::size_t count, std::size_t max_size) {
      std::vector<bytes_t> out;
      bytes_t buffer(max_size + 1);
      while (out.size() < count) {
        const auto n = ::recv(receiver.fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
          break;
        }
        out.emplace_back(buffer.begin(), buffer.begin() + n);
      }
      return out;
    }

    test_support::udp_peer_t sender;
    test_support::udp_peer_t receiver;
    safe::mail_t mail = std::make_shared<safe::mail_raw_t>();
    safe::mail_raw_t::queue_t<video::packet_t> queue;
    std::thread loop;
    crypto::aes_t key = crypto::aes_t(16, 0x3c);
  };

  struct stream_case_t {
    int packet_size;
    bool encrypted;
    stream::batch_method_e method;
  };

  void PrintTo(const stream_case_t &c, std::ostream *os) {
    *os << c.packet_size << (c.encrypted ? " encrypted" : " plain") << " method " << static_cast<int>(c.method);
  }

  class video_stream: public video_broadcast_test, public ::testing::WithParamInterface<stream_case_t> {};

  std::string stream_case_name(const ::testing::TestParamInfo<stream_case_t> &info) {
    const char *method = info.param.method == stream::batch_method_e::segmented ? "segmented" : info.param.method == stream::batch_method_e::multi_message ? "mmsg" : "single";
    return std::to_string(info.param.packet_size) + (info.param.encrypted ? "_encrypted_" : "_plain_") + method;
  }

}  // namespace

TEST_P(video_stream, frames_arrive_intact_and_survive_loss_within_parity) {
  const auto param = GetParam();
  auto session = make_session(param.packet_size, param.encrypted);
  session->video.lowseq = 0xFFF0;  // the 16-bit sequence wraps during the run
  start(param.method);

  // 1080p60-like frames: an IDR frame of 400 KB, then P frames of 60 KB.
  struct sent_t {
    std::int64_t index;
    bool idr;
    std::size_t size;
  };

  const sent_t frames[] = {{100, true, 400000}, {101, false, 60000}, {102, false, 60000}, {103, false, 1}, {104, true, 400000}};
  for (const auto &f : frames) {
    queue->push(make_packet(session.get(), f.index, f.idr, f.size, static_cast<std::uint32_t>(f.index)));
    ASSERT_TRUE(wait_frames(*session, static_cast<std::uint64_t>(f.index - 99)));
  }
  const std::size_t shard_size = static_cast<std::size_t>(param.packet_size) + 16;
  const std::size_t datagram_size = shard_size + (param.encrypted ? 32 : 0);
  const auto shards = session->shards_sent.load();
  auto datagrams = receive(shards, datagram_size);
  ASSERT_EQ(datagrams.size(), shards);
  EXPECT_EQ(session->bytes_sent.load(), shards * datagram_size);
  EXPECT_EQ(session->last_frame_index.load(), 104u);
  stop();  // the loop's writes to the session are seen after the join
  EXPECT_EQ(session->video.lowseq, static_cast<int>(0xFFF0 + shards));

  // Field by field, in sending order.
  std::vector<test_support::opened_shard_t> opened;
  std::uint32_t sequence = 0xFFF0;
  std::uint64_t iv = 0;
  std::map<std::uint32_t, std::uint32_t> timestamps;
  for (const auto &d : datagrams) {
    ASSERT_EQ(d.size(), datagram_size);
    auto o = test_support::open_datagram(d, param.encrypted ? std::optional<bytes_t> {key} : std::nullopt);
    ASSERT_TRUE(o.has_value());
    const auto &h = o->header;
    EXPECT_EQ(h.rtp_flags, 0x90);
    EXPECT_EQ(h.payload_type, 0);
    EXPECT_EQ(h.ssrc, 0u);
    EXPECT_EQ(h.reserved, 0u);
    EXPECT_EQ(h.sequence, static_cast<std::uint16_t>(sequence));
    if (param.encrypted) {
      EXPECT_EQ(*o->iv_counter, iv++);
      EXPECT_EQ(o->prefix_frame_index, h.frame_index);
    }
    const int j = h.shard_in_block();
    const int k = h.data_shards();
    if (j < k) {
      EXPECT_EQ(h.packet_index, sequence << 8);
      EXPECT_EQ(h.fec_flags, 0x10);
      std::uint8_t flags = 0x01 | (j == 0 ? 0x04 : 0) | (j + 1 == k ? 0x02 : 0);
      EXPECT_EQ(h.shard_flags, flags);
      EXPECT_EQ(h.boundary_flags, 0);
    }
    EXPECT_EQ(h.fec_blocks & 0x0f, 0);
    EXPECT_LT(h.block_index(), h.block_count());
    const auto it = timestamps.emplace(h.frame_index, h.timestamp).first;
    EXPECT_EQ(it->second, h.timestamp) << "one RTP timestamp per frame";
    ++sequence;
    opened.push_back(std::move(*o));
  }
  ASSERT_EQ(timestamps.size(), std::size(frames));
  EXPECT_GE(opened.front().header.block_count(), 2) << "the IDR frame spans blocks";

  // Loss within each block's parity budget; every frame comes back.
  for (int loss : {0, 10, 20}) {
    SCOPED_TRACE("loss " + std::to_string(loss) + " %");
    std::mt19937 rng {static_cast<unsigned>(loss * 7 + param.packet_size)};
    test_support::video_frame_collector_t collector {shard_size};
    std::map<std::pair<std::uint32_t, int>, int> dropped;
    std::size_t drops = 0;
    for (const auto &o : opened) {
      const auto &h = o.header;
      const int budget = test_support::parity_for(h.data_shards(), h.percentage());
      auto &count = dropped[{h.frame_index, h.block_index()}];
      if (static_cast<int>(rng() % 100) < loss && count < budget) {
        ++count;
        ++drops;
        continue;
      }
      collector.add(o);
    }
    if (loss) {
      EXPECT_GT(drops, 0u);
    }
    for (const auto &f : frames) {
      const auto payload = collector.payload(static_cast<std::uint32_t>(f.index));
      ASSERT_TRUE(payload.has_value()) << "frame " << f.index;
      ASSERT_EQ(payload->size(), f.size + 8);
      EXPECT_EQ((*payload)[0], 1);
      EXPECT_EQ((*payload)[3], f.idr ? 2 : 1);
      const auto expected = make_packet(nullptr, f.index, f.idr, f.size, static_cast<std::uint32_t>(f.index));
      EXPECT_TRUE(std::equal(payload->begin() + 8, payload->end(), expected->data())) << "frame " << f.index;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(packet_sizes, video_stream,
                         ::testing::Values(stream_case_t {1024, false, stream::batch_method_e::segmented}, stream_case_t {1024, true, stream::batch_method_e::segmented},
                                           stream_case_t {1392, false, stream::batch_method_e::segmented}, stream_case_t {1392, true, stream::batch_method_e::segmented},
                                           stream_case_t {1392, true, stream::batch_method_e::multi_message}, stream_case_t {1024, false, stream::batch_method_e::single}),
                         stream_case_name);

TEST_F(video_broadcast_test, a_destroyed_session_leaves_no_packet_behind) {
  auto gone = make_session(1024, false);
  auto stays = make_session(1024, false);
  // The loop is held on a frame of the other session (paced at 1000 bytes
  // per ms, 200 KB take ~200 ms) while the doomed packets wait behind it.
  const config::stream_t saved = config::stream;
  config::stream.pacing_max_bitrate_kbps = 8000;
  start();
  queue->push(make_packet(stays.get(), 1, false, 200000, 1));
  // Once the loop has taken that frame it is running (and purgeable).
  const auto deadline = clock_type::now() + std::chrono::seconds {10};
  while (queue->size() != 0 && clock_type::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds {1});
  }
  for (int i = 0; i < 5; ++i) {
    queue->push(make_packet(gone.get(), 10 + i, false, 1000, 2));
  }
  gone.reset();  // the destructor purges what is queued for it
  queue->push(make_packet(stays.get(), 2, false, 1000, 3));
  const bool sent = wait_frames(*stays, 2);
  stop();
  config::stream = saved;
  ASSERT_TRUE(sent);
  // Only the remaining session's frames went out.
  const auto datagrams = receive(1000, 1040);
  EXPECT_EQ(datagrams.size(), stays->shards_sent.load());
  for (const auto &d : datagrams) {
    const auto h = test_support::parse_shard_header(d.data());
    EXPECT_TRUE(h.frame_index == 1 || h.frame_index == 2) << h.frame_index;
  }
}

TEST_F(video_broadcast_test, a_new_session_at_a_purged_address_keeps_its_first_frame) {
  // The allocator may give a new session the address of one destroyed while
  // the loop waited for packets; that session's first frame (its key frame)
  // must still go out. The purge of a predecessor at the same address is
  // what the destructor would have done.
  auto session = make_session(1024, false);
  start();
  queue->push(make_packet(session.get(), 1, false, 1000, 1));
  ASSERT_TRUE(wait_frames(*session, 1));
  stream::detail::forget_video_session(session.get());
  queue->push(make_packet(session.get(), 2, true, 1000, 2));
  EXPECT_TRUE(wait_frames(*session, 2));
}

TEST_F(video_broadcast_test, packets_without_session_or_with_unusable_size_are_dropped) {
  auto small = make_session(16, false);  // below the smallest packet size, 17
  auto large = make_session(65444, false);  // above the largest, 65443
  auto top = make_session(65443, false);
  auto good = make_session(1024, false);
  start();
  queue->push(make_packet(nullptr, 1, false, 100, 1));
  queue->push(make_packet(small.get(), 2, false, 100, 1));
  queue->push(make_packet(large.get(), 3, false, 100, 1));
  queue->push(make_packet(top.get(), 4, false, 100, 1));
  queue->push(make_packet(good.get(), 5, false, 100, 1));
  ASSERT_TRUE(wait_frames(*good, 1));
  ASSERT_TRUE(wait_frames(*top, 1));
  EXPECT_EQ(small->frames_sent.load(), 0u);
  EXPECT_EQ(large->frames_sent.load(), 0u);
  const auto datagrams = receive(10, 65443 + 16);
  ASSERT_EQ(datagrams.size(), top->shards_sent.load() + good->shards_sent.load());
  std::vector<std::int64_t> frames;
  for (const auto &d : datagrams) {
    frames.push_back(test_support::parse_shard_header(d.data()).frame_index);
    EXPECT_EQ(d.size(), frames.back() == 4 ? 65443u + 16 : 1024u + 16);
  }
  EXPECT_EQ(frames.front(), 4);
  EXPECT_EQ(frames.back(), 5);
}

TEST_F(video_broadcast_test, loop_ends_on_broadcast_shutdown_and_raises_it) {
  start();
  auto shutdown = mail->event<bool>(mail::broadcast_shutdown);
  shutdown->raise(true);
  auto session = make_session(1024, false);
  queue->push(make_packet(session.get(), 1, false, 100, 1));
  loop.join();
  EXPECT_EQ(session->frames_sent.load(), 0u);
  EXPECT_TRUE(shutdown->peek());
}

TEST_F(video_broadcast_test, a_failing_packet_is_logged_and_the_loop_goes_on) {
  // A packet whose data accessor throws, as a broken encoder packet might.
  struct throwing_packet_t final: video::packet_raw_t {
    bool is_idr() const override { return false; }

    std::int64_t frame_index() const override { return 1; }

    const std::uint8_t *data() const override { throw std::runtime_error {"broken packet"}; }

    std::size_t data_size() const override { return 10; }
  };

  auto session = make_session(1024, false);
  start();
  auto bad = std::make_unique<throwing_packet_t>();
  bad->channel_data = session.get();
  queue->push(std::move(bad));
  queue->push(make_packet(session.get(), 2, false, 100, 1));
  ASSERT_TRUE(wait_frames(*session, 1));
  const auto datagrams = receive(10, 1040);
  ASSERT_FALSE(datagrams.empty());
  EXPECT_EQ(test_support::parse_shard_header(datagrams.front().data()).frame_index, 2u);
}

TEST_F(video_broadcast_test, frames_that_never_went_out_are_counted_and_ask_for_a_key_frame) {
  // Frame indices as the broadcast sees them (a jump is frames lost before
  // it, as when the packet queue overflowed and was emptied); 0 is a packet
  // whose sending throws.
  struct case_t {
    const char *name;
    std::vector<std::pair<std::int64_t, bool>> frames;  // index, IDR
    std::uint64_t dropped;
    bool key_frame_requested;
  };
  const case_t cases[] {
    {"consecutive", {{1, true}, {2, false}, {3, false}}, 0, false},
    {"gap before a P frame", {{1, true}, {2, false}, {6, false}}, 3, true},
    {"gap before a key frame", {{1, true}, {5, true}}, 3, false},
    {"sending throws", {{1, true}, {0, false}, {3, false}}, 1, true},
    {"new encoder counts again", {{7, true}, {8, false}, {1, true}, {2, false}}, 0, false},
  };
  struct throwing_packet_t final: video::packet_raw_t {
    std::int64_t index = 0;

    bool is_idr() const override { return false; }

    std::int64_t frame_index() const override { return index; }

    const std::uint8_t *data() const override { throw std::runtime_error {"broken packet"}; }

    std::size_t data_size() const override { return 10; }
  };
  start();
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto session = make_session(1024, false);
    auto session_mail = std::make_shared<safe::mail_raw_t>();
    session->video.idr_events = session_mail->event<bool>("idr");
    std::int64_t previous = 0;
    std::uint64_t sent = 0;
    for (const auto &[index, idr] : c.frames) {
      if (index == 0) {
        auto bad = std::make_unique<throwing_packet_t>();
        bad->index = previous + 1;
        bad->channel_data = session.get();
        queue->push(std::move(bad));
        ++previous;
        continue;
      }
      queue->push(make_packet(session.get(), index, idr, 100, 1));
      previous = index;
      ++sent;
    }
    ASSERT_TRUE(wait_frames(*session, sent));
    EXPECT_EQ(session->frames_dropped.load(), c.dropped);
    EXPECT_EQ(session->video.idr_events->peek(), c.key_frame_requested);
    receive(64, 1040);
  }
}

TEST_F(video_broadcast_test, each_frame_writes_one_trace_line) {
  auto session = make_session(1024, false);
  start();
  auto synthetic = make_packet(session.get(), 1, false, 100, 1);
  synthetic->frame_timestamp.reset();
  queue->push(std::move(synthetic));
  queue->push(make_packet(session.get(), 2, false, 100, 1));
  queue->push(make_packet(session.get(), 3, false, 100, 1));
  ASSERT_TRUE(wait_frames(*session, 3));
  stop();
  stream::drm_timing_trace_t::instance().flush();
  std::ifstream in {trace_folder_t::dir / "drm-timing.trace"};
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  ASSERT_GE(lines.size(), 3u);
  const auto n = lines.size();
  EXPECT_EQ(lines[n - 3].rfind("kind=rtp frame=1 timestamp_source=synthetic synthetic_ns=", 0), 0u) << lines[n - 3];
  EXPECT_EQ(lines[n - 3].find("previous_rtp"), std::string::npos);
  EXPECT_EQ(lines[n - 2].rfind("kind=rtp frame=2 timestamp_source=frame_fallback frame_ns=", 0), 0u) << lines[n - 2];
  EXPECT_NE(lines[n - 2].find(" previous_rtp=none delta=none send_ns="), std::string::npos) << lines[n - 2];
  EXPECT_NE(lines[n - 1].find(" previous_rtp="), std::string::npos);
  EXPECT_EQ(lines[n - 1].find("previous_rtp=none"), std::string::npos) << lines[n - 1];
  EXPECT_NE(lines[n - 1].find(" wall_ns="), std::string::npos);
}

TEST(video_broadcast_rules, pacing_rate) {
  struct case_t {
    int cap;
    int bitrate;
    std::uint64_t bytes_per_ms;
  };

  const case_t cases[] = {
    {0, 20000, 100000},
    {-5, 20000, 100000},
    {15000, 20000, 2750},  // below 110 %: clamped to 110 % of the stream
    {22000, 20000, 2750},  // exactly 110 % is not below it
    {100000, 20000, 12500},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(stream::pacing_bytes_per_ms(tc.cap, tc.bitrate), tc.bytes_per_ms) << tc.cap << " / " << tc.bitrate;
  }
}

// The pacer sends the capped byte rate as whole datagrams per millisecond
// (1040-byte shards here), at least one; the burst summary of a frame of
// more than 99 datagrams names the rate it used.
TEST_F(video_broadcast_test, the_pacing_rate_is_whole_datagrams_per_millisecond) {
  struct case_t {
    int cap_kbps;
    int bitrate_kbps;
    const char *logged;
  };
  const case_t cases[] {
    {0, 20000, "pacing 96 packets/ms"},  // uncapped: 100000 bytes/ms
    {15000, 20000, "pacing 2 packets/ms"},  // 110 % of the stream: 2750 bytes/ms
    {100, 100, "pacing 1 packets/ms"},  // below one datagram: still one
  };
  int saved_cap = 0;
  {
    std::shared_lock lock {config::config_lock};
    saved_cap = config::stream.pacing_max_bitrate_kbps;
  }
  for (const auto &c : cases) {
    SCOPED_TRACE(c.logged);
    {
      std::unique_lock lock {config::config_lock};
      config::stream.pacing_max_bitrate_kbps = c.cap_kbps;
    }
    test_support::log_capture_t log {1, "pacing"};
    mail = std::make_shared<safe::mail_raw_t>();  // a stopped queue stays stopped
    auto session = make_session(1024, false);
    session->config.video.bitrate = c.bitrate_kbps;
    start();
    queue->push(make_packet(session.get(), 1, true, 120 * 1024, 1));
    EXPECT_TRUE(wait_frames(*session, 1));
    stop();
    receive(session->shards_sent.load(), 1040);
    const auto text = log.out();
    EXPECT_NE(text.find(c.logged), std::string::npos) << text;
  }
  std::unique_lock lock {config::config_lock};
  config::stream.pacing_max_bitrate_kbps = saved_cap;
}

TEST(video_broadcast_rules, batch_limit) {
  struct case_t {
    int setting_kb;
    std::size_t datagram;
    std::uint64_t limit;
  };

  const case_t cases[] = {
    {64, 1040, 63},
    {64, 1072, 61},
    {0, 1040, 1},
    {-1, 1040, 63},  // read as unsigned: the 64 KiB default
    {65, 1040, 63},
    {1, 1040, 1},
    {64, 500, 64},  // never more than 64 shards
    {64, 70000, 1},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(stream::batch_limit_for(stream::batch_bytes_for(tc.setting_kb), tc.datagram), tc.limit) << tc.setting_kb << " KiB, " << tc.datagram;
  }
}

TEST(video_broadcast_rules, processing_latency_field) {
  using std::chrono::microseconds;
  using std::chrono::nanoseconds;
  struct case_t {
    nanoseconds delay;
    std::uint16_t tenths;
  };

  const case_t cases[] = {
    {microseconds {-100}, 0},  // captured 0.1 ms in the future
    {nanoseconds {0}, 0},
    {microseconds {49}, 0},
    {microseconds {50}, 1},
    {microseconds {12345}, 123},
    {std::chrono::seconds {7}, 0xFFFF},
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(stream::processing_latency_tenths(tc.delay), tc.tenths) << tc.delay.count();
  }
}

TEST(video_broadcast_rules, rtp_clock_rounds_half_to_even) {
  using std::chrono::nanoseconds;
  struct case_t {
    nanoseconds since;
    std::uint32_t rtp;
  };

  const case_t cases[] = {
    {nanoseconds {0}, 0},
    {std::chrono::seconds {1}, 90000},
    {nanoseconds {50000 / 9 * 1}, 0},  // below half a tick
    {nanoseconds {100000 / 9 * 1 + 1}, 1},
    {nanoseconds {16666667}, 1500},
    {std::chrono::seconds {47722} + std::chrono::milliseconds {200}, static_cast<std::uint32_t>(90000ull * 47722 + 18000)},  // wraps past 32 bits
  };
  for (const auto &tc : cases) {
    EXPECT_EQ(stream::rtp_timestamp_90k(tc.since), tc.rtp) << tc.since.count();
  }
  // Exactly half a tick: 50000 ns * 9 / 100000 = 4.5 -> 4; 150000 ns -> 13.5 -> 14.
  EXPECT_EQ(stream::rtp_timestamp_90k(nanoseconds {50000}), 4u);
  EXPECT_EQ(stream::rtp_timestamp_90k(nanoseconds {150000}), 14u);
}

TEST(video_broadcast_rules, record_boundaries) {
  // Records with a short header: bit 31 clear, length (value >> 16 & 0xFFF) * 4.
  auto record = [](std::size_t length) {
    bytes_t r(length, 0);
    const std::uint32_t value = static_cast<std::uint32_t>((length / 4) << 16);
    std::memcpy(r.data(), &value, 4);
    return r;
  };
  const std::size_t p = 16;  // tiny payloads make the shard arithmetic visible
  {
    // Records at 0 (bit 0), 8 (j+8 = 16: bit 1) and 20 (inside shard 1).
    bytes_t data;
    for (std::size_t len : {8, 12, 8}) {
      const auto r = record(len);
      data.insert(data.end(), r.begin(), r.end());
    }
    std::vector<bool> bits;
    stream::record_boundary_bits(bits, data, (data.size() + 8 + p - 1) / p, p);
    EXPECT_EQ(bits, (std::vector<bool> {true, true, false}));
  }
  {
    // An extended header (all ones) takes its length from the next word.
    bytes_t data(8 + 4 * 2, 0);
    const std::uint32_t ones = 0xFFFFFFFF;
    const std::uint32_t words = 2;
    std::memcpy(data.data(), &ones, 4);
    std::memcpy(data.data() + 4, &words, 4);
    std::vector<bool> bits;
    stream::record_boundary_bits(bits, data, 2, p);
    EXPECT_EQ(bits, (std::vector<bool> {true, false}));
  }
  struct bad_case_t {
    const char *name;
    bytes_t data;
  };

  const bad_case_t bad[] = {
    {"tail shorter than a header", [&] {
       auto d = record(8);
       d.resize(12);
       return d;
     }()},
    {"length below 8", record(4)},
    {"length past the data", [&] {
       auto d = record(40);
       d.resize(20);
       return d;
     }()},
  };
  for (const auto &tc : bad) {
    std::vector<bool> bits;
    stream::record_boundary_bits(bits, tc.data, 4, p);
    EXPECT_TRUE(bits.empty()) << tc.name;
  }
}

TEST(udp_shard_sink, mixed_families_are_paired_or_refused) {
  // A dual-stack IPv6 socket sends to an IPv4 client seen as a mapped
  // address, with the IPv4 local address the session recorded.
  const int v6 = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(v6, 0);
  const int off = 0;
  ::setsockopt(v6, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  sockaddr_in6 any {};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(v6, reinterpret_cast<sockaddr *>(&any), sizeof(any)), 0);
  test_support::udp_peer_t receiver;
  timeval tv {2, 0};
  ::setsockopt(receiver.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  stream::udp_shard_sink_t sink {v6};
  const auto mapped = boost::asio::ip::make_address("::ffff:127.0.0.1");
  const auto local = boost::asio::ip::make_address("127.0.0.1");
  ASSERT_TRUE(sink.set_route(mapped, receiver.local_port(), local));
  bytes_t shard(100, 0xab);
  std::uint8_t *shards[] = {shard.data(), shard.data()};
  EXPECT_FALSE(sink.send({nullptr, 0, shards, shard.size(), 2}));
  bytes_t buffer(200);
  for (int i = 0; i < 2; ++i) {
    sockaddr_in from {};
    socklen_t len = sizeof(from);
    ASSERT_EQ(::recvfrom(receiver.fd, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr *>(&from), &len), 100);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  }
  // An IPv6 source cannot reach an IPv4 peer.
  EXPECT_FALSE(sink.set_route(local, receiver.local_port(), boost::asio::ip::make_address("::1")));
  ::close(v6);
}

TEST_F(video_broadcast_test, sablewave_frames_carry_critical_count_and_record_boundaries) {
  auto session = make_session(1024, true);
  session->config.video.video_format = 3;
  session->config.video.bitrate = 100000;  // no routed link on loopback: paced by demand
  session->config.min_required_fec_packets = 0;  // SableWave keeps at least 2
  start();

  // 60 KB of 8-byte records (a header word with bit 31 set is 8 bytes long).
  const std::size_t size = 60000;
  bytes_t data(size, 0);
  for (std::size_t j = 0; j < size; j += 8) {
    const std::uint32_t word = 0x80000000u | static_cast<std::uint32_t>(j);
    std::memcpy(data.data() + j, &word, 4);
  }
  auto packet = std::make_unique<video::packet_raw_generic>(bytes_t {data}, 5, true);
  packet->channel_data = session.get();
  packet->frame_timestamp = clock_type::now();
  packet->wavelet_flags = 5000;  // critical bytes: the first 5 shards at P = 1008
  packet->wavelet_percentage = 20;
  packet->wavelet_bytes = 1u << 30;
  queue->push(std::move(packet));
  ASSERT_TRUE(wait_frames(*session, 1));
  const auto datagrams = receive(session->shards_sent.load(), 1040 + 32);
  ASSERT_EQ(datagrams.size(), session->shards_sent.load());

  test_support::video_frame_collector_t collector {1040};
  std::map<int, int> percentages;
  for (const auto &d : datagrams) {
    auto o = test_support::open_datagram(d, key);
    ASSERT_TRUE(o.has_value());
    const auto &h = o->header;
    percentages[h.block_index()] = h.percentage();
    if (h.shard_in_block() < h.data_shards()) {
      // Every shard starts a record here: (j + 8) is a multiple of P.
      EXPECT_EQ(h.boundary_flags, 0x80);
      // Two critical shards are lost and rebuilt from the block's parity.
      if (h.block_index() == 0 && h.shard_in_block() < 2) {
        continue;
      }
    }
    collector.add(*o);
  }
  // Five critical shards at 20 % are raised to the SableWave minimum of two
  // parity shards: 40 % on the wire.
  EXPECT_EQ(percentages[0], 40);
  const auto payload = collector.payload(5);
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ((*payload)[6] | ((*payload)[7] << 8), 5) << "critical shard count";
  EXPECT_TRUE(std::equal(payload->begin() + 8, payload->end(), data.begin()));
}
