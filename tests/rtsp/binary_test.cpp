// The built host after a real /launch: the RTSP client reaches it on base+21
// with the key and URL the launch handed out, and the negotiation runs up to
// ANNOUNCE, which is answered once the stream session runs; the client's
// UDP pings reach the media sockets, the captured screen arrives as video
// shards and SIGTERM ends the session cleanly.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/host_child.h"
#include "support/gamestream_client.h"
#include "support/process.h"
#include "support/enet_client.h"
#include "support/ports.h"
#include "support/rtsp_client.h"
#include "support/skip.h"
#include "support/video_shard_client.h"
#include "support/xvfb.h"

namespace {

  namespace fs = std::filesystem;
  using namespace std::chrono_literals;

  const char rikey_hex[] = "00112233445566778899AABBCCDDEEFF";

  TEST(rtsp_binary, negotiation_after_a_real_launch) {
    static const auto client = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    const auto dir = test_support::make_temp_dir("rtsp-binary");
    const auto config_dir = dir + "/quillmere";
    fs::create_directories(config_dir);
    std::ofstream {config_dir + "/apps.json"} << R"({"version": 2, "apps": [{"name": "Desktop", "uuid": "8E1AB6D0-4C1B-4E5B-9D4E-2B7C1E6A9F01"}]})";
    const std::uint16_t base = test_support::free_base_port();
    // A launch needs a working encoder, and probing one needs a screen.
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    test_support::xvfb_t xvfb;
    ASSERT_TRUE(xvfb.start()) << xvfb.error();
    const auto argv = test_support::quillmere_argv({"port=" + std::to_string(base), "bind_address=127.0.0.1", "system_tray=false",
                                                    "virtual_display_mode=disabled", "session_history_enabled=false", "min_log_level=1"});
    {
      // A first run makes the host's identity; the client is then added to
      // its pairing state as pairing would have.
      test_host::child_t first {argv, dir, {{"CONFIGURATION_DIRECTORY", dir}, {"DISPLAY", xvfb.display()}}};
      const auto ready = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < ready && !(test_support::tcp_port_listening(static_cast<std::uint16_t>(base + 21)) && test_support::tcp_port_listening(static_cast<std::uint16_t>(base - 5))) &&
             ::kill(first.pid(), 0) == 0) {
        std::this_thread::sleep_for(50ms);
      }
      ::kill(first.pid(), SIGTERM);
      ASSERT_EQ(first.wait(30s).code, 0) << first.out() << first.err();
    }
    const auto state_path = config_dir + "/marrowby_state.json";
    auto state = nlohmann::json::parse(std::ifstream {state_path});
    state["root"]["named_devices"] = nlohmann::json::array(
      {{{"name", "Test Client"}, {"cert", client.cert_pem()}, {"uuid", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}, {"perm", 0x071F1F00}}});
    std::ofstream {state_path} << state.dump();
    test_host::child_t host {argv, dir, {{"CONFIGURATION_DIRECTORY", dir}, {"DISPLAY", xvfb.display()}}};
    const auto rtsp_port = static_cast<std::uint16_t>(base + 21);
    const auto https_port = static_cast<std::uint16_t>(base - 5);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until && !(test_support::tcp_port_listening(https_port) && test_support::tcp_port_listening(rtsp_port)) && ::kill(host.pid(), 0) == 0) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(test_support::tcp_port_listening(rtsp_port)) << host.out() << host.err();

    auto applist = test_support::gamestream_get(https_port, true, &client, "/applist", {{"uniqueid", "device"}});
    auto apps = test_support::parse_xml(applist.body);
    ASSERT_TRUE(apps.ok) << applist.raw;
    std::string app_id;
    for (const auto &app : apps.root.children) {
      if (const auto *title = app.child("AppTitle"); title && title->text == "Desktop") {
        app_id = app.child("ID")->text;
      }
    }
    ASSERT_FALSE(app_id.empty()) << applist.body;

    auto launch = test_support::gamestream_get(https_port, true, &client, "/launch",
                                               {{"uniqueid", "device"}, {"appid", app_id}, {"mode", "1280x720x60"}, {"rikey", rikey_hex},
                                                {"rikeyid", "7"}, {"localAudioPlayMode", "0"}, {"corever", "1"}});
    auto doc = test_support::parse_xml(launch.body);
    ASSERT_TRUE(doc.ok) << launch.raw;
    const auto *url = doc.root.child("sessionUrl0");
    ASSERT_TRUE(url) << launch.body << host.out();
    EXPECT_EQ(url->text.rfind("rtspenc://", 0), 0u) << url->text;

    std::vector<std::uint8_t> key;
    for (std::size_t i = 0; i < 32; i += 2) {
      key.push_back(static_cast<std::uint8_t>(std::stoi(std::string(rikey_hex + i, 2), nullptr, 16)));
    }
    test_support::rtsp_client_t rtsp {rtsp_port, key};
    const auto target = "rtsp://127.0.0.1:" + std::to_string(rtsp_port);
    auto options = rtsp.request("OPTIONS", target, 1);
    ASSERT_TRUE(options.received) << host.out();
    EXPECT_EQ(options.code, 200);
    EXPECT_EQ(options.frame_seq, 1u);
    auto describe = rtsp.request("DESCRIBE", target, 2);
    EXPECT_EQ(describe.code, 200);
    EXPECT_NE(describe.payload.find("a=fmtp:97 surround-params=21101\n"), std::string::npos) << describe.payload;
    auto setup = rtsp.request("SETUP", "streamid=video/0/0", 3);
    EXPECT_EQ(setup.option("Transport"), "server_port=" + std::to_string(base + 9));
    ASSERT_TRUE(setup.option("X-SS-Ping-Payload"));
    EXPECT_EQ(setup.option("X-SS-Ping-Payload")->size(), 16u);
    EXPECT_EQ(rtsp.request("PLAY", target, 4).code, 200);
    const std::string body =
      "v=0\r\na=x-nv-video[0].clientViewportWd:1280 \r\na=x-nv-video[0].clientViewportHt:720 \r\na=x-nv-video[0].maxFPS:60 \r\n"
      "a=x-nv-vqos[0].bw.maximumBitrateKbps:10000 \r\na=x-nv-video[0].videoEncoderSlicesPerFrame:1 \r\n"
      "a=x-nv-video[0].maxNumReferenceFrames:1 \r\na=x-nv-video[0].packetSize:1024 \r\na=x-nv-audio.surround.numChannels:2 \r\n"
      "a=x-nv-audio.surround.channelMask:3 \r\na=x-nv-audio.surround.AudioQuality:0 \r\na=x-ss-general.encryptionEnabled:7 \r\n";
    auto announce = rtsp.request("ANNOUNCE", target, 5, {}, body);
    EXPECT_EQ(announce.code, 200) << host.out();
    EXPECT_EQ(announce.frame_seq, 5u);

    // Payload pings (the launch was encrypted) to the video and audio ports;
    // the video socket stays open to receive the stream.
    int video_fd = -1;
    for (const int offset : {9, 11}) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in addr {};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(static_cast<std::uint16_t>(base + offset));
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const std::string ping = *setup.option("X-SS-Ping-Payload") + std::string("\x00\x00\x00\x01", 4);
      EXPECT_EQ(::sendto(fd, ping.data(), ping.size(), 0, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), static_cast<ssize_t>(ping.size()));
      if (offset == 9) {
        video_fd = fd;
      } else {
        ::close(fd);
      }
    }

    // The session captures the X screen and encodes it: video shards of
    // whole frames arrive, sealed with the launch's key, the first a key frame.
    {
      const timeval wait {0, 200000};
      ::setsockopt(video_fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
      const std::size_t shard_size = 1024 + 16;
      test_support::video_frame_collector_t collector {shard_size};
      std::set<std::uint32_t> frames;
      std::size_t datagrams = 0;
      std::size_t unopened = 0;
      std::vector<std::uint8_t> buffer(65536);
      const auto receive_until = std::chrono::steady_clock::now() + 20s;
      while (frames.size() < 10 && std::chrono::steady_clock::now() < receive_until) {
        const auto n = ::recv(video_fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
          continue;
        }
        ++datagrams;
        EXPECT_EQ(static_cast<std::size_t>(n), shard_size + 32) << "every shard is sealed";
        auto shard = test_support::open_datagram({buffer.begin(), buffer.begin() + n}, key);
        if (!shard) {
          ++unopened;
          continue;
        }
        collector.add(*shard);
        frames.insert(shard->header.frame_index);
      }
      ::close(video_fd);
      EXPECT_EQ(unopened, 0u);
      ASSERT_GE(frames.size(), 10u) << datagrams << " datagrams\n" << host.out();
      const auto first = collector.payload(*frames.begin());
      ASSERT_TRUE(first.has_value()) << "frame " << *frames.begin();
      EXPECT_EQ((*first)[3], 2) << "the stream starts with a key frame";
      EXPECT_GT(first->size(), 8u);
      std::size_t complete = 0;
      for (const auto index : frames) {
        complete += collector.payload(index).has_value() ? 1 : 0;
      }
      EXPECT_GE(complete, frames.size() - 1) << "only the frame in flight may be incomplete";
    }

    // The control stream binds by the RTSP peer's address and runs until
    // the client leaves; the host then ends the session on its own.
    auto control_setup = rtsp.request("SETUP", "streamid=control/13/0", 6);
    ASSERT_TRUE(control_setup.option("X-SS-Connect-Data"));
    const auto connect_data = static_cast<std::uint32_t>(std::stoul(*control_setup.option("X-SS-Connect-Data")));
    {
      test_support::enet_client_t control;
      ASSERT_TRUE(control.connect("127.0.0.1", static_cast<std::uint16_t>(base + 10), 9, connect_data, 2s)) << host.out();
      EXPECT_FALSE(control.wait_for(test_support::enet_client_event_t::disconnect, 300ms)) << "the host keeps a bound peer";
      EXPECT_TRUE(control.disconnect(0, 2s));
    }
    const auto ended_by = std::chrono::steady_clock::now() + 5s;
    while (host.out().find("Session ended") == std::string::npos && std::chrono::steady_clock::now() < ended_by) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(host.out().find("CLIENT DISCONNECTED"), std::string::npos) << host.out();
    EXPECT_NE(host.out().find("Session ended"), std::string::npos) << "the client's leaving ends its session before any signal";

    ::kill(host.pid(), SIGTERM);
    const auto exit = host.wait(30s);
    EXPECT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0) << host.err();
    const auto log = host.out();
    EXPECT_NE(log.find("New streaming session started [active sessions: 1]"), std::string::npos) << log;
    EXPECT_NE(log.find("Session ended"), std::string::npos) << log;
    EXPECT_EQ(log.find("0123456789ABCDEF"), std::string::npos);
    EXPECT_EQ(log.find(*setup.option("X-SS-Ping-Payload")), std::string::npos) << "the ping payload never reaches the log";
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

}  // namespace
