// The shared audio context, the session's sink choice and capture, and the
// retention of audio for resumable applications, over a recording control.
#include "audio/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <latch>
#include <thread>

#include "audio/audio.h"
#include "config/records/config.h"
#include "fake_control.h"
#include "foundation/log_capture.h"

namespace {

  using audio::config_t;
  using audio_test::control_setup_t;
  using audio_test::recorder_t;

  std::atomic<std::int32_t> running_app {0};

  std::int32_t read_running_app() {
    return running_app.load();
  }

  config_t stream_config(int channels, bool host_audio = false) {
    config_t c;
    c.channels = channels;
    c.packet_duration = 5;
    if (host_audio) {
      c.flags |= config_t::host_audio;
    }
    return c;
  }

  bool contains(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  // One session's audio thread: capture() until its shutdown is raised.
  class session_t {
  public:
    explicit session_t(config_t config):
        mail_ {std::make_shared<safe::mail_raw_t>()},
        thread_ {[this, config] {
          audio::capture(mail_, config, owner_.channel_data());
        }} {}

    ~session_t() { end(); }

    void end() {
      if (thread_.joinable()) {
        mail_->event<bool>(mail::shutdown)->raise(true);
        thread_.join();
      }
    }

  private:
    audio_test::fake_session_t owner_;
    safe::mail_t mail_;
    std::thread thread_;
  };

  class audio_context: public ::testing::Test {
  protected:
    void SetUp() override {
      audio_test::process_mail();
      audio::set_running_app_reader(&read_running_app);
      running_app = 0;
      audio::reset_retention();
      config::audio = config::audio_t {};
      audio::set_control_factory([this]() -> std::unique_ptr<platf::audio_control_t> {
        if (!make_controls) {
          return nullptr;
        }
        return std::make_unique<audio_test::fake_control_t>(recorder, setup, ++serial);
      });
    }

    void TearDown() override {
      audio::set_control_factory(nullptr);
      audio::reset_retention();
      audio::set_running_app_reader(nullptr);
      config::audio = config::audio_t {};
    }

  public:
    recorder_t recorder;
    control_setup_t setup = audio_test::default_setup();
    bool make_controls = true;
    int serial = 0;
  };

  TEST(choose_sink, table) {
    const auto nulls = audio_test::sinks_with_nulls("hostsink");
    platf::sink_t plain;
    plain.host = "hostsink";
    platf::sink_t empty_host = audio_test::sinks_with_nulls("");
    struct case_t {
      const char *name;
      int channels;
      bool host_audio;
      std::string virtual_sink, audio_sink;
      const platf::sink_t *sink;
      std::string expected;
    };
    const case_t cases[] {
      {"stereo goes to the stereo null sink", 2, false, "", "", &nulls, "sink-marrowby-stereo"},
      {"5.1 to the 5.1 null sink", 6, false, "", "", &nulls, "sink-marrowby-surround51"},
      {"7.1 to the 7.1 null sink", 8, false, "", "", &nulls, "sink-marrowby-surround71"},
      {"other counts keep the candidate", 4, false, "", "", &nulls, "hostsink"},
      {"audio_sink is replaced by a null sink", 2, false, "", "speakers", &nulls, "sink-marrowby-stereo"},
      {"virtual_sink is replaced by a null sink", 2, false, "virt", "speakers", &nulls, "sink-marrowby-stereo"},
      {"virtual_sink without null sinks", 2, false, "virt", "speakers", &plain, "virt"},
      {"audio_sink without null sinks", 2, false, "", "speakers", &plain, "speakers"},
      {"host name without null sinks", 2, false, "", "", &plain, "hostsink"},
      {"host audio keeps the default sink", 2, true, "", "", &nulls, "hostsink"},
      {"host audio keeps audio_sink", 6, true, "", "speakers", &nulls, "speakers"},
      {"host audio with virtual_sink uses the null sink", 2, true, "virt", "", &nulls, "sink-marrowby-stereo"},
      {"host audio without any default uses the null sink", 8, true, "", "", &empty_host, "sink-marrowby-surround71"},
    };
    for (const auto &c : cases) {
      const auto config = stream_config(c.channels, c.host_audio);
      const auto stream = audio::map_stream(config).stream;
      // A 4-channel request is captured as stereo; the choice sees the
      // count the stream really has only through the table above.
      auto s = stream;
      s.channel_count = c.channels;
      EXPECT_EQ(audio::choose_sink(config, s, *c.sink, c.virtual_sink, c.audio_sink), c.expected) << c.name;
    }
  }

  TEST_F(audio_context, two_sessions_share_one_control_and_only_the_first_switches) {
    test_support::log_capture_t log {2, "ctx"};
    {
      session_t a {stream_config(2)};
      session_t b {stream_config(6)};
      ASSERT_TRUE(recorder.wait_for("#1 microphone 2"));
      ASSERT_TRUE(recorder.wait_for("#1 microphone 6"));
      a.end();
      // The first end releases nothing yet.
      EXPECT_EQ(recorder.count("#1 destroyed"), 0u);
    }
    const auto calls = recorder.calls();
    EXPECT_EQ(serial, 1);
    EXPECT_EQ(recorder.count("#1 sink_info"), 1u);
    // Exactly one session switched the default sink, then the last one out put it back.
    const auto switched = std::count_if(calls.begin(), calls.end(), [](const std::string &c) {
      return c == "#1 set_sink sink-marrowby-stereo" || c == "#1 set_sink sink-marrowby-surround51";
    });
    EXPECT_EQ(switched, 1);
    EXPECT_EQ(recorder.count("#1 set_sink hostsink"), 1u);
    EXPECT_EQ(recorder.count("#1 restored [hostsink]"), 1u);
    EXPECT_EQ(calls.back(), "#1 destroyed");
    const auto lines = log.lines();
    EXPECT_TRUE(contains(lines, "Info: Selected audio sink: sink-marrowby-stereo"));
    EXPECT_TRUE(contains(lines, "Info: Selected audio sink: sink-marrowby-surround51"));
    EXPECT_TRUE(contains(lines, "Info: Restoring audio state after terminal app end."));
  }

  TEST_F(audio_context, a_session_streams_encoded_packets_that_hold_it) {
    auto packets = mail::process_mail->queue<audio::packet_t>(mail::audio_packets);
    packets->reset();
    audio_test::fake_session_t owner;
    auto mail = std::make_shared<safe::mail_raw_t>();
    std::thread t {[&] {
      audio::capture(mail, stream_config(2), owner.channel_data());
    }};
    audio_test::decoder_t decoder {audio::map_stream(stream_config(2)).stream};
    int got = 0;
    while (got < 100) {
      auto p = packets->pop(std::chrono::seconds {5});
      ASSERT_TRUE(p);
      EXPECT_EQ(p->first.get(), reinterpret_cast<stream::session_t *>(owner.owner.get()));
      ASSERT_EQ(decoder.decode(p->second.data(), p->second.size()), 240);
      ++got;
    }
    mail->event<bool>(mail::shutdown)->raise(true);
    t.join();
    EXPECT_TRUE(audio_test::is_1khz_tone(decoder.channel(0, 4800)));
  }

  TEST_F(audio_context, a_session_without_audio_only_waits_for_its_end) {
    struct case_t {
      const char *name;
      std::function<void(audio_context &)> arrange;
      const char *expected_line;
    };
    const case_t cases[] {
      {"no control", [](audio_context &t) { t.make_controls = false; }, "Warning: There will be no audio"},
      {"sink list failed", [](audio_context &t) { t.setup.sink.reset(); }, "Warning: There will be no audio"},
      {"default sink not switched", [](audio_context &t) { t.setup.set_sink_result = -1; },
       "Error: Unable to initialize audio capture. The stream will not have audio."},
      {"capture not opened", [](audio_context &t) { t.setup.mic_opens = false; },
       "Error: Unable to initialize audio capture. The stream will not have audio."},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      setup = audio_test::default_setup();
      make_controls = true;
      c.arrange(*this);
      test_support::log_capture_t log {2, "ctx"};
      auto mail = std::make_shared<safe::mail_raw_t>();
      audio_test::fake_session_t owner;
      auto done = std::async(std::launch::async, [&] {
        audio::capture(mail, stream_config(2), owner.channel_data());
      });
      EXPECT_EQ(done.wait_for(std::chrono::milliseconds {200}), std::future_status::timeout);
      mail->event<bool>(mail::shutdown)->raise(true);
      ASSERT_EQ(done.wait_for(std::chrono::seconds {10}), std::future_status::ready);
      EXPECT_TRUE(contains(log.lines(), c.expected_line));
      if (std::string {c.expected_line}.starts_with("Error")) {
        EXPECT_TRUE(contains(log.lines(), "Warning: There will be no audio") == false);
      }
    }
  }

  // A layout Opus cannot take is refused before the sound server is
  // touched: no control, no sink switch, no capture stream.
  TEST_F(audio_context, a_layout_opus_cannot_take_touches_nothing) {
    test_support::log_capture_t log {2, "layout"};
    auto config = stream_config(6);
    config.flags |= config_t::custom_surround_params;
    config.custom_stream_params.channel_count = 6;
    config.custom_stream_params.stream_count = 2;
    config.custom_stream_params.coupled_stream_count = 4;
    auto mail = std::make_shared<safe::mail_raw_t>();
    audio_test::fake_session_t owner;
    auto done = std::async(std::launch::async, [&] {
      audio::capture(mail, config, owner.channel_data());
    });
    // The session goes on without audio until it ends.
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds {200}), std::future_status::timeout);
    mail->event<bool>(mail::shutdown)->raise(true);
    ASSERT_EQ(done.wait_for(std::chrono::seconds {10}), std::future_status::ready);
    EXPECT_TRUE(recorder.calls().empty());
    EXPECT_TRUE(contains(log.lines(), "Error: Refusing Opus stream parameters: 2 streams with 4 coupled streams"));
  }

  TEST_F(audio_context, stream_audio_off_or_input_only_touch_nothing) {
    for (bool input_only : {false, true}) {
      config::audio.stream_audio = input_only;
      auto config = stream_config(2);
      config.input_only = input_only;
      auto mail = std::make_shared<safe::mail_raw_t>();
      auto shutdown = mail->event<bool>(mail::shutdown);  // held: the entry lives while held
      shutdown->raise(true);
      audio::capture(mail, config, nullptr);
    }
    EXPECT_TRUE(recorder.calls().empty());
  }

  TEST_F(audio_context, a_capture_that_fails_ends_the_session_audio_not_the_session) {
    test_support::log_capture_t log {2, "fail"};
    setup.mic_frames_before_error = 5;
    auto packets = mail::process_mail->queue<audio::packet_t>(mail::audio_packets);
    packets->reset();
    auto mail = std::make_shared<safe::mail_raw_t>();
    audio_test::fake_session_t owner;
    auto done = std::async(std::launch::async, [&] {
      audio::capture(mail, stream_config(2), owner.channel_data());
    });
    // The thread keeps waiting for the session's end after its capture failed.
    EXPECT_TRUE(test_support::wait_logged(log, "Warning: Audio capture ended; the stream goes on without audio."));
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds {300}), std::future_status::timeout);
    int got = 0;
    while (packets->try_pop()) {
      ++got;
    }
    EXPECT_LE(got, 5);
    EXPECT_TRUE(packets->running());
    mail->event<bool>(mail::shutdown)->raise(true);
    ASSERT_EQ(done.wait_for(std::chrono::seconds {10}), std::future_status::ready);
  }

  TEST_F(audio_context, retained_for_a_running_application_and_reclaimed_on_reconnect) {
    test_support::log_capture_t log {2, "ctx"};
    running_app = 7;
    audio::note_app_launch();
    {
      session_t a {stream_config(2)};
      ASSERT_TRUE(recorder.wait_for("#1 microphone 2"));
    }
    EXPECT_EQ(recorder.count("#1 set_sink sink-marrowby-stereo"), 1u);
    EXPECT_EQ(recorder.count("#1 destroyed"), 0u);
    EXPECT_EQ(recorder.count("#1 set_sink hostsink"), 0u);
    EXPECT_TRUE(audio::retention_snapshot().retained);
    EXPECT_TRUE(contains(log.lines(), "Info: Audio retained for resumable app after final transport owner ended."));

    // The reconnecting client asks for 5.1: the sink stays the one switched before.
    {
      session_t b {stream_config(6)};
      ASSERT_TRUE(recorder.wait_for("#1 microphone 6"));
    }
    EXPECT_EQ(serial, 1);
    EXPECT_EQ(recorder.count("#1 sink_info"), 1u);
    EXPECT_EQ(recorder.count("#1 set_sink sink-marrowby-surround51"), 0u);
    EXPECT_TRUE(contains(log.lines(), "Info: Audio retained for resumable app; reclaimed on reconnect."));
    EXPECT_TRUE(audio::retention_snapshot().retained);

    // Ending the application puts the default back and drops the control.
    audio::restore_retained_audio();
    running_app = 0;
    EXPECT_EQ(recorder.count("#1 set_sink hostsink"), 1u);
    EXPECT_EQ(recorder.count("#1 restored [hostsink]"), 1u);
    EXPECT_EQ(recorder.calls().back(), "#1 destroyed");
    const auto state = audio::retention_snapshot();
    EXPECT_FALSE(state.retained);
    EXPECT_TRUE(state.app_ended);
    EXPECT_TRUE(contains(log.lines(), "Info: Restoring retained audio state after terminal app end."));
  }

  // The sound server went away while the control was kept: the next
  // session does not reclaim a control that talks to nobody, it connects
  // anew and makes its sinks on the new server.
  TEST_F(audio_context, a_retained_control_whose_server_went_away_is_replaced) {
    test_support::log_capture_t log {2, "ctx"};
    setup.server_up = std::make_shared<std::atomic<bool>>(true);
    const auto first_server = setup.server_up;
    running_app = 7;
    audio::note_app_launch();
    {
      session_t a {stream_config(2)};
      ASSERT_TRUE(recorder.wait_for("#1 microphone 2"));
      first_server->store(false);
    }
    EXPECT_TRUE(audio::retention_snapshot().retained);
    setup.server_up = std::make_shared<std::atomic<bool>>(true);
    {
      session_t b {stream_config(2)};
      ASSERT_TRUE(recorder.wait_for("#2 microphone 2"));
    }
    EXPECT_EQ(recorder.count("#1 destroyed"), 1u);
    EXPECT_EQ(recorder.count("#2 sink_info"), 1u);
    EXPECT_EQ(recorder.count("#2 set_sink sink-marrowby-stereo"), 1u);
    EXPECT_TRUE(contains(log.lines(), "Info: Retained audio lost its sound server; connecting anew."));
    EXPECT_FALSE(contains(log.lines(), "Info: Audio retained for resumable app; reclaimed on reconnect."));
  }

  TEST_F(audio_context, an_ended_application_is_not_retained_until_a_new_launch_is_seen) {
    running_app = 3;
    audio::restore_retained_audio();  // the previous application ended
    {
      session_t a {stream_config(2)};
      ASSERT_TRUE(recorder.wait_for("#1 microphone 2"));
    }
    // app_ended holds: the release restores instead of retaining.
    EXPECT_FALSE(audio::retention_snapshot().retained);
    EXPECT_EQ(recorder.count("#1 set_sink hostsink"), 1u);

    audio::note_app_launch();
    EXPECT_TRUE(audio::retention_snapshot().launch_pending);
    {
      session_t b {stream_config(2)};
      ASSERT_TRUE(recorder.wait_for("#2 microphone 2"));
    }
    const auto state = audio::retention_snapshot();
    EXPECT_TRUE(state.retained);
    EXPECT_FALSE(state.app_ended);
    EXPECT_FALSE(state.launch_pending);
  }

  TEST_F(audio_context, nothing_to_restore_when_the_sink_was_not_switched) {
    config::audio.audio_sink = "speakers";
    auto config = stream_config(2, true);  // host audio: audio_sink is kept
    setup.sink = audio_test::sinks_with_nulls("speakers");
    {
      session_t a {config};
      ASSERT_TRUE(recorder.wait_for("#1 microphone 2"));
    }
    const auto calls = recorder.calls();
    EXPECT_EQ(calls, (std::vector<std::string> {"#1 made", "#1 sink_info", "#1 microphone 2", "#1 destroyed"}));
  }

  TEST_F(audio_context, restore_without_any_known_sink_only_tells_the_control) {
    setup.sink = audio_test::sinks_with_nulls("");
    {
      session_t a {stream_config(2)};
      ASSERT_TRUE(recorder.wait_for("#1 microphone 2"));
    }
    EXPECT_EQ(recorder.calls(), (std::vector<std::string> {"#1 made", "#1 sink_info", "#1 set_sink sink-marrowby-stereo",
                                                           "#1 microphone 2", "#1 restored []", "#1 destroyed"}));
  }

  TEST_F(audio_context, restore_falls_back_to_audio_sink) {
    setup.sink = audio_test::sinks_with_nulls("");
    config::audio.audio_sink = "speakers";
    {
      session_t a {stream_config(2)};
      ASSERT_TRUE(recorder.wait_for("#1 microphone 2"));
    }
    EXPECT_EQ(recorder.count("#1 set_sink speakers"), 1u);
    EXPECT_EQ(recorder.count("#1 restored [speakers]"), 1u);
  }

  TEST_F(audio_context, a_termination_racing_a_start_finishes_its_restore_first) {
    running_app = 5;
    audio::note_app_launch();
    // The retained control's second set_sink (the restore) is held until
    // the racing start and launch have shown that they wait.
    std::latch restore_entered {1};
    std::latch release_restore {1};
    setup.on_set_sink = [&, calls = std::make_shared<std::atomic<int>>(0)] {
      if (calls->fetch_add(1) == 1) {
        restore_entered.count_down();
        release_restore.wait();
      }
    };
    {
      session_t a {stream_config(2)};
      ASSERT_TRUE(recorder.wait_for("#1 microphone 2"));
    }
    ASSERT_TRUE(audio::retention_snapshot().retained);
    setup.on_set_sink = nullptr;

    std::thread terminate {[] {
      audio::restore_retained_audio();
    }};
    restore_entered.wait();
    EXPECT_TRUE(audio::retention_snapshot().restore_busy);
    auto start = std::async(std::launch::async, [] {
      return audio::acquire_audio_ctx();
    });
    auto launch = std::async(std::launch::async, [] {
      audio::note_app_launch();
    });
    auto waiter = std::async(std::launch::async, [] {
      audio::wait_for_retained_restore();
    });
    EXPECT_EQ(start.wait_for(std::chrono::milliseconds {200}), std::future_status::timeout);
    EXPECT_EQ(launch.wait_for(std::chrono::milliseconds {1}), std::future_status::timeout);
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds {1}), std::future_status::timeout);
    EXPECT_EQ(recorder.count("#1 destroyed"), 0u);
    release_restore.count_down();
    terminate.join();
    auto ctx = start.get();
    launch.get();
    waiter.get();
    ASSERT_TRUE(ctx);
    // The application was ended: the start reclaimed nothing and made a fresh control.
    EXPECT_EQ(recorder.count("#1 set_sink hostsink"), 1u);
    EXPECT_EQ(recorder.count("#1 destroyed"), 1u);
    EXPECT_EQ(recorder.count("#2 sink_info"), 1u);
    EXPECT_FALSE(ctx->sink_flag->load());
    ctx.reset();
    EXPECT_EQ(recorder.count("#2 destroyed"), 1u);
  }

}  // namespace
