// The RTSP server over loopback, driven by the test client: routing by
// address and by trial decryption, the read path limits, the method replies
// and the deferred ANNOUNCE answer.
#include "rtsp/rtsp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <shared_mutex>
#include <thread>

#include "config/records/config.h"
#include "foundation/mail.h"
#include "rtsp/detail/pending_launches.h"
#include "rtsp/detail/server.h"
#include "running_app.h"
#include "session/stream_lifecycle.h"
#include "support/ports.h"
#include "support/rtsp_client.h"
#include "support/tcp_flood.h"
#include "foundation/log_capture.h"
#include "video/video.h"

namespace {

  using namespace std::chrono_literals;
  using rtsp_stream::launch_session_t;
  using test_support::rtsp_client_t;

  const std::vector<std::uint8_t> key_a(16, 0x11);
  const std::vector<std::uint8_t> key_b(16, 0x22);

  std::string announce_body() {
    return "v=0\r\n"
           "a=x-nv-video[0].clientViewportWd:1280 \r\n"
           "a=x-nv-video[0].clientViewportHt:720 \r\n"
           "a=x-nv-video[0].maxFPS:60 \r\n"
           "a=x-nv-vqos[0].bw.maximumBitrateKbps:10000 \r\n"
           "a=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
           "a=x-nv-video[0].maxNumReferenceFrames:1 \r\n"
           "a=x-nv-video[0].packetSize:1024 \r\n"
           "a=x-nv-audio.surround.numChannels:2 \r\n"
           "a=x-nv-audio.surround.channelMask:3 \r\n"
           "a=x-nv-audio.surround.AudioQuality:0 \r\n"
           "a=x-ss-general.encryptionEnabled:7 \r\n";
  }

  class rtsp_server: public testing::Test {
  protected:
    void SetUp() override {
      // The whole span: a start-up also binds the stream's UDP ports.
      base_ = test_support::free_base_port();
      {
        std::unique_lock lk {config::config_lock};
        config::marrowby.port = base_;
        config::marrowby.bind_address = "127.0.0.1";
        config::marrowby.address_family = "ipv4";
        config::stream.ping_timeout = 60000;
        config::stream.lan_encryption_mode = 0;
        config::input.gamepad = "auto";
      }
      mail::process_mail = std::make_shared<safe::mail_raw_t>();
      rtsp_stream::set_session_startup({});
      server_ = std::thread {rtsp_stream::start};
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!test_support::tcp_port_listening(port()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_TRUE(test_support::tcp_port_listening(port()));
    }

    void TearDown() override {
      stop();
      rtsp_stream::set_session_startup({});
      rtsp_stream::set_deadlines({});
      std::unique_lock lk {config::config_lock};
      config::stream.lan_encryption_mode = 0;
    }

    void stop() {
      if (server_.joinable()) {
        mail::process_mail->event<bool>(mail::shutdown)->raise(true);
        server_.join();
      }
    }

    std::uint16_t port() const { return static_cast<std::uint16_t>(base_ + 21); }

    std::shared_ptr<launch_session_t> queue(std::uint32_t id, const std::string &address, const std::vector<std::uint8_t> *key = nullptr,
                                            std::uint8_t display = 0) {
      auto l = std::make_shared<launch_session_t>();
      l->launch_identifier.fill(display);
      l->id = id;
      l->client_address = address;
      l->unique_id = "client-" + std::to_string(id);
      l->claimed_uniqueid = "device";
      l->refresh_mhz = 60000;
      l->ping_payload = "0123456789ABCDEF";
      l->connect_data = 0xDEADBEEF;
      if (key) {
        l->rtsp_cipher.emplace(crypto::aes_t(key->begin(), key->end()), false);
      }
      EXPECT_TRUE(rtsp_stream::queue_launch_session(l));
      return l;
    }

    std::uint16_t base_ = 0;
    std::thread server_;
  };

  TEST_F(rtsp_server, options_answers_exactly) {
    queue(1, "127.0.0.1");
    const auto text = test_support::rtsp_exchange(port(), {"OPTIONS rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 1\r\n\r\n"});
    EXPECT_EQ(text, "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n");
  }

