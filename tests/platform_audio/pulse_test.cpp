// The libpulse audio control against a real PulseAudio daemon started by
// the test, and a session's audio from a played tone to decoded packets.
#include "platform/linux/audio/pulse.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "audio/audio.h"
#include "audio/context.h"
#include "audio_support.h"
#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "pulse_daemon.h"
#include "support/process.h"
#include "support/skip.h"

namespace {

  const std::string stereo_args =
    "rate=48000 sink_name=sink-marrowby-stereo format=float channels=2 channel_map=front-left,front-right "
    "sink_properties='device.description=sink-marrowby-stereo quillmere.owner=quillmere'";
  const std::string surround51_args =
    "rate=48000 sink_name=sink-marrowby-surround51 format=float channels=6 "
    "channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right "
    "sink_properties='device.description=sink-marrowby-surround51 quillmere.owner=quillmere'";
  const std::string surround71_args =
    "rate=48000 sink_name=sink-marrowby-surround71 format=float channels=8 "
    "channel_map=front-left,front-right,front-center,lfe,rear-left,rear-right,side-left,side-right "
    "sink_properties='device.description=sink-marrowby-surround71 quillmere.owner=quillmere'";

  bool contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  bool contains_prefix(const std::vector<std::string> &lines, const std::string &prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
      return l.starts_with(prefix);
    });
  }

  std::atomic<std::int32_t> running_app {0};

  std::int32_t read_running_app() {
    return running_app.load();
  }

  class pulse: public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
      daemon_ = new audio_test::pulse_daemon_t;
      start_error_ = daemon_->start();
    }

    static void TearDownTestSuite() {
      delete daemon_;
      daemon_ = nullptr;
    }

    void SetUp() override {
      if (start_error_ == "pulseaudio is not installed") {
        QM_SKIP_MISSING() << start_error_ << " (Debian package pulseaudio)";
      }
      ASSERT_EQ(start_error_, "") << "the private PulseAudio daemon did not start";
      ::unsetenv("QUILLMERE_MACHINE_HOST");
      audio_test::process_mail();
      config::audio = config::audio_t {};
      audio::set_control_factory(nullptr);
      audio::set_running_app_reader(&read_running_app);
      audio::reset_retention();
      running_app = 0;
    }

    void TearDown() override {
      audio::reset_retention();
      audio::set_running_app_reader(nullptr);
      config::audio = config::audio_t {};
      if (daemon_ && start_error_.empty()) {
        // Every test leaves the server as it found it.
        EXPECT_EQ(daemon_->default_sink(), "hostsink");
        EXPECT_TRUE(daemon_->null_sink_arguments() == std::vector<std::string> {"sink_name=hostsink"});
      }
    }

    static audio_test::pulse_daemon_t &daemon() { return *daemon_; }

    static inline audio_test::pulse_daemon_t *daemon_ = nullptr;
    static inline std::string start_error_;
  };

  TEST_F(pulse, sink_info_makes_the_three_null_sinks_and_the_end_removes_them) {
    test_support::log_capture_t log {1, "pulse"};
    {
      auto control = platf::make_pulse_control();
      ASSERT_TRUE(control);
      auto sink = control->sink_info();
      ASSERT_TRUE(sink);
      EXPECT_EQ(sink->host, "hostsink");
      ASSERT_TRUE(sink->null);
      EXPECT_EQ(sink->null->stereo, "sink-marrowby-stereo");
      EXPECT_EQ(sink->null->surround51, "sink-marrowby-surround51");
      EXPECT_EQ(sink->null->surround71, "sink-marrowby-surround71");
      EXPECT_EQ(daemon().null_sink_arguments(),
                (std::vector<std::string> {"sink_name=hostsink", stereo_args, surround51_args, surround71_args}));
      for (const char *name : {"sink-marrowby-stereo", "sink-marrowby-surround51", "sink-marrowby-surround71"}) {
        EXPECT_TRUE(daemon().has_sink(name)) << name;
      }
      // A second look finds them and makes none again.
      ASSERT_TRUE(control->sink_info());
      EXPECT_EQ(daemon().null_sink_arguments().size(), 4u);
      EXPECT_TRUE(control->is_sink_available("anything"));
      EXPECT_EQ(daemon().default_sink(), "hostsink");
    }
    EXPECT_FALSE(daemon().has_sink("sink-marrowby-stereo"));
    const auto lines = log.lines();
    EXPECT_TRUE(contains(lines, "Debug: null-sink args: " + stereo_args));
    EXPECT_TRUE(contains(lines, "Warning: audio_control_t::is_sink_available() unimplemented: anything"));
  }

  TEST_F(pulse, set_sink_switches_the_default_or_says_why_not) {
    test_support::log_capture_t log {2, "pulse"};
    auto control = platf::make_pulse_control();
    ASSERT_TRUE(control);
    ASSERT_TRUE(control->sink_info());
    EXPECT_EQ(control->set_sink("sink-marrowby-surround71"), 0);
    EXPECT_EQ(daemon().default_sink(), "sink-marrowby-surround71");
    EXPECT_EQ(control->set_sink("no-such-sink"), -1);
    EXPECT_EQ(daemon().default_sink(), "sink-marrowby-surround71");
    EXPECT_EQ(control->restore_sink("hostsink"), 0);
    EXPECT_EQ(daemon().default_sink(), "hostsink");
    control.reset();
    const auto lines = log.lines();
    EXPECT_TRUE(contains(lines, "Info: Setting default sink to: [sink-marrowby-surround71]"));
    EXPECT_TRUE(contains_prefix(lines, "Error: Couldn't set default-sink [no-such-sink]: "));
  }

  TEST_F(pulse, only_sinks_this_host_made_are_unloaded) {
    // Someone else's stereo sink of the same name, and a tagged 5.1 sink an
    // earlier run of ours left behind.
    auto foreign = daemon().pactl({"load-module", "module-null-sink", "sink_name=sink-marrowby-stereo channels=2"});
    ASSERT_EQ(foreign.exit_code, 0) << foreign.err;
    auto leftover = daemon().pactl({"load-module", "module-null-sink", surround51_args});
    ASSERT_EQ(leftover.exit_code, 0) << leftover.err;
    {
      auto control = platf::make_pulse_control();
      ASSERT_TRUE(control);
      auto sink = control->sink_info();
      ASSERT_TRUE(sink);
      ASSERT_TRUE(sink->null);
      // Found by name, not loaded again.
      EXPECT_EQ(daemon().null_sink_arguments(),
                (std::vector<std::string> {"sink_name=hostsink", "sink_name=sink-marrowby-stereo channels=2", surround51_args,
                                           surround71_args}));
    }
    EXPECT_EQ(daemon().null_sink_arguments(),
              (std::vector<std::string> {"sink_name=hostsink", "sink_name=sink-marrowby-stereo channels=2"}));
    daemon().pactl({"unload-module", std::string {foreign.out.substr(0, foreign.out.find('\n'))}});
  }

  TEST_F(pulse, a_capture_before_any_switch_records_audio_sink_or_the_default) {
    test_support::log_capture_t log {2, "pulse"};
    auto control = platf::make_pulse_control();
    ASSERT_TRUE(control);
    ASSERT_TRUE(control->sink_info());
    const std::uint8_t *mapping = platf::identity_speakers;
    EXPECT_TRUE(control->microphone(mapping, 2, 48000, 240, false, false));
    config::audio.audio_sink = "sink-marrowby-surround51";
    EXPECT_TRUE(control->microphone(mapping, 6, 48000, 240, false, false));
    control.reset();
    const auto lines = log.lines();
    EXPECT_TRUE(contains(lines, "Info: Found default monitor by name: hostsink.monitor"));
    EXPECT_TRUE(contains(lines, "Info: Found default monitor by name: sink-marrowby-surround51.monitor"));
  }

  // Runs one session's audio through the real daemon while a 1 kHz tone
  // plays into its null sink, and decodes what reached "audio_packets".
  struct round_trip_t {
    std::vector<std::string> log;
    bool tone = false;
    std::size_t packets = 0;
    std::size_t largest = 0;
  };

  round_trip_t play_tone_through_session(audio_test::pulse_daemon_t &d, int channels, const std::string &sink) {
    round_trip_t result;
    test_support::log_capture_t log {2, "pulse"};
    auto packets = mail::process_mail->queue<audio::packet_t>(mail::audio_packets);
    packets->reset();
    audio::config_t config;
    config.channels = channels;
    config.packet_duration = 5;
    auto mail = std::make_shared<safe::mail_raw_t>();
    audio_test::fake_session_t owner;
    std::thread session {[&] {
      audio::capture(mail, config, owner.channel_data());
    }};
    // The session sets its sink up on its own thread: at a loaded machine's
    // pace that can take seconds.
    for (int i = 0; i < 400 && d.default_sink() != sink; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds {50});
    }
    const auto wav = d.dir() + "/tone.wav";
    audio_test::write_tone_wav(wav, 2, 1.5);
    auto player = std::async(std::launch::async, [&] {
      return test_support::run_process({"paplay", "--device=" + sink, wav}).exit_code;
    });
    audio_test::decoder_t decoder {audio::map_stream(config).stream};
    // Until the player has played its 1.5 s (it may start late on a loaded
    // machine), within a bound.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {20};
    while (std::chrono::steady_clock::now() < deadline) {
      auto p = packets->pop(std::chrono::milliseconds {200});
      if (!p) {
        if (player.wait_for(std::chrono::seconds {0}) == std::future_status::ready) {
          break;
        }
        continue;
      }
      ++result.packets;
      result.largest = std::max(result.largest, p->second.size());
      if (decoder.decode(p->second.data(), p->second.size()) != 240) {
        break;
      }
      if (player.wait_for(std::chrono::seconds {0}) == std::future_status::ready) {
        break;
      }
    }
    EXPECT_EQ(player.get(), 0);
    // Somewhere in what was captured, a stretch of 0.5 s carries the tone.
    const auto left = decoder.channel(0);
    for (std::size_t start = 0; start + 24000 <= left.size() && !result.tone; start += 4800) {
      result.tone = audio_test::is_1khz_tone(std::vector<float>(left.begin() + static_cast<long>(start),
                                                                left.begin() + static_cast<long>(start + 24000)));
    }
    mail->event<bool>(mail::shutdown)->raise(true);
    session.join();
    result.log = log.lines();
    return result;
  }

  TEST_F(pulse, a_played_tone_comes_out_of_the_session_as_opus) {
    struct case_t {
      int channels;
      std::string sink;
      std::string opus_line;
    };
    const case_t cases[] {
      {2, "sink-marrowby-stereo", "Info: Opus initialized: 48 kHz, 2 channels, 96 kbps (total), LOWDELAY"},
      {6, "sink-marrowby-surround51", "Info: Opus initialized: 48 kHz, 6 channels, 256 kbps (total), LOWDELAY"},
      {8, "sink-marrowby-surround71", "Info: Opus initialized: 48 kHz, 8 channels, 450 kbps (total), LOWDELAY"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.sink);
      auto r = play_tone_through_session(daemon(), c.channels, c.sink);
      EXPECT_TRUE(r.tone);
      EXPECT_GT(r.packets, 100u);
      EXPECT_LE(r.largest, audio::max_packet_size);
      EXPECT_TRUE(contains(r.log, "Info: Selected audio sink: " + c.sink));
      EXPECT_TRUE(contains(r.log, "Info: Setting default sink to: [" + c.sink + "]"));
      EXPECT_TRUE(contains(r.log, "Info: Found default monitor by name: " + c.sink + ".monitor"));
      EXPECT_TRUE(contains(r.log, c.opus_line));
      // Nothing runs: the default sink goes back and our sinks go.
      EXPECT_TRUE(contains(r.log, "Info: Restoring audio state after terminal app end."));
      EXPECT_TRUE(contains(r.log, "Info: Setting default sink to: [hostsink]"));
      EXPECT_EQ(daemon().default_sink(), "hostsink");
      EXPECT_FALSE(daemon().has_sink(c.sink));
    }
  }

  TEST_F(pulse, a_running_application_keeps_the_sinks_until_it_ends) {
    test_support::log_capture_t log {2, "pulse"};
    running_app = 4;
    audio::note_app_launch();
    auto run_session = [&] {
      auto mail = std::make_shared<safe::mail_raw_t>();
      audio::config_t config;
      std::thread session {[&] {
        audio::capture(mail, config, nullptr);
      }};
      auto packets = mail::process_mail->queue<audio::packet_t>(mail::audio_packets);
      packets->reset();
      EXPECT_TRUE(packets->pop(std::chrono::seconds {5}));
      mail->event<bool>(mail::shutdown)->raise(true);
      session.join();
    };
    run_session();
    EXPECT_EQ(daemon().default_sink(), "sink-marrowby-stereo");
    EXPECT_TRUE(daemon().has_sink("sink-marrowby-surround71"));
    run_session();
    EXPECT_EQ(daemon().default_sink(), "sink-marrowby-stereo");
    audio::restore_retained_audio();
    running_app = 0;
    EXPECT_EQ(daemon().default_sink(), "hostsink");
    EXPECT_FALSE(daemon().has_sink("sink-marrowby-stereo"));
    const auto lines = log.lines();
    EXPECT_TRUE(contains(lines, "Info: Audio retained for resumable app after final transport owner ended."));
    EXPECT_TRUE(contains(lines, "Info: Audio retained for resumable app; reclaimed on reconnect."));
    EXPECT_TRUE(contains(lines, "Info: Restoring retained audio state after terminal app end."));
  }

  // Last: it stops the daemon and starts a fresh one.
  // A server that accepts the connection (the socket listens; the kernel
  // completes the connection) and never answers: no control, within the
  // set-up bound, with the line that says so.
  TEST(pulse_setup, a_silent_server_costs_only_the_set_up_bound) {
    const test_support::temp_dir_t dir {"pulse-silent"};
    const std::string path = dir.path + "/native";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 16), 0);
    const char *before = std::getenv("PULSE_SERVER");
    const std::optional<std::string> saved = before ? std::optional<std::string> {before} : std::nullopt;
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    test_support::log_capture_t log {2, "pulse-silent"};
    const auto start = std::chrono::steady_clock::now();
    auto outcome = std::async(std::launch::async, [] {
      return platf::make_pulse_control() != nullptr;
    });
    const bool back = outcome.wait_for(platf::pa::setup_bound + std::chrono::seconds {20}) == std::future_status::ready;
    EXPECT_TRUE(back);
    if (back) {
      EXPECT_FALSE(outcome.get());
      EXPECT_LT(std::chrono::steady_clock::now() - start, platf::pa::setup_bound + std::chrono::seconds {2});
      EXPECT_TRUE(contains(log.lines(), "Error: The PulseAudio server accepted the connection but did not answer within 3000 ms; going on without it"));
    }
    ::close(fd);  // ends a connection still waiting, so the call above returns
    if (saved) {
      ::setenv("PULSE_SERVER", saved->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
  }

  TEST_F(pulse, zz_a_lost_server_fails_requests_instead_of_blocking_them) {
    test_support::log_capture_t log {2, "pulse"};
    auto control = platf::make_pulse_control();
    ASSERT_TRUE(control);
    // Gone as a crashed server is; the next one comes up in the same folder,
    // so the tests after this one find the process pointed where it was.
    daemon().kill();
    auto outcome = std::async(std::launch::async, [&] {
      const bool sink = control->sink_info().has_value();
      const int set = control->set_sink("hostsink");
      control.reset();
      return std::make_pair(sink, set);
    });
    ASSERT_EQ(outcome.wait_for(std::chrono::seconds {10}), std::future_status::ready);
    const auto [sink, set] = outcome.get();
    EXPECT_FALSE(sink);
    EXPECT_EQ(set, -1);

    // No server at all: no control, with the reason.
    EXPECT_FALSE(platf::make_pulse_control());
    EXPECT_TRUE(contains_prefix(log.lines(), "Error: Couldn't connect to pulseaudio: "));
    start_error_ = daemon().restart();
    ASSERT_EQ(start_error_, "");
  }

}  // namespace
