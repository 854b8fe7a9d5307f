// Mail bus: entry identity and lifetime, event and queue semantics, and
// concurrent use without deadlock or lost wake-ups.
#include "foundation/mail.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

  safe::mail_t make_mail() {
    return std::make_shared<safe::mail_raw_t>();
  }

  // Gives tests the event's own mutex, to show that a zero-timeout pop never
  // waits for it.
  template<class T>
  struct event_probe_t: safe::event_t<T> {
    std::mutex &mutex() { return this->mutex_; }
  };

  // Runs `body` on its own thread; fails instead of hanging when it does not
  // finish within the limit, after calling `unstick` to release it.
  template<class Body, class Unstick>
  void run_bounded(Body body, Unstick unstick, std::chrono::seconds limit = 60s) {
    std::packaged_task<void()> task {std::move(body)};
    auto done = task.get_future();
    std::thread t {std::move(task)};
    if (done.wait_for(limit) != std::future_status::ready) {
      unstick();
      t.join();
      FAIL() << "did not finish within " << limit.count() << " s";
    }
    t.join();
    done.get();
  }

}  // namespace

TEST(MailBus, SameIdGivesSameObjectWhileHeld) {
  auto mail = make_mail();
  auto a = mail->event<bool>(mail::shutdown);
  auto b = mail->event<bool>("shutdown");
  ASSERT_EQ(a.get(), b.get());
  EXPECT_FALSE(b->peek());

  a->raise(true);
  EXPECT_TRUE(b->peek());

  auto other = mail->event<bool>("broadcast_shutdown");
  EXPECT_NE(other.get(), a.get());
  EXPECT_FALSE(other->peek());

  auto q1 = mail->queue<int>(mail::gamepad_feedback);
  auto q2 = mail->queue<int>(mail::gamepad_feedback);
  EXPECT_EQ(q1.get(), q2.get());
  EXPECT_EQ(q1->max_elements(), 32u);
}

TEST(MailBus, FreshEntryAfterEveryHolderLetGo) {
  auto mail = make_mail();
  {
    auto raised = mail->event<bool>("shutdown");
    raised->raise(true);
    auto stopped = mail->event<int>("switch_display");
    stopped->raise(3);
    stopped->stop();
    auto queue = mail->queue<int>("video_packets");
    queue->push(1);
  }

  auto raised = mail->event<bool>("shutdown");
  EXPECT_TRUE(raised->running());
  EXPECT_FALSE(raised->peek());
  EXPECT_EQ(raised->raise_count(), 0u);

  auto stopped = mail->event<int>("switch_display");
  EXPECT_TRUE(stopped->running());
  EXPECT_FALSE(stopped->pop(0ms).has_value());

  auto queue = mail->queue<int>("video_packets");
  EXPECT_TRUE(queue->running());
  EXPECT_FALSE(queue->peek());
  EXPECT_EQ(queue->size(), 0u);
}

TEST(MailBus, EntriesKeepTheirMailAlive) {
  auto mail = make_mail();
  std::weak_ptr<safe::mail_raw_t> weak = mail;
  auto ev = mail->event<bool>("shutdown");
  mail.reset();
  EXPECT_FALSE(weak.expired());

  ev->raise(true);
  EXPECT_TRUE(ev->peek());
  ev.reset();
  EXPECT_TRUE(weak.expired());
}

TEST(MailBus, ManyIdsComeAndGo) {
  auto mail = make_mail();
  // Release in an order different from creation: the clean-up step must
  // only ever drop expired entries, never a held one.
  std::vector<safe::mail_raw_t::event_t<int>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(mail->event<int>("id" + std::to_string(i)));
    held.back()->raise(i);
  }
  for (int i = 0; i < 20; i += 2) {
    held[i].reset();
  }
  for (int i = 1; i < 20; i += 2) {
    auto again = mail->event<int>("id" + std::to_string(i));
    EXPECT_EQ(again.get(), held[i].get()) << i;
    EXPECT_EQ(*again->pop(0ms), i);
  }
  for (int i = 0; i < 20; i += 2) {
    EXPECT_FALSE(mail->event<int>("id" + std::to_string(i))->peek()) << i;
  }
}

