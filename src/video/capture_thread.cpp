// The capture thread of a stream session: chooses and owns the capture
// display, captures into the pool, fans images out and rebuilds the display
// on reinit.
#include <algorithm>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <thread>

#include "foundation/logging.h"
#include "input/input.h"
#include "platform/linux/capture/synthetic_display.h"
#include "platform/linux/services.h"
#include "video/capture.h"
#include "video/probe.h"

namespace video {

  namespace {
    std::mutex observer_mutex;
    std::function<void(const std::string &)> display_observer;  // guarded by observer_mutex

    void note_active_display(const std::string &name) {
      std::function<void(const std::string &)> f;
      {
        std::lock_guard lk {observer_mutex};
        f = display_observer;
      }
      if (f) {
        f(name);
      }
    }

    bool is_power_of_two(std::uint64_t n) {
      return n != 0 && (n & (n - 1)) == 0;
    }

    enum class after_capture_e { reinit, end };

    after_capture_e classify(platf::capture_status_e status, bool reinit_requested) {
      switch (status) {
        case platf::capture_status_e::reinit:
          return after_capture_e::reinit;
        case platf::capture_status_e::error:
          return after_capture_e::end;
        case platf::capture_status_e::ok:
        case platf::capture_status_e::timeout:
        case platf::capture_status_e::interrupted:
          return reinit_requested ? after_capture_e::reinit : after_capture_e::end;
      }
      if (!reinit_requested) {
        QM_LOG(error) << "Unrecognized capture status [" << static_cast<int>(status) << ']';
        return after_capture_e::end;
      }
      return after_capture_e::reinit;
    }

    // State of one capture thread.
    struct capture_state_t {
      capture_state_t(capture_queue_t q, display_ref_t &ref, safe::event_t<bool> &reinit, platf::mem_type_e type):
          queue {std::move(q)},
          display_ref {ref},
          reinit_event {reinit},
          mem_type {type} {}

      capture_queue_t queue;
      display_ref_t &display_ref;
      safe::event_t<bool> &reinit_event;
      platf::mem_type_e mem_type;

      std::vector<capture_ctx_t> consumers;
      std::shared_ptr<platf::display_t> display;
      std::vector<std::string> names;
      int index = -1;
      std::uint64_t attempts = 0;
      std::unique_ptr<capture_pool_t> pool;
      safe::mail_raw_t::event_t<int> switch_display;
      std::uint64_t switch_seen = 0;
      std::optional<std::string> requested;

      const config_t &first() const { return consumers.front().config; }

      // Clamps the index and resolves a pending display switch; the chosen name.
      std::string resolve_choice(bool explicit_source) {
        index = std::clamp(index, 0, static_cast<int>(names.size()) - 1);
        if (const auto n = switch_display->peek_new(switch_seen)) {
          requested = display_name_for_switch(explicit_source, *n, names);
        }
        if (pool && pool->requested_display) {
          requested = pool->requested_display;
          pool->requested_display.reset();
        }
        if (requested) {
          if (const auto at = find_display_index(*requested, names)) {
            index = static_cast<int>(*at);
          }
          requested.reset();
        }
        return names[static_cast<std::size_t>(index)];
      }

      // Repeats selection until a display is made; false when the queue stopped.
      bool select(bool first_selection) {
        for (;;) {
          if (!queue->running()) {
            return false;
          }
          const auto &cfg = first();
          if (first_selection && cfg.capture_source == 2) {
            display = std::make_shared<cuda::synthetic_cuda_display_t>(std::max(cfg.width, 1), std::max(cfg.height, 1), std::max(cfg.framerate, 1), cfg.dynamic_range > 0 && !cfg.ignore_display_hdr, mem_type);
            return true;
          }
          const bool named = cfg.capture_source == 1;
          const std::optional<std::string> output = named ? cfg.capture_output : std::nullopt;
          const bool log = attempts == 0 || is_power_of_two(attempts);
          select_capture_display(mem_type, names, index, output, named, log);
          if (names.empty()) {
            index = 0;
            capture_backoff(attempts);
            continue;
          }
          const auto chosen = resolve_choice(cfg.capture_source != 0);
          if (first_selection) {
            if (log) {
              QM_LOG(info) << "Capture worker selecting source=" << static_cast<int>(cfg.capture_source) << " output='" << chosen << "'.";
            }
            display = make_capture_display(mem_type, chosen, cfg);
          } else {
            reset_display(display, mem_type, chosen, cfg);
          }
          if (!display) {
            capture_backoff(attempts);
            continue;
          }
          if (!first_selection && !named) {
            note_active_display(chosen);
          }
          return true;
        }
      }

