// The entries of the CUDA driver interface the native encoder calls. The
// GPU layer loads the driver and fills one process-wide table; the table and
// the context outlive every encoder that uses them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cuda {

  using CUresult = int;  // 0 success
  using CUcontext = void *;
  using CUstream = void *;
  using CUdeviceptr = std::uint64_t;

  struct driver_table_t {
    CUresult (*cuCtxPushCurrent_v2)(CUcontext ctx) = nullptr;
    CUresult (*cuCtxPopCurrent_v2)(CUcontext *ctx) = nullptr;
    CUresult (*cuStreamSynchronize)(CUstream stream) = nullptr;
    CUresult (*cuMemAllocPitch_v2)(CUdeviceptr *ptr, std::size_t *pitch, std::size_t width_bytes, std::size_t height, unsigned int element_size) = nullptr;
    CUresult (*cuMemFree_v2)(CUdeviceptr ptr) = nullptr;
  };

}  // namespace cuda
