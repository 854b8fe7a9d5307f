// The process-wide CUDA runtime table and its result check. This host is
// built without the RGBA-to-NV12 kernel, so it has no runtime of its own
// until one is installed.
#include "platform/linux/graphics/cuda_runtime.h"

#include <atomic>

#include "foundation/logging.h"

namespace cuda::rt {

  namespace {
    std::atomic<const runtime_t *> current {nullptr};
  }  // namespace

  const runtime_t *runtime() {
    return current.load();
  }

  const runtime_t *install(const runtime_t *runtime) {
    return current.exchange(runtime);
  }

}  // namespace cuda::rt

namespace cuda {

  int check_cuda_result(rt::error_t result, std::string_view context) {
    const auto *r = rt::runtime();
    const char *name = r ? r->error_name(result) : nullptr;
    const char *text = r ? r->error_string(result) : nullptr;
    QM_LOG(error) << context << (name ? name : "unknown") << ':' << (text ? text : "unknown");
    return -1;
  }

}  // namespace cuda