  TEST_F(rtsp_server, no_pending_launch_closes_without_reply_and_accepting_goes_on) {
    EXPECT_EQ(test_support::rtsp_exchange(port(), {"OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n"}), "");
    queue(2, "127.0.0.1");
    EXPECT_EQ(rtsp_client_t(port()).request("PLAY", "x", 4).code, 200);
  }

  TEST_F(rtsp_server, read_path_table) {
    queue(3, "127.0.0.1");
    const std::string head = "OPTIONS rtsp://127.0.0.1 RTSP/1.0\r\nCSeq: 9\r\n";
    std::string padded = "OPTIONS x RTSP/1.0\r\nCSeq: 5\r\nX-Pad: ";
    padded += std::string(2048 - padded.size() - 4, 'p') + "\r\n\r\n";
    ASSERT_EQ(padded.size(), 2048u);
    std::string overlong = "OPTIONS x RTSP/1.0\r\nCSeq: 5\r\nX-Pad: " + std::string(2100, 'p');
    struct {
      const char *name;
      std::vector<std::string> pieces;
      const char *reply;
    } const cases[] {
      {"blank line split CR LF CR | LF", {head + "\r", "\n"}, "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n"},
      {"split inside the start line", {"OPT", "IONS x RTSP/1.0\r\nCSeq: 9\r\n\r\n"}, "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n"},
      {"exactly 2048 bytes", {padded}, "RTSP/1.0 200 OK\r\nCSeq: 5\r\n\r\n"},
      {"header still open after 2048 bytes", {overlong}, "RTSP/1.0 400 BAD REQUEST\r\n\r\n"},
      {"body waits for its length", {"PLAY x RTSP/1.0\r\nCSeq: 6\r\nContent-length: 10\r\n\r\n1234", "567890"}, "RTSP/1.0 200 OK\r\nCSeq: 6\r\n\r\n"},
      {"malformed", {"OPTIONS x RTSP/1.1\r\nCSeq: 1\r\n\r\n"}, "RTSP/1.0 400 BAD REQUEST\r\n\r\n"},
      {"unknown method", {"TEARDOWN x RTSP/1.0\r\nCSeq: 8\r\n\r\n"}, "RTSP/1.0 404 NOT FOUND\r\nCSeq: 8\r\n\r\n"},
      {"closed mid-header", {"OPTIONS x RTSP/1.0\r\nCS"}, ""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const bool expect_close = std::string_view {c.reply}.empty();
      const auto text = test_support::rtsp_exchange(port(), c.pieces, expect_close ? 300ms : 5s);
      EXPECT_EQ(text, c.reply);
    }
  }

  TEST_F(rtsp_server, an_encrypted_launch_from_the_same_address_leaves_the_plain_route_alone) {
    queue(4, "127.0.0.1");
    queue(5, "127.0.0.1", &key_a);  // encrypted launches never conflict
    EXPECT_EQ(rtsp_client_t(port()).request("OPTIONS", "x", 1).code, 200);
    EXPECT_EQ(rtsp_client_t(port(), key_a).request("OPTIONS", "x", 2).code, 200);
  }

  TEST_F(rtsp_server, encrypted_answers_count_up_per_launch) {
    queue(6, "10.9.9.9", &key_a);  // the address does not matter for encrypted launches
    rtsp_client_t client {port(), key_a};
    auto first = client.request("OPTIONS", "x", 1);
    ASSERT_TRUE(first.received) << first.raw.size();
    EXPECT_EQ(first.code, 200);
    EXPECT_EQ(first.frame_seq, 1u);
    auto second = client.request("SETUP", "streamid=control/13/0", 2);
    EXPECT_EQ(second.frame_seq, 2u);
    EXPECT_EQ(second.option("X-SS-Connect-Data"), std::to_string(0xDEADBEEFu));
    // A message that authenticates but does not parse is answered 400, sealed.
    const auto bad = test_support::rtsp_exchange(port(), {test_support::seal_rtsp_frame(key_a, 3, 'C', "garbage")});
    std::uint32_t seq = 0;
    const auto plain = test_support::open_rtsp_frame(key_a, bad, 'H', &seq);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "RTSP/1.0 400 BAD REQUEST\r\n\r\n");
    EXPECT_EQ(seq, 3u);
  }

