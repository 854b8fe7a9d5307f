// The first real stream end to end, against the built host started without
// capabilities: an X screen (Xvfb) with a moving test pattern drawn by the
// test, a PulseAudio daemon whose sink plays a 1 kHz tone, PIN pairing, the
// launch of the Desktop entry, RTSP, ENet control and pings, then video and
// audio received, reassembled and decoded by the stream client and compared
// with what the screen and the sink held. Control requests (IDR, bitrate)
// and the end by /cancel follow; a client that vanishes is noticed by the
// ping time-out without disturbing another session.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "desktop_fixture.h"
#include "stream_host.h"
#include "support/pairing_client.h"
#include "support/stream_client.h"
#include "support/test_pattern.h"
#include "support/udp_relay.h"
#include "support/xvfb.h"

extern char **environ;

namespace {

  using namespace std::chrono_literals;

  // Pictures are compared channel by channel: the mean absolute difference
  // and the share of pixels with a channel off by more than this limit
  // (chroma subsampling and the encoder smear the edges of the pattern).
  constexpr int pixel_limit = 48;
  constexpr double mean_tolerance = 8.0;
  constexpr double outside_tolerance = 0.03;

  // A child the test started (paplay, the stream check), ended by its pid.
  class child_t {
  public:
    child_t(std::vector<std::string> args, const std::string &log) {
      std::vector<char *> argv;
      for (auto &a : args) {
        argv.push_back(a.data());
      }
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      posix_spawn_file_actions_adddup2(&actions, 1, 2);
      if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
      }
      posix_spawn_file_actions_destroy(&actions);
    }

    ~child_t() { kill(SIGKILL); }

