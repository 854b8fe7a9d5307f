// The application manager's record of the capture display, as start-up
// connects it: a capture thread that rebuilds its display reports the name
// it re-selected, unless the session captures a named output.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "entry/entry.h"
#include "foundation/mail.h"
#include "platform/linux/capture/test_pattern_display.h"
#include "proc/proc.h"
#include "video/capture.h"
#include "video/probe.h"

using namespace std::chrono_literals;

namespace {

  // Delivers one frame per capture call, then asks to be rebuilt.
  class reinit_display_t: public platf::test_pattern_display_t {
  public:
    explicit reinit_display_t(std::atomic<int> &made):
        test_pattern_display_t {64, 36, 60} {
      ++made;
    }

    platf::capture_status_e capture(const platf::image_push_cb_t &push, const platf::image_pull_cb_t &pull, bool *) override {
      std::this_thread::sleep_for(2ms);
      std::shared_ptr<platf::img_t> img;
      if (!pull(img)) {
        return platf::capture_status_e::interrupted;
      }
      fill(*img);
      img->frame_timestamp = std::chrono::steady_clock::now();
      return push(std::move(img), true) ? platf::capture_status_e::reinit : platf::capture_status_e::ok;
    }
  };

  std::string recorded() {
    std::lock_guard lock {proc::proc_mutex};
    return proc::proc.active_capture_display;
  }

  struct record_case_t {
    const char *what;
    unsigned char capture_source;
    const char *capture_output;
    const char *expected;
  };

}  // namespace

TEST(capture_display_record, a_rebuilt_display_is_recorded_unless_the_session_names_its_output) {
  if (!mail::process_mail) {
    mail::process_mail = std::make_shared<safe::mail_raw_t>();
  }
  entry::connect_capture_display_record();
  std::atomic<int> made {0};
  video::set_display_factory([&](platf::mem_type_e, const std::string &, const video::config_t &) {
    return std::make_shared<reinit_display_t>(made);
  });
  video::set_display_lister([](platf::mem_type_e) { return std::vector<std::string> {"A", "B"}; });

  const record_case_t cases[] {
    {"automatic selection", 0, "", "A"},
    {"named output", 1, "B", "before"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock {proc::proc_mutex};
      proc::proc.active_capture_display = "before";
    }
    made = 0;
    auto queue = std::make_shared<safe::queue_t<video::capture_ctx_t>>(30);
    video::display_ref_t display_ref;
    safe::event_t<bool> reinit_event;
    video::config_t config;
    config.width = 64;
    config.height = 36;
    config.framerate = 60;
    config.capture_source = c.capture_source;
    if (*c.capture_output) {
      config.capture_output = c.capture_output;
    }
    auto images = video::make_img_event();
    queue->push({images, config});
    std::thread thread {[&] { video::captureThread(queue, display_ref, reinit_event, video::software); }};
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (made.load() < 3 && std::chrono::steady_clock::now() < end) {
      images->pop(5ms);
    }
    queue->stop();
    thread.join();
    EXPECT_GE(made.load(), 3) << "the display was rebuilt";
    EXPECT_EQ(recorded(), c.expected);
  }
  video::set_display_factory({});
  video::set_display_lister({});
  video::set_capture_display_observer({});
}
