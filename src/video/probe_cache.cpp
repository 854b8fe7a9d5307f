// The encoder capability cache: probe outcomes remembered with the settings
// they depended on, and the capability answer the HTTP front ends advertise.
#include "video/probe.h"
#include "video/video.h"

#include <chrono>
#include <future>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "foundation/logging.h"
#include "platform/linux/capture_backends.h"

namespace video {

  namespace {
    struct cache_t {
      std::mutex mutex;
      // All guarded by mutex.
      std::optional<probe_cache_key_t> success_key;
      bool success = false;
      probe_summary_t summary;
      probe_capabilities_t record;
      std::optional<probe_cache_key_t> last_attempt;
      std::optional<probe_cache_key_t> failure_key;
      int failure_count = 0;
      // What the last failed run found (probe_finding_e), its fatal lines
      // said once; none after a success.
      probe_finding_e finding = probe_finding_e::none;
    };

    cache_t &cache() {
      static cache_t instance;
      return instance;
    }

    // Steady-clock nanoseconds of the last re-probe from the advertisement
    // path; 0 before the first. Several HTTP threads read and write it.
    std::atomic<std::int64_t> last_reprobe_ns {0};

    constexpr auto reprobe_interval = std::chrono::seconds {10};

    // How long the request that asked waits for its probe; a probe that
    // takes longer (every encoder tried in turn can take seconds) goes on
    // beside the server, and the request is answered with what is known.
    constexpr auto advertisement_probe_wait = std::chrono::milliseconds {500};

    // The advertisement's probe, on a thread of its own: one at a time,
    // joined before the next and when the program ends.
    struct background_probe_t {
      std::mutex mutex;
      std::thread thread;  // guarded by mutex
      std::shared_future<int> result;  // guarded by mutex

      ~background_probe_t() {
        std::lock_guard lk {mutex};
        if (thread.joinable()) {
          thread.join();
        }
      }
    };

    background_probe_t &background_probe() {
      static background_probe_t instance;
      return instance;
    }

    // A probe's result once it ends within `limit`, or nothing.
    std::optional<int> wait_result(const std::shared_future<int> &result, std::chrono::milliseconds limit) {
      if (result.wait_for(limit) != std::future_status::ready) {
        return std::nullopt;
      }
      try {
        return result.get();
      } catch (const std::exception &e) {
        QM_LOG(warning) << "Encoder probe failed: " << e.what();
      }
      return -1;
    }

    // Starts the probe (or finds the one still running) and waits for it a
    // bounded time: its result, or nothing when it still runs.
    std::optional<int> probe_within(std::chrono::milliseconds limit, bool startup) {
      auto &b = background_probe();
      std::shared_future<int> result;
      {
        std::lock_guard lk {b.mutex};
        const bool running = b.result.valid() && b.result.wait_for(std::chrono::seconds {0}) != std::future_status::ready;
        if (!running) {
          if (b.thread.joinable()) {
            b.thread.join();
          }
          std::packaged_task<int()> task {[startup] {
            if (startup) {
              // The portal's first answer, asked beside the start-up, decides
              // whether it is there to test the encoders on.
              platf::wait_for_late_capture_backends(std::chrono::seconds {8}, [] { return probe_stopping(); });
            }
            const int probed = probe_encoders();
            if (startup && probed != 0 && !probe_stopping()) {
              QM_LOG(error) << "Failed to probe encoders during startup.";
            }
            return probed;
          }};
          b.result = task.get_future().share();
          b.thread = std::thread {std::move(task)};
        }
        result = b.result;
      }
      return wait_result(result, limit);
    }

    // The advertisement's wait: a probe still running is said once per answer.
    std::optional<int> probe_for_advertisement() {
      auto result = probe_within(advertisement_probe_wait, false);
      if (!result) {
        QM_LOG(info) << "Encoder probe continues in the background; this answer reports the current encoder capabilities.";
      }
      return result;
    }

    void append_optional(std::string &out, const char *label, const std::optional<int> &value) {
      out += '|';
      out += label;
      out += '=';
      out += value ? std::to_string(*value) : std::string {"auto"};
    }

