// Mail bus: named events and bounded queues that threads find by id.
//
//   auto shutdown = mail::process_mail->event<bool>(mail::shutdown);
//   shutdown->raise(true);          // any thread
//   shutdown->view();               // blocks until raised or stopped
//
// An entry lives while somebody holds it; the next lookup after the last
// holder let go creates a fresh one. Every entry keeps its mail alive.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace safe {

  namespace detail {
    // State byte shared by events and queues; read without the lock by peek.
    inline constexpr std::uint8_t stopped = 0;
    inline constexpr std::uint8_t idle = 1;  // running, no value / no items
    inline constexpr std::uint8_t ready = 2;  // running, value present / items queued

    // What an event holds and what "present" means for it: bool is present
    // when true, pointers when non-null, anything else lives in an optional.
    template<class T>
    struct event_slot {
      using type = std::optional<T>;

      static bool present(const type &v) { return v.has_value(); }
    };

    template<>
    struct event_slot<bool> {
      using type = bool;

      static bool present(bool v) { return v; }
    };

    template<class T, class D>
    struct event_slot<std::unique_ptr<T, D>> {
      using type = std::unique_ptr<T, D>;

      static bool present(const type &v) { return v != nullptr; }
    };

    template<class T>
    struct event_slot<std::shared_ptr<T>> {
      using type = std::shared_ptr<T>;

      static bool present(const type &v) { return v != nullptr; }
    };

    // What a queue pop returns: the pointer itself for pointer items (null
    // when absent), an optional for everything else.
    template<class T>
    struct queue_slot {
      using type = std::optional<T>;
    };

    template<class T, class D>
    struct queue_slot<std::unique_ptr<T, D>> {
      using type = std::unique_ptr<T, D>;
    };

    template<class T>
    struct queue_slot<std::shared_ptr<T>> {
      using type = std::shared_ptr<T>;
    };

    template<class Rep, class Period>
    std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> delay) {
      using clock = std::chrono::steady_clock;
      // Clamp so that "wait practically forever" cannot overflow the clock.
      constexpr auto far = std::chrono::hours(24 * 365 * 100);
      if (delay >= far) {
        return clock::now() + far;
      }
      return clock::now() + std::chrono::ceil<clock::duration>(delay);
    }
  }  // namespace detail

  // One value slot with a running/stopped state.
  template<class T>
  class event_t {
  public:
    using value_t = T;
    using status_t = typename detail::event_slot<T>::type;
    // view() hands out a copy where the slot can be copied; a unique pointer
    // can only be looked at through a reference.
    using view_t = std::conditional_t<std::is_copy_constructible_v<status_t>, status_t, const status_t &>;

    event_t() = default;
    event_t(const event_t &) = delete;
    event_t &operator=(const event_t &) = delete;

    // Stores the value and wakes all waiters; ignored once stopped. An absent
    // value (false, null) leaves the event running without a value.
    void raise(T value) {
      std::lock_guard lg {mutex_};
      if (state_.load(std::memory_order_relaxed) == detail::stopped) {
        return;
      }
      slot_ = std::move(value);
      state_.store(present() ? detail::ready : detail::idle, std::memory_order_release);
      raise_count_.fetch_add(1, std::memory_order_acq_rel);
      cv_.notify_all();
    }

    // True when a value is waiting; one byte load, no lock.
    bool peek() const { return state_.load(std::memory_order_acquire) == detail::ready; }

    bool running() const { return state_.load(std::memory_order_acquire) != detail::stopped; }

    // Number of accepted raises since construction.
    std::uint64_t raise_count() const { return raise_count_.load(std::memory_order_acquire); }

    // Blocks until a value is present (and takes it) or the event is stopped
    // (and returns the absent value).
    status_t pop() {
      std::unique_lock ul {mutex_};
      while (state_.load(std::memory_order_relaxed) != detail::stopped) {
        if (present()) {
          return take();
        }
        cv_.wait(ul);
      }
      return status_t {};
    }

    // As pop(), waiting at most `delay`. A delay of zero or less never waits,
    // not even for a busy mutex.
    template<class Rep, class Period>
    status_t pop(std::chrono::duration<Rep, Period> delay) {
      std::unique_lock<std::mutex> ul;
      if (delay <= delay.zero()) {
        if (state_.load(std::memory_order_acquire) != detail::ready) {
          return status_t {};
        }
        ul = std::unique_lock {mutex_, std::try_to_lock};
        if (!ul) {
          return status_t {};
        }
      } else {
        ul = std::unique_lock {mutex_};
      }

      if (state_.load(std::memory_order_relaxed) == detail::stopped) {
        return status_t {};
      }
      if (!present()) {
        if (delay <= delay.zero()) {
          return status_t {};
        }
        cv_.wait_until(ul, detail::deadline_after(delay), [this] {
          return state_.load(std::memory_order_relaxed) == detail::stopped || present();
        });
        if (state_.load(std::memory_order_relaxed) == detail::stopped || !present()) {
          return status_t {};
        }
      }
      return take();
    }

    // Blocks until a value is present or the event is stopped; the value
    // stays in place. Returns the value (absent when stopped).
    view_t view() {
      std::unique_lock ul {mutex_};
      cv_.wait(ul, [this] {
        return state_.load(std::memory_order_relaxed) == detail::stopped || present();
      });
      if (state_.load(std::memory_order_relaxed) == detail::stopped) {
        if constexpr (std::is_copy_constructible_v<status_t>) {
          return status_t {};
        } else {
          static const status_t absent {};
          return absent;
        }
      }
      return slot_;
    }

    // As view(), waiting at most `delay`; true when a value is present.
    template<class Rep, class Period>
    bool view(std::chrono::duration<Rep, Period> delay) {
      std::unique_lock ul {mutex_};
      cv_.wait_until(ul, detail::deadline_after(delay), [this] {
        return state_.load(std::memory_order_relaxed) == detail::stopped || present();
      });
      return state_.load(std::memory_order_relaxed) != detail::stopped && present();
    }

    // Returns the value without taking it when it was raised since the raise
    // count in `last_seen`, and remembers that count; absent otherwise. Lets
    // several readers each see every raise.
    status_t peek_new(std::uint64_t &last_seen)
      requires std::is_copy_constructible_v<status_t>
    {
      if (raise_count_.load(std::memory_order_acquire) == last_seen) {
        return status_t {};
      }
      std::lock_guard lg {mutex_};
      auto count = raise_count_.load(std::memory_order_acquire);
      if (state_.load(std::memory_order_relaxed) == detail::stopped || !present() || count == last_seen) {
        return status_t {};
      }
      last_seen = count;
      return slot_;
    }

    // Stops the event: waiters wake with the absent value, later raises are
    // dropped. The value slot is left alone.
    void stop() {
      std::lock_guard lg {mutex_};
      state_.store(detail::stopped, std::memory_order_release);
      cv_.notify_all();
    }

    // Drops the value and re-arms the event, also a stopped one.
    void reset() {
      std::lock_guard lg {mutex_};
      slot_ = status_t {};
      state_.store(detail::idle, std::memory_order_release);
    }

  protected:
    bool present() const { return detail::event_slot<T>::present(slot_); }

    status_t take() {
      status_t v = std::move(slot_);
      slot_ = status_t {};
      state_.store(detail::idle, std::memory_order_release);
      return v;
    }

    std::atomic<std::uint8_t> state_ {detail::idle};  // written under mutex_
    std::atomic<std::uint64_t> raise_count_ {0};
    status_t slot_ {};  // guarded by mutex_
    std::condition_variable cv_;
    std::mutex mutex_;
  };

  // Bounded FIFO. A push onto a full queue discards everything queued, so the
  // producer never blocks and the newest item always gets through.
  template<class T>
  class queue_t {
  public:
    using value_t = T;
    using status_t = typename detail::queue_slot<T>::type;

    explicit queue_t(std::uint32_t max_elements = 32): max_elements_ {max_elements} {}

    queue_t(const queue_t &) = delete;
    queue_t &operator=(const queue_t &) = delete;

    void push(T item) {
      std::lock_guard lg {mutex_};
      if (state_.load(std::memory_order_relaxed) == detail::stopped) {
        return;
      }
      if (items_.size() >= max_elements_) {
        items_.clear();
      }
      items_.push_back(std::move(item));
      state_.store(detail::ready, std::memory_order_release);
      cv_.notify_all();
    }

    // True when items are queued; one byte load, no lock.
    bool peek() const { return state_.load(std::memory_order_acquire) == detail::ready; }

    bool running() const { return state_.load(std::memory_order_acquire) != detail::stopped; }

    std::uint32_t max_elements() const { return max_elements_; }

    std::size_t size() {
      std::lock_guard lg {mutex_};
      return items_.size();
    }

    // Blocks until an item is queued or the queue is stopped; a stopped queue
    // returns the absent value even when items remain.
    status_t pop() {
      std::unique_lock ul {mutex_};
      while (state_.load(std::memory_order_relaxed) != detail::stopped) {
        if (!items_.empty()) {
          return take();
        }
        cv_.wait(ul);
      }
      return status_t {};
    }

    // As pop(), waiting at most `delay`; zero or less never waits, not even
    // for a busy mutex.
    template<class Rep, class Period>
    status_t pop(std::chrono::duration<Rep, Period> delay) {
      std::unique_lock<std::mutex> ul;
      if (delay <= delay.zero()) {
        if (state_.load(std::memory_order_acquire) != detail::ready) {
          return status_t {};
        }
        ul = std::unique_lock {mutex_, std::try_to_lock};
        if (!ul) {
          return status_t {};
        }
      } else {
        ul = std::unique_lock {mutex_};
      }

      if (state_.load(std::memory_order_relaxed) == detail::stopped) {
        return status_t {};
      }
      if (items_.empty()) {
        if (delay <= delay.zero()) {
          return status_t {};
        }
        cv_.wait_until(ul, detail::deadline_after(delay), [this] {
          return state_.load(std::memory_order_relaxed) == detail::stopped || !items_.empty();
        });
        if (state_.load(std::memory_order_relaxed) == detail::stopped || items_.empty()) {
          return status_t {};
        }
      }
      return take();
    }

    status_t try_pop() { return pop(std::chrono::milliseconds::zero()); }

    // Waiters wake with the absent value; queued items stay until reset.
    void stop() {
      std::lock_guard lg {mutex_};
      state_.store(detail::stopped, std::memory_order_release);
      cv_.notify_all();
    }

    // Puts `item` in the place of the first queued item `same` matches (that
    // one is destroyed); otherwise appends it while there is room, else
    // drops it. A stopped queue drops it. The poster never blocks.
    template<class Same>
    void replace_or_push(T item, Same &&same) {
      std::lock_guard lg {mutex_};
      if (state_.load(std::memory_order_relaxed) == detail::stopped) {
        return;
      }
      for (auto &queued : items_) {
        if (same(queued)) {
          queued = std::move(item);
          return;
        }
      }
      if (items_.size() < max_elements_) {
        items_.push_back(std::move(item));
        state_.store(detail::ready, std::memory_order_release);
        cv_.notify_all();
      }
    }

    // Moves every queued item out, also from a stopped queue (whose items
    // pop no longer returns); the state is left alone.
    std::vector<T> take_all() {
      std::lock_guard lg {mutex_};
      std::vector<T> out {std::move(items_)};
      items_.clear();
      if (state_.load(std::memory_order_relaxed) == detail::ready) {
        state_.store(detail::idle, std::memory_order_release);
      }
      return out;
    }

    // Drops the queued items the predicate picks (so that none outlives
    // what it points at); the number dropped.
    template<class Pred>
    std::size_t erase_if(Pred pred) {
      std::lock_guard lg {mutex_};
      const auto dropped = std::erase_if(items_, pred);
      if (items_.empty() && state_.load(std::memory_order_relaxed) == detail::ready) {
        state_.store(detail::idle, std::memory_order_release);
      }
      return dropped;
    }

    // Drops all items and re-arms the queue, also a stopped one.
    void reset() {
      std::lock_guard lg {mutex_};
      items_.clear();
      state_.store(detail::idle, std::memory_order_release);
    }

  protected:
    status_t take() {
      status_t v {std::move(items_.front())};
      items_.erase(items_.begin());
      state_.store(items_.empty() ? detail::idle : detail::ready, std::memory_order_release);
      return v;
    }

    std::atomic<std::uint8_t> state_ {detail::idle};  // written under mutex_
    const std::uint32_t max_elements_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<T> items_;  // guarded by mutex_; front is the oldest
  };

  class mail_raw_t;
  using mail_t = std::shared_ptr<mail_raw_t>;

  // An event or queue registered in a mail. Holds the mail, so the mail
  // outlives every entry still held; on destruction it drops its map entry.
  template<class E>
  class post_t: public E {
  public:
    template<class... Args>
    explicit post_t(mail_t mail, Args &&...args):
        E(std::forward<Args>(args)...),
        mail_ {std::move(mail)} {}

    ~post_t();

  private:
    mail_t mail_;
  };

  // Registry of named entries; always owned through a mail_t.
  class mail_raw_t: public std::enable_shared_from_this<mail_raw_t> {
  public:
    template<class T>
    using event_t = std::shared_ptr<post_t<safe::event_t<T>>>;
    template<class T>
    using queue_t = std::shared_ptr<post_t<safe::queue_t<T>>>;

    // The event registered under `id`, the live one or a fresh one. An id
    // must always be asked for with the same type.
    template<class T>
    event_t<T> event(std::string_view id) {
      return lookup<post_t<safe::event_t<T>>>(id);
    }

    // The queue registered under `id` (bound 32), the live one or a fresh one.
    template<class T>
    queue_t<T> queue(std::string_view id) {
      return lookup<post_t<safe::queue_t<T>>>(id, std::uint32_t {32});
    }

    // Drops one expired entry; run by a post being destroyed.
    void cleanup();

  private:
    template<class P, class... Args>
    std::shared_ptr<P> lookup(std::string_view id, Args &&...args) {
      std::lock_guard lg {mutex_};
      auto it = entries_.find(id);
      if (it != entries_.end()) {
        if (auto live = it->second.lock()) {
          return std::static_pointer_cast<P>(std::move(live));
        }
      } else {
        it = entries_.emplace(std::string {id}, std::weak_ptr<void> {}).first;
      }
      // The entry exists (empty or expired) before the post is made: should
      // the post's construction fail, nothing is destroyed under mutex_.
      auto post = std::make_shared<P>(shared_from_this(), std::forward<Args>(args)...);
      it->second = post;
      return post;
    }

    std::mutex mutex_;
    std::map<std::string, std::weak_ptr<void>, std::less<>> entries_;  // guarded by mutex_
  };

  template<class E>
  post_t<E>::~post_t() {
    mail_->cleanup();  // mail_ itself is released after this, outside its mutex
  }

  inline void mail_raw_t::cleanup() {
    std::lock_guard lg {mutex_};
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.expired()) {
        entries_.erase(it);
        return;
      }
    }
  }

}  // namespace safe

namespace mail {

  // The process-wide mail, created by main before any service starts.
  extern safe::mail_t process_mail;

  // Ids on the process mail.
  inline constexpr std::string_view shutdown {"shutdown"};
  inline constexpr std::string_view broadcast_shutdown {"broadcast_shutdown"};
  inline constexpr std::string_view switch_display {"switch_display"};
  inline constexpr std::string_view video_packets {"video_packets"};
  inline constexpr std::string_view audio_packets {"audio_packets"};

  // Ids on a session's mail ("shutdown" too).
  inline constexpr std::string_view gamepad_feedback {"gamepad_feedback"};
  inline constexpr std::string_view idr {"idr"};
  inline constexpr std::string_view invalidate_ref_frames {"invalidate_ref_frames"};
  inline constexpr std::string_view hdr {"hdr"};
  inline constexpr std::string_view dynamic_bitrate {"dynamic_bitrate"};
  inline constexpr std::string_view touch_port {"touch_port"};

}  // namespace mail
