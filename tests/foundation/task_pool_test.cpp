// Task pool: order of immediate and delayed tasks, cancellation, stop and
// destruction, and a worker that survives failing tasks.
#include "foundation/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

  // Records the order in which tasks ran.
  struct journal_t {
    std::mutex mutex;
    std::vector<std::string> entries;

    void add(std::string s) {
      std::lock_guard lg {mutex};
      entries.push_back(std::move(s));
    }

    std::vector<std::string> get() {
      std::lock_guard lg {mutex};
      return entries;
    }
  };

  struct named_task_t: task_pool_util::_ImplBase {
    named_task_t(journal_t &j, std::string n): journal {j}, name {std::move(n)} {}

    void run() override { journal.add(name); }

    journal_t &journal;
    std::string name;
  };

  // A pool without a worker whose delayed list can be given exact deadlines.
  struct probe_pool_t: task_pool_util::TaskPool {
    void add_delayed(time_point_t deadline, journal_t &j, std::string name) {
      std::lock_guard lg {_task_mutex};
      insert_delayed(deadline, std::make_unique<named_task_t>(j, std::move(name)));
    }

    // Runs every ready task on the calling thread.
    void drain() {
      while (auto task = pop()) {
        task->run();
      }
    }
  };

  probe_pool_t::time_point_t now() {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now());
  }

  template<class T>
  bool ready_within(std::future<T> &f, std::chrono::seconds limit = 30s) {
    return f.wait_for(limit) == std::future_status::ready;
  }

  void expect_broken_promise(std::future<void> &f) {
    ASSERT_TRUE(f.valid());
    try {
      f.get();
      ADD_FAILURE() << "expected a broken promise";
    } catch (const std::future_error &e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }

}  // namespace

TEST(TaskPool, EqualDeadlinesRunNewestFirst) {
  probe_pool_t pool;
  journal_t journal;
  auto due = now() - 1s;
  pool.add_delayed(due, journal, "first");
  pool.add_delayed(due, journal, "second");
  pool.add_delayed(due, journal, "third");
  pool.add_delayed(due - 1s, journal, "earlier");
  pool.drain();
  EXPECT_EQ(journal.get(), (std::vector<std::string> {"earlier", "third", "second", "first"}));
}

TEST(TaskPool, ImmediateTasksGoBeforeDueDelayedOnes) {
  probe_pool_t pool;
  journal_t journal;
  pool.add_delayed(now() - 1s, journal, "delayed");
  pool.add_delayed(now() + 1h, journal, "later");
  pool.push([&] { journal.add("a"); });
  pool.push([&] { journal.add("b"); });
  pool.drain();
  EXPECT_EQ(journal.get(), (std::vector<std::string> {"a", "b", "delayed"}));
}

TEST(ThreadPool, RunsImmediateTasksInOrderOnItsNamedWorker) {
  thread_pool_util::ThreadPool pool;
  pool.start();
  journal_t journal;
  std::future<std::string> name;
  for (int i = 0; i < 50; ++i) {
    pool.push([&journal, i] { journal.add(std::to_string(i)); });
  }
  name = pool.push([] {
    char buf[32] {};
    pthread_getname_np(pthread_self(), buf, sizeof(buf));
    return std::string {buf};
  });
  ASSERT_TRUE(ready_within(name));
  EXPECT_EQ(name.get(), "TaskPool:worker");

  auto entries = journal.get();
  ASSERT_EQ(entries.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(entries[i], std::to_string(i));
  }
  pool.stop();
}

TEST(ThreadPool, PushResultsAndArguments) {
  thread_pool_util::ThreadPool pool;
  pool.start();

  auto sum = pool.push([](int a, int b) { return a + b; }, 2, 3);
  ASSERT_TRUE(ready_within(sum));
  EXPECT_EQ(sum.get(), 5);

  struct counter_t {
    int n = 0;

    void bump(int by) { n += by; }
  } counter;

  auto delayed = pool.pushDelayed(&counter_t::bump, std::chrono::duration<double>(0.01), &counter, 4);
  ASSERT_TRUE(ready_within(delayed.future));
  delayed.future.get();
  EXPECT_EQ(counter.n, 4);
  pool.stop();
}

TEST(ThreadPool, CancelPendingDelayedTask) {
  thread_pool_util::ThreadPool pool;
  pool.start();
  std::atomic<bool> ran {false};
  auto task = pool.pushDelayed([&] { ran = true; }, 1h);

  EXPECT_TRUE(pool.cancel(task.task_id));
  expect_broken_promise(task.future);
  EXPECT_FALSE(pool.cancel(task.task_id));
  EXPECT_FALSE(pool.withdraw(task.task_id));
  pool.stop();
  EXPECT_FALSE(ran);
}

