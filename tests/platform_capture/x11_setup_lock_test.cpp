// The lock held around every X connection set-up: a waiter with a deadline
// gives up at it while another set-up holds the lock, and gets the lock as
// soon as that set-up ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/linux/capture/x11_setup.h"

namespace {
  using namespace std::chrono_literals;

  TEST(x11_setup_lock, a_waiter_gives_up_at_its_deadline_while_another_set_up_holds_it) {
    platf::setup_lock_t lock;
    std::unique_lock held {lock};
    std::atomic<bool> got {true};
    std::chrono::steady_clock::duration waited {};
    std::thread waiter {[&] {
      const auto start = std::chrono::steady_clock::now();
      got = lock.try_lock_for(200ms);
      waited = std::chrono::steady_clock::now() - start;
    }};
    waiter.join();
    EXPECT_FALSE(got);
    EXPECT_GE(waited, 200ms);
    EXPECT_FALSE(lock.try_lock());
  }

  TEST(x11_setup_lock, a_waiter_gets_it_when_the_set_up_before_it_ends) {
    platf::setup_lock_t lock;
    std::unique_lock held {lock};
    std::atomic<bool> got {false};
    std::thread waiter {[&] {
      // Far longer than any run takes: the release, not the deadline, ends the wait.
      got = lock.try_lock_for(60s);
      if (got) {
        lock.unlock();
      }
    }};
    std::this_thread::sleep_for(50ms);
    held.unlock();
    waiter.join();
    EXPECT_TRUE(got);
    // Free again, for a plain lock and a try.
    EXPECT_TRUE(lock.try_lock());
    lock.unlock();
    std::lock_guard again {lock};
  }

}  // namespace
