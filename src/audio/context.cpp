// The shared audio context and the audio retention of resumable
// applications. Lock order: the holder's mutex, then the retention mutex.
#include "audio/context.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "audio/audio.h"
#include "config/records/config.h"
#include "foundation/logging.h"

namespace audio {

  namespace {

    std::atomic<running_app_reader_t> running_app_reader {nullptr};

    std::int32_t running_app_id() {
      auto reader = running_app_reader.load(std::memory_order_acquire);
      return reader ? reader() : 0;
    }

    // What a released context leaves alive for a reconnecting client.
    struct retained_audio_t {
      std::unique_ptr<platf::audio_control_t> control;
      std::string host;
      std::optional<platf::sink_t::null_t> null;
      bool sink_switched = false;
    };

    struct retention_t {
      std::mutex mutex;
      std::condition_variable cv;
      std::unique_ptr<retained_audio_t> retained;  // guarded by mutex
      bool app_ended = false;  // guarded by mutex
      bool launch_pending = false;  // guarded by mutex
      bool restore_busy = false;  // guarded by mutex
    };

    retention_t &retention() {
      // Destroyed at exit with whatever it still holds; the default sink is
      // then not restored.
      static retention_t state;
      return state;
    }

    struct holder_t {
      std::mutex mutex;
      int count = 0;  // guarded by mutex
      audio_ctx_t ctx;  // guarded by mutex while count is 0; shared by the references otherwise
      control_factory_t factory;  // guarded by mutex
    };

    holder_t &holder() {
      static holder_t h;
      return h;
    }

    void release_shared_ctx() {
      auto &h = holder();
      std::lock_guard lock {h.mutex};
      if (--h.count > 0) {
        return;
      }
      release_retained_audio(h.ctx);
      h.ctx.sink.null.reset();
      h.ctx.sink.host.clear();
      h.ctx.control.reset();
      h.ctx.sink_flag.reset();
      h.ctx.sink_switched = false;
    }

    std::unique_ptr<platf::audio_control_t> make_control(const control_factory_t &factory) {
      if (factory) {
        return factory();
      }
      if (std::getenv("QUILLMERE_MACHINE_HOST") != nullptr) {
        return platf::make_session_control();
      }
      return platf::make_pulse_control();
    }

  }  // namespace

  void set_running_app_reader(running_app_reader_t reader) {
    running_app_reader.store(reader, std::memory_order_release);
  }

  void set_control_factory(control_factory_t factory) {
    auto &h = holder();
    std::lock_guard lock {h.mutex};
    h.factory = std::move(factory);
  }

  audio_ctx_ref_t acquire_audio_ctx() {
    auto &h = holder();
    std::lock_guard lock {h.mutex};
    if (h.count == 0) {
      h.ctx = audio_ctx_t {};
      if (start_audio_control(h.ctx) != 0) {
        return nullptr;
      }
    }
    ++h.count;
    return audio_ctx_ref_t {&h.ctx, [](audio_ctx_t *) {
                              release_shared_ctx();
                            }};
  }

  int start_audio_control(audio_ctx_t &ctx) {
    auto &r = retention();
    ctx.sink_flag = std::make_unique<std::atomic<bool>>(false);

    bool app_ended;
    {
      std::unique_lock lock {r.mutex};
      r.cv.wait(lock, [&] {
        return !r.restore_busy;
      });
      app_ended = r.app_ended;
    }

    if (running_app_id() > 0 && !app_ended) {
      const auto id = running_app_id();
      std::unique_ptr<retained_audio_t> taken;
      {
        std::unique_lock lock {r.mutex};
        r.cv.wait(lock, [&] {
          return !r.restore_busy;
        });
        if (id > 0 && !r.app_ended && r.retained) {
          taken = std::move(r.retained);
        }
      }
      if (taken && !(taken->control && taken->control->connected())) {
        // The sound server went away since: its sinks are gone with it.
        QM_LOG(info) << "Retained audio lost its sound server; connecting anew.";
        taken.reset();
      }
      if (taken) {
        ctx.control = std::move(taken->control);
        ctx.sink.host = std::move(taken->host);
        ctx.sink.null = std::move(taken->null);
        ctx.sink_switched = taken->sink_switched;
        ctx.sink_flag->store(true);
        QM_LOG(info) << "Audio retained for resumable app; reclaimed on reconnect.";
        return 0;
      }
    }

    ctx.sink_switched = false;
    ctx.control = make_control(holder().factory);
    if (ctx.control) {
      if (auto sink = ctx.control->sink_info()) {
        ctx.sink = std::move(*sink);
      } else {
        ctx.control.reset();
      }
    }
    if (!ctx.control) {
      QM_LOG(warning) << "There will be no audio";
    }
    return 0;
  }

