// The RGBA-to-NV12 kernel and the runtime table that reaches it through the
// CUDA runtime library. Built only when a CUDA compiler is configured; the
// host then starts with this table as its runtime.
#include <cuda_runtime.h>

#include <cstdint>

#include "platform/linux/graphics/cuda_runtime.h"
#include "platform/linux/graphics/nv12_block.h"

namespace cuda {

  namespace {
    // Captures deliver B, G, R, A bytes: the texel's x is blue.
    struct texture_sample_t {
      cudaTextureObject_t texture;

      __device__ void operator()(float x, float y, float rgb[3]) const {
        const float4 texel = tex2D<float4>(texture, x, y);
        rgb[0] = texel.z;
        rgb[1] = texel.y;
        rgb[2] = texel.x;
      }
    };
  }  // namespace

  __global__ void RGBA_to_NV12(cudaTextureObject_t texture, std::uint8_t *y_plane, std::uint8_t *uv_plane, std::uint32_t y_pitch, std::uint32_t uv_pitch, float scale, rt::viewport_t viewport, const nv12::color_t *color) {
    const unsigned x = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned y = blockIdx.y;
    nv12::convert_block(x, y, y_plane, uv_plane, y_pitch, uv_pitch, scale, viewport, *color, texture_sample_t {texture});
  }

}  // namespace cuda

namespace cuda::rt {

  static_assert(sizeof(texture_t) == sizeof(cudaTextureObject_t));
  static_assert(int(copy_kind_e::host_to_device) == int(cudaMemcpyHostToDevice));
  static_assert(int(copy_kind_e::device_to_device) == int(cudaMemcpyDeviceToDevice));

  namespace {

    error_t get_device(int *device) {
      return cudaGetDevice(device);
    }

    error_t get_multiprocessor_limits(int device, int *max_threads, int *max_blocks) {
      if (const auto e = cudaDeviceGetAttribute(max_threads, cudaDevAttrMaxThreadsPerMultiProcessor, device)) {
        return e;
      }
      return cudaDeviceGetAttribute(max_blocks, cudaDevAttrMaxBlocksPerMultiprocessor, device);
    }

    error_t device_malloc(void **ptr, std::size_t bytes) {
      return cudaMalloc(ptr, bytes);
    }

    error_t device_free(void *ptr) {
      return cudaFree(ptr);
    }

    error_t device_memcpy(void *dst, const void *src, std::size_t bytes, copy_kind_e kind) {
      return cudaMemcpy(dst, src, bytes, cudaMemcpyKind(kind));
    }

    error_t malloc_array(array_t *array, std::size_t width, std::size_t height) {
      const auto format = cudaCreateChannelDesc(8, 8, 8, 8, cudaChannelFormatKindUnsigned);
      cudaArray_t made = nullptr;
      const auto e = cudaMallocArray(&made, &format, width, height, cudaArrayDefault);
      *array = made;
      return e;
    }

    error_t free_array(array_t array) {
      return cudaFreeArray(static_cast<cudaArray_t>(array));
    }

    error_t create_texture(texture_t *texture, array_t array, bool linear) {
      cudaResourceDesc resource {};
      resource.resType = cudaResourceTypeArray;
      resource.res.array.array = static_cast<cudaArray_t>(array);

      cudaTextureDesc desc {};
      desc.addressMode[0] = cudaAddressModeClamp;
      desc.addressMode[1] = cudaAddressModeClamp;
      desc.filterMode = linear ? cudaFilterModeLinear : cudaFilterModePoint;
      desc.readMode = cudaReadModeNormalizedFloat;
      desc.normalizedCoords = 0;

      cudaTextureObject_t made = 0;
      const auto e = cudaCreateTextureObject(&made, &resource, &desc, nullptr);
      *texture = made;
      return e;
    }

    error_t destroy_texture(texture_t texture) {
      return cudaDestroyTextureObject(texture);
    }

    error_t memcpy_2d_to_array(array_t dst, const void *src, std::size_t src_pitch, std::size_t width_bytes, std::size_t height, copy_kind_e kind) {
      return cudaMemcpy2DToArray(static_cast<cudaArray_t>(dst), 0, 0, src, src_pitch, width_bytes, height, cudaMemcpyKind(kind));
    }

    error_t stream_create(stream_t *stream) {
      cudaStream_t made = nullptr;
      const auto e = cudaStreamCreate(&made);
      *stream = made;
      return e;
    }

    error_t stream_create_with_flags(stream_t *stream, unsigned flags) {
      cudaStream_t made = nullptr;
      const auto e = cudaStreamCreateWithFlags(&made, flags);
      *stream = made;
      return e;
    }

    error_t stream_destroy(stream_t stream) {
      return cudaStreamDestroy(static_cast<cudaStream_t>(stream));
    }

    void launch_rgba_to_nv12(dim3_t grid, dim3_t block, stream_t stream, const nv12_args_t &a) {
      RGBA_to_NV12<<<dim3 {grid.x, grid.y, grid.z}, dim3 {block.x, block.y, block.z}, 0, static_cast<cudaStream_t>(stream)>>>(
        a.texture, a.y, a.uv, a.y_pitch, a.uv_pitch, a.scale, a.viewport, static_cast<const nv12::color_t *>(a.color)
      );
    }

    error_t get_last_error() {
      return cudaGetLastError();
    }

    const char *error_name(error_t error) {
      return cudaGetErrorName(cudaError_t(error));
    }

    const char *error_string(error_t error) {
      return cudaGetErrorString(cudaError_t(error));
    }

  }  // namespace

  extern const runtime_t gpu_runtime;
  const runtime_t gpu_runtime {
    get_device,
    get_multiprocessor_limits,
    device_malloc,
    device_free,
    device_memcpy,
    malloc_array,
    free_array,
    create_texture,
    destroy_texture,
    memcpy_2d_to_array,
    stream_create,
    stream_create_with_flags,
    stream_destroy,
    launch_rgba_to_nv12,
    get_last_error,
    error_name,
    error_string,
  };

}  // namespace cuda::rt
