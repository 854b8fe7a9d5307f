// Task pool: immediate tasks in FIFO order and delayed tasks by steady-clock
// deadline, run by one worker thread per pool.
//
//   process_task_pool.push([] { ... });
//   auto t = process_task_pool.pushDelayed(&fn, 500ms, arg);
//   process_task_pool.cancel(t.task_id);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace task_pool_util {

  // A type-erased task.
  class _ImplBase {
  public:
    virtual ~_ImplBase() = default;
    virtual void run() = 0;
  };

  // A task over a packaged task; running it stores the result or the
  // exception in the task's future.
  template<class Function>
  class _Impl: public _ImplBase {
  public:
    explicit _Impl(Function &&func): _func {std::move(func)} {}

    void run() override { _func(); }

  private:
    Function _func;
  };

  // Identifies a delayed task while it is pending.
  using task_id_t = _ImplBase *;

  template<class R>
  struct delayed_task_t {
    task_id_t task_id;
    std::future<R> future;
  };

  class TaskPool {
  public:
    using task_t = std::unique_ptr<_ImplBase>;
    using time_point_t = std::chrono::time_point<std::chrono::steady_clock, std::chrono::nanoseconds>;

    TaskPool() = default;
    TaskPool(const TaskPool &) = delete;
    TaskPool &operator=(const TaskPool &) = delete;

    // Pending tasks are destroyed unrun: delayed ones first, then immediate
    // ones; their futures report a broken promise.
    virtual ~TaskPool();

    // Queues the call for the next free moment; returns its future.
    template<class Function, class... Args>
    auto push(Function &&newTask, Args &&...args) {
      auto [task, future] = make_task(std::forward<Function>(newTask), std::forward<Args>(args)...);
      std::lock_guard lg {_task_mutex};
      _tasks.emplace_back(std::move(task));
      return std::move(future);
    }

    // Queues the call to run once `duration` has passed (steady clock).
    // Among equal deadlines the task pushed last runs first.
    template<class Function, class X, class Y, class... Args>
    auto pushDelayed(Function &&newTask, std::chrono::duration<X, Y> duration, Args &&...args) {
      auto [task, future] = make_task(std::forward<Function>(newTask), std::forward<Args>(args)...);
      task_id_t id = task.get();

      std::lock_guard lg {_task_mutex};
      auto deadline = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now()) +
                      std::chrono::duration_cast<std::chrono::nanoseconds>(duration);
      insert_delayed(deadline, std::move(task));

      return delayed_task_t<result_t<Function, Args...>> {id, std::move(future)};
    }

    // Removes a pending delayed task unrun; false when it is not (or no
    // longer) pending. Immediate tasks cannot be cancelled.
    bool cancel(task_id_t task_id);

    // The input code's name for cancel.
    bool withdraw(task_id_t task_id) { return cancel(task_id); }

  protected:
    // Next task ready to run: the oldest immediate task, else the soonest
    // delayed task when it is due; null when none is ready.
    task_t pop();

    // True when pop() would return a task. Caller holds _task_mutex.
    bool ready_locked() const;

    // Deadline of the soonest delayed task, if any.
    std::optional<time_point_t> next_deadline();

    // Places the task among the delayed ones. Caller holds _task_mutex.
    void insert_delayed(time_point_t deadline, task_t task);

    std::mutex _task_mutex;
    std::deque<task_t> _tasks;  // guarded by _task_mutex
    // Sorted from the latest deadline at the front to the soonest at the back;
    // guarded by _task_mutex.
    std::vector<std::pair<time_point_t, task_t>> _timer_tasks;

  private:
    template<class Function, class... Args>
    using result_t = std::invoke_result_t<std::decay_t<Function>, std::decay_t<Args>...>;

    // Wraps the call (arguments copied or moved in) into a packaged task.
    template<class Function, class... Args>
    static std::pair<task_t, std::future<result_t<Function, Args...>>> make_task(Function &&newTask, Args &&...args) {
      using R = result_t<Function, Args...>;
      std::packaged_task<R()> task {
        [f = std::forward<Function>(newTask), tuple = std::make_tuple(std::forward<Args>(args)...)]() mutable -> R {
          return std::apply(
            [&f](auto &...a) -> R {
              return std::invoke(std::move(f), std::move(a)...);
            },
            tuple
          );
        }
      };
      auto future = task.get_future();
      return {std::make_unique<_Impl<std::packaged_task<R()>>>(std::move(task)), std::move(future)};
    }

  };

}  // namespace task_pool_util

namespace thread_pool_util {

  // A task pool with its worker threads. A pool started with one worker (the
  // default) never runs two of its tasks at once; one started with more runs
  // as many at once, each taken in queue order.
  class ThreadPool: public task_pool_util::TaskPool {
  public:
    ThreadPool() = default;

    // Stops and joins a running worker, then drops what never ran.
    ~ThreadPool() override;

    template<class Function, class... Args>
    auto push(Function &&newTask, Args &&...args) {
      // Holding _lock across insertion and wake-up: the worker holds it from
      // its last emptiness check until it sleeps, so no push slips between.
      std::lock_guard lg {_lock};
      auto future = TaskPool::push(std::forward<Function>(newTask), std::forward<Args>(args)...);
      _cv.notify_one();
      return future;
    }

    template<class Function, class X, class Y, class... Args>
    auto pushDelayed(Function &&newTask, std::chrono::duration<X, Y> duration, Args &&...args) {
      std::lock_guard lg {_lock};
      auto task = TaskPool::pushDelayed(std::forward<Function>(newTask), duration, std::forward<Args>(args)...);
      // A sleeping worker may have to wake sooner for the new deadline.
      _cv.notify_all();
      return task;
    }

    // Starts the workers. Called once per pool.
    void start(std::size_t workers = 1);

    // Clears running, wakes the workers and joins them. The workers first run
    // every immediate task and every delayed task already due.
    void stop();

    void worker();

  private:
    std::vector<std::thread> _thread;
    std::condition_variable _cv;
    std::mutex _lock;  // the mutex the workers sleep with; taken around every push
    std::atomic<bool> _continue {false};  // written under _lock
  };

}  // namespace thread_pool_util

// The process-wide pool, started by main and stopped during shutdown.
extern thread_pool_util::ThreadPool process_task_pool;
