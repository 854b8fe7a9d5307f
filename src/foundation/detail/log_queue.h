// The record queue between the threads that log and the sink's feeding
// thread: a queueing strategy for Boost.Log's asynchronous sink.
//
// Boost 1.81's unbounded_fifo_queue can lose the wake-up of a flush or a
// stop: interrupt_dequeue stores its flag with release order and then reads
// the event's state with relaxed order, so the read may pass the store; when
// the feeding thread consumes an enqueue's signal in that window it sleeps
// with the flag set and the event clear, and flush() or stop() waits for it
// for ever (seen as a host whose log flush or shutdown never returned). One
// mutex and condition variable cannot lose a wake-up, and what a record costs
// the thread that logs is a short lock and a notify.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/log/core/record_view.hpp>

namespace logging {

  // For tests: runs each time the feeding thread comes back from the queue
  // without a record (found it empty, or its wait was interrupted), where
  // Boost's sink looks for a flush request next; a pause there widens the
  // window that logging::flush() has to cover.
  inline std::atomic<void (*)()> after_dequeue_without_record {nullptr};

  class locked_fifo_queue {
  protected:
    locked_fifo_queue() = default;

    template<typename ArgsT>
    explicit locked_fifo_queue(const ArgsT &) {}

    void enqueue(const boost::log::record_view &rec) {
      {
        std::lock_guard lk {mutex_};
        records_.push_back(rec);
      }
      ready_.notify_one();
    }

    bool try_enqueue(const boost::log::record_view &rec) {
      enqueue(rec);
      return true;
    }

    bool try_dequeue_ready(boost::log::record_view &rec) { return try_dequeue(rec); }

    bool try_dequeue(boost::log::record_view &rec) {
      {
        std::lock_guard lk {mutex_};
        if (pop(rec)) {
          return true;
        }
      }
      without_record();
      return false;
    }

    // Blocks until a record is there (true) or an interruption was asked
    // for (false); an interruption is consumed by the wait it ends.
    bool dequeue_ready(boost::log::record_view &rec) {
      std::unique_lock lk {mutex_};
      ready_.wait(lk, [this] {
        return interrupted_ || !records_.empty();
      });
      if (interrupted_) {
        interrupted_ = false;
        lk.unlock();
        without_record();
        return false;
      }
      return pop(rec);
    }

    void interrupt_dequeue() {
      {
        std::lock_guard lk {mutex_};
        interrupted_ = true;
      }
      ready_.notify_all();
    }

  private:
    static void without_record() {
      if (const auto hook = after_dequeue_without_record.load(std::memory_order_relaxed)) {
        hook();
      }
    }

    bool pop(boost::log::record_view &rec) {
      if (records_.empty()) {
        return false;
      }
      rec = std::move(records_.front());
      records_.pop_front();
      return true;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<boost::log::record_view> records_;
    bool interrupted_ = false;
  };

}  // namespace logging
