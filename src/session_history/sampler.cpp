// The sampler thread: every 2 seconds a sample of each registered session,
// with its rates and the events its counters show.
#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "session_history/database.h"
#include "session_history/detail/sampler_state.h"
#include "session_history/detail/sql.h"
#include "session_history/sampler.h"
#include "session_history/writer.h"

namespace session_history {

  namespace sampler {
    namespace {
      std::mutex states_mutex;
      std::unordered_map<std::string, session_state_t> session_states;  // guarded by states_mutex

      std::atomic<bool> running {false};
      std::thread worker;  // guarded by lifecycle_mutex

      // The sleep between passes, cut short by a stop.
      std::mutex sleep_mutex;
      std::condition_variable sleep_cv;

      double steady_seconds_now() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      }
    }  // namespace

    double percent_of(std::uint64_t used, std::uint64_t total) {
      if (total == 0) {
        return -1;
      }
      return std::min(100.0, static_cast<double>(used) * 100.0 / static_cast<double>(total));
    }

    session_counters_t counters_of(const stream_reading_t &r) {
      session_counters_t c;
      c.session_uuid = r.uuid;
      c.bytes_sent_total = static_cast<std::int64_t>(r.bytes_sent);
      c.packets_sent_video = static_cast<std::int64_t>(r.packets_sent_video);
      c.frames_sent = static_cast<std::int64_t>(r.frames_sent);
      c.last_frame_index = static_cast<std::int64_t>(r.last_frame_index);
      c.client_reported_losses = r.client_reported_losses;
      c.idr_requests = static_cast<std::int32_t>(r.idr_requests);
      c.ref_invalidations = static_cast<std::int32_t>(r.ref_invalidations);
      c.encode_latency_ms = r.encode_latency_ms;
      return c;
    }

    session_counters_t counters_of(const preview_reading_t &r, std::chrono::steady_clock::time_point now) {
      session_counters_t c;
      c.session_uuid = r.id;
      c.bytes_sent_total = static_cast<std::int64_t>(r.video_bytes_total + r.audio_bytes_total);
      c.packets_sent_video = static_cast<std::int64_t>(r.video_packets);
      c.frames_sent = std::max<std::int64_t>(r.last_video_frame_index, 0);
      c.last_frame_index = r.last_video_frame_index;
      c.video_dropped = static_cast<std::int64_t>(r.video_frames_dropped);
      c.client_reported_losses = static_cast<std::int64_t>(r.video_frames_dropped);
      c.audio_dropped = static_cast<std::int64_t>(r.audio_frames_dropped);
      if (r.has_video_frame) {
        c.encode_latency_ms = std::chrono::duration<double, std::milli>(now - r.last_video_frame_time).count();
      }
      return c;
    }