TEST(Event, PresenceRuleByValueType) {
  auto mail = make_mail();

  auto flag = mail->event<bool>("shutdown");
  flag->raise(false);
  EXPECT_TRUE(flag->running());
  EXPECT_FALSE(flag->peek());
  EXPECT_FALSE(flag->view(20ms));  // false does not release view waiters
  EXPECT_EQ(flag->raise_count(), 1u);
  flag->raise(true);
  EXPECT_TRUE(flag->peek());
  EXPECT_TRUE(flag->view(20ms));
  EXPECT_TRUE(flag->view());
  EXPECT_TRUE(flag->peek());  // view leaves the value in place
  EXPECT_TRUE(flag->pop());
  EXPECT_FALSE(flag->peek());

  struct hdr_t {
    int x;
  };

  auto hdr = mail->event<std::unique_ptr<hdr_t>>(mail::hdr);
  hdr->raise(nullptr);
  EXPECT_FALSE(hdr->peek());
  EXPECT_EQ(hdr->pop(0ms), nullptr);
  hdr->raise(std::make_unique<hdr_t>(hdr_t {7}));
  EXPECT_TRUE(hdr->peek());
  EXPECT_EQ(hdr->view()->x, 7);
  auto taken = hdr->pop(0ms);
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->x, 7);
  EXPECT_FALSE(hdr->peek());

  auto frames = mail->event<std::pair<long, long>>(mail::invalidate_ref_frames);
  frames->raise({10, 20});
  auto range = frames->pop(1s);
  ASSERT_TRUE(range.has_value());
  EXPECT_EQ(range->first, 10);
  EXPECT_EQ(range->second, 20);
  EXPECT_FALSE(frames->pop(0ms).has_value());
}

TEST(Event, ViewWakesOnTrueNotOnFalse) {
  safe::event_t<bool> ev;
  std::atomic<bool> returned {false};
  std::thread waiter {[&] {
    ev.view();
    returned = true;
  }};

  ev.raise(false);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned);

  ev.raise(true);
  waiter.join();
  EXPECT_TRUE(returned);
}

TEST(Event, StopKeepsValueButHidesIt) {
  safe::event_t<int> ev;
  ev.raise(5);
  ev.stop();
  EXPECT_FALSE(ev.running());
  EXPECT_FALSE(ev.peek());
  EXPECT_FALSE(ev.pop().has_value());
  EXPECT_FALSE(ev.pop(10ms).has_value());
  EXPECT_FALSE(ev.view().has_value());

  ev.raise(6);  // ignored while stopped
  EXPECT_EQ(ev.raise_count(), 1u);

  ev.reset();  // re-arms, without a value
  EXPECT_TRUE(ev.running());
  EXPECT_FALSE(ev.peek());
  ev.raise(7);
  EXPECT_EQ(*ev.pop(), 7);
}

TEST(Event, ZeroTimeoutPopNeverWaits) {
  event_probe_t<bool> ev;
  EXPECT_FALSE(ev.pop(0ms));
  EXPECT_FALSE(ev.pop(-5ms));

  ev.raise(true);
  std::promise<void> locked;
  std::promise<void> release;
  std::thread holder {[&] {
    std::lock_guard lg {ev.mutex()};
    locked.set_value();
    release.get_future().wait();
  }};
  locked.get_future().wait();

  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ev.pop(0ms));  // value present, mutex busy: gives up at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  release.set_value();
  holder.join();

  EXPECT_TRUE(ev.peek());
  EXPECT_TRUE(ev.pop(0ms));
}

TEST(Event, TimedPopEndsOnDeadlineOrStop) {
  safe::event_t<int> ev;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ev.pop(30ms).has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);

  std::optional<int> got {1};
  std::thread waiter {[&] {
    got = ev.pop(60s);
  }};
  std::this_thread::sleep_for(20ms);
  ev.stop();
  waiter.join();
  EXPECT_FALSE(got.has_value());

  ev.reset();
  std::thread raiser {[&] {
    std::this_thread::sleep_for(20ms);
    ev.raise(42);
  }};
  auto value = ev.pop(60s);
  raiser.join();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, 42);
}

TEST(Event, PeekNewSeesEachRaiseOncePerReader) {
  safe::event_t<int> ev;
  std::uint64_t reader_a = ev.raise_count();
  std::uint64_t reader_b = ev.raise_count();
  EXPECT_FALSE(ev.peek_new(reader_a).has_value());

  ev.raise(2);
  EXPECT_EQ(ev.peek_new(reader_a), 2);
  EXPECT_FALSE(ev.peek_new(reader_a).has_value());
  EXPECT_EQ(ev.peek_new(reader_b), 2);
  EXPECT_TRUE(ev.peek());  // not taken

  ev.raise(-1);
  EXPECT_EQ(ev.peek_new(reader_a), -1);
}

TEST(Queue, PushOntoFullMailQueueKeepsOnlyTheNewItem) {
  auto mail = make_mail();
  auto q = mail->queue<std::unique_ptr<int>>(mail::video_packets);
  for (int i = 0; i < 32; ++i) {
    q->push(std::make_unique<int>(i));
  }
  EXPECT_EQ(q->size(), 32u);

  q->push(std::make_unique<int>(32));
  EXPECT_EQ(q->size(), 1u);
  auto item = q->try_pop();
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(*item, 32);
  EXPECT_EQ(q->try_pop(), nullptr);
  EXPECT_FALSE(q->peek());
}

