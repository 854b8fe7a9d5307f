// The capture thread's life: one display at a time across reinits, the
// selection back-off, the end before any request, consumers that leave, and
// display switches.
#include <gtest/gtest.h>

#include "capture_fixture.h"
#include "foundation/log_capture.h"

using namespace video_test;
using namespace std::chrono_literals;

namespace {

  // One capture thread with its request queue and display reference.
  struct capture_run_t {
    video::capture_queue_t queue = std::make_shared<safe::queue_t<video::capture_ctx_t>>(30);
    video::display_ref_t display_ref;
    safe::event_t<bool> reinit_event;
    std::thread thread;

    capture_run_t() {
      if (!mail::process_mail) {
        mail::process_mail = std::make_shared<safe::mail_raw_t>();
      }
    }

    void start() {
      thread = std::thread {[this] { video::captureThread(queue, display_ref, reinit_event, video::software); }};
    }

    void stop() {
      queue->stop();
      if (thread.joinable()) {
        thread.join();
      }
    }

    ~capture_run_t() { stop(); }
  };

  video::config_t small_stream(unsigned char source = 0) {
    video::config_t c;
    c.width = 64;
    c.height = 36;
    c.framerate = 60;
    c.capture_source = source;
    return c;
  }

  video::display_factory_t counted_factory(display_census_t &census, platf::capture_status_e status, int frames_per_call) {
    return [&census, status, frames_per_call](platf::mem_type_e, const std::string &name, const video::config_t &) -> std::shared_ptr<platf::display_t> {
      return std::make_shared<counted_display_t>(census, name, 64, 36, status, frames_per_call, 2ms);
    };
  }

  video::display_lister_t two_displays() {
    return [](platf::mem_type_e) { return std::vector<std::string> {"A", "B"}; };
  }

}  // namespace

TEST(capture_backoff, delays_double_up_to_two_seconds) {
  const int expected[] {50, 100, 200, 400, 800, 1600, 2000, 2000, 2000};
  for (std::uint64_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(video::capture_backoff_delay(i).count(), expected[i]) << i;
  }
  EXPECT_EQ(video::capture_backoff_delay(UINT64_MAX).count(), 2000);
}

TEST(capture_thread, reinit_never_keeps_two_displays_and_images_keep_flowing) {
  display_census_t census;
  capture_platform_guard_t platform {counted_factory(census, platf::capture_status_e::reinit, 5), two_displays()};
  capture_run_t run;
  auto images = video::make_img_event();
  run.queue->push({images, small_stream()});
  run.start();

  ASSERT_TRUE(eventually([&] { return census.made.load() >= 4; }));
  // The consumer keeps taking images across the rebuilds.
  int taken = 0;
  const auto end = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < end) {
    if (images->pop(20ms)) {
      ++taken;
    }
  }
  run.stop();
  EXPECT_GT(taken, 0);
  EXPECT_EQ(census.max_live.load(), 1) << "the old display is destroyed before the new one is made";
  EXPECT_EQ(census.live.load(), 0);
  EXPECT_FALSE(images->running()) << "the end stops every consumer";
}

