// The CUDA driver, loaded at run time: one process-wide table of entry points
// (nv-codec-headers' loader over libcuda.so.1), the result check every CUDA
// call goes through, a guard that makes a context current, and the DRM render
// node of the CUDA device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <dlfcn.h>
#include <filesystem>
#include <stdlib.h>
#include <string_view>

#include <ffnvcodec/dynlink_cuda.h>
#include <ffnvcodec/dynlink_nvcuvid.h>

// Missing from the loader's table (Debian's headers are older than the
// entry point); resolved from the same library handle.
typedef CUresult CUDAAPI tcuDeviceGetPCIBusId(char *pci_bus_id, int len, CUdevice dev);

namespace cuda::detail::ffnv {
  // The loader also loads NVIDIA's encode library and includes the vendor's
  // encode header for it. The native encoder declares that interface itself
  // (nvenc::api), so the vendor header stays out: the loader's encode part
  // only needs these names, kept in this namespace.
#define _NV_ENCODEAPI_H_
  using NVENCSTATUS = int;
  struct _NV_ENCODE_API_FUNCTION_LIST;
  using NV_ENCODE_API_FUNCTION_LIST = _NV_ENCODE_API_FUNCTION_LIST;
#define NVENCAPI
#include <ffnvcodec/dynlink_loader.h>
#undef NVENCAPI
}  // namespace cuda::detail::ffnv

namespace cuda {

  // The loader's table: every entry point it resolves, plus the library handle.
  using driver_table_t = detail::ffnv::CudaFunctions;

  // The process-wide table; null until load_driver_api succeeded.
  const driver_table_t *driver();

  // cuDeviceGetPCIBusId, taken from the table's library; null until loaded.
  tcuDeviceGetPCIBusId *device_get_pci_bus_id();

  // 0 when the table is present afterwards, -1 otherwise. A failed load
  // leaves no table, so the next call tries again. Any thread.
  int load_driver_api();

  // 0 for success; otherwise one error line: `context` (ending in ": "), the
  // error's name, ':' and its description; -1.
  int check_cu_result(CUresult result, std::string_view context);

  // Makes a context current for a scope.
  class context_guard {
  public:
    explicit context_guard(CUcontext ctx);
    context_guard(const context_guard &) = delete;
    context_guard &operator=(const context_guard &) = delete;
    ~context_guard();

    // The push succeeded: the operation may go on.
    explicit operator bool() const { return pushed_; }

  private:
    bool pushed_ = false;
  };

  // Pops the current context; a failure is only logged.
  void pop_context();

  void unregister_resource(CUgraphicsResource resource);

  // An open (read-write, close-on-exec) descriptor of the render node of CUDA
  // device 0, or -1 with errno set after one error line.
  int open_render_node_for_device();

  namespace detail {
    // The render node path ("/dev/dri/renderDn") of a PCI bus id of the form
    // dddd:bb:dd.f, looked up under `pci_devices` (the sysfs folder of PCI
    // devices); empty with errno set: EINVAL for a malformed id, ENODEV for
    // no or more than one render node, the folder's own error otherwise.
    std::filesystem::path render_node_of_pci_bus_id(std::string_view pci_bus_id, const std::filesystem::path &pci_devices);
  }  // namespace detail

}  // namespace cuda
