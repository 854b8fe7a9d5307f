// One 1280x720 4:2:0 frame through the wavelet codec's GPU context on
// lavapipe (the tests' layer shows it as the capture GPU, subgroups of 16
// lanes): upload, conversion, the coding passes within a 20 Mbit/s budget at
// 60 frames per second, read-back and packets. Timed alternately in each
// iteration against one bare dispatch of a trivial shader with one
// invocation per sample of the same planes, submitted and waited for on a
// device of its own (goal: `ratio` at most 40). When the context goes, its
// device prints the GPU time of each pass ("Timestamp tag report").
// Lavapipe gives ratios only; absolute figures need a real GPU.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/vk_test_layer/vk_test_layer.h"
#include "video/wavelet_codec.h"
#include "wavelet_bench_device.h"

namespace {
#include "squares.comp.spv.h"
}  // namespace

namespace {

  namespace lg = sablewave::linux_gpu;
  using clock_type = std::chrono::steady_clock;

  constexpr int frame_width = 1280;
  constexpr int frame_height = 720;
  constexpr std::uint32_t samples = frame_width * frame_height * 3 / 2;
  constexpr std::uint64_t budget = 41664;  // 20000 kbit/s at 1/60 s

  // Lavapipe as the capture GPU, without the validation layer.
  void use_disguised_lavapipe() {
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    setenv("LP_NATIVE_VECTOR_WIDTH", "512", 1);
    setenv("VK_LAYER_PATH", vk_test_layer::manifest_dir, 1);
    setenv("VK_INSTANCE_LAYERS", vk_test_layer::layer_name, 1);
    setenv("QUILLMERE_VK_LAYER_DISGUISE", "capture", 1);
    unsetenv("VK_LOADER_LAYERS_ENABLE");
  }

  // B, G, R, X: gradients under a checkerboard, so every band holds detail.
  std::vector<std::uint8_t> picture() {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(4) * frame_width * frame_height);
    for (int y = 0; y < frame_height; ++y) {
      for (int x = 0; x < frame_width; ++x) {
        auto *p = &px[4 * (static_cast<std::size_t>(y) * frame_width + x)];
        p[0] = static_cast<std::uint8_t>(40 + (x * 3 + y) % 180);
        p[1] = static_cast<std::uint8_t>(((x / 16 + y / 16) % 2) ? 200 : 30);
        p[2] = static_cast<std::uint8_t>(16 + (y * 2) % 220);
      }
    }
    return px;
  }

  void gpu_encode_1280x720(benchmark::State &state) {
    use_disguised_lavapipe();
    // The bare side: the kernel over one word per sample, on a device of
    // its own.
    wavelet_bench::bench_device_t plain;
    if (!plain.open({std::begin(wavelet_squares_spirv), std::end(wavelet_squares_spirv)}, 4 * samples, Vulkan::BufferDomain::Device)) {
      state.SkipWithError("lavapipe is not available");
      return;
    }
    wavelet_bench::bare_t bare {*plain.device};
    const auto dispatch_and_wait = [&] {
      bare.begin();
      plain.kernel.bind(bare.cmd);
      plain.kernel.dispatch(bare.cmd, samples);
      bare.submit_and_wait();
    };
    auto config = sablewave::host::make_encoder_config({frame_width, frame_height, false, 1, false, 8});
    config.render_node = "/dev/null";
    std::string error;
    auto core = lg::core_t::create(config, error);
    if (!core) {
      state.SkipWithError(error.c_str());
      return;
    }
    const auto px = picture();
    lg::frame_t frame;
    frame.pixels = px.data();
    frame.width = frame_width;
    frame.height = frame_height;
    frame.row_pitch = 4 * frame_width;
    std::vector<std::uint8_t> bytes;
    std::vector<lg::packet_t> packets;
    // The programs are compiled at their first dispatch; that is not timed.
    for (int i = 0; i < 3; ++i) {
      core->encode_frame(frame, budget, 0xFFFFFFFFu, bytes, packets, error);
      dispatch_and_wait();
    }
    double work_s = 0, bare_s = 0;
    for (auto _ : state) {
      const auto t0 = clock_type::now();
      if (!core->encode_frame(frame, budget, 0xFFFFFFFFu, bytes, packets, error)) {
        state.SkipWithError(error.c_str());
        break;
      }
      const auto t1 = clock_type::now();
      dispatch_and_wait();
      const auto t2 = clock_type::now();
      work_s += std::chrono::duration<double>(t1 - t0).count();
      bare_s += std::chrono::duration<double>(t2 - t1).count();
      state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    state.counters["ratio"] = bare_s > 0 ? work_s / bare_s : 0;
    state.counters["bare_ms"] = benchmark::Counter(bare_s * 1e3 / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations())));
    state.counters["frame_bytes"] = static_cast<double>(bytes.size());
    // The context's device prints its tag report as it goes.
    core.reset();
  }

}  // namespace

BENCHMARK(gpu_encode_1280x720)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(40);