      void publish_display() {
        std::lock_guard lk {display_ref.mutex};
        display_ref.display = display;
      }

      // The reinit hand-off; false when the thread must end.
      bool reinit() {
        pool->reinit_requested = false;
        reinit_event.raise(true);
        pool->release();

        // Wait until the encode side let go of the old display; images
        // waiting in a consumer's event would keep it alive, so drop them.
        while (display.use_count() > 1) {
          if (!queue->running()) {
            return false;
          }
          for (auto it = consumers.begin(); it != consumers.end();) {
            if (!it->images->running()) {
              it = consumers.erase(it);
              continue;
            }
            while (it->images->peek() && it->images->pop(std::chrono::milliseconds::zero())) {
            }
            ++it;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds {20});
        }

        while (auto ctx = queue->try_pop()) {
          if (ctx->images && ctx->images->running()) {
            consumers.push_back(std::move(*ctx));
          }
        }
        if (consumers.empty()) {
          return false;
        }
        attempts = 0;
        // The old display is gone before the new one is made.
        {
          std::lock_guard lk {display_ref.mutex};
          display_ref.display.reset();
        }
        display.reset();
        if (!select(false)) {
          return false;
        }
        publish_display();
        reinit_event.reset();
        return true;
      }

      void end() {
        if (pool) {
          pool->release();
        }
        {
          std::lock_guard lk {display_ref.mutex};
          display_ref.display.reset();
        }
        display.reset();
        names.clear();
        queue->stop();
        // Requests that never got admitted are stopped as well: their
        // consumers wait for images too.
        for (auto &c : queue->take_all()) {
          consumers.push_back(std::move(c));
        }
        for (auto &c : consumers) {
          if (c.images) {
            c.images->stop();
          }
        }
      }
    };
  }  // namespace

  void set_capture_display_observer(std::function<void(const std::string &)> observer) {
    std::lock_guard lk {observer_mutex};
    display_observer = std::move(observer);
  }

  std::chrono::milliseconds capture_backoff_delay(std::uint64_t attempts) {
    const auto shift = std::min<std::uint64_t>(attempts, 6);
    return std::chrono::milliseconds {std::min<std::uint64_t>(50ull << shift, 2000)};
  }

  void capture_backoff(std::uint64_t &attempts) {
    const auto delay = capture_backoff_delay(attempts);
    timespec left {static_cast<time_t>(delay.count() / 1000), static_cast<long>((delay.count() % 1000) * 1000000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    if (attempts != UINT64_MAX) {
      ++attempts;
    }
  }

  void captureThread(capture_queue_t queue, display_ref_t &display_ref, safe::event_t<bool> &reinit_event, const encoder_t &encoder, encoder_demand_t *demand) {
    capture_state_t s {queue, display_ref, reinit_event, encoder.platform_formats ? encoder.platform_formats->mem_type : platf::mem_type_e::system};
    s.switch_display = mail::process_mail->event<int>(mail::switch_display);
    // Requests raised before this thread started are not acted on.
    s.switch_seen = s.switch_display->raise_count();

    auto finish = [&] { s.end(); };

    auto first = queue->pop();
    if (!first) {
      finish();
      return;
    }
    s.consumers.push_back(std::move(*first));
    if (!s.select(true)) {
      finish();
      return;
    }
    s.publish_display();

    s.pool = std::make_unique<capture_pool_t>(queue, s.consumers);
    s.pool->switch_display = s.switch_display;
    s.pool->demand = demand;
    s.pool->display_names = &s.names;
    pthread_setname_np(pthread_self(), "video::capture");
    platf::set_thread_priority(3);

    // The display reads the cursor flag through this pointer before every
    // frame; the pull callback refreshes it from the input side's flag.
    bool cursor = input::cursor_visible.load();

    for (;;) {
      if (!queue->running()) {
        break;
      }
      auto &pool = *s.pool;
      pool.reinit_requested = false;
      pool.explicit_source = !s.consumers.empty() && s.first().capture_source != 0;
      pool.switch_seen = s.switch_seen;
      pool.paced = s.display->is_presentation_paced();
      auto &display = *s.display;
      const auto status = display.capture(
        [&](std::shared_ptr<platf::img_t> &&img, bool captured) { return pool.fan_out(display, std::move(img), captured); },
        [&](std::shared_ptr<platf::img_t> &out) {
          cursor = input::cursor_visible.load(std::memory_order_relaxed);
          return pool.wait(display, out);
        },
        &cursor);
      s.switch_seen = pool.switch_seen;
      if (classify(status, pool.reinit_requested) == after_capture_e::end) {
        break;
      }
      if (!s.reinit()) {
        break;
      }
    }
    finish();
  }

}  // namespace video
