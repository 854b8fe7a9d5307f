// A CPU version of the CUDA runtime table and of the RGBA_to_NV12 kernel
// contract, for hosts without a GPU: arrays and device memory are host
// memory, textures sample them as the hardware does (clamped; point or
// bilinear over texel centres; normalised floats), and the kernel runs each
// thread of the launch grid in turn. Pixels are B, G, R, A bytes, as every
// capture delivers them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/graphics/cuda_runtime.h"
#include "platform/linux/graphics/nv12_block.h"

namespace cuda_cpu {

  using namespace cuda::rt;

  struct array_t {
    std::size_t width;  // elements of four bytes
    std::size_t height;
    std::vector<std::uint8_t> data;
  };

  struct texture_t {
    array_t *array;
    bool linear;
  };

  // What the tests script and read back.
  struct state_t {
    std::mutex mutex;
    std::map<std::string, error_t> failures;  // call name -> its result
    error_t last_error = 0;
    int launches = 0;
    dim3_t last_grid;
    dim3_t last_block;
    bool last_linear = false;
    int arrays = 0;  // alive
    int textures = 0;  // alive
    int streams = 0;  // alive
    int max_threads = 2048;
    int max_blocks = 32;
  };

  inline state_t &state() {
    static state_t s;
    return s;
  }

  inline error_t scripted(const char *name) {
    auto &s = state();
    std::lock_guard lk {s.mutex};
    auto it = s.failures.find(name);
    return it == s.failures.end() ? 0 : it->second;
  }

#define CPU_RT_HOOK(name) \
  if (error_t scripted_ = scripted(name)) { \
    return scripted_; \
  }

  // One channel of texel (x, y), clamped to the array.
  inline float texel(const array_t &a, long x, long y, int channel) {
    x = std::clamp<long>(x, 0, long(a.width) - 1);
    y = std::clamp<long>(y, 0, long(a.height) - 1);
    return float(a.data[(std::size_t(y) * a.width + std::size_t(x)) * 4 + std::size_t(channel)]) / 255.0f;
  }

  // tex2D at texel coordinates (x, y): B, G, R of the sample.
  inline void sample(const texture_t &t, float x, float y, float bgr[3]) {
    for (int c = 0; c < 3; ++c) {
      if (!t.linear) {
        bgr[c] = texel(*t.array, long(std::floor(x)), long(std::floor(y)), c);
        continue;
      }
      const float fx = x - 0.5f;
      const float fy = y - 0.5f;
      const long x0 = long(std::floor(fx));
      const long y0 = long(std::floor(fy));
      const float ax = fx - float(x0);
      const float ay = fy - float(y0);
      const float top = texel(*t.array, x0, y0, c) * (1 - ax) + texel(*t.array, x0 + 1, y0, c) * ax;
      const float bottom = texel(*t.array, x0, y0 + 1, c) * (1 - ax) + texel(*t.array, x0 + 1, y0 + 1, c) * ax;
      bgr[c] = top * (1 - ay) + bottom * ay;
    }
  }

  // The kernel contract: each thread of the launch grid in turn, through the
  // per-thread arithmetic the GPU kernel runs too.
  inline void rgba_to_nv12(dim3_t grid, dim3_t block, stream_t, const nv12_args_t &a) {
    auto &s = state();
    {
      std::lock_guard lk {s.mutex};
      ++s.launches;
      s.last_grid = grid;
      s.last_block = block;
      s.last_linear = reinterpret_cast<const texture_t *>(a.texture)->linear;
    }
    const auto &t = *reinterpret_cast<const texture_t *>(a.texture);
    cuda::nv12::color_t color;
    std::memcpy(&color, a.color, sizeof(color));
    const auto rgb_at = [&t](float x, float y, float rgb[3]) {
      float bgr[3];
      sample(t, x, y, bgr);
      rgb[0] = bgr[2];
      rgb[1] = bgr[1];
      rgb[2] = bgr[0];
    };
    for (unsigned y = 0; y < grid.y; ++y) {
      for (unsigned x = 0; x < grid.x * block.x; ++x) {
        cuda::nv12::convert_block(x, y, a.y, a.uv, a.y_pitch, a.uv_pitch, a.scale, a.viewport, color, rgb_at);
      }
    }
  }

