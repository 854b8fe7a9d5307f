// The GBM entry points used by the KMS, VAAPI, CUDA and wlroots paths,
// loaded at run time; null until loaded.
#pragma once

#include <cstdint>

struct gbm_device;
struct gbm_bo;

namespace gbm {

  using create_device_fn = gbm_device *(*) (int fd);
  using device_destroy_fn = void (*)(gbm_device *device);

  using bo_create_fn = gbm_bo *(*) (gbm_device *device, std::uint32_t width, std::uint32_t height, std::uint32_t format, std::uint32_t flags);
  using bo_destroy_fn = void (*)(gbm_bo *bo);
  using bo_get_fd_fn = int (*)(gbm_bo *bo);
  using bo_get_stride_fn = std::uint32_t (*)(gbm_bo *bo);
  using bo_get_modifier_fn = std::uint64_t (*)(gbm_bo *bo);

  constexpr std::uint32_t bo_use_rendering = 1u << 2;  // GBM_BO_USE_RENDERING

  extern create_device_fn gbm_create_device;
  extern device_destroy_fn gbm_device_destroy;
  extern bo_create_fn gbm_bo_create;
  extern bo_destroy_fn gbm_bo_destroy;
  extern bo_get_fd_fn gbm_bo_get_fd;
  extern bo_get_stride_fn gbm_bo_get_stride;
  extern bo_get_modifier_fn gbm_bo_get_modifier;

  // True once every entry point was resolved.
  bool loaded();

  // Opens libgbm (once) and resolves the entry points unless already done;
  // failures are logged by the library loader. 0 when loaded, -1 otherwise.
  int init();

}  // namespace gbm
