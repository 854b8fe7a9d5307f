// The process-wide CUDA runtime table and its result check. A build with the
// RGBA-to-NV12 kernel starts with the table over the CUDA runtime library;
// a build without it has no runtime until one is installed.
#include "platform/linux/graphics/cuda_runtime.h"

#include <atomic>

#include "foundation/logging.h"

namespace cuda::rt {

#ifdef QUILLMERE_CUDA_KERNEL
  extern const runtime_t gpu_runtime;  // nv12_kernel.cu
#endif

  namespace {
#ifdef QUILLMERE_CUDA_KERNEL
    std::atomic<const runtime_t *> current {&gpu_runtime};
#else
    std::atomic<const runtime_t *> current {nullptr};
#endif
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
