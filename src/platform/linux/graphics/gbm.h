// The two GBM entry points used by the KMS, VAAPI and CUDA paths, loaded at
// run time; null until loaded.
#pragma once

struct gbm_device;

namespace gbm {

  using create_device_fn = gbm_device *(*) (int fd);
  using device_destroy_fn = void (*)(gbm_device *device);

  extern create_device_fn gbm_create_device;
  extern device_destroy_fn gbm_device_destroy;

  // True once both entry points were resolved.
  bool loaded();

  // Opens libgbm (once) and resolves both entry points unless already done;
  // failures are logged by the library loader. 0 when loaded, -1 otherwise.
  int init();

}  // namespace gbm