TEST(ThreadPool, TakenTaskIsNoLongerCancellable) {
  thread_pool_util::ThreadPool pool;
  pool.start();
  std::promise<void> entered;
  std::promise<void> release;
  auto release_f = release.get_future().share();
  auto task = pool.pushDelayed(
    [&entered, release_f] {
      entered.set_value();
      release_f.wait_for(30s);
    },
    1ms
  );
  auto entered_f = entered.get_future();
  ASSERT_TRUE(ready_within(entered_f));
  EXPECT_FALSE(pool.cancel(task.task_id));
  release.set_value();
  ASSERT_TRUE(ready_within(task.future));
  pool.stop();
}

TEST(ThreadPool, DelayedTasksRunByDeadline) {
  thread_pool_util::ThreadPool pool;
  pool.start();
  journal_t journal;
  auto late = pool.pushDelayed([&] { journal.add("late"); }, 400ms);
  auto soon = pool.pushDelayed([&] { journal.add("soon"); }, 50ms);
  ASSERT_TRUE(ready_within(late.future));
  EXPECT_EQ(journal.get(), (std::vector<std::string> {"soon", "late"}));
  pool.stop();
}

TEST(ThreadPool, SoonerDeadlineWakesAWaitingWorker) {
  thread_pool_util::ThreadPool pool;
  pool.start();
  auto far = pool.pushDelayed([] {}, 1h);
  std::this_thread::sleep_for(20ms);  // let the worker settle into its long wait

  auto start = std::chrono::steady_clock::now();
  auto near = pool.pushDelayed([] {}, 30ms);
  ASSERT_TRUE(ready_within(near.future));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_TRUE(pool.cancel(far.task_id));
  pool.stop();
}

TEST(ThreadPool, ThrowingTaskKeepsWorkerAlive) {
  thread_pool_util::ThreadPool pool;
  pool.start();
  auto bad = pool.push([] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(ready_within(bad));
  EXPECT_THROW(bad.get(), std::runtime_error);

  auto good = pool.push([] { return 1; });
  ASSERT_TRUE(ready_within(good));
  EXPECT_EQ(good.get(), 1);
  pool.stop();
}

TEST(ThreadPool, TasksMayUseTheirOwnPool) {
  thread_pool_util::ThreadPool pool;
  pool.start();
  std::promise<int> inner;
  auto inner_f = inner.get_future();
  pool.push([&] {
    auto pending = pool.pushDelayed([] {}, 1h);
    bool cancelled = pool.cancel(pending.task_id);
    pool.push([&inner, cancelled] { inner.set_value(cancelled ? 1 : 0); });
  });
  ASSERT_TRUE(ready_within(inner_f));
  EXPECT_EQ(inner_f.get(), 1);
  pool.stop();
}

TEST(ThreadPool, StopRunsWhatIsDueAndDestructionDropsTheRest) {
  auto pool = std::make_unique<thread_pool_util::ThreadPool>();
  pool->start();

  // Hold the worker so the next tasks are still queued when stop begins.
  std::promise<void> release;
  auto release_f = release.get_future().share();
  pool->push([release_f] { release_f.wait_for(30s); });

  std::atomic<bool> immediate_ran {false};
  std::atomic<bool> delayed_ran {false};
  auto immediate = pool->push([&] { immediate_ran = true; });
  auto delayed = pool->pushDelayed([&] { delayed_ran = true; }, 1h);

  std::thread stopper {[&] { pool->stop(); }};
  std::this_thread::sleep_for(20ms);
  release.set_value();
  stopper.join();

  EXPECT_TRUE(immediate_ran);
  EXPECT_FALSE(delayed_ran);
  ASSERT_TRUE(ready_within(immediate));

  // Pushed after the worker ended: never runs, dropped with the pool.
  auto orphan = pool->push([] {});
  pool.reset();
  expect_broken_promise(delayed.future);
  expect_broken_promise(orphan);
}

TEST(ThreadPool, DestructorStopsARunningPool) {
  std::atomic<int> runs {0};
  std::future<void> pending;
  {
    thread_pool_util::ThreadPool pool;
    pool.start();
    for (int i = 0; i < 10; ++i) {
      pool.push([&] { ++runs; });
    }
    pending = pool.pushDelayed([] {}, 1h).future;
  }
  EXPECT_EQ(runs, 10);
  expect_broken_promise(pending);
}

// With more than one worker a task that blocks holds up only its own
// worker: the others go on taking tasks, in queue order.
TEST(ThreadPool, MoreWorkersServeBesideABlockedTask) {
  thread_pool_util::ThreadPool pool;
  pool.start(3);
  std::promise<void> release;
  auto release_f = release.get_future().share();
  std::vector<std::future<void>> blocked;
  for (int i = 0; i < 2; ++i) {
    blocked.push_back(pool.push([release_f] { release_f.wait_for(30s); }));
  }
  auto quick = pool.push([] { return 7; });
  ASSERT_TRUE(ready_within(quick)) << "the free worker took the task";
  EXPECT_EQ(quick.get(), 7);
  for (const auto &f : blocked) {
    EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  }
  release.set_value();
  pool.stop();
  for (auto &f : blocked) {
    EXPECT_EQ(f.wait_for(0s), std::future_status::ready);
  }
}
