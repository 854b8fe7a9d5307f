// Run-time loading of libgbm. Written only during start-up (platf::init).
#include "platform/linux/graphics/gbm.h"

#include "platform/linux/services.h"

namespace gbm {

  create_device_fn gbm_create_device = nullptr;
  device_destroy_fn gbm_device_destroy = nullptr;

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
                                     })) {
      return -1;
    }
    is_loaded = true;
    return 0;
  }

}  // namespace gbm
