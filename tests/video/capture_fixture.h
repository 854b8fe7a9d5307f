// Shared pieces of the capture and encode-loop tests: a display whose life
// and capture calls the test controls and counts, and set-ups of the
// display factory and lister that are undone afterwards.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/capture/test_pattern_display.h"
#include "video/capture.h"
#include "video/probe.h"

namespace video_test {

  // Counts its live instances and the highest number alive at once.
  struct display_census_t {
    std::atomic<int> live {0};
    std::atomic<int> max_live {0};
    std::atomic<int> made {0};
    std::mutex mutex;
    std::vector<std::string> names;  // guarded by mutex: the name each display was made for
  };

  // A test-pattern display that ends each capture call after `frames_per_call`
  // frames with `status`, frames `interval` apart.
  class counted_display_t: public platf::test_pattern_display_t {
  public:
    counted_display_t(display_census_t &census, const std::string &name, int width, int height, platf::capture_status_e status, int frames_per_call, std::chrono::milliseconds interval):
        test_pattern_display_t {width, height, 100, 0x00336699},
        census_ {census},
        status_ {status},
        frames_per_call_ {frames_per_call},
        interval_ {interval} {
      const int now = ++census_.live;
      int seen = census_.max_live.load();
      while (now > seen && !census_.max_live.compare_exchange_weak(seen, now)) {
      }
      ++census_.made;
      std::lock_guard lk {census_.mutex};
      census_.names.push_back(name);
    }

    ~counted_display_t() override { --census_.live; }

    platf::capture_status_e capture(const platf::image_push_cb_t &push, const platf::image_pull_cb_t &pull, bool *) override {
      for (int i = 0; frames_per_call_ < 0 || i < frames_per_call_; ++i) {
        std::this_thread::sleep_for(interval_);
        std::shared_ptr<platf::img_t> img;
        if (!pull(img)) {
          return platf::capture_status_e::interrupted;
        }
        fill(*img);
        img->frame_timestamp = std::chrono::steady_clock::now();
        if (!push(std::move(img), true)) {
          return platf::capture_status_e::ok;
        }
      }
      return status_;
    }

  private:
    display_census_t &census_;
    platf::capture_status_e status_;
    int frames_per_call_;
    std::chrono::milliseconds interval_;
  };

  // Installs a display factory and a name lister for the test's lifetime.
  class capture_platform_guard_t {
  public:
    capture_platform_guard_t(video::display_factory_t factory, video::display_lister_t lister) {
      video::set_display_factory(std::move(factory));
      video::set_display_lister(std::move(lister));
    }

    ~capture_platform_guard_t() {
      video::set_display_factory({});
      video::set_display_lister({});
    }
  };

  // Polls `done` every 5 ms up to `limit`.
  inline bool eventually(const std::function<bool()> &done, std::chrono::milliseconds limit = std::chrono::milliseconds {5000}) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {5});
    }
    return done();
  }

  inline std::size_t count_lines(const std::vector<std::string> &lines, const std::string &needle) {
    std::size_t n = 0;
    for (const auto &l : lines) {
      if (l.find(needle) != std::string::npos) {
        ++n;
      }
    }
    return n;
  }

}  // namespace video_test