TEST(Queue, OwnerChosenBoundAndFifoOrder) {
  safe::queue_t<int> q {3};
  for (int i = 0; i < 3; ++i) {
    q.push(i);
  }
  EXPECT_TRUE(q.peek());
  EXPECT_EQ(*q.pop(), 0);
  EXPECT_EQ(*q.pop(0ms), 1);
  EXPECT_TRUE(q.peek());
  EXPECT_EQ(*q.try_pop(), 2);
  EXPECT_FALSE(q.peek());
  EXPECT_FALSE(q.try_pop().has_value());
  EXPECT_FALSE(q.pop(10ms).has_value());
}

TEST(Queue, StopDropsPushesAndResetReArms) {
  safe::queue_t<int> q;
  q.push(1);
  q.stop();
  EXPECT_FALSE(q.running());
  EXPECT_FALSE(q.pop().has_value());  // items remain but the queue is stopped
  EXPECT_FALSE(q.try_pop().has_value());
  q.push(2);
  EXPECT_EQ(q.size(), 1u);

  q.reset();
  EXPECT_TRUE(q.running());
  EXPECT_EQ(q.size(), 0u);
  q.push(3);
  EXPECT_EQ(*q.pop(), 3);
}

TEST(Queue, StopWakesBlockedPop) {
  safe::queue_t<int> q;
  std::optional<int> got {0};
  run_bounded(
    [&] {
      std::thread popper {[&] {
        got = q.pop();
      }};
      std::this_thread::sleep_for(20ms);
      q.stop();
      popper.join();
    },
    [&] {
      q.stop();
    }
  );
  EXPECT_FALSE(got.has_value());
}

// Producers and consumers on one queue: every item arrives exactly once and
// nobody sleeps through a push.
TEST(MailStress, QueueHandsOverEveryItem) {
  constexpr int producers = 4;
  constexpr int per_producer = 5000;
  constexpr int consumers = 2;
  safe::queue_t<int> q {producers * per_producer};

  std::atomic<long long> sum {0};
  std::atomic<int> received {0};

  run_bounded(
    [&] {
      std::vector<std::thread> threads;
      for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&] {
          while (auto item = q.pop()) {
            sum += *item;
            ++received;
          }
        });
      }
      for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
          for (int i = 0; i < per_producer; ++i) {
            q.push(p * per_producer + i);
          }
        });
      }
      auto deadline = std::chrono::steady_clock::now() + 50s;
      while (received < producers * per_producer && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
      }
      q.stop();
      for (auto &t : threads) {
        t.join();
      }
    },
    [&] {
      q.stop();
    }
  );

  const long long n = producers * per_producer;
  EXPECT_EQ(received, n);
  EXPECT_EQ(sum, n * (n - 1) / 2);
}

// Two threads bounce a token through two events; a lost wake-up shows up as
// a pop that runs into its generous timeout.
TEST(MailStress, EventPingPong) {
  auto mail = make_mail();
  auto ping = mail->event<int>("ping");
  auto pong = mail->event<int>("pong");
  constexpr int rounds = 5000;
  std::atomic<int> timeouts {0};

  run_bounded(
    [&] {
      std::thread echo {[&] {
        for (int i = 0; i < rounds; ++i) {
          auto v = ping->pop(30s);
          if (!v) {
            ++timeouts;
            return;
          }
          pong->raise(*v + 1);
        }
      }};
      for (int i = 0; i < rounds; ++i) {
        ping->raise(i);
        auto v = pong->pop(30s);
        if (!v || *v != i + 1) {
          ++timeouts;
          break;
        }
      }
      ping->stop();
      echo.join();
    },
    [&] {
      ping->stop();
      pong->stop();
    },
    120s
  );
  EXPECT_EQ(timeouts, 0);
}

// Lookups and releases of the same ids from many threads: one object per id
// while held, no crash in the clean-up step.
TEST(MailStress, ConcurrentLookupAndRelease) {
  auto mail = make_mail();
  auto anchor = mail->event<int>("id0");
  constexpr int threads_n = 4;
  constexpr int rounds = 3000;

  run_bounded(
    [&] {
      std::vector<std::thread> threads;
      std::atomic<int> mismatches {0};
      for (int t = 0; t < threads_n; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < rounds; ++i) {
            auto id = "id" + std::to_string((i + t) % 4);
            auto ev = mail->event<int>(id);
            ev->raise(i);
            if (id == "id0" && ev.get() != anchor.get()) {
              ++mismatches;
            }
            auto q = mail->queue<int>("q" + std::to_string(i % 3));
            q->push(i);
          }
        });
      }
      for (auto &t : threads) {
        t.join();
      }
      EXPECT_EQ(mismatches, 0);
    },
    [] {}
  );
  EXPECT_EQ(anchor->raise_count(), static_cast<std::uint64_t>(threads_n * rounds / 4));
}