  void restore_default_sink(platf::audio_control_t *control, bool sink_switched, const std::string &host) {
    if (!sink_switched || !control) {
      return;
    }
    std::string target = host;
    if (target.empty()) {
      std::shared_lock config_shared {config::config_lock};
      target = config::audio.audio_sink;
    }
    if (!target.empty()) {
      control->restore_sink(target);
    }
    control->on_sink_restored(target);
  }

  void release_retained_audio(audio_ctx_t &ctx) {
    if (!ctx.sink_switched) {
      return;
    }
    auto &r = retention();
    bool app_ended;
    {
      std::lock_guard lock {r.mutex};
      app_ended = r.app_ended;
    }
    if (running_app_id() > 0 && !app_ended) {
      auto kept = std::make_unique<retained_audio_t>();
      kept->control = std::move(ctx.control);
      kept->host = std::move(ctx.sink.host);
      kept->null = std::move(ctx.sink.null);
      kept->sink_switched = true;
      {
        std::lock_guard lock {r.mutex};
        if (running_app_id() > 0 && !r.app_ended && !r.retained) {
          r.retained = std::move(kept);
        }
      }
      if (!kept) {
        QM_LOG(info) << "Audio retained for resumable app after final transport owner ended.";
        return;
      }
      ctx.control = std::move(kept->control);
      ctx.sink.host = std::move(kept->host);
      ctx.sink.null = std::move(kept->null);
    }
    QM_LOG(info) << "Restoring audio state after terminal app end.";
    restore_default_sink(ctx.control.get(), ctx.sink_switched, ctx.sink.host);
  }

  void note_app_launch() {
    auto &r = retention();
    std::unique_lock lock {r.mutex};
    r.cv.wait(lock, [&] {
      return !r.restore_busy;
    });
    r.launch_pending = true;
  }

  void wait_for_retained_restore() {
    auto &r = retention();
    std::unique_lock lock {r.mutex};
    r.cv.wait(lock, [&] {
      return !r.restore_busy;
    });
  }

  void note_session_audio_start() {
    auto &r = retention();
    std::lock_guard lock {r.mutex};
    if (r.launch_pending) {
      r.app_ended = false;
      r.launch_pending = false;
    }
  }

  void restore_retained_audio() {
    auto &r = retention();
    std::unique_ptr<retained_audio_t> taken;
    {
      std::lock_guard lock {r.mutex};
      r.app_ended = true;
      r.launch_pending = false;
      if (r.restore_busy || !r.retained) {
        return;
      }
      r.restore_busy = true;
      taken = std::move(r.retained);
    }
    if (taken->sink_switched) {
      QM_LOG(info) << "Restoring retained audio state after terminal app end.";
    }
    restore_default_sink(taken->control.get(), taken->sink_switched, taken->host);
    {
      std::lock_guard lock {r.mutex};
      r.restore_busy = false;
    }
    r.cv.notify_all();
    // The control goes now, removing the null sinks it made.
    taken.reset();
  }

  retention_view_t retention_snapshot() {
    auto &r = retention();
    std::lock_guard lock {r.mutex};
    return {r.retained != nullptr, r.app_ended, r.launch_pending, r.restore_busy};
  }

  void reset_retention() {
    auto &r = retention();
    std::unique_ptr<retained_audio_t> dropped;
    {
      std::lock_guard lock {r.mutex};
      dropped = std::move(r.retained);
      r.app_ended = false;
      r.launch_pending = false;
    }
  }

}  // namespace audio