  TEST_F(rtsp_server, encrypted_routing_refusals) {
    queue(7, "127.0.0.1", &key_a);
    const auto frame = test_support::seal_rtsp_frame(key_a, 1, 'C', "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    auto flipped = frame;
    flipped[12] ^= 0x04;
    std::string too_long = frame;
    too_long[2] = 0x07;  // length 0x7E8 = 2024
    too_long[3] = static_cast<char>(0xE8);
    const std::string plain_text = "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    for (const auto &bytes : {flipped, too_long, plain_text, test_support::seal_rtsp_frame(key_b, 1, 'C', plain_text)}) {
      EXPECT_EQ(test_support::rtsp_exchange(port(), {bytes}, 1s), "");
    }
    EXPECT_EQ(rtsp_client_t(port(), key_a).request("OPTIONS", "x", 1).code, 200) << "the launch is still there";
  }

  TEST_F(rtsp_server, two_launches_decrypting_one_frame_is_ambiguous) {
    queue(8, "127.0.0.1", &key_a);
    queue(9, "127.0.0.1", &key_a);
    EXPECT_FALSE(rtsp_client_t(port(), key_a).request("OPTIONS", "x", 1).received);
  }

  TEST_F(rtsp_server, setup_and_describe_over_the_wire) {
    queue(10, "127.0.0.1");
    rtsp_client_t client {port()};
    struct {
      const char *target;
      int code;
      int port_offset;
      const char *binding;
    } const cases[] {
      {"streamid=video/0/0", 200, 9, "X-SS-Ping-Payload"},
      {"streamid=audio/0/0", 200, 11, "X-SS-Ping-Payload"},
      {"streamid=control/13/0", 200, 10, "X-SS-Connect-Data"},
      {"streamid=Video/0/0", 404, 0, nullptr},
      {"video", 404, 0, nullptr},
    };
    for (const auto &c : cases) {
      const auto reply = client.request("SETUP", c.target, 3);
      EXPECT_EQ(reply.code, c.code) << c.target;
      if (c.code != 200) {
        EXPECT_TRUE(reply.options.empty()) << c.target;
        continue;
      }
      ASSERT_EQ(reply.options.size(), 4u);
      EXPECT_EQ(reply.options[0], (std::pair<std::string, std::string> {"CSeq", "3"}));
      EXPECT_EQ(reply.options[1].second, "AACFECBEFDBB;timeout = 90");
      EXPECT_EQ(reply.options[2].second, "server_port=" + std::to_string(base_ + c.port_offset));
      EXPECT_EQ(reply.options[3].first, c.binding);
    }
    const auto describe = client.request("DESCRIBE", "rtsp://127.0.0.1", 2);
    EXPECT_EQ(describe.code, 200);
    EXPECT_NE(describe.payload.find("a=x-ss-general.featureFlags:3\n"), std::string::npos) << describe.payload;
    EXPECT_NE(describe.payload.find("a=x-ss-general.encryptionSupported:5\n"), std::string::npos);
    // Reference-frame invalidation follows what the encoder probe published.
    for (const bool invalidation : {true, false}) {
      video::active_ref_frame_invalidation = invalidation;
      const auto text = client.request("DESCRIBE", "rtsp://127.0.0.1", 3).payload;
      EXPECT_EQ(text.find("a=x-nv-video[0].refPicInvalidation:1\n") != std::string::npos, invalidation) << text;
    }
  }

