// The CUDA runtime as the RGBA-to-NV12 converter reaches it: a small table of
// the runtime calls it makes and the launch of its kernel. The host's table
// needs the runtime library and the kernel built for the GPU; tests install a
// CPU version of the kernel contract in its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cuda::rt {

  using error_t = int;  // 0: success
  using stream_t = void *;
  using array_t = void *;  // a 2-D array of four 8-bit channels
  using texture_t = std::uint64_t;

  struct dim3_t {
    unsigned x = 1;
    unsigned y = 1;
    unsigned z = 1;
  };

  enum class copy_kind_e : int {
    host_to_device = 1,
    device_to_device = 3,
  };

  // Region of the output frame that receives the picture (kernel argument).
  struct viewport_t {
    std::int32_t width;
    std::int32_t height;
    std::int32_t offset_x;
    std::int32_t offset_y;
  };

  // The kernel's arguments in its own order.
  struct nv12_args_t {
    texture_t texture;
    std::uint8_t *y;
    std::uint8_t *uv;
    std::uint32_t y_pitch;
    std::uint32_t uv_pitch;
    float scale;
    viewport_t viewport;
    const void *color;  // 64-byte colour block in device memory
  };

  struct runtime_t {
    error_t (*get_device)(int *device);
    // Threads and resident blocks per multiprocessor of a device.
    error_t (*get_multiprocessor_limits)(int device, int *max_threads, int *max_blocks);
    error_t (*malloc)(void **ptr, std::size_t bytes);
    error_t (*free)(void *ptr);
    error_t (*memcpy)(void *dst, const void *src, std::size_t bytes, copy_kind_e kind);
    error_t (*malloc_array)(array_t *array, std::size_t width, std::size_t height);
    error_t (*free_array)(array_t array);
    // Clamp addressing, normalised-float reads, texel coordinates.
    error_t (*create_texture)(texture_t *texture, array_t array, bool linear);
    error_t (*destroy_texture)(texture_t texture);
    error_t (*memcpy_2d_to_array)(array_t dst, const void *src, std::size_t src_pitch, std::size_t width_bytes, std::size_t height, copy_kind_e kind);
    error_t (*stream_create)(stream_t *stream);
    error_t (*stream_create_with_flags)(stream_t *stream, unsigned flags);
    error_t (*stream_destroy)(stream_t stream);
    // Launches RGBA_to_NV12; errors show in get_last_error.
    void (*launch_rgba_to_nv12)(dim3_t grid, dim3_t block, stream_t stream, const nv12_args_t &args);
    error_t (*get_last_error)();
    const char *(*error_name)(error_t error);
    const char *(*error_string)(error_t error);
  };

  // The process-wide runtime; null when this host has none.
  const runtime_t *runtime();

  // Replaces the runtime (tests); returns the previous one.
  const runtime_t *install(const runtime_t *runtime);

}  // namespace cuda::rt

namespace cuda {

  // Logs `context`, the runtime's error name, ':' and its description; -1.
  // Called with non-zero results only.
  int check_cuda_result(rt::error_t result, std::string_view context);

}  // namespace cuda
