// The real host program on a wlroots desktop without a GPU: headless sway
// on pixman (its screen copy offers shared memory only) with one 1280x720
// output at 60 Hz, fully covered by a client that paints a new flat colour
// on every frame callback (moving) or once (still). The tests' stream client
// pairs with a PIN, streams 1280x720 at 60 fps and decodes every picture.
// Over 10 s after 3 s of start-up: pictures per second at the client, and
// distinct pictures per second (a picture whose colour differs from the one
// before; goal for the moving desktop: at least 59), with the painter's own
// rate beside them; moving:2 is the painter's rate with no host at all.
// QUILLMERE_BENCH_HOST names another host program to
// measure (an earlier build) in place of this build's.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform_capture/sway_session.h"
#include "pulse_daemon.h"
#include "stream_host.h"
#include "support/stream_client.h"
#include "wayland_painter.h"

namespace {

  using namespace std::chrono_literals;

  // Counts decoded pictures whose mean colour in the middle differs from
  // the picture before by more than a codec's error on a flat colour.
  struct distinct_counter_t {
    void see(const test_support::decoded_frame_t &picture) {
      long sum[3] {0, 0, 0};
      int n = 0;
      for (int y = picture.height / 4; y < picture.height * 3 / 4; y += 8) {
        for (int x = picture.width / 4; x < picture.width * 3 / 4; x += 8) {
          const auto *p = &picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3];
          for (int c = 0; c < 3; ++c) {
            sum[c] += p[c];
          }
          ++n;
        }
      }
      if (n == 0) {
        return;
      }
      std::lock_guard lock {mutex};
      bool differs = !seen;
      for (int c = 0; c < 3; ++c) {
        const int mean = static_cast<int>(sum[c] / n);
        differs = differs || std::abs(mean - last[c]) > 6;
        last[c] = mean;
      }
      seen = true;
      ++pictures;
      if (differs) {
        ++distinct;
      }
    }

    std::pair<std::uint64_t, std::uint64_t> counts() {
      std::lock_guard lock {mutex};
      return {pictures, distinct};
    }

    std::mutex mutex;
    bool seen = false;  // guarded by mutex
    int last[3] {0, 0, 0};  // guarded by mutex
    std::uint64_t pictures = 0;  // guarded by mutex
    std::uint64_t distinct = 0;  // guarded by mutex
  };

  // Arg: 1 moving, 0 still, 2 moving with no host (the compositor's own
  // rate: headless sway's frame timer counts from the end of each frame's
  // work, a screen copy's included, so a host that copies every frame lowers
  // what the painter can reach there; a real output's page flips do not).
  void wlr_stream(benchmark::State &state) {
    if (!wayland_test::sway_session_t::available()) {
      state.SkipWithError("sway is not installed");
      return;
    }
    audio_test::pulse_daemon_t pulse;
    if (const auto why = pulse.start(); !why.empty()) {
      state.SkipWithError(why.c_str());
      return;
    }
    const bool moving = state.range(0) != 0;
    const bool alone = state.range(0) == 2;
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    double fps_sum = 0;
    double distinct_sum = 0;
    double painted_sum = 0;
    for (auto _ : state) {
      wayland_test::sway_session_t sway;
      if (!sway.start()) {
        state.SkipWithError(("sway: " + sway.error()).c_str());
        return;
      }
      const auto dir = sway.runtime_dir();
      const auto socket = dir + "/" + wayland_test::sway_session_t::socket_name;
      chmod(dir.c_str(), 0711);
      chmod(socket.c_str(), 0777);
      bench::wayland_painter_t painter {socket, moving, 1280, 720};
      if (!painter.start()) {
        state.SkipWithError(("painter: " + painter.error()).c_str());
        return;
      }
      if (alone) {
        std::this_thread::sleep_for(3s);
        const auto painted_before = painter.painted();
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(10s);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        painted_sum += static_cast<double>(painter.painted() - painted_before) / seconds;
        painter.stop();
        continue;
      }
      e2e::stream_host_options_t options;
      options.env["WAYLAND_DISPLAY"] = socket;
      for (const char *name : {"XDG_RUNTIME_DIR", "PULSE_CLIENTCONFIG"}) {
        if (const char *value = std::getenv(name)) {
          options.env[name] = value;
        }
      }
      options.unset_env = {"DISPLAY"};
      // Another build of the host to compare with (an earlier revision's).
      if (const char *program = std::getenv("QUILLMERE_BENCH_HOST")) {
        options.program = program;
      }
      e2e::stream_host_t host {"bench-wlr", options};
      if (!host.wait_serving()) {
        state.SkipWithError("the host did not start");
        return;
      }
      const std::string uniqueid = "WLRBENCH00000001";
      {
        const auto prompts = host.count("Please insert pin: ");
        test_support::pairing_client_t client {host.base(), identity, uniqueid, "Client", "4711"};
        auto first = std::async(std::launch::async, [&] { return client.getservercert(); });
        if (!host.wait_output("Please insert pin: ", 20s, prompts + 1) || !host.write_line("4711") || first.get().status_code != 200 || !client.finish() ||
            client.pairchallenge(host.https_port(), true).paired() != 1) {
          state.SkipWithError("pairing failed");
          return;
        }
      }
      auto options_stream = e2e::light_stream(host, identity, uniqueid, "Desktop");
      options_stream.width = 1280;
      options_stream.height = 720;
      options_stream.fps = 60;
      options_stream.bitrate_kbps = 10000;
      test_support::stream_client_t client {options_stream};
      auto counter = std::make_shared<distinct_counter_t>();
      client.on_picture([counter](const test_support::decoded_frame_t &picture) { counter->see(picture); });
      if (!client.connect()) {
        state.SkipWithError(("stream: " + client.error()).c_str());
        return;
      }
      std::this_thread::sleep_for(3s);
      const auto [pictures_before, distinct_before] = counter->counts();
      const auto painted_before = painter.painted();
      const auto from = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(10s);
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
      const auto [pictures_after, distinct_after] = counter->counts();
      const auto painted_after = painter.painted();
      client.stop();
      (void) host.stop();
      painter.stop();
      fps_sum += static_cast<double>(pictures_after - pictures_before) / seconds;
      distinct_sum += static_cast<double>(distinct_after - distinct_before) / seconds;
      painted_sum += static_cast<double>(painted_after - painted_before) / seconds;
    }
    const auto runs = static_cast<double>(state.iterations());
    state.counters["pictures_per_s"] = fps_sum / runs;
    state.counters["distinct_per_s"] = distinct_sum / runs;
    state.counters["painted_per_s"] = painted_sum / runs;
  }

}  // namespace

BENCHMARK(wlr_stream)->ArgName("moving")->Arg(1)->Arg(0)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