    void log_miss(const probe_cache_key_t &current) {
      auto &c = cache();
      std::lock_guard lk {c.mutex};
      if (c.success && c.success_key) {
        QM_LOG(debug) << "Encoder capability cache miss: configuration_changed=" << (c.success_key->key != current.key ? 1 : 0)
                      << ", adapter_changed=" << (c.success_key->adapter_identity != current.adapter_identity ? 1 : 0) << ", cached_adapter='"
                      << c.success_key->adapter_identity << "', current_adapter='" << current.adapter_identity << "', current_source=" << current.identity_source << '.';
      } else {
        QM_LOG(debug) << "Encoder capability cache miss: no successful probe is cached; current_adapter='" << current.adapter_identity
                      << "' source=" << current.identity_source << '.';
      }
    }
  }  // namespace

  probe_context_t make_probe_context() {
    return {config::output_name(), "platform-default", "platform-default"};
  }

  probe_cache_key_t make_probe_cache_key(const std::optional<probe_context_t> &context) {
    const auto ctx = context ? *context : make_probe_context();
    probe_cache_key_t key;
    key.adapter_identity = ctx.adapter_identity;
    key.identity_source = ctx.identity_source;

    std::shared_lock lk {config::config_lock};
    const auto &v = config::video;
    auto &s = key.key;
    s = "encoder=" + v.encoder;
    s += "|hevc=" + std::to_string(v.hevc_mode);
    s += "|av1=" + std::to_string(v.av1_mode);
    s += "|sablewave=" + std::to_string(v.sablewave ? 1 : 0);
    s += "|amd_coder=" + std::to_string(v.amd_coder);
    s += "|amd_ltr=" + std::to_string(v.amd_ltr_frames);
    s += "|amd_queue=" + std::to_string(v.amd_input_queue_size);
    append_optional(s, "amd_usage_h264", v.amd_usage_h264);
    append_optional(s, "amd_usage_hevc", v.amd_usage_hevc);
    append_optional(s, "amd_usage_av1", v.amd_usage_av1);
    append_optional(s, "amd_rc_h264", v.amd_rc_h264);
    append_optional(s, "amd_rc_hevc", v.amd_rc_hevc);
    append_optional(s, "amd_rc_av1", v.amd_rc_av1);
    append_optional(s, "amd_quality_h264", v.amd_quality_h264);
    append_optional(s, "amd_quality_hevc", v.amd_quality_hevc);
    append_optional(s, "amd_quality_av1", v.amd_quality_av1);
    append_optional(s, "amd_qvbr_quality", v.amd_qvbr_quality_level);
    append_optional(s, "amd_vbaq", v.amd_vbaq);
    append_optional(s, "amd_preanalysis", v.amd_preanalysis);
    append_optional(s, "amd_enforce_hrd", v.amd_enforce_hrd);
    append_optional(s, "amd_lowlatency", v.amd_lowlatency_mode);
    append_optional(s, "amd_motion_boost", v.amd_high_motion_quality_boost);
    append_optional(s, "amd_sav", v.amd_smart_access_video);
    append_optional(s, "amd_av1_screen", v.amd_av1_screen_content);
    append_optional(s, "amd_av1_latency", v.amd_av1_latency_mode);
    return key;
  }

  void record_probe_attempt(const probe_cache_key_t &key) {
    auto &c = cache();
    std::lock_guard lk {c.mutex};
    c.last_attempt = key;
  }

  void record_probe_result(const probe_cache_key_t &key, bool success, const probe_summary_t &summary, const probe_capabilities_t &record) {
    auto &c = cache();
    std::lock_guard lk {c.mutex};
    if (success) {
      c.success_key = key;
      c.success = true;
      c.summary = summary;
      c.record = record;
      c.failure_key.reset();
      c.failure_count = 0;
      return;
    }
    c.success = false;
    c.summary = {};
    c.record = {};
    c.success_key.reset();
    if (c.failure_key && *c.failure_key == key) {
      ++c.failure_count;
    } else {
      c.failure_key = key;
      c.failure_count = 1;
    }
    QM_LOG(warning) << "Encoder probe failed (attempt " << c.failure_count << " for this configuration), will retry on next attempt";
  }

  probe_cache_lookup_t lookup_probe_cache(const probe_cache_key_t &key) {
    auto &c = cache();
    std::lock_guard lk {c.mutex};
    probe_cache_lookup_t out;
    out.attempt_matches = c.last_attempt && *c.last_attempt == key;
    out.success_matches = c.success && c.success_key && *c.success_key == key;
    if (out.success_matches) {
      out.record = c.record;
    }
    return out;
  }