  inline const runtime_t &runtime() {
    static const runtime_t table {
      [](int *device) -> error_t {
        CPU_RT_HOOK("get_device");
        *device = 0;
        return 0;
      },
      [](int, int *max_threads, int *max_blocks) -> error_t {
        CPU_RT_HOOK("get_multiprocessor_limits");
        std::lock_guard lk {state().mutex};
        *max_threads = state().max_threads;
        *max_blocks = state().max_blocks;
        return 0;
      },
      [](void **ptr, std::size_t bytes) -> error_t {
        CPU_RT_HOOK("malloc");
        *ptr = std::calloc(1, bytes);
        return *ptr ? 0 : 2;
      },
      [](void *ptr) -> error_t {
        std::free(ptr);
        return 0;
      },
      [](void *dst, const void *src, std::size_t bytes, copy_kind_e) -> error_t {
        CPU_RT_HOOK("memcpy");
        std::memcpy(dst, src, bytes);
        return 0;
      },
      [](cuda::rt::array_t *array, std::size_t width, std::size_t height) -> error_t {
        CPU_RT_HOOK("malloc_array");
        *array = new array_t {width, height, std::vector<std::uint8_t>(width * height * 4)};
        std::lock_guard lk {state().mutex};
        ++state().arrays;
        return 0;
      },
      [](cuda::rt::array_t array) -> error_t {
        delete static_cast<array_t *>(array);
        std::lock_guard lk {state().mutex};
        --state().arrays;
        return 0;
      },
      [](cuda::rt::texture_t *texture, cuda::rt::array_t array, bool linear) -> error_t {
        CPU_RT_HOOK(linear ? "create_texture_linear" : "create_texture_point");
        *texture = reinterpret_cast<std::uint64_t>(new texture_t {static_cast<array_t *>(array), linear});
        std::lock_guard lk {state().mutex};
        ++state().textures;
        return 0;
      },
      [](cuda::rt::texture_t texture) -> error_t {
        delete reinterpret_cast<texture_t *>(texture);
        std::lock_guard lk {state().mutex};
        --state().textures;
        return 0;
      },
      [](cuda::rt::array_t dst, const void *src, std::size_t src_pitch, std::size_t width_bytes, std::size_t height, copy_kind_e) -> error_t {
        CPU_RT_HOOK("memcpy_2d_to_array");
        auto *a = static_cast<array_t *>(dst);
        if (width_bytes > a->width * 4 || height > a->height || src_pitch < width_bytes) {
          return 1;  // invalid value
        }
        for (std::size_t row = 0; row < height; ++row) {
          std::memcpy(a->data.data() + row * a->width * 4, static_cast<const std::uint8_t *>(src) + row * src_pitch, width_bytes);
        }
        return 0;
      },
      [](stream_t *stream) -> error_t {
        CPU_RT_HOOK("stream_create");
        *stream = new int {0};
        std::lock_guard lk {state().mutex};
        ++state().streams;
        return 0;
      },
      [](stream_t *stream, unsigned flags) -> error_t {
        CPU_RT_HOOK("stream_create_with_flags");
        *stream = new int {int(flags)};
        std::lock_guard lk {state().mutex};
        ++state().streams;
        return 0;
      },
      [](stream_t stream) -> error_t {
        delete static_cast<int *>(stream);
        std::lock_guard lk {state().mutex};
        --state().streams;
        return 0;
      },
      [](dim3_t grid, dim3_t block, stream_t stream, const nv12_args_t &args) {
        if (error_t e = scripted("launch")) {
          std::lock_guard lk {state().mutex};
          state().last_error = e;
          return;
        }
        rgba_to_nv12(grid, block, stream, args);
      },
      []() -> error_t {
        std::lock_guard lk {state().mutex};
        return std::exchange(state().last_error, 0);
      },
      [](error_t e) -> const char * {
        return e == 1 ? "cudaErrorInvalidValue" : e == 2 ? "cudaErrorMemoryAllocation" : e == 98 ? "cudaErrorInvalidDeviceFunction" : "cudaErrorUnknown";
      },
      [](error_t e) -> const char * {
        return e == 1 ? "invalid argument" : e == 2 ? "out of memory" : e == 98 ? "invalid device function" : "unknown error";
      },
    };
    return table;
  }

  // Installs the CPU runtime for a scope, with fresh scripts.
  class installed_t {
  public:
    installed_t() {
      {
        std::lock_guard lk {state().mutex};
        state().failures.clear();
        state().launches = 0;
        state().last_error = 0;
        state().max_threads = 2048;
        state().max_blocks = 32;
      }
      previous_ = cuda::rt::install(&runtime());
    }

    ~installed_t() { cuda::rt::install(previous_); }

    installed_t(const installed_t &) = delete;
    installed_t &operator=(const installed_t &) = delete;

    void fail(const std::string &name, error_t result) {
      std::lock_guard lk {state().mutex};
      state().failures[name] = result;
    }

  private:
    const runtime_t *previous_;
  };

#undef CPU_RT_HOOK

}  // namespace cuda_cpu