  TEST_F(rtsp_server, announce_answers_only_after_the_start_up) {
    // The launched application runs while its stream starts and is counted.
    rtsp_test::running_app_guard_t app;
    const auto launch = queue(11, "127.0.0.1");
    rtsp_client_t client {port()};
    // The host's own start-up runs a stream session before it answers.
    auto reply = client.request("ANNOUNCE", "x", 5, {}, announce_body());
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(reply.option("CSeq"), "5");
    EXPECT_EQ(rtsp_stream::session_count(), 1);
    EXPECT_EQ(client.request("ANNOUNCE", "x", 6, {}, announce_body()).code, 409) << "the launch was claimed";

    std::mutex notices_mutex;
    std::vector<std::optional<rtsp_stream::detail::display_id_t>> notices;
    rtsp_stream::detail::set_stop_notice_sink([&](const platf::linux_private_display::stop_record_t &record) {
      std::lock_guard lock {notices_mutex};
      notices.push_back(record.display_id);
    });
    const auto other = queue(12, "127.0.0.2", &key_a, 0x5A);
    other->joined_running_stream = true;
    std::atomic<int> started {0};
    rtsp_stream::set_session_startup([&](rtsp_stream::startup_request_t &request) {
      ++started;
      EXPECT_EQ(request.launch_copy->id, 12u);
      EXPECT_TRUE(request.launch_copy->joined_running_stream);
      EXPECT_FALSE(request.launch_copy->rtsp_cipher) << "the copy carries no RTSP cipher";
      EXPECT_EQ(request.config.video.width, 1280);
      EXPECT_EQ(request.peer_address, "127.0.0.1");
      return rtsp_stream::startup_outcome_t {false, false, {}};
    });
    reply = rtsp_client_t(port(), key_a).request("ANNOUNCE", "x", 7, {}, announce_body());
    EXPECT_EQ(reply.code, 200);
    EXPECT_EQ(started.load(), 1);
    // The I/O thread counts the start-up as finished just after it closed
    // the connection the reply went out on.
    for (int i = 0; i < 500 && rtsp_stream::startups_in_flight() != 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(rtsp_stream::startups_in_flight(), 0);
    rtsp_stream::detail::set_stop_notice_sink({});
    // The end of the start-up tells the display side, naming the launch's display.
    std::lock_guard lock {notices_mutex};
    ASSERT_FALSE(notices.empty());
    ASSERT_TRUE(notices.back());
    EXPECT_EQ(*notices.back(), other->launch_identifier);
  }

  TEST_F(rtsp_server, mandatory_encryption_requires_every_stream) {
    {
      std::unique_lock lk {config::config_lock};
      config::stream.lan_encryption_mode = 2;
    }
    queue(13, "127.0.0.1");
    rtsp_client_t client {port()};
    auto body = announce_body();
    const auto set_flags = [&](const char *flags) {
      auto text = body;
      const auto at = text.find("encryptionEnabled:7");
      text.replace(at, 19, std::string {"encryptionEnabled:"} + flags);
      return text;
    };
    EXPECT_EQ(client.request("ANNOUNCE", "x", 1, {}, set_flags("1")).code, 403);
    EXPECT_EQ(client.request("ANNOUNCE", "x", 2, {}, set_flags("6")).code, 403) << "control must be encrypted too";
    rtsp_stream::set_session_startup([](rtsp_stream::startup_request_t &) {
      return rtsp_stream::startup_outcome_t {false, false, {}};
    });
    EXPECT_EQ(client.request("ANNOUNCE", "x", 3, {}, set_flags("7")).code, 200);
    const auto describe = client.request("DESCRIBE", "x", 4);
    EXPECT_NE(describe.payload.find("encryptionRequested:7"), std::string::npos);
  }

  TEST_F(rtsp_server, shutdown_with_a_start_up_in_flight_ends_promptly) {
    queue(14, "127.0.0.1");
    std::atomic<bool> entered {false};
    rtsp_stream::set_session_startup([&](rtsp_stream::startup_request_t &) {
      entered = true;
      std::this_thread::sleep_for(300ms);
      return rtsp_stream::startup_outcome_t {false, true, "test"};
    });
    auto pending = std::async(std::launch::async, [&] {
      return rtsp_client_t(port()).request("ANNOUNCE", "x", 1, {}, announce_body());
    });
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!entered && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(entered);
    const auto start = std::chrono::steady_clock::now();
    stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(pending.get().code, 500) << "the running start-up still answered";
  }

  TEST_F(rtsp_server, connection_cap_and_read_deadline_free_the_server) {
    rtsp_stream::set_deadlines({2000ms, rtsp_stream::deadlines_t {}.write});
    queue(15, "127.0.0.1");
    std::vector<int> idle;
    for (int i = 0; i < rtsp_stream::max_connections + 8; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in addr {};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port());
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
      idle.push_back(fd);
    }
    std::this_thread::sleep_for(200ms);
    // One address holds its share at most: its older idle connections are
    // closed as newer ones come, so idle peers cannot pile up descriptors,
    // and a request from that address is still served.
    int still_open = 0;
    for (const int fd : idle) {
      char byte;
      still_open += ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }
    EXPECT_EQ(still_open, rtsp_stream::max_connections_per_address);
    EXPECT_EQ(rtsp_client_t(port()).request("OPTIONS", "x", 1).code, 200);
    // The peers keep the rest open; the read deadline ends them.
    const auto until = std::chrono::steady_clock::now() + 10s;
    int closed = 0;
    for (const int fd : idle) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd pfd {fd, POLLIN, 0};
      char byte;
      if (left.count() > 0 && ::poll(&pfd, 1, static_cast<int>(left.count())) == 1 && ::recv(fd, &byte, 1, 0) <= 0) {
        ++closed;
      }
    }
    EXPECT_EQ(closed, static_cast<int>(idle.size())) << "every idle connection was closed by the server";
    EXPECT_EQ(rtsp_client_t(port()).request("OPTIONS", "x", 2).code, 200);
    for (const int fd : idle) {
      ::close(fd);
    }
    rtsp_stream::set_deadlines({});
  }

