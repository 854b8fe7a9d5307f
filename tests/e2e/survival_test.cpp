// The real host survives what goes on around it: its X server killed
// mid-stream (and started again), no X server at all, the Wayland
// compositor under its tray killed, its sound server
// killed mid-stream, clients that hang up while a large reply is written,
// and a standard output whose reader exits.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>

#include "desktop_fixture.h"
#include "platform_capture/sway_session.h"
#include "stream_host.h"
#include "support/stream_client.h"
#include "support/xvfb.h"

namespace {

  using namespace std::chrono_literals;

  // An application that is not an X client, beside the desktop.
  constexpr const char *worker_apps_json = R"({"version": 2, "apps": [
    {"name": "Desktop", "uuid": "8E1AB6D0-4C1B-4E5B-9D4E-2B7C1E6A9F01"},
    {"name": "Worker", "uuid": "0F5D2E39-7A41-4C43-8E5B-5E0B7F4A2C11", "cmd": "/bin/sh @CONFIG@/worker.sh"}]})";

  bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  bool serverinfo_answers(const e2e::stream_host_t &host) {
    const auto reply = test_support::gamestream_get(host.base(), false, nullptr, "/serverinfo");
    return reply.received && reply.status == 200 && reply.body.find("<hostname>") != std::string::npos;
  }

  class survival_e2e: public e2e::desktop_fixture_t {
  protected:
    void SetUp() override { start_desktop("640x360x24"); }

    test_support::stream_options_t stream_options(const e2e::stream_host_t &host, const test_support::tls_identity_t &identity,
                                                  const std::string &uniqueid, const std::string &app = "Desktop") const {
      return e2e::light_stream(host, identity, uniqueid, app);
    }

    // The host's options on this X server and sound server.
    e2e::stream_host_options_t host_options(const std::string &apps_json = {}) const {
      e2e::stream_host_options_t options;
      options.env = host_env();
      options.apps_json = apps_json;
      return options;
    }
  };

  // The X server of a running stream is killed: one clear line, the host
  // answers throughout, the application keeps running while its session
  // lives and /cancel ends it; a server started again on the same display
  // serves a new stream.
  TEST_F(survival_e2e, a_killed_x_server_is_survived_and_a_new_one_streams_again) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    // A display number no other test takes while this server is away.
    xvfb_.kill(SIGTERM);
    ASSERT_TRUE(xvfb_.start_apart("640x360x24", {})) << xvfb_.error();
    e2e::stream_host_t host {"survive-x", host_options(worker_apps_json)};
    e2e::write_sleeper_script(host, "worker");
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "SURVIVE000000001"));

    test_support::stream_client_t first {stream_options(host, identity, "SURVIVE000000001", "Worker")};
    ASSERT_TRUE(first.connect()) << first.error() << host.out();
    ASSERT_TRUE(first.wait_for([](const auto &s) { return s.frames_decoded >= 10; }, 15s)) << host.out();
    const pid_t worker = e2e::sleeper_pid(host, "worker", 10s);
    ASSERT_TRUE(e2e::process_running(worker)) << host.out();

    xvfb_.kill(SIGKILL);
    EXPECT_TRUE(host.wait_output("Lost the connection to the X server " + xvfb_.display(), 10s)) << host.out();
    // The host goes on answering; the session and its application live on.
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(host.alive()) << host.out() << host.err();
      EXPECT_TRUE(serverinfo_answers(host)) << "request " << i;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(e2e::process_running(worker)) << "the application is not orphaned or ended while its session lives";
    EXPECT_TRUE(first.stats().control_connected);
    EXPECT_FALSE(first.stats().host_terminated);
    EXPECT_EQ(host.count("Lost the connection to the X server"), 1u) << "one line for one loss";
    EXPECT_EQ(host.err().find("X connection to"), std::string::npos) << "no default Xlib handler ran: " << host.err();
    EXPECT_EQ(host.out().find("terminate called"), std::string::npos);

    // /cancel ends the application.
    EXPECT_TRUE(first.cancel()) << host.out();
    EXPECT_TRUE(wait_until([&] { return !e2e::process_running(worker); }, 15s)) << host.out();
    EXPECT_TRUE(host.wait_output("Session ended", 15s)) << host.out();
    first.stop();

    // An X server on the same display again: a new stream delivers frames.
    ASSERT_TRUE(xvfb_.restart()) << xvfb_.error();
    std::filesystem::remove(host.config_path("worker.sh.pid"));
    test_support::stream_client_t second {stream_options(host, identity, "SURVIVE000000001", "Worker")};
    ASSERT_TRUE(second.connect()) << second.error() << host.out();
    EXPECT_TRUE(second.wait_for([](const auto &s) { return s.frames_decoded >= 10; }, 20s)) << host.out();
    const pid_t second_worker = e2e::sleeper_pid(host, "worker", 10s);
    EXPECT_TRUE(e2e::process_running(second_worker));
    second.stop();

    // The host's shutdown ends the application too.
    EXPECT_EQ(host.stop(), 0) << host.err();
    EXPECT_FALSE(e2e::process_running(second_worker));
    EXPECT_EQ(host.out().find("terminate called"), std::string::npos);
    EXPECT_EQ(host.err().find("terminate called"), std::string::npos);
  }

  // Without any X server (or Wayland display) the host says why it cannot
  // stream, and still pairs clients and serves its console.
  TEST_F(survival_e2e, a_host_without_an_x_server_says_why_and_still_pairs_and_serves_the_console) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    xvfb_.kill(SIGTERM);
    e2e::stream_host_options_t options;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY"};
    e2e::stream_host_t host {"survive-nox", options};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    EXPECT_TRUE(host.wait_output("No desktop to capture", 5s)) << host.out();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "SURVIVE000000002"));
    const auto console = test_support::gamestream_get(static_cast<std::uint16_t>(host.base() + 1), true, nullptr, "/api/apps");
    EXPECT_TRUE(console.received);
    EXPECT_EQ(console.status, 401) << console.raw;
    EXPECT_TRUE(serverinfo_answers(host));

    // A launch is refused with an answer, and the host goes on.
    test_support::stream_client_t client {stream_options(host, identity, "SURVIVE000000002")};
    EXPECT_FALSE(client.launch());
    EXPECT_TRUE(host.alive());
    EXPECT_TRUE(serverinfo_answers(host));
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  // The Wayland compositor under the host's tray goes away (a crash, a
  // logout): GTK would end the process on its broken connection; the tray
  // ends with one line of its own and the host goes on serving, then shuts
  // down as usual.
  TEST_F(survival_e2e, a_killed_wayland_compositor_ends_the_tray_not_the_host) {
    if (!wayland_test::sway_session_t::available()) {
      QM_SKIP_MISSING() << "sway is not installed (make deps)";
    }
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    wayland_test::sway_session_t sway;
    ASSERT_TRUE(sway.start()) << sway.error();
    // The host runs without capabilities: sway's folder and socket let it in.
    const auto socket = sway.runtime_dir() + "/" + wayland_test::sway_session_t::socket_name;
    ASSERT_EQ(chmod(sway.runtime_dir().c_str(), 0711), 0);
    ASSERT_EQ(chmod(socket.c_str(), 0777), 0);
    auto options = host_options();
    options.system_tray = true;
    // Wayland alone: the toolkit has no X server to fall back on.
    options.env.erase("DISPLAY");
    options.unset_env = {"DISPLAY"};
    options.env["WAYLAND_DISPLAY"] = socket;
    e2e::stream_host_t host {"survive-wl", options};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.wait_output("System tray created", 30s)) << host.out() << host.err();

    sway.stop(SIGKILL);
    EXPECT_TRUE(host.wait_output("System tray ended: its Wayland compositor went away", 10s)) << host.out() << host.err();
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(host.alive()) << host.out() << host.err();
      EXPECT_TRUE(serverinfo_answers(host)) << "request " << i;
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "SURVIVE000000005"));
    EXPECT_EQ(host.count("System tray ended"), 1u) << "one line for one loss";
    EXPECT_EQ(host.err().find("Error reading events from display"), std::string::npos) << host.err();
    EXPECT_EQ(host.err().find("Lost connection to Wayland compositor"), std::string::npos) << host.err();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  // The sound server of a running stream is killed: the session's sound
  // ends with a line, its video goes on, and once a daemon is back the
  // next session has sound again (also when it resumes the application).
  TEST_F(survival_e2e, a_killed_sound_server_ends_only_the_sound_and_the_next_session_has_it_again) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    e2e::stream_host_t host {"survive-pulse", {}, host_env()};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "SURVIVE000000003"));

    test_support::stream_client_t first {stream_options(host, identity, "SURVIVE000000003")};
    ASSERT_TRUE(first.connect()) << first.error() << host.out();
    ASSERT_TRUE(first.wait_for([](const auto &s) { return s.frames_decoded >= 10 && s.audio_decoded >= 50; }, 15s)) << host.out();

    pulse_.kill();
    EXPECT_TRUE(host.wait_output("Audio capture ended; the stream goes on without audio.", 10s)) << host.out();
    const auto sound_then = first.stats().audio_decoded;
    const auto frames_then = first.stats().frames_decoded;
    EXPECT_TRUE(first.wait_for([&](const auto &s) { return s.frames_decoded >= frames_then + 30; }, 10s)) << "video goes on";
    EXPECT_LE(first.stats().audio_decoded, sound_then + 5) << "no more sound from a dead server";
    EXPECT_FALSE(first.stats().host_terminated);

    ASSERT_EQ(pulse_.restart(), "");
    // Left without /cancel: the application keeps running and the next
    // session resumes it, with what the host kept of its sound set-up.
    first.stop();
    EXPECT_TRUE(host.wait_output("Session ended", 15s)) << host.out();

    test_support::stream_client_t second {stream_options(host, identity, "SURVIVE000000003")};
    ASSERT_TRUE(second.connect()) << second.error() << host.out();
    EXPECT_TRUE(second.wait_for([](const auto &s) { return s.frames_decoded >= 10 && s.audio_decoded >= 50; }, 15s))
      << test_support::describe(second.stats()) << host.out();
    EXPECT_TRUE(pulse_.has_sink("sink-marrowby-stereo")) << "the new server got the stream's sinks";
    EXPECT_TRUE(second.cancel());
    second.stop();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  // ---- clients that hang up mid-reply ----

  // Sends `request` on a new connection with a tiny receive window, waits
  // for the first bytes of the reply and then resets the connection while
  // the host still has most of the reply to write. False when no reply
  // began.
  bool hang_up_mid_reply(std::uint16_t port, const test_support::tls_identity_t *identity, bool tls, const std::string &request) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return false;
    }
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    const timeval limit {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool began = false;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof(address)) == 0) {
      char first[64];
      if (tls) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        if (identity) {
          SSL_CTX_use_certificate(ctx, identity->cert.get());
          SSL_CTX_use_PrivateKey(ctx, identity->key.get());
        }
        SSL *ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
          began = SSL_read(ssl, first, sizeof(first)) > 0;
        }
        SSL_free(ssl);
        SSL_CTX_free(ctx);
      } else if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        began = ::recv(fd, first, sizeof(first), 0) > 0;
      }
    }
    // A reset, not a close: the host's next write fails at once.
    const linger reset {1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
    ::close(fd);
    return began;
  }

  // Random text that compresses little, as an earlier run's log.
  void write_noise_log(const std::string &path, std::size_t bytes) {
    std::mt19937_64 random {42};
    std::ofstream out {path};
    std::string line;
    for (std::size_t written = 0; written < bytes; written += line.size()) {
      line = "[2026-01-01 00:00:00.000]: Info: ";
      for (int i = 0; i < 12; ++i) {
        line += std::to_string(random());
      }
      line += '\n';
      out << line;
    }
  }

  // A large application list (so /applist is a large reply), each entry
  // with box art.
  std::string many_apps_json(int count) {
    std::string json = R"({"version": 2, "apps": [{"name": "Desktop", "uuid": "8E1AB6D0-4C1B-4E5B-9D4E-2B7C1E6A9F01"})";
    for (int i = 0; i < count; ++i) {
      char uuid[37];
      std::snprintf(uuid, sizeof(uuid), "6A1B2C3D-0000-4000-8000-%012d", i);
      json += R"(,{"name": "Application number )" + std::to_string(i) + std::string(1000, 'x') +
              R"(", "uuid": ")" + uuid + R"(", "image-path": "@CONFIG@/cover.png"})";
    }
    return json + "]}";
  }

  // Clients that reset their connection while a large reply is being
  // written, 200 times for each server: the host stays up and gives every
  // descriptor back.
  TEST_F(survival_e2e, clients_that_hang_up_mid_reply_cost_nothing) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    auto options = host_options(many_apps_json(100));
    // A pending launch lives this long: its RTSP requests are answered.
    // Info lines only: the current log stays small, so each export costs
    // about the same.
    options.settings = {"ping_timeout=30000", "min_log_level=2"};
    e2e::stream_host_t host {"survive-hangup", options};
    std::filesystem::copy_file(std::filesystem::path {test_support::default_apps_json_path()}.parent_path() / "box.png",
                               host.config_path("cover.png"));
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "SURVIVE000000004"));

    // The console's first credentials and a login; an earlier run's log
    // makes the export large.
    const auto console = static_cast<std::uint16_t>(host.base() + 1);
    const auto logs = std::filesystem::path {host.config_path("logs")};
    std::filesystem::create_directories(logs);
    write_noise_log((logs / "quillmere-20200101-000000-000.log").string(), 64 << 10);
    std::string cookie;
    ASSERT_NO_FATAL_FAILURE(e2e::console_login(host, cookie));

    struct target_t {
      const char *name;
      std::uint16_t port;
      bool tls;
      const test_support::tls_identity_t *identity;
      std::string request;
    };
    const auto rtsp_port = static_cast<std::uint16_t>(host.base() + 21);
    const std::vector<target_t> targets {
      {"RTSP", rtsp_port, false, nullptr, "DESCRIBE rtsp://127.0.0.1:" + std::to_string(rtsp_port) + " RTSP/1.0\r\nCSeq: 2\r\n\r\n"},
      {"GameStream /applist", host.https_port(), true, &identity,
       "GET /applist?uniqueid=SURVIVE000000004 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"console log export", console, true, nullptr,
       "GET /api/logs/export HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + cookie + "\r\n\r\n"},
    };
    // The RTSP server answers only the address of a pending launch: a
    // plain-RTSP launch that never streams.
    auto launch_options = stream_options(host, identity, "SURVIVE000000004");
    launch_options.encrypted_rtsp = false;
    test_support::stream_client_t launcher {launch_options};
    ASSERT_TRUE(launcher.launch()) << launcher.error().substr(0, 400);
    // A first round of each lets the servers make what they keep.
    for (const auto &target : targets) {
      hang_up_mid_reply(target.port, target.identity, target.tls, target.request);
    }
    std::this_thread::sleep_for(1s);
    const auto idle = host.descriptors();
    const auto idle_list = host.descriptor_list();

    for (const auto &target : targets) {
      int began = 0;
      for (int i = 0; i < 200 && host.alive(); ++i) {
        began += hang_up_mid_reply(target.port, target.identity, target.tls, target.request) ? 1 : 0;
      }
      ASSERT_TRUE(host.alive()) << target.name << ": " << host.err();
      EXPECT_GE(began, 190) << target.name << ": the replies began";
      EXPECT_TRUE(serverinfo_answers(host)) << target.name;
    }
    EXPECT_TRUE(wait_until([&] { return host.descriptors() <= idle; }, 15s)) << "idle:\n"
                                                                             << idle_list << "now:\n"
                                                                             << host.descriptor_list();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  // The host's standard output is a pipe whose reader exits: the host goes
  // on, its log file keeps every line, and the dead pipe is not written on
  // every line.
  TEST_F(survival_e2e, a_log_reader_that_exits_does_not_end_the_host) {
    auto options = host_options();
    options.stdout_pipe = true;
    e2e::stream_host_t host {"survive-stdout", options};
    ASSERT_TRUE(host.wait_serving()) << host.err();
    char some[256];
    ASSERT_GT(::read(host.process().stdout_fd(), some, sizeof(some)), 0);
    host.process().close_stdout();

    // Requests that log; the first line after the close meets the broken pipe.
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(host.alive()) << host.err();
      EXPECT_TRUE(serverinfo_answers(host));
    }
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(host.alive()) << host.err();
    // The log file still has the lines written after the pipe broke.
    std::string log;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(host.folder())) {
      if (entry.path().extension() == ".log") {
        log += e2e::slurp(entry.path().string());
      }
    }
    EXPECT_NE(log.find("Effective min_log_level"), std::string::npos);
    EXPECT_GE(std::count(log.begin(), log.end(), '\n'), 20);
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