    void kill(int signal) {
      if (pid_ > 0) {
        ::kill(pid_, signal);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
      }
    }

    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
  };

  // The services every test needs: the screen with its pattern, the sound
  // server, and paired client identities.
  class stream_e2e: public e2e::desktop_fixture_t {
  protected:
    void SetUp() override {
      start_desktop("1280x720x24");
      if (IsSkipped() || HasFatalFailure()) {
        return;
      }
      ASSERT_TRUE(pattern_.open(xvfb_.display())) << pattern_.error();
      pattern_.paint(0);
    }

    void TearDown() override {
      stop_painting();
    }

    void pair(e2e::stream_host_t &host, const test_support::tls_identity_t &identity, const std::string &uniqueid) {
      e2e::pair_with_pin(host, identity, uniqueid);
    }

    // Paints the next counter every `period` and keeps a grab of the screen
    // for each of the last counters painted.
    void start_painting(std::chrono::milliseconds period) {
      painting_ = true;
      painter_ = std::thread {[this, period] {
        std::uint32_t counter = 1;
        while (painting_) {
          pattern_.paint(counter);
          auto grab = pattern_.grab();
          {
            std::lock_guard lock {mutex_};
            screens_[counter] = std::move(grab);
            while (screens_.size() > 16) {
              screens_.erase(screens_.begin());
            }
            painted_ = counter;
          }
          ++counter;
          std::this_thread::sleep_for(period);
        }
      }};
    }

    void stop_painting() {
      painting_ = false;
      if (painter_.joinable()) {
        painter_.join();
      }
    }

    // Reads the counter of every decoded picture and compares some of them
    // with the screen grabbed when that counter was painted.
    void watch_pictures(test_support::stream_client_t &client) {
      client.on_picture([this](const test_support::decoded_frame_t &picture) {
        const auto counter = test_support::read_pattern_counter(picture.rgb, picture.width, picture.height);
        std::lock_guard lock {mutex_};
        ++pictures_;
        if (!counter) {
          ++unreadable_;
          return;
        }
        counters_.insert(*counter);
        auto screen = screens_.find(*counter);
        if (screen != screens_.end() && compared_.size() < 40 && !compared_.count(*counter) && picture.width == pattern_.width() &&
            picture.height == pattern_.height()) {
          compared_[*counter] = test_support::compare_pictures(picture.rgb, screen->second, pixel_limit);
        }
      });
    }

    test_support::test_pattern_t pattern_;
    std::thread painter_;
    std::atomic<bool> painting_ {false};

    std::mutex mutex_;  // guards the fields below
    std::map<std::uint32_t, std::vector<std::uint8_t>> screens_;
    std::uint32_t painted_ = 0;
    std::size_t pictures_ = 0;
    std::size_t unreadable_ = 0;
    std::set<std::uint32_t> counters_;
    std::map<std::uint32_t, test_support::picture_difference_t> compared_;
  };

  // The sink the host chose for the session, from its log line.
  std::string selected_sink(const std::string &log) {
    const std::string marker = "Selected audio sink: ";
    const auto at = log.rfind(marker);
    if (at == std::string::npos) {
      return {};
    }
    const auto end = log.find('\n', at);
    return log.substr(at + marker.size(), end - at - marker.size());
  }

  TEST_F(stream_e2e, picture_and_sound_reach_the_client_and_cancel_releases_everything) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    e2e::stream_host_t host {"e2e-stream", {}, host_env()};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(pair(host, identity, "E2E0000000000001"));
    test_support::stream_options_t options;
    options.https_port = host.https_port();
    options.identity = &identity;
    options.uniqueid = "E2E0000000000001";
    // The idle measure is taken after a first short stream: its first
    // thread-priority request makes GLib's process-wide main contexts (two
    // event descriptors that live as long as the process).
    {
      test_support::stream_client_t first {options};
      ASSERT_TRUE(first.connect()) << first.error() << host.out();
      EXPECT_TRUE(first.wait_for([](const auto &s) { return s.audio_decoded > 0; }, 5s));
      EXPECT_TRUE(first.cancel());
      EXPECT_TRUE(host.wait_output("Session ended", 15s)) << host.out();
    }
    ASSERT_TRUE(host.wait_output("All broadcasting threads ended", 15s)) << host.out();
    std::this_thread::sleep_for(1s);
    const auto idle_descriptors = host.descriptors();
    const auto idle_list = host.descriptor_list();
    const auto idle_children = host.children();
    const auto idle_threads = host.threads();

    start_painting(100ms);
    test_support::stream_client_t client {options};
    watch_pictures(client);
    ASSERT_TRUE(client.launch()) << client.error() << host.out();
    EXPECT_EQ(client.session_url().rfind("rtspenc://", 0), 0u) << client.session_url();
    ASSERT_TRUE(client.negotiate()) << client.error() << host.out();
    ASSERT_TRUE(client.start()) << client.error() << host.out();

    // The tone plays into the sink the session captures.
    ASSERT_TRUE(host.wait_output("Selected audio sink: ", 10s)) << host.out();
    const auto sink = selected_sink(host.out());
    const auto wav = host.folder() + "/tone.wav";
    audio_test::write_tone_wav(wav, 2, 40);
    child_t tone {{"paplay", "-d", sink, wav}, host.folder() + "/paplay.log"};
    ASSERT_GT(tone.pid(), 0);

    std::this_thread::sleep_for(10s);
    const auto after_ten = client.stats();
    EXPECT_TRUE(after_ten.control_connected);
    EXPECT_FALSE(after_ten.host_terminated);
    // What was painted by now reaches the client a moment later: on a loaded
    // machine the pictures of the last second or two are still on their way.
    // The counters are judged once the newest of them has come (or 20 s on).
    std::uint32_t painted_by_ten = 0;
    {
      std::lock_guard lock {mutex_};
      painted_by_ten = painted_;
    }
    const auto caught_up = [&] {
      std::lock_guard lock {mutex_};
      return !counters_.empty() && *counters_.rbegin() >= painted_by_ten;
    };
    for (const auto end = std::chrono::steady_clock::now() + 20s; !caught_up() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(50ms);
    }

    // Video: frames arrive, decode, and show the pattern as the screen held it.
    EXPECT_GE(after_ten.frames_complete, 100u) << host.out();
    EXPECT_GE(after_ten.key_frames, 1u);
    EXPECT_GE(after_ten.frames_decoded, 100u);
    EXPECT_EQ(after_ten.video_rejected, 0u);
    EXPECT_EQ(after_ten.frames_lost, 0u) << "loopback loses nothing";
    {
      std::lock_guard lock {mutex_};
      // The painter falls behind on a loaded machine; what matters is that
      // the decoded pictures follow the counter it did paint.
      EXPECT_GE(painted_by_ten, 20u) << "the painter ran";
      const auto seen = static_cast<std::size_t>(std::distance(counters_.begin(), counters_.upper_bound(painted_by_ten)));
      EXPECT_GE(seen * 5, painted_by_ten * 4u) << "the counter advances in the decoded pictures (" << seen << " seen, painted up to "
                                               << painted_by_ten << ")";
      EXPECT_LE(unreadable_ * 20, pictures_) << unreadable_ << " of " << pictures_ << " pictures show no readable counter";
      EXPECT_GE(compared_.size(), 10u);
      double worst_mean = 0;
      double worst_outside = 0;
      // The X screen is read without waiting for the painter, so now and
      // then a picture is taken in the middle of a repaint: one in twenty
      // may differ more. A fault in conversion or coding shows in them all.
      std::size_t off = 0;
      std::string off_list;
      for (const auto &[counter, difference] : compared_) {
        if (difference.mean > mean_tolerance || difference.outside > outside_tolerance) {
          ++off;
          off_list += " " + std::to_string(counter) + " (mean " + std::to_string(difference.mean) + ", outside " +
                      std::to_string(difference.outside) + ")";
        }
        worst_mean = std::max(worst_mean, difference.mean);
        worst_outside = std::max(worst_outside, difference.outside);
      }
      EXPECT_LE(off * 20, compared_.size()) << "pictures beyond the tolerances:" << off_list;
      std::cout << "10 s: " << after_ten.frames_complete << " frames, " << after_ten.key_frames << " key, " << seen
                << " counters seen of " << painted_by_ten << " painted, " << compared_.size() << " pictures compared, worst mean difference "
                << worst_mean << ", worst share outside +-" << pixel_limit << " " << worst_outside << "; " << after_ten.audio_packets
                << " audio packets" << std::endl;
    }

    // Audio: packets arrive, decrypt, decode, and carry the tone.
    EXPECT_GE(after_ten.audio_packets, 1000u) << "5 ms packets for 10 s";
    EXPECT_EQ(after_ten.audio_rejected, 0u);
    EXPECT_GE(after_ten.audio_parity, after_ten.audio_packets / 2 - 4);
    auto sound = client.take_audio();
    ASSERT_GE(sound.size(), 48000u * 2 * 4);
    const std::vector<std::int16_t> last_seconds(sound.end() - 48000 * 2 * 4, sound.end());
    const auto share = test_support::tone_share(last_seconds, 2, 48000, 1000);
    std::cout << "share of the sound at 1 kHz: " << share << std::endl;
    EXPECT_GE(share, 0.9);
    EXPECT_LE(test_support::tone_share(last_seconds, 2, 48000, 1500), 0.05);

    // A key frame on request.
    const auto keys = client.stats().key_frames;
    ASSERT_TRUE(client.request_idr());
    EXPECT_TRUE(client.wait_for([&](const auto &s) { return s.key_frames > keys; }, 5s)) << host.out();
    EXPECT_TRUE(host.wait_output("type [IDX_REQUEST_IDR_FRAME]", 2s));

    // A new bitrate, applied by the running encoder; frames keep coming.
    EXPECT_EQ(client.set_bitrate(4000), 200);
    EXPECT_TRUE(host.wait_output("runtime bitrate 4000 kbps", 5s)) << host.out();
    const auto decoded = client.stats().frames_decoded;
    EXPECT_TRUE(client.wait_for([&](const auto &s) { return s.frames_decoded > decoded + 30; }, 5s));

    // /cancel ends the session; everything the stream held goes.
    tone.kill(SIGTERM);
    stop_painting();
    EXPECT_TRUE(client.cancel()) << host.out();
    EXPECT_TRUE(client.wait_for([](const auto &s) { return s.host_terminated; }, 10s)) << "the client is told";
    EXPECT_TRUE(host.wait_output("Session ended", 15s, 2)) << host.out();
    client.stop();
    // The five things the stream held, each named when it is still held.
    const auto still_held = [&] {
      std::vector<std::string> held;
      const auto threads = host.threads();
      for (const auto &name : threads) {
        if (name.rfind("stream::", 0) == 0 || name.rfind("session::", 0) == 0) {
          held.push_back("a stream thread (" + name + ")");
          break;
        }
      }
      if (threads.size() > idle_threads.size()) {
        held.push_back(std::to_string(threads.size()) + " threads, " + std::to_string(idle_threads.size()) + " when idle");
      }
      if (const auto descriptors = host.descriptors(); descriptors > idle_descriptors) {
        held.push_back(std::to_string(descriptors) + " descriptors, " + std::to_string(idle_descriptors) + " when idle");
      }
      if (const auto children = host.children(); children > idle_children) {
        held.push_back(std::to_string(children) + " children, " + std::to_string(idle_children) + " when idle");
      }
      for (const int offset : {9, 10, 11}) {
        if (!test_support::port_free(SOCK_DGRAM, static_cast<std::uint16_t>(host.base() + offset))) {
          held.push_back("UDP port " + std::to_string(host.base() + offset));
        }
      }
      return held;
    };
    // The session has ended (its line is out): what it held goes as its
    // threads finish. A descriptor may outlast them while a write of the
    // host's state syncs its folder, which on a machine that runs every
    // test program at once takes seconds: the bound is for that, not for
    // the release itself, which is waited for by looking again.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto held = still_held();
    while (!held.empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      held = still_held();
    }
    EXPECT_TRUE(held.empty()) << "still held 60 s after the session ended: " << testing::PrintToString(held) << "\nidle descriptors:\n"
                              << idle_list << "now:\n"
                              << host.descriptor_details() << "threads idle: " << testing::PrintToString(idle_threads)
                              << "\nthreads now (and the call each is in):\n"
                              << host.thread_activity() << "\n"
                              << host.out().substr(host.out().rfind("/cancel") == std::string::npos ? 0 : host.out().rfind("/cancel"));
    EXPECT_TRUE(host.alive());
    EXPECT_EQ(host.count("Failed to reset option"), 0u) << "socket markings go back before the sockets close";
    EXPECT_EQ(host.count("video frame(s) that could not be delivered"), 0u);
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  // Plain RTSP and no encryption of any stream: the same bytes, unsealed.
  TEST_F(stream_e2e, plain_rtsp_and_unencrypted_streams) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    e2e::stream_host_t host {"e2e-plain", {}, host_env()};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(pair(host, identity, "E2E0000000000002"));
    start_painting(100ms);
    test_support::stream_options_t options;
    options.https_port = host.https_port();
    options.identity = &identity;
    options.uniqueid = "E2E0000000000002";
    options.fps = 30;  // what is unsealed does not depend on the rate; half the encoding
    options.encrypted_rtsp = false;
    options.encrypt_video = false;
    options.encrypt_audio = false;
    options.encrypt_control = false;
    test_support::stream_client_t client {options};
    watch_pictures(client);
    ASSERT_TRUE(client.launch()) << client.error() << host.out();
    EXPECT_EQ(client.session_url().rfind("rtsp://", 0), 0u) << client.session_url();
    ASSERT_TRUE(client.negotiate()) << client.error() << host.out();
    ASSERT_TRUE(client.start()) << client.error() << host.out();
    ASSERT_TRUE(host.wait_output("Selected audio sink: ", 10s)) << host.out();
    const auto wav = host.folder() + "/tone.wav";
    audio_test::write_tone_wav(wav, 2, 20);
    child_t tone {{"paplay", "-d", selected_sink(host.out()), wav}, host.folder() + "/paplay.log"};

    EXPECT_TRUE(client.wait_for([](const auto &s) { return s.frames_decoded >= 60 && s.audio_decoded >= 600; }, 15s)) << host.out();
    const auto stats = client.stats();
    EXPECT_EQ(stats.video_rejected + stats.audio_rejected, 0u);
    EXPECT_GE(test_support::tone_share(client.take_audio(), 2, 48000, 1000), 0.5);
    // The painter's counter advances in the pictures (a loaded machine
    // paints more slowly than it streams: wait for it, bounded).
    const auto counted_by = std::chrono::steady_clock::now() + 15s;
    std::size_t counted = 0;
    while (true) {
      {
        std::lock_guard lock {mutex_};
        counted = counters_.size();
      }
      if (counted >= 10 || std::chrono::steady_clock::now() >= counted_by) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_GE(counted, 10u);
    // A plain control message reaches its handler.
    ASSERT_TRUE(client.request_idr());
    EXPECT_TRUE(host.wait_output("type [IDX_REQUEST_IDR_FRAME]", 3s)) << host.out();
    client.stop();
    EXPECT_TRUE(host.wait_output("Session ended", 15s)) << host.out();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  // Datagrams lost on the way within what the parity covers: every frame
  // and every audio packet is rebuilt, nothing is asked for again.
  TEST_F(stream_e2e, losses_within_the_parity_are_rebuilt_by_the_client) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    e2e::stream_host_t host {"e2e-loss", {}, host_env()};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(pair(host, identity, "E2E0000000000005"));
    start_painting(100ms);
    test_support::udp_relay_t video_relay {static_cast<std::uint16_t>(host.base() + 9)};
    test_support::udp_relay_t audio_relay {static_cast<std::uint16_t>(host.base() + 11)};
    // One video datagram in thirteen (an odd period, so data and parity
    // shards of the small two-shard frames are both hit); the second packet
    // of every audio group.
    video_relay.drop_to_client([](const auto &, int index) { return index % 13 == 5; });
    audio_relay.drop_to_client([](const auto &bytes, int) { return bytes.size() > 12 && bytes[1] == 0x61 && bytes[3] % 4 == 1; });
    test_support::stream_options_t options;
    options.https_port = host.https_port();
    options.identity = &identity;
    options.uniqueid = "E2E0000000000005";
    options.video_port_override = video_relay.port();
    options.audio_port_override = audio_relay.port();
    test_support::stream_client_t client {options};
    ASSERT_TRUE(client.connect()) << client.error() << host.out();
    ASSERT_TRUE(host.wait_output("Selected audio sink: ", 10s)) << host.out();
    const auto wav = host.folder() + "/tone.wav";
    audio_test::write_tone_wav(wav, 2, 20);
    child_t tone {{"paplay", "-d", selected_sink(host.out()), wav}, host.folder() + "/paplay.log"};

    EXPECT_TRUE(client.wait_for([](const auto &s) { return s.frames_recovered >= 20 && s.audio_recovered >= 200; }, 15s))
      << test_support::describe(client.stats());
    const auto stats = client.stats();
    EXPECT_GE(stats.frames_complete, 60u);
    EXPECT_EQ(stats.frames_lost, 0u);
    EXPECT_EQ(stats.idr_requests, 0u) << "no key frame was needed";
    EXPECT_EQ(stats.decode_errors, 0u);
    EXPECT_EQ(stats.audio_lost, 0u);
    EXPECT_EQ(stats.audio_rejected, 0u) << "rebuilt audio packets decrypt";
    auto sound = client.take_audio();
    ASSERT_GE(sound.size(), 48000u * 2 * 2);
    EXPECT_GE(test_support::tone_share({sound.end() - 48000 * 2 * 2, sound.end()}, 2, 48000, 1000), 0.9);
    client.stop();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  // A client whose process is killed mid-stream sends nothing more: the
  // host notices by the ping time-out and ends that session alone, giving
  // back its threads and descriptors; the other client's stream goes on.
  TEST_F(stream_e2e, a_vanished_client_is_noticed_by_the_ping_timeout_and_others_go_on) {
    static const auto staying = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    static const auto vanishing = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    e2e::stream_host_t host {"e2e-vanish", {"ping_timeout=3000"}, host_env()};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    // The first paired client may launch; the second joins the running
    // application (its default permissions allow watching).
    ASSERT_NO_FATAL_FAILURE(pair(host, staying, "E2E0000000000003"));
    ASSERT_NO_FATAL_FAILURE(pair(host, vanishing, "E2E0000000000004"));
    start_painting(100ms);

    test_support::stream_options_t options;
    options.https_port = host.https_port();
    options.identity = &staying;
    options.uniqueid = "E2E0000000000003";
    options.fps = 30;  // both streams at half the rate: the time-out does not depend on it
    test_support::stream_client_t client {options};
    ASSERT_TRUE(client.connect()) << client.error() << host.out();
    EXPECT_TRUE(client.wait_for([](const auto &s) { return s.frames_decoded >= 30; }, 10s)) << host.out();
    // What the host holds with this one stream running.
    std::this_thread::sleep_for(1s);
    const auto one_descriptors = host.descriptors();
    const auto one_list = host.descriptor_list();
    const auto one_threads = host.threads();

    // The vanishing client is the stream check program in a process of its own.
    const auto cert = host.folder() + "/vanishing.pem";
    const auto key = host.folder() + "/vanishing.key";
    test_support::write_identity_files(vanishing, cert, key);
    const auto log = host.folder() + "/stream-check.log";
    child_t other {{QUILLMERE_STREAM_CHECK, "--port", std::to_string(host.base()), "--cert", cert, "--key", key, "--uniqueid", "E2E0000000000004",
                    "--seconds", "0", "--mode", "1280x720x30"},
                   log};
    ASSERT_GT(other.pid(), 0);
    const auto started = std::chrono::steady_clock::now() + 30s;
    while (e2e::slurp(log).find("streaming") == std::string::npos && std::chrono::steady_clock::now() < started) {
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_NE(e2e::slurp(log).find("streaming"), std::string::npos) << e2e::slurp(log) << host.out();
    ASSERT_TRUE(host.wait_output("New streaming session started [active sessions: 2]", 10s)) << host.out();
    EXPECT_GT(host.threads().size(), one_threads.size()) << "the second session has threads of its own";
    // Killed only once the host has both its first pings (video and audio):
    // before that its session ends by the initial ping wait instead.
    ASSERT_TRUE(host.wait_output("Received ping [v2]", 10s, 4)) << host.out();

    other.kill(SIGKILL);
    EXPECT_TRUE(host.wait_output(": Ping Timeout", 10s)) << host.out();
    EXPECT_TRUE(host.wait_output("Session ended", 10s)) << host.out();
    EXPECT_EQ(host.count("Session ended"), 1u) << "only the vanished client's session ends";
    // Its threads and descriptors go back to what one stream holds.
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while ((host.descriptors() > one_descriptors || host.threads().size() > one_threads.size()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_LE(host.descriptors(), one_descriptors) << "with one stream:\n" << one_list << "now:\n" << host.descriptor_list();
    EXPECT_LE(host.threads().size(), one_threads.size())
      << "with one stream: " << testing::PrintToString(one_threads) << "\nnow: " << testing::PrintToString(host.threads());
    const auto decoded = client.stats().frames_decoded;
    EXPECT_TRUE(client.wait_for([&](const auto &s) { return s.frames_decoded >= decoded + 60; }, 5s)) << "the other stream goes on";
    EXPECT_FALSE(client.stats().host_terminated);
    client.stop();
    EXPECT_TRUE(host.wait_output("Session ended", 15s, 2)) << host.out();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
