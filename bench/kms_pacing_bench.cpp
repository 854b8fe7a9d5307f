// Presentation-paced KMS frame selection at 60 Hz fed by a virtual driver
// presenting at 120 Hz on the real clock, beside a bare clock_nanosleep loop
// at 60 Hz: delivery lateness (p50, p99) and CPU time per frame.
#include <benchmark/benchmark.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "platform/linux/capture/kms_presentation.h"

namespace {

  using namespace platf::kms;

  constexpr std::int64_t interval_ns = 16'666'666;
  constexpr std::int64_t source_period_ns = 8'333'333;
  constexpr int frames = 120;

  std::int64_t now_ns() {
    return to_ns(steady_clock::now());
  }

  void sleep_until_ns(std::int64_t when) {
    timespec ts {static_cast<time_t>(when / 1'000'000'000), static_cast<long>(when % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }

  // Presents every period from its start; a wait blocks until the next
  // presentation or the timeout, as the driver does.
  struct virtual_driver_t: presentation_transport_t {
    std::int64_t start = now_ns();

    std::uint64_t newest(std::int64_t t) const { return static_cast<std::uint64_t>((t - start) / source_period_ns) + 1; }

    std::int64_t time_of(std::uint64_t seq) const { return start + static_cast<std::int64_t>(seq - 1) * source_period_ns; }

    int wait(presentation_wait_t &r) override {
      const std::int64_t deadline = now_ns() + std::int64_t {r.timeout_ms} * 1'000'000;
      if (newest(now_ns()) <= r.sequence) {
        sleep_until_ns(std::min(deadline, time_of(r.sequence + 1)));
      }
      const auto seq = newest(now_ns());
      if (seq > r.sequence) {
        r.sequence = seq;
        r.timestamp_ns = time_of(seq);
        r.flags = 1;
      } else {
        r.flags = 2;
      }
      return 0;
    }

    int export_frame(presentation_frame_t &r) override {
      const auto seq = newest(now_ns());
      r.sequence = seq;
      r.timestamp_ns = time_of(seq);
      r.kind = 1;
      r.width = 1920;
      r.height = 1080;
      r.fourcc = 0x34325258;
      r.modifier = 0;
      r.plane_count = 1;
      r.pitches[0] = 1920 * 4;
      for (int i = 0; i < 4; ++i) {
        r.fds[i] = r.aux_fds[i] = -1;
      }
      r.fds[0] = eventfd(0, EFD_CLOEXEC);
      return 0;
    }

    int trace(presentation_trace_t &) override { return ENOTTY; }
  };

  std::int64_t percentile(std::vector<std::int64_t> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
  }

  void report(benchmark::State &state, const std::vector<std::int64_t> &lateness, std::int64_t cpu, std::size_t count) {
    state.counters["lateness_p50_us"] = static_cast<double>(percentile(lateness, 0.5)) / 1000.0;
    state.counters["lateness_p99_us"] = static_cast<double>(percentile(lateness, 0.99)) / 1000.0;
    state.counters["cpu_us_per_frame"] = count ? static_cast<double>(cpu) / 1000.0 / static_cast<double>(count) : 0;
  }

  void paced_selection_60hz(benchmark::State &state) {
    std::vector<std::int64_t> lateness;
    set_timing_trace_sink({[] { return true; }, [&](std::string_view line) {
                             if (!line.starts_with("kind=selection")) {
                               return;
                             }
                             const auto at = line.find(" delivery_lateness_ns=");
                             lateness.push_back(std::stoll(std::string {line.substr(at + 22)}));
                           }});
    std::int64_t cpu = 0;
    for (auto _ : state) {
      presentation_t p {1, std::make_unique<virtual_driver_t>()};
      if (p.start(interval_ns) != 0) {
        state.SkipWithError("the virtual driver did not start");
        break;
      }
      int delivered = 0;
      const auto cpu_before = bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      p.capture_presented_frame(
        [&](std::shared_ptr<platf::img_t> &&, bool captured) { return !captured || ++delivered < frames; },
        [](std::shared_ptr<platf::img_t> &img) {
          img = std::make_shared<platf::img_t>();
          return true;
        },
        false,
        [&p](const platf::image_pull_cb_t &pull, std::shared_ptr<platf::img_t> &img, std::chrono::milliseconds, bool) {
          if (!pull(img)) {
            return platf::capture_status_e::interrupted;
          }
          img->capture_timestamp = steady_clock::now();
          p.drop_latched();
          return platf::capture_status_e::ok;
        });
      cpu += bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_before;
    }
    set_timing_trace_sink({});
    // The first two deliveries go before any credit limits them.
    if (lateness.size() > 2) {
      lateness.erase(lateness.begin(), lateness.begin() + 2);
    }
    report(state, lateness, cpu, lateness.size());
  }

  void clock_nanosleep_60hz(benchmark::State &state) {
    std::vector<std::int64_t> lateness;
    std::int64_t cpu = 0;
    for (auto _ : state) {
      const auto cpu_before = bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      std::int64_t next = now_ns();
      for (int i = 0; i < frames; ++i) {
        next += interval_ns;
        sleep_until_ns(next);
        lateness.push_back(now_ns() - next);
      }
      cpu += bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID) - cpu_before;
    }
    report(state, lateness, cpu, lateness.size());
  }

}  // namespace

BENCHMARK(paced_selection_60hz)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(clock_nanosleep_60hz)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
