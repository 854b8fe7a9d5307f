// Run-time loading of libgbm. Written only during start-up (platf::init).
#include "platform/linux/graphics/gbm.h"

#include "platform/linux/services.h"

namespace gbm {

  create_device_fn gbm_create_device = nullptr;
  device_destroy_fn gbm_device_destroy = nullptr;
  bo_create_fn gbm_bo_create = nullptr;
  bo_destroy_fn gbm_bo_destroy = nullptr;
  bo_get_fd_fn gbm_bo_get_fd = nullptr;
  bo_get_stride_fn gbm_bo_get_stride = nullptr;
  bo_get_modifier_fn gbm_bo_get_modifier = nullptr;

  namespace {
    void *library = nullptr;  // never closed
    bool is_loaded = false;
  }  // namespace

  bool loaded() {
    return is_loaded;
  }

  int init() {
    if (is_loaded) {
      return 0;
    }
    if (!library) {
      library = platf::open_first_library({"libgbm.so.1", "libgbm.so"});
      if (!library) {
        return -1;
      }
    }
    if (platf::load_symbols(library, {
                                       {"gbm_device_destroy", platf::slot(&gbm_device_destroy)},
                                       {"gbm_create_device", platf::slot(&gbm_create_device)},
                                       {"gbm_bo_create", platf::slot(&gbm_bo_create)},
                                       {"gbm_bo_destroy", platf::slot(&gbm_bo_destroy)},
                                       {"gbm_bo_get_fd", platf::slot(&gbm_bo_get_fd)},
                                       {"gbm_bo_get_stride", platf::slot(&gbm_bo_get_stride)},
                                       {"gbm_bo_get_modifier", platf::slot(&gbm_bo_get_modifier)},
                                     })) {
      return -1;
    }
    is_loaded = true;
    return 0;
  }

}  // namespace gbm
