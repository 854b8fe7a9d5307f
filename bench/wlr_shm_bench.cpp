// A 1920x1080 frame of the wlroots capture in shared memory: the copy from
// the compositor's buffer (a memfd mapped as the capture maps it) into the
// capture image, against a bare memcpy of the same bytes between the same
// kinds of memory, alternating in each iteration (target for the plain
// XRGB8888 frame: at most 1.2x the memcpy's CPU time). A y-inverted frame
// and a red-first (XBGR8888) frame are measured beside it.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "cpu_time.h"
#include "platform/linux/capture/screencopy_frame.h"

namespace {

  constexpr std::int32_t width = 1920;
  constexpr std::int32_t height = 1080;
  constexpr std::size_t stride = width * 4;
  constexpr std::size_t frame_size = stride * height;

  // The compositor's side: a memfd mapping filled as a compositor would.
  struct shm_frame_t {
    shm_frame_t() {
      fd = memfd_create("wlr-shm-bench", MFD_CLOEXEC);
      if (fd < 0 || ftruncate(fd, frame_size) != 0) {
        return;
      }
      void *writable = mmap(nullptr, frame_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (writable == MAP_FAILED) {
        return;
      }
      auto *bytes = static_cast<std::uint8_t *>(writable);
      for (std::size_t i = 0; i < frame_size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
      }
      munmap(writable, frame_size);
      // Read-only, as the capture maps the buffer it hands the compositor.
      void *readable = mmap(nullptr, frame_size, PROT_READ, MAP_SHARED, fd, 0);
      data = readable == MAP_FAILED ? nullptr : static_cast<const std::uint8_t *>(readable);
    }

    ~shm_frame_t() {
      if (data) {
        munmap(const_cast<std::uint8_t *>(data), frame_size);
      }
      if (fd >= 0) {
        close(fd);
      }
    }

    int fd = -1;
    const std::uint8_t *data = nullptr;
  };

  // arg 0: the wl_shm format; arg 1: y-inverted.
  void BM_shm_frame_copy(benchmark::State &state) {
    shm_frame_t frame;
    if (!frame.data) {
      state.SkipWithError("no memfd mapping");
      return;
    }
    const wl::shm_view_t view {frame.data, static_cast<std::uint32_t>(stride), static_cast<std::uint32_t>(state.range(0))};
    const bool y_invert = state.range(1) != 0;
    // The capture image and the copy's target, both touched once first.
    std::vector<std::uint8_t> image(frame_size, 1);
    std::vector<std::uint8_t> target(frame_size, 1);
    std::int64_t copy_ns = 0;
    std::int64_t memcpy_ns = 0;
    for (auto _ : state) {
      const auto t0 = bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      if (!wl::copy_shm_frame(view, y_invert, width, height, image.data(), stride)) {
        state.SkipWithError("copy refused");
        return;
      }
      benchmark::DoNotOptimize(image.data());
      const auto t1 = bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      std::memcpy(target.data(), frame.data, frame_size);
      benchmark::DoNotOptimize(target.data());
      const auto t2 = bench::cpu_ns(CLOCK_THREAD_CPUTIME_ID);
      copy_ns += t1 - t0;
      memcpy_ns += t2 - t1;
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["copy_cpu_us"] = benchmark::Counter(static_cast<double>(copy_ns) / 1000.0 / n);
    state.counters["memcpy_cpu_us"] = benchmark::Counter(static_cast<double>(memcpy_ns) / 1000.0 / n);
    state.counters["ratio"] = memcpy_ns > 0 ? static_cast<double>(copy_ns) / static_cast<double>(memcpy_ns) : 0.0;
  }

  BENCHMARK(BM_shm_frame_copy)
    ->ArgNames({"format", "y_invert"})
    ->Args({WL_SHM_FORMAT_XRGB8888, 0})
    ->Args({WL_SHM_FORMAT_XRGB8888, 1})
    ->Args({WL_SHM_FORMAT_XBGR8888, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
