// The real host program streaming to 1, 2 and 4 clients at once over
// loopback: a private Xvfb with a moving picture and a PulseAudio daemon,
// the binary started without capabilities, each client paired with a PIN,
// launching or joining the Desktop application through HTTPS, RTSP and the
// ENet control stream, and receiving 1280x720 at 60 fps (shards opened,
// rebuilt and reassembled by the tests' stream client, not decoded). Over 5 s
// after 2 s of start-up: whole frames per client per second, and the host
// process's CPU time per delivered frame (the X server's apart).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "support/stream_client.h"

// Last: it brings Xlib through the moving picture.
#include "host_desktop.h"

namespace {

  using namespace std::chrono_literals;

  // Args: number of clients.
  void host_scale(benchmark::State &state) {
    auto &d = bench::host_desktop();
    if (!d.error.empty()) {
      state.SkipWithError(d.error.c_str());
      return;
    }
    const int count = static_cast<int>(state.range(0));
    static const std::vector<test_support::tls_identity_t> identities = [] {
      std::vector<test_support::tls_identity_t> all;
      for (int i = 0; i < 4; ++i) {
        all.push_back(test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"}));
      }
      return all;
    }();
    double fps_sum = 0;
    double fps_min = 1e9;
    double cpu_sum = 0;
    double x_cpu_sum = 0;
    double cores_sum = 0;
    for (auto _ : state) {
      e2e::stream_host_t host {"bench-scale", bench::host_options(d)};
      if (!host.wait_serving()) {
        state.SkipWithError("the host did not start");
        return;
      }
      std::vector<std::unique_ptr<test_support::stream_client_t>> clients;
      for (int i = 0; i < count; ++i) {
        const auto uniqueid = "BENCH00000000000" + std::to_string(i);
        if (!bench::pair(host, identities[static_cast<std::size_t>(i)], uniqueid)) {
          state.SkipWithError("pairing failed");
          return;
        }
        const auto options = bench::desktop_stream(host, identities[static_cast<std::size_t>(i)], uniqueid);
        auto client = std::make_unique<test_support::stream_client_t>(options);
        if (!client->connect() || !host.wait_output("New streaming session started [active sessions: " + std::to_string(i + 1) + "]", 15s)) {
          state.SkipWithError(("client " + std::to_string(i) + ": " + client->error()).c_str());
          return;
        }
        clients.push_back(std::move(client));
      }
      std::this_thread::sleep_for(2s);
      std::vector<std::uint64_t> before;
      for (auto &c : clients) {
        before.push_back(c->stats().frames_complete);
      }
      const auto from = std::chrono::steady_clock::now();
      const auto host_from = bench::process_cpu_ns(host.pid());
      const auto x_from = bench::process_cpu_ns(d.screen.server_pid());
      std::this_thread::sleep_for(5s);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      const auto host_cpu = bench::process_cpu_ns(host.pid()) - host_from;
      const auto x_cpu = bench::process_cpu_ns(d.screen.server_pid()) - x_from;
      std::uint64_t total = 0;
      double fps = 0;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        const auto n = clients[i]->stats().frames_complete - before[i];
        total += n;
        fps += static_cast<double>(n) / seconds;
        fps_min = std::min(fps_min, static_cast<double>(n) / seconds);
      }
      for (auto &c : clients) {
        c->stop();
      }
      clients.clear();
      (void) host.stop();
      fps_sum += fps / count;
      cpu_sum += total ? static_cast<double>(host_cpu) / 1e6 / static_cast<double>(total) : 0;
      x_cpu_sum += total ? static_cast<double>(x_cpu) / 1e6 / static_cast<double>(total) : 0;
      cores_sum += static_cast<double>(host_cpu) / 1e9 / seconds;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["fps_per_client"] = fps_sum / runs;
    state.counters["fps_slowest_client"] = fps_min;
    state.counters["host_cpu_ms_per_frame"] = cpu_sum / runs;
    state.counters["xserver_cpu_ms_per_frame"] = x_cpu_sum / runs;
    state.counters["host_cores_busy"] = cores_sum / runs;
  }

}  // namespace

BENCHMARK(host_scale)->ArgName("clients")->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