  std::optional<probe_summary_t> cached_success_summary(const probe_cache_key_t &key) {
    auto &c = cache();
    std::lock_guard lk {c.mutex};
    if (c.success && c.success_key && *c.success_key == key) {
      return c.summary;
    }
    return std::nullopt;
  }

  bool last_probe_failed() {
    auto &c = cache();
    std::lock_guard lk {c.mutex};
    return c.failure_key && c.failure_count > 0;
  }

  bool note_probe_finding(probe_finding_e finding) {
    auto &c = cache();
    std::lock_guard lk {c.mutex};
    const bool news = finding != c.finding;
    c.finding = finding;
    return news;
  }

  bool nothing_to_capture() {
    auto &c = cache();
    std::lock_guard lk {c.mutex};
    return c.finding == probe_finding_e::nothing_to_capture;
  }

  int probe_failure_count() {
    auto &c = cache();
    std::lock_guard lk {c.mutex};
    return c.failure_key ? c.failure_count : 0;
  }

  std::optional<int> probe_encoders_within(std::chrono::milliseconds limit, bool startup) {
    return probe_within(limit, startup);
  }

  std::optional<int> wait_for_probe_within(std::chrono::milliseconds limit) {
    std::shared_future<int> result;
    {
      auto &b = background_probe();
      std::lock_guard lk {b.mutex};
      result = b.result;
    }
    if (!result.valid()) {
      return -1;
    }
    return wait_result(result, limit);
  }

  void wait_for_background_probe() {
    auto &b = background_probe();
    std::lock_guard lk {b.mutex};
    if (b.thread.joinable()) {
      b.thread.join();
    }
  }

  void stop_background_probe() {
    set_probe_stop(true);
    wait_for_background_probe();
  }

  void reset_probe_cache() {
    // A probe an advertisement left running ends first: it would record
    // into the cache afterwards.
    {
      auto &b = background_probe();
      std::lock_guard lk {b.mutex};
      if (b.thread.joinable()) {
        b.thread.join();
      }
      b.result = {};
    }
    auto &c = cache();
    std::lock_guard lk {c.mutex};
    c.success_key.reset();
    c.success = false;
    c.summary = {};
    c.record = {};
    c.last_attempt.reset();
    c.failure_key.reset();
    c.failure_count = 0;
    c.finding = probe_finding_e::none;
    last_reprobe_ns.store(0);
    set_probe_stop(false);
  }

  probe_capabilities_t ensure_encoder_capabilities(bool allow_probe, bool *success) {
    if (success) {
      *success = false;
    }
    auto key = make_probe_cache_key();
    auto found = lookup_probe_cache(key);
    if (found.success_matches) {
      if (success) {
        *success = true;
      }
      return found.record;
    }

    if (allow_probe) {
      bool probed = false;
      if (found.attempt_matches) {
        // This configuration was tried and did not succeed: a client asking
        // repeatedly must not turn every request into a probe.
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        auto last = last_reprobe_ns.load();
        const auto interval = std::chrono::duration_cast<std::chrono::steady_clock::duration>(reprobe_interval).count();
        if ((last == 0 || now - last >= interval) && last_reprobe_ns.compare_exchange_strong(last, now)) {
          QM_LOG(info) << "Encoder capabilities lack a successful probe for the current adapter identity; re-probing before advertisement.";
          if (probe_for_advertisement().value_or(0) != 0) {
            QM_LOG(warning) << "Encoder re-probe failed before HTTP capability advertisement; reporting current encoder capabilities.";
          }
          probed = true;
        }
      } else {
        // Counted as a re-probe too: a configuration that fails here is not
        // probed again by the next request within the interval.
        last_reprobe_ns.store(std::chrono::steady_clock::now().time_since_epoch().count());
        QM_LOG(info) << "Encoder capabilities are unprobed for the current adapter identity; probing encoders now.";
        if (probe_for_advertisement().value_or(0) != 0) {
          QM_LOG(warning) << "Encoder probe failed before HTTP capability advertisement; reporting current encoder capabilities.";
        }
        probed = true;
      }
      if (probed) {
        key = make_probe_cache_key();
        found = lookup_probe_cache(key);
        if (found.success_matches) {
          if (success) {
            *success = true;
          }
          return found.record;
        }
      }
    }

    log_miss(key);
    return {};
  }

}  // namespace video
