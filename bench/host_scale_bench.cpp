// The real host program streaming to 1, 2 and 4 clients at once over
// loopback: a private Xvfb with a moving picture and a PulseAudio daemon,
// the binary started without capabilities, each client paired with a PIN,
// launching or joining the Desktop application through HTTPS, RTSP and the
// ENet control stream, and receiving 1280x720 at 60 fps (shards opened,
// rebuilt and reassembled by the tests' stream client, not decoded). Over 5 s
// after 2 s of start-up: whole frames per client per second, and the host
// process's CPU time per delivered frame (the X server's apart).
#include <benchmark/benchmark.h>

#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cpu_time.h"
#include "pulse_daemon.h"
#include "stream_host.h"
#include "support/pairing_client.h"
#include "support/stream_client.h"

// Last: it brings Xlib, whose macros would break the headers above.
#include "moving_screen.h"

namespace {

  using namespace std::chrono_literals;


  // The desktop the host streams: the screen, its sound server.
  struct desktop_t {
    desktop_t() {
      if (!screen.ok()) {
        error = "Xvfb is not available";
        return;
      }
      error = pulse.start();
      screen.activate();
    }

    std::map<std::string, std::string> env() const {
      std::map<std::string, std::string> e {{"DISPLAY", std::getenv("DISPLAY")}};
      for (const char *name : {"XDG_RUNTIME_DIR", "PULSE_CLIENTCONFIG"}) {
        if (const char *value = std::getenv(name)) {
          e[name] = value;
        }
      }
      return e;
    }

    bench::moving_screen_t screen {1280, 720};
    audio_test::pulse_daemon_t pulse;
    std::string error;
  };

  desktop_t &desktop() {
    static desktop_t d;
    return d;
  }

  // Pairs `identity` as `uniqueid`, the PIN typed on the host's input.
  bool pair(e2e::stream_host_t &host, const test_support::tls_identity_t &identity, const std::string &uniqueid) {
    const auto prompts = host.count("Please insert pin: ");
    test_support::pairing_client_t client {host.base(), identity, uniqueid, "Client " + uniqueid, "4711"};
    auto first = std::async(std::launch::async, [&] {
      return client.getservercert();
    });
    if (!host.wait_output("Please insert pin: ", 20s, prompts + 1) || !host.write_line("4711")) {
      return false;
    }
    return first.get().status_code == 200 && client.finish() && client.pairchallenge(host.https_port(), true).paired() == 1;
  }

  // Args: number of clients.
  void host_scale(benchmark::State &state) {
    auto &d = desktop();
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
      e2e::stream_host_t host {"bench-scale", {}, d.env()};
      if (!host.wait_serving()) {
        state.SkipWithError("the host did not start");
        return;
      }
      std::vector<std::unique_ptr<test_support::stream_client_t>> clients;
      for (int i = 0; i < count; ++i) {
        const auto uniqueid = "BENCH00000000000" + std::to_string(i);
        if (!pair(host, identities[static_cast<std::size_t>(i)], uniqueid)) {
          state.SkipWithError("pairing failed");
          return;
        }
        test_support::stream_options_t options;
        options.https_port = host.https_port();
        options.identity = &identities[static_cast<std::size_t>(i)];
        options.uniqueid = uniqueid;
        options.width = 1280;
        options.height = 720;
        options.fps = 60;
        options.bitrate_kbps = 10000;
        options.packet_size = 1392;
        options.min_fec_packets = 2;
        options.decode_video = false;
        options.decode_audio = false;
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