    void classify_events(const session_counters_t &c, const platf::host_stats_sample_t &host, double time_unix, double steady_seconds) {
      std::vector<pending_event_t> events;
      double fps;
      double kbps;
      double jitter;
      {
        std::lock_guard lk {states_mutex};
        // Ended since this pass read its counters: its end forgets the state
        // after unregistering it, so checked under the state lock nothing
        // of it comes back.
        if (!is_active_session(c.session_uuid)) {
          return;
        }
        auto &s = session_states[c.session_uuid];
        if (!s.first_drop_seen && c.client_reported_losses > 0) {
          s.first_drop_seen = true;
          events.push_back({"first_drop_in_session", {}});
        }
        if (c.client_reported_losses > s.last_losses && c.client_reported_losses - s.last_losses > 4) {
          events.push_back({"drop_burst", std::to_string(c.client_reported_losses - s.last_losses)});
        }
        const auto frames = static_cast<std::uint64_t>(c.frames_sent);
        const auto bytes = static_cast<std::uint64_t>(c.bytes_sent_total);
        if (frames > s.last_frames_sent) {
          s.stall_count = 0;
          if (s.stalled) {
            s.stalled = false;
            events.push_back({"recovery", {}});
          }
        } else {
          ++s.stall_count;
          if (!s.stalled && s.stall_count > 1) {
            s.stalled = true;
            events.push_back({"stall", {}});
          }
        }
        // The interval comes from the steady clock: a step of the system
        // clock would spoil the rates and, through them, the jitter for good.
        const double elapsed = steady_seconds - s.last_steady_seconds;
        if (s.last_time_unix > 0 && elapsed > 0.01 && frames >= s.last_frames_sent && bytes >= s.last_bytes_sent) {
          const auto f = static_cast<double>(frames - s.last_frames_sent);
          const auto b = static_cast<double>(bytes - s.last_bytes_sent);
          s.actual_fps = f / elapsed;
          s.actual_bitrate_kbps = b * 8 / (elapsed * 1000);
          if (f > 0) {
            const double interval = elapsed * 1000 / f;
            const auto n = s.interval_count + 1;
            const double d = interval - s.interval_mean_ms;
            s.interval_mean_ms += d / n;
            s.interval_m2 += (interval - s.interval_mean_ms) * d;
            s.interval_count = n;
            s.frame_interval_jitter_ms = n > 1 ? std::sqrt(s.interval_m2 / (n - 1)) : 0;
          }
        }
        s.last_frames_sent = frames;
        s.last_bytes_sent = bytes;
        s.last_losses = c.client_reported_losses;
        s.last_time_unix = time_unix;
        s.last_steady_seconds = steady_seconds;
        fps = s.actual_fps;
        kbps = s.actual_bitrate_kbps;
        jitter = s.frame_interval_jitter_ms;
      }
      for (auto &e : events) {
        record_event({c.session_uuid, time_unix, std::move(e.event_type), std::move(e.payload)});
      }
      writer::write_cmd_t command;
      command.kind = writer::cmd_kind_e::sample;
      auto &x = command.sample;
      x.session_uuid = c.session_uuid;
      x.timestamp_unix = time_unix > 0 ? time_unix : detail::now_unix();
      x.bytes_sent_total = c.bytes_sent_total;
      x.packets_sent_video = c.packets_sent_video;
      x.frames_sent = c.frames_sent;
      x.last_frame_index = c.last_frame_index;
      x.video_dropped = c.video_dropped;
      x.audio_dropped = c.audio_dropped;
      x.client_reported_losses = c.client_reported_losses;
      x.idr_requests = c.idr_requests;
      x.ref_invalidations = c.ref_invalidations;
      x.encode_latency_ms = c.encode_latency_ms;
      x.actual_fps = fps;
      x.actual_bitrate_kbps = kbps;
      x.frame_interval_jitter_ms = jitter;
      x.host_cpu_percent = host.cpu_percent;
      x.host_gpu_percent = host.gpu_percent;
      x.host_gpu_encoder_percent = host.gpu_encoder_percent;
      x.host_ram_percent = percent_of(host.ram_used_bytes, host.ram_total_bytes);
      x.host_vram_percent = percent_of(host.vram_used_bytes, host.vram_total_bytes);
      x.host_cpu_temp_c = host.cpu_temp_c;
      x.host_gpu_temp_c = host.gpu_temp_c;
      x.host_net_rx_bps = host.net_rx_bps;
      x.host_net_tx_bps = host.net_tx_bps;
      writer::enqueue(std::move(command));
    }

    void sample_once() {
      const double time_unix = detail::now_unix();
      const double steady = steady_seconds_now();
      const auto sources = detail::current_sources();
      const auto host = sources.host_readings ? sources.host_readings() : platf::host_stats_sample_t {};
      if (sources.stream_sessions) {
        const auto streams = sources.stream_sessions();
        const auto registry = snapshot_registry();
        for (const auto &reading : streams) {
          if (registry.count(reading.uuid)) {
            classify_events(counters_of(reading), host, time_unix, steady);
          }
        }
      }
      if (sources.preview_sessions) {
        const auto previews = sources.preview_sessions();
        const auto registry = snapshot_registry();
        const auto now = std::chrono::steady_clock::now();
        for (const auto &reading : previews) {
          if (registry.count(reading.id)) {
            classify_events(counters_of(reading, now), host, time_unix, steady);
          }
        }
      }
    }

    void run() {
      while (running.load()) {
        if (detail::registered_count() > 0 && is_enabled()) {
          sample_once();
        }
        std::unique_lock lk {sleep_mutex};
        sleep_cv.wait_for(lk, period, [] {
          return !running.load();
        });
      }
    }

  }  // namespace sampler

  namespace detail {
    void forget_sampler_state(const std::string &uuid) {
      std::lock_guard lk {sampler::states_mutex};
      sampler::session_states.erase(uuid);
    }

    void clear_sampler_states() {
      std::lock_guard lk {sampler::states_mutex};
      sampler::session_states.clear();
    }
  }  // namespace detail

  std::optional<sampler_stats_t> sampler_stats_for(const std::string &uuid) {
    std::lock_guard lk {sampler::states_mutex};
    auto found = sampler::session_states.find(uuid);
    if (found == sampler::session_states.end()) {
      return std::nullopt;
    }
    return sampler_stats_t {found->second.actual_fps, found->second.actual_bitrate_kbps, found->second.frame_interval_jitter_ms};
  }

  void start_sampler() {
    bool expected = false;
    if (!sampler::running.compare_exchange_strong(expected, true)) {
      return;
    }
    sampler::worker = std::thread {sampler::run};
    pthread_setname_np(sampler::worker.native_handle(), "history_sample");
  }

  void stop_sampler() {
    {
      std::lock_guard lk {sampler::sleep_mutex};
      sampler::running.store(false);
    }
    sampler::sleep_cv.notify_all();
    if (sampler::worker.joinable()) {
      sampler::worker.join();
    }
    detail::clear_sampler_states();
    detail::clear_registry();
  }

}  // namespace session_history
