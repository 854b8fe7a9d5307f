// The capture thread's image pool and the fan-out of captured images to the
// stream's consumers.
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "foundation/logging.h"
#include "video/capture.h"

namespace video {

  namespace {
    // 1 ms, resumed for the time left when a signal cuts it short.
    void sleep_1ms() {
      timespec left {0, 1000000};
      while (nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    }

    // Whether this thread may run on more than one processor.
    bool several_cpus() {
      cpu_set_t set;
      CPU_ZERO(&set);
      return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 1;
    }

    void move_to_front(std::vector<std::shared_ptr<platf::img_t>> &slots, std::size_t i) {
      if (i > 0) {
        std::rotate(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(i), slots.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      }
    }
  }  // namespace

  void encoder_demand_t::ready(bool image_waiting) {
    {
      std::lock_guard lk {mutex_};
      ++state_.asks;
      state_.hungry += image_waiting ? 0 : 1;
      state_.last_ask = clock::now();
      state_.last_hungry = !image_waiting;
    }
    cv_.notify_all();
  }

  bool encoder_demand_t::engaged() const {
    std::lock_guard lk {mutex_};
    return state_.asks > 0;
  }

  encoder_demand_t::state_t encoder_demand_t::state() const {
    std::lock_guard lk {mutex_};
    return state_;
  }

  bool encoder_demand_t::wait(std::uint64_t &seen, clock::time_point until, const std::function<bool()> &stop_waiting) {
    std::unique_lock lk {mutex_};
    cv_.wait_until(lk, until, [&] { return state_.asks != seen || stop_waiting(); });
    if (state_.asks == seen) {
      return false;
    }
    seen = state_.asks;
    return true;
  }

  void encoder_demand_t::wake() {
    // Taking the lock orders this after a waiter's look at its condition.
    std::lock_guard lk {mutex_};
    cv_.notify_all();
  }

  img_event_t make_img_event() {
    return std::make_shared<safe::event_t<std::shared_ptr<platf::img_t>>>();
  }

  capture_pool_t::capture_pool_t(capture_queue_t queue, std::vector<capture_ctx_t> &consumers):
      queue_ {std::move(queue)},
      consumers_ {consumers},
      slots_(slot_count),
      lead_ {several_cpus()} {}

  std::size_t capture_pool_t::filled() const {
    return static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto &s) { return s != nullptr; }));
  }

  void capture_pool_t::observe(const encoder_demand_t::state_t &st) {
    if (st.asks == asks_seen_) {
      return;
    }
    if (st.asks == asks_seen_ + 1 && encode_started_ && st.last_ask > *encode_started_) {
      const double took = std::chrono::duration<double, std::nano>(st.last_ask - *encode_started_).count();
      if (took < std::chrono::duration<double, std::nano>(demand_wait_limit).count()) {
        encode_ns_ = encode_ns_ > 0 ? encode_ns_ + (took - encode_ns_) / 8 : took;
      }
    }
    asks_seen_ = st.asks;
    // An encoder that found its image waiting starts on it now; a hungry one
    // when the next picture is raised.
    encode_started_.reset();
    if (!st.last_hungry) {
      encode_started_ = st.last_ask;
    }
  }

  void capture_pool_t::wait_for_demand() {
    if (!demand || !demand->engaged()) {
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto limit = start + demand_wait_limit;
    for (;;) {
      const auto st = demand->state();
      observe(st);
      if (st.hungry != hungry_seen_) {
        // An encoder waits for a picture: take it now.
        hungry_seen_ = st.hungry;
        serving_hungry_ = true;
        break;
      }
      auto until = limit;
      // No picture taken yet for the encoder's next one: take it so that it
      // is ready when the encoder is due.
      if (lead_ && consumers_.size() == 1 && encode_ns_ > 0 && encode_started_ && (!raised_at_ || *raised_at_ <= *encode_started_)) {
        until = std::min(until, *encode_started_ + std::chrono::nanoseconds {static_cast<std::int64_t>(encode_ns_ - capture_ns_)});
      }
      if (std::chrono::steady_clock::now() >= until) {
        break;
      }
      std::uint64_t seen = st.asks;
      if (!demand->wait(seen, until, [this] { return !queue_->running(); }) || !queue_->running()) {
        break;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (demand_logged_) {
      return;
    }
    if (window_pulls_ == 0) {
      demand_window_start_ = start;
    }
    ++window_pulls_;
    // An ask that came while the capture slept on its own clock costs no wait.
    if (now - start > std::chrono::microseconds {200}) {
      ++window_waits_;
    }
    const auto window = now - demand_window_start_;
    if (window < std::chrono::seconds {2}) {
      return;
    }
    if (window_waits_ * 2 >= window_pulls_) {
      const double fps = window_pulls_ / std::chrono::duration<double>(window).count();
      const int asked = consumers_.empty() ? 0 : consumers_.front().config.framerate;
      QM_LOG(info) << "The encoder keeps about " << static_cast<int>(fps + 0.5) << " of the " << asked << " frames/s asked; each picture is now captured when the encoder is ready for it";
      demand_logged_ = true;
    }
    window_pulls_ = window_waits_ = 0;
  }

  bool capture_pool_t::wait(platf::display_t &display, std::shared_ptr<platf::img_t> &out) {
    out.reset();
    wait_for_demand();
    std::uint64_t sleeps = 0;
    bool waited = false;
    std::chrono::steady_clock::time_point start;

    for (;;) {
      if (!queue_->running()) {
        return false;
      }
      // A pooled image is free when the pool holds its only reference.
      auto free_it = std::find_if(slots_.begin(), slots_.end(), [](const auto &s) { return s && s.use_count() == 1; });
      if (free_it != slots_.end()) {
        const auto i = static_cast<std::size_t>(free_it - slots_.begin());
        out = slots_[i];
        move_to_front(slots_, i);
        break;
      }
      auto empty_it = std::find(slots_.begin(), slots_.end(), nullptr);
      if (empty_it != slots_.end()) {
        if (auto img = display.alloc_img()) {
          const auto i = static_cast<std::size_t>(empty_it - slots_.begin());
          slots_[i] = std::move(img);
          out = slots_[i];
          move_to_front(slots_, i);
          break;
        }
      }
      if (!waited) {
        start = std::chrono::steady_clock::now();
      }
      ++sleeps;
      sleep_1ms();
      waited = true;
    }

    const auto now = std::chrono::steady_clock::now();
    if (waited) {
      ++wait_count_;
      const double elapsed = std::chrono::duration<double, std::milli>(now - start).count();
      if (wait_count_ <= 5 || elapsed > 1.5 || wait_count_ % 120 == 0) {
        QM_LOG(debug) << "Capture image pool waited " << elapsed << "ms for a free image" << " iterations=" << sleeps << " count=" << wait_count_;
      }
    }

    // Give memory back once fewer images have been in use for a while.
    const std::size_t count = filled();
    const auto busy = static_cast<std::size_t>(std::count_if(slots_.begin(), slots_.end(), [](const auto &s) { return s && s.use_count() > 1; }));
    if (busy_history_.size() < busy + 1) {
      busy_history_.resize(busy + 1);
    }
    busy_history_[busy] = now;
    std::size_t peak = busy;
    for (std::size_t i = busy_history_.size(); i-- > busy;) {
      if (busy_history_[i] && now - *busy_history_[i] < history_window) {
        peak = i;
        break;
      }
    }
    if (peak < count) {
      std::size_t to_drop = count - peak;
      for (std::size_t i = slots_.size(); i-- > 0 && to_drop > 0;) {
        if (slots_[i] && slots_[i].use_count() == 1) {
          slots_[i].reset();
          --to_drop;
        }
      }
      busy_history_.resize(peak + 1);
    }

    out->frame_timestamp.reset();
    out->capture_timestamp.reset();
    out->delivery_timestamp.reset();
    pulled_at_ = now;
    return true;
  }

  bool capture_pool_t::fan_out(platf::display_t &display, std::shared_ptr<platf::img_t> &&img, bool frame_captured) {
    if (paced) {
      // Admit waiting consumers first so they get this very frame; never wait
      // for the queue's lock.
      bool wake = false;
      while (queue_->peek()) {
        auto ctx = queue_->try_pop();
        if (!ctx) {
          break;
        }
        if (!frame_captured && ctx->images && ctx->images->running()) {
          wake = true;
        }
        consumers_.push_back(std::move(*ctx));
      }
      if (wake) {
        display.request_presentation_wakeup();
      }
    }

    if (frame_captured && demand && demand->engaged()) {
      const auto now = std::chrono::steady_clock::now();
      const double capture = std::chrono::duration<double, std::nano>(now - pulled_at_).count();
      capture_ns_ = capture_ns_ > 0 ? capture_ns_ + (capture - capture_ns_) / 8 : capture;
      raised_at_ = now;
      const auto st = demand->state();
      observe(st);
      if (serving_hungry_ || st.hungry != hungry_seen_) {
        // The encoder that waited starts on this picture; asks that came
        // while it was taken are answered by it too.
        hungry_seen_ = st.hungry;
        encode_started_ = now;
      }
      serving_hungry_ = false;
    }
    for (auto it = consumers_.begin(); it != consumers_.end();) {
      if (!it->images || !it->images->running()) {
        it = consumers_.erase(it);
        continue;
      }
      if (frame_captured) {
        it->images->raise(img);
      }
      ++it;
    }

    if (!queue_->running()) {
      return false;
    }
    if (paced) {
      if (consumers_.empty()) {
        return false;
      }
    } else {
      while (auto ctx = queue_->try_pop()) {
        consumers_.push_back(std::move(*ctx));
      }
    }

    if (switch_display) {
      if (const auto n = switch_display->peek_new(switch_seen)) {
        requested_display = display_names ? display_name_for_switch(explicit_source, *n, *display_names) : std::nullopt;
        if (*n < 0 || requested_display) {
          reinit_requested = true;
          return false;
        }
      }
    }
    return true;
  }

  void capture_pool_t::release() {
    for (auto &slot : slots_) {
      slot.reset();
    }
    busy_history_.clear();
  }

}  // namespace video