  // A reply the peer never takes holds the server's I/O thread no longer
  // than the write deadline.
  TEST(rtsp_send, a_peer_that_takes_nothing_is_given_up_at_the_write_deadline) {
    rtsp_stream::set_deadlines({rtsp_stream::deadlines_t {}.read, 300ms});
    boost::asio::io_context io;
    const auto loopback = boost::asio::ip::make_address("127.0.0.1");
    rtsp_stream::tcp::acceptor acceptor {io, {loopback, 0}};
    rtsp_stream::tcp::socket server_side {io};
    rtsp_stream::tcp::socket peer {io};
    peer.connect({loopback, acceptor.local_endpoint().port()});
    acceptor.accept(server_side);
    const std::string chunk(1 << 20, 'x');
    auto sending = std::async(std::launch::async, [&] {
      int result = 0;
      for (int i = 0; i < 64 && result == 0; ++i) {
        result = rtsp_stream::send(server_side, chunk);
      }
      return result;
    });
    const bool ended = sending.wait_for(5s) == std::future_status::ready;
    if (!ended) {
      boost::system::error_code ec;
      peer.close(ec);  // a send without a deadline fails once the peer goes
    }
    EXPECT_TRUE(ended) << "the send waited past its deadline";
    EXPECT_EQ(sending.get(), -1);
    rtsp_stream::set_deadlines({});
  }

  // An unpaired peer holding ~100 idle connections from one address (and
  // reopening each one the server closes) while an encrypted launch waits:
  // the paired client's requests are served and its stream starts, idle
  // connections from addresses no launch names give way or are closed at
  // once, and the refusals make a few log lines, not one each.
  TEST_F(rtsp_server, idle_connections_of_an_unpaired_peer_do_not_keep_the_paired_client_out) {
    test_support::log_capture_t log {logging::warning.level, "rtsp-flood"};
    queue(16, "127.0.0.1", &key_a);
    std::atomic<int> started {0};
    rtsp_stream::set_session_startup([&](rtsp_stream::startup_request_t &) {
      ++started;
      return rtsp_stream::startup_outcome_t {false, false, {}};
    });
    test_support::tcp_flood_t::options_t attack;
    attack.port = port();
    attack.sources = {"127.0.0.2"};
    attack.per_source = 100;
    attack.max_opens = 10000;
    attack.limit = 60s;  // stopped below, once the client is through
    test_support::tcp_flood_t flood {attack};
    // The bounds leave room for a loaded machine: the flood's thread opens
    // its connections one by one and may get little of the CPU.
    ASSERT_TRUE(flood.wait_opened(100, 20s));
    std::this_thread::sleep_for(100ms);
    // More unnamed addresses fill the rest of the server's places.
    attack.sources = {"127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6"};
    attack.per_source = 16;
    test_support::tcp_flood_t more {attack};
    ASSERT_TRUE(more.wait_opened(64, 20s));
    std::this_thread::sleep_for(100ms);

    rtsp_client_t client {port(), key_a};
    int seq = 0;
    for (const char *method : {"OPTIONS", "DESCRIBE", "SETUP", "SETUP", "SETUP"}) {
      const auto reply = client.request(method, std::string_view {method} == "SETUP" ? "streamid=video/0/0" : "x", ++seq);
      EXPECT_EQ(reply.code, 200) << method << " during the flood";
    }
    const auto announced = client.request("ANNOUNCE", "x", ++seq, {}, announce_body());
    EXPECT_EQ(announced.code, 200) << "the stream starts while the attacker runs";
    EXPECT_EQ(started.load(), 1);
    EXPECT_EQ(client.request("PLAY", "x", ++seq).code, 200);
    EXPECT_GT(flood.closed_by_server() + more.closed_by_server(), 0u) << "the flood was pushed back, not served";

    flood.stop();
    more.stop();
    const auto text = log.file_text();
    std::size_t lines = 0;
    for (auto at = text.find("RTSP: too many open connections"); at != std::string::npos; at = text.find("RTSP: too many open connections", at + 1)) {
      ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 3u) << "refusals are reported a few times, not once each";
  }

}  // namespace

