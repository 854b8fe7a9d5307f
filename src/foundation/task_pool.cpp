// Task pool and its worker thread.
#include "foundation/task_pool.h"

#include "foundation/logging.h"

#include <algorithm>
#include <exception>
#include <pthread.h>

thread_pool_util::ThreadPool process_task_pool;

namespace task_pool_util {

  TaskPool::~TaskPool() {
    // Taken out first and destroyed unlocked: what a task owns may reach
    // back into the pool while it goes.
    decltype(_timer_tasks) timer_tasks;
    decltype(_tasks) tasks;
    {
      std::lock_guard lg {_task_mutex};
      timer_tasks.swap(_timer_tasks);
      tasks.swap(_tasks);
    }
    timer_tasks.clear();
    tasks.clear();
  }

  void TaskPool::insert_delayed(time_point_t deadline, task_t task) {
    // Stop at the first entry due strictly earlier: entries with an equal
    // deadline stay in front, so the newest of them sits nearest the back.
    auto it = _timer_tasks.begin();
    while (it != _timer_tasks.end() && !(it->first < deadline)) {
      ++it;
    }
    _timer_tasks.emplace(it, deadline, std::move(task));
  }

  bool TaskPool::cancel(task_id_t task_id) {
    task_t victim;
    {
      std::lock_guard lg {_task_mutex};
      auto it = _timer_tasks.begin();
      while (it != _timer_tasks.end() && it->second.get() != task_id) {
        ++it;
      }
      if (it == _timer_tasks.end()) {
        return false;
      }
      victim = std::move(it->second);
      _timer_tasks.erase(it);
    }
    // Destroyed outside the lock: whatever the task owns may take locks.
    victim.reset();
    return true;
  }

  bool TaskPool::ready_locked() const {
    if (!_tasks.empty()) {
      return true;
    }
    return !_timer_tasks.empty() && _timer_tasks.back().first <= std::chrono::steady_clock::now();
  }

  TaskPool::task_t TaskPool::pop() {
    std::lock_guard lg {_task_mutex};
    if (!_tasks.empty()) {
      auto task = std::move(_tasks.front());
      _tasks.pop_front();
      return task;
    }
    if (!_timer_tasks.empty() && _timer_tasks.back().first <= std::chrono::steady_clock::now()) {
      auto task = std::move(_timer_tasks.back().second);
      _timer_tasks.pop_back();
      return task;
    }
    return nullptr;
  }

  std::optional<TaskPool::time_point_t> TaskPool::next_deadline() {
    std::lock_guard lg {_task_mutex};
    if (_timer_tasks.empty()) {
      return std::nullopt;
    }
    return _timer_tasks.back().first;
  }

}  // namespace task_pool_util

namespace thread_pool_util {

  namespace {
    void run_task(task_pool_util::TaskPool::task_t task) {
      // The packaged task keeps the callable's exception for its future; this
      // only guards the worker against anything else escaping.
      try {
        task->run();
      } catch (const std::exception &e) {
        QM_LOG(error) << "TaskPool::worker: task failed: " << e.what();
      } catch (...) {
        QM_LOG(error) << "TaskPool::worker: task failed";
      }
    }
  }  // namespace

  ThreadPool::~ThreadPool() {
    stop();
    // TaskPool's destructor drops what never ran.
  }

  void ThreadPool::start(std::size_t workers) {
    std::lock_guard lg {_lock};
    _continue = true;
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i) {
      _thread.emplace_back(&ThreadPool::worker, this);
    }
  }

  void ThreadPool::stop() {
    {
      std::lock_guard lg {_lock};
      _continue = false;
      _cv.notify_all();
    }
    for (auto &t : _thread) {
      if (t.joinable()) {
        t.join();
      }
    }
    _thread.clear();
  }

  void ThreadPool::worker() {
    // Linux keeps 15 characters of a thread name; "TaskPool::worker" has 16.
    pthread_setname_np(pthread_self(), "TaskPool:worker");

    while (_continue) {
      while (auto task = pop()) {
        run_task(std::move(task));
      }

      std::unique_lock ul {_lock};
      {
        std::lock_guard tl {_task_mutex};
        if (ready_locked()) {
          continue;
        }
      }
      if (!_continue) {
        break;
      }

      if (auto deadline = next_deadline()) {
        _cv.wait_until(ul, *deadline);
      } else {
        _cv.wait(ul);
      }
    }

    // Stopping: run what is due, including tasks pushed while draining.
    while (auto task = pop()) {
      run_task(std::move(task));
    }
  }

}  // namespace thread_pool_util
