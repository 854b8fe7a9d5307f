// Bounded teardown of encode sessions.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "video_fixture.h"

using namespace video_test;

namespace {

  // A session whose destruction blocks until the test releases it.
  struct gate_t {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool destroyed = false;
    std::thread::id destroyed_on;
    pid_t destroyed_tid = 0;
    bool held_teardown_mutex = false;
  };

  class blocking_session_t final: public video::encode_session_t {
  public:
    explicit blocking_session_t(std::shared_ptr<gate_t> gate): gate_ {std::move(gate)} {}

    ~blocking_session_t() override {
      // Whoever destroys us holds the teardown mutex; asked from another
      // thread, since the owner may not try to lock it itself.
      std::thread probe {[this] {
        gate_->held_teardown_mutex = !video::encoder_teardown_mutex.try_lock();
        if (!gate_->held_teardown_mutex) {
          video::encoder_teardown_mutex.unlock();
        }
      }};
      probe.join();
      std::unique_lock lock {gate_->mutex};
      gate_->cv.wait(lock, [&] { return gate_->open; });
      gate_->destroyed = true;
      gate_->destroyed_on = std::this_thread::get_id();
      gate_->destroyed_tid = static_cast<pid_t>(::syscall(SYS_gettid));
      gate_->cv.notify_all();
    }

    int convert(platf::img_t &) override { return 0; }

    void request_idr_frame() override {}

    void request_normal_frame() override {}

    void invalidate_ref_frames(std::int64_t, std::int64_t) override {}

    bool set_bitrate(int) override { return false; }

    void set_hdr_metadata(const platf::hdr_metadata_t &) override {}

  private:
    std::shared_ptr<gate_t> gate_;
  };

  void release(gate_t &gate) {
    std::lock_guard lock {gate.mutex};
    gate.open = true;
    gate.cv.notify_all();
  }

  void wait_destroyed(gate_t &gate) {
    std::unique_lock lock {gate.mutex};
    ASSERT_TRUE(gate.cv.wait_for(lock, std::chrono::seconds {10}, [&] { return gate.destroyed; }));
  }

}  // namespace

TEST(bounded_teardown, a_quick_destruction_is_joined_and_silent) {
  auto gate = std::make_shared<gate_t>();
  release(*gate);
  video::encode_session_ptr session = std::make_unique<blocking_session_t>(gate);
  test_support::log_capture_t log {0, "quick"};
  video::destroy_encode_session_bounded(session, "probe");
  EXPECT_FALSE(session);
  EXPECT_TRUE(gate->destroyed);  // joined before returning
  EXPECT_NE(gate->destroyed_on, std::this_thread::get_id());
  EXPECT_TRUE(gate->held_teardown_mutex);
  EXPECT_FALSE(contains_line(log.lines(), "teardown exceeded"));
}

TEST(bounded_teardown, a_stuck_destruction_is_abandoned_after_five_seconds) {
  auto gate = std::make_shared<gate_t>();
  video::encode_session_ptr session = std::make_unique<blocking_session_t>(gate);
  test_support::log_capture_t log {0, "stuck"};
  const auto start = std::chrono::steady_clock::now();
  video::destroy_encode_session_bounded(session, "probe");
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(session);
  EXPECT_GE(waited, std::chrono::seconds {5});
  EXPECT_LT(waited, std::chrono::seconds {7});
  EXPECT_TRUE(contains_line(log.lines(), "Error: Encoder probe teardown exceeded 5 seconds; abandoning that session"));
  EXPECT_FALSE(gate->destroyed);
  // The detached worker still destroys it once the driver returns.
  release(*gate);
  wait_destroyed(*gate);
  // The worker let the teardown mutex go.
  std::unique_lock lock {video::encoder_teardown_mutex, std::defer_lock};
  for (int i = 0; i < 200 && !lock.try_lock(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds {10});
  }
  EXPECT_TRUE(lock.owns_lock());
  // And has ended: a thread still ending when the program exits is one the
  // leak checker's scan at exit may crash on.
  const auto worker = "/proc/self/task/" + std::to_string(gate->destroyed_tid);
  for (int i = 0; i < 1000 && std::filesystem::exists(worker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds {10});
  }
  EXPECT_FALSE(std::filesystem::exists(worker)) << "the abandoned worker did not end";
}

TEST(bounded_teardown, empty_pointer_and_thread_creation_failure) {
  video::encode_session_ptr none;
  video::destroy_encode_session_bounded(none, "probe");
  EXPECT_FALSE(none);

  auto gate = std::make_shared<gate_t>();
  release(*gate);
  video::encode_session_ptr session = std::make_unique<blocking_session_t>(gate);
  amf::lifecycle::fail_thread_creation_for_test(true);
  test_support::log_capture_t log {0, "nothread"};
  video::destroy_encode_session_bounded(session, "probe");
  amf::lifecycle::fail_thread_creation_for_test(false);
  EXPECT_TRUE(gate->destroyed);
  EXPECT_EQ(gate->destroyed_on, std::this_thread::get_id());  // on the caller, under the mutex
  EXPECT_TRUE(gate->held_teardown_mutex);
  EXPECT_TRUE(log.lines().empty());
}