TEST(capture_thread, reinit_waits_for_the_encode_side_to_let_go) {
  display_census_t census;
  capture_platform_guard_t platform {counted_factory(census, platf::capture_status_e::reinit, 3), two_displays()};
  capture_run_t run;
  auto images = video::make_img_event();
  run.queue->push({images, small_stream()});
  run.start();

  // On a busy machine the first display may have been rebuilt before this
  // thread looks: the one held is whichever is published, and the count of
  // displays made is read with it (a new one is made only after the
  // reference was cleared).
  std::shared_ptr<platf::display_t> held;
  int made_when_held = 0;
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk {run.display_ref.mutex};
    held = run.display_ref.display.lock();
    made_when_held = census.made.load();
    return held != nullptr;
  }));
  // The reinit raised for an earlier display is cleared once this one is
  // published; the one of the held display stays raised while it is held.
  ASSERT_TRUE(eventually([&] { return run.reinit_event.peek(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(census.made.load(), made_when_held) << "no new display while the encode side holds the old one";
  EXPECT_TRUE(eventually([&] { return run.reinit_event.peek(); }));
  held.reset();
  ASSERT_TRUE(eventually([&] { return census.made.load() > made_when_held; }));
  run.stop();
  EXPECT_EQ(census.max_live.load(), 1);
}

TEST(capture_thread, a_queue_stopped_before_the_first_request_ends_it_and_stops_waiting_requests) {
  display_census_t census;
  capture_platform_guard_t platform {counted_factory(census, platf::capture_status_e::reinit, 1), two_displays()};
  capture_run_t run;
  auto images = video::make_img_event();
  run.queue->push({images, small_stream()});
  run.queue->stop();
  run.start();
  run.thread.join();
  EXPECT_EQ(census.made.load(), 0);
  EXPECT_FALSE(images->running());
}

TEST(capture_thread, every_consumer_leaving_during_a_reinit_ends_it_without_a_new_display) {
  display_census_t census;
  video::img_event_t images = video::make_img_event();
  // The display's capture call ends with a reinit after the consumer left.
  capture_platform_guard_t platform {[&](platf::mem_type_e, const std::string &name, const video::config_t &) -> std::shared_ptr<platf::display_t> {
                                       images->stop();
                                       return std::make_shared<counted_display_t>(census, name, 64, 36, platf::capture_status_e::reinit, 2, 2ms);
                                     },
                                     two_displays()};
  capture_run_t run;
  run.queue->push({images, small_stream()});
  run.start();
  ASSERT_TRUE(eventually([&] { return !run.queue->running(); }));
  run.thread.join();
  EXPECT_EQ(census.made.load(), 1);
}

TEST(capture_thread, selection_backs_off_and_logs_on_power_of_two_attempts) {
  test_support::log_capture_t log {0, "backoff"};
  capture_platform_guard_t platform {[](platf::mem_type_e, const std::string &, const video::config_t &) -> std::shared_ptr<platf::display_t> { return nullptr; },
                                     two_displays()};
  capture_run_t run;
  auto images = video::make_img_event();
  run.queue->push({images, small_stream()});
  run.start();
  // Attempts at 0, 50, 150, 350, 750 and 1550 ms; the stop comes at 1200 ms.
  std::this_thread::sleep_for(1200ms);
  run.stop();
  const auto lines = log.lines();
  EXPECT_EQ(count_lines(lines, "Info: Capture worker selecting source=0 output='A'."), 4u) << "attempts 0, 1, 2 and 4";
  EXPECT_FALSE(images->running());
}

TEST(capture_thread, synthetic_source_of_size_zero_is_one_pixel) {
  capture_platform_guard_t platform {[](platf::mem_type_e, const std::string &, const video::config_t &) -> std::shared_ptr<platf::display_t> { return nullptr; }, two_displays()};
  capture_run_t run;
  auto images = video::make_img_event();
  video::config_t cfg;
  cfg.capture_source = 2;
  run.queue->push({images, cfg});
  run.start();
  auto img = images->pop(3s);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->width, 1);
  EXPECT_EQ(img->height, 1);
  std::shared_ptr<platf::display_t> display;
  {
    std::lock_guard lk {run.display_ref.mutex};
    display = run.display_ref.display.lock();
  }
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(display->env_width, 1);
  run.stop();
}

TEST(capture_thread, switch_display_moves_capture_to_the_requested_display) {
  display_census_t census;
  capture_platform_guard_t platform {counted_factory(census, platf::capture_status_e::error, -1), two_displays()};
  std::vector<std::string> observed;
  std::mutex observed_mutex;
  video::set_capture_display_observer([&](const std::string &name) {
    std::lock_guard lk {observed_mutex};
    observed.push_back(name);
  });
  capture_run_t run;
  auto switch_display = mail::process_mail->event<int>(mail::switch_display);
  auto images = video::make_img_event();
  run.queue->push({images, small_stream()});
  run.start();
  ASSERT_TRUE(eventually([&] { return images->pop(10ms) != nullptr; }));
  switch_display->raise(1);
  ASSERT_TRUE(eventually([&] { return census.made.load() >= 2; }));
  run.stop();
  video::set_capture_display_observer({});
  std::lock_guard lk {census.mutex};
  EXPECT_EQ(census.names, (std::vector<std::string> {"A", "B"}));
  std::lock_guard lk2 {observed_mutex};
  EXPECT_EQ(observed, std::vector<std::string> {"B"});
}

TEST(capture_thread, an_error_ends_the_thread_and_the_consumers) {
  display_census_t census;
  capture_platform_guard_t platform {counted_factory(census, platf::capture_status_e::error, 2), two_displays()};
  capture_run_t run;
  auto images = video::make_img_event();
  run.queue->push({images, small_stream()});
  run.start();
  ASSERT_TRUE(eventually([&] { return !images->running(); }));
  run.thread.join();
  EXPECT_EQ(census.made.load(), 1);
}