namespace {

  // A finished start-up is counted off under the lifecycle gate, which
  // orders it against launches and teardowns, and the display side hears
  // that the pending launches changed, with the launch's display when it
  // has one.
  TEST(rtsp_server_lifecycle, finish_startup_takes_the_gate_and_sends_the_stop_notice) {
    using rtsp_stream::detail::display_id_t;
    std::mutex notices_mutex;
    std::vector<platf::linux_private_display::stop_record_t> notices;
    rtsp_stream::detail::set_stop_notice_sink([&](const platf::linux_private_display::stop_record_t &record) {
      std::lock_guard lock {notices_mutex};
      notices.push_back(record);
    });
    display_id_t named {};
    named[15] = 7;
    const struct {
      const char *name;
      std::optional<display_id_t> given;
      std::optional<display_id_t> sent;
    } cases[] {
      {"the launch's display", named, named},
      {"an all-zero id names none", display_id_t {}, std::nullopt},
      {"no id", std::nullopt, std::nullopt},
    };
    rtsp_stream::rtsp_server_t server;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      server.startups_in_flight = 1;
      {
        std::lock_guard lock {notices_mutex};
        notices.clear();
      }
      std::unique_lock gate {nvhttp::stream_lifecycle_mutex};
      auto finished = std::async(std::launch::async, [&] {
        server.finish_startup(c.given);
      });
      EXPECT_EQ(finished.wait_for(100ms), std::future_status::timeout) << "waits for the gate";
      EXPECT_EQ(server.startups_in_flight.load(), 1);
      gate.unlock();
      finished.get();
      EXPECT_EQ(server.startups_in_flight.load(), 0);
      std::lock_guard lock {notices_mutex};
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_TRUE(notices[0].pending_launches_changed);
      EXPECT_EQ(notices[0].teardowns, 0);
      EXPECT_FALSE(notices[0].paused);
      EXPECT_EQ(notices[0].display_id, c.sent);
    }
    rtsp_stream::detail::set_stop_notice_sink({});
  }

  TEST(rtsp_server_lifecycle, shutdown_right_after_start_ends_promptly) {
    {
      std::unique_lock lk {config::config_lock};
      config::marrowby.port = 29000;
      config::marrowby.bind_address = "127.0.0.1";
    }
    for (int round = 0; round < 20; ++round) {
      mail::process_mail = std::make_shared<safe::mail_raw_t>();
      // Held here as the program's main holds it: the mail keeps events only
      // while someone does.
      auto shutdown = mail::process_mail->event<bool>(mail::shutdown);
      std::thread server {rtsp_stream::start};
      if (round % 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds {round});
      }
      const auto start = std::chrono::steady_clock::now();
      shutdown->raise(true);
      server.join();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds {3});
    }
    std::unique_lock lk {config::config_lock};
    config::marrowby.port = 47989;
  }

}  // namespace
