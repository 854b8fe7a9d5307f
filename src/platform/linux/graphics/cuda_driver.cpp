// Loading the CUDA driver, the result check, the context guard and the
// render node of the CUDA device.
#include "platform/linux/graphics/cuda_driver.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>

#include "foundation/logging.h"

namespace cuda {

  namespace {
    struct table_deleter_t {
      void operator()(driver_table_t *table) const { detail::ffnv::cuda_free_functions(&table); }
    };

    // Guards one load attempt; after a load the table is only read.
    std::mutex load_mutex;
    // Released at exit, which closes the library.
    std::unique_ptr<driver_table_t, table_deleter_t> table;  // written under load_mutex
    tcuDeviceGetPCIBusId *pci_bus_id_fn = nullptr;  // written under load_mutex
  }  // namespace

  const driver_table_t *driver() {
    return table.get();
  }

  tcuDeviceGetPCIBusId *device_get_pci_bus_id() {
    return pci_bus_id_fn;
  }

  int load_driver_api() {
    std::lock_guard lk {load_mutex};
    if (table) {
      return 0;
    }

    driver_table_t *loaded = nullptr;
    // The loader names a missing library or symbol on standard error itself.
    if (int err = detail::ffnv::cuda_load_functions(&loaded, nullptr); err != 0 || !loaded) {
      QM_LOG(error) << "Couldn't load cuda: " << -1;
      return -1;
    }
    table.reset(loaded);
    pci_bus_id_fn = reinterpret_cast<tcuDeviceGetPCIBusId *>(dlsym(table->lib, "cuDeviceGetPCIBusId"));

    if (check_cu_result(table->cuInit(0), "Couldn't initialize cuda: ") != 0) {
      pci_bus_id_fn = nullptr;
      table.reset();
      return -1;
    }
    return 0;
  }

  int check_cu_result(CUresult result, std::string_view context) {
    if (result == CUDA_SUCCESS) {
      return 0;
    }
    const char *name = nullptr;
    const char *text = nullptr;
    if (const auto *t = driver()) {
      if (t->cuGetErrorName) {
        t->cuGetErrorName(result, &name);
      }
      if (t->cuGetErrorString) {
        t->cuGetErrorString(result, &text);
      }
    }
    QM_LOG(error) << context << (name ? name : "unknown") << ':' << (text ? text : "unknown");
    return -1;
  }

  context_guard::context_guard(CUcontext ctx) {
    const auto *t = driver();
    if (!ctx || !t || t->cuCtxPushCurrent(ctx) != CUDA_SUCCESS) {
      QM_LOG(error) << "Couldn't make CUDA interop context current.";
      return;
    }
    pushed_ = true;
  }

  context_guard::~context_guard() {
    if (pushed_) {
      pop_context();
    }
  }

  void pop_context() {
    CUcontext dummy = nullptr;
    check_cu_result(driver()->cuCtxPopCurrent(&dummy), "Couldn't restore CUDA context: ");
  }

  void unregister_resource(CUgraphicsResource resource) {
    check_cu_result(driver()->cuGraphicsUnregisterResource(resource), "Couldn't unregister resource: ");
  }

  namespace detail {
    std::filesystem::path render_node_of_pci_bus_id(std::string_view id, const std::filesystem::path &pci_devices) {
      if (id.size() != 12 || id[4] != ':' || id[7] != ':' || id[10] != '.') {
        errno = EINVAL;
        return {};
      }
      // sysfs names the device in lower case; the driver may not.
      std::string lowered {id};
      for (std::size_t i = 0; i < lowered.size(); ++i) {
        if (i == 4 || i == 7 || i == 10) {
          continue;
        }
        char &c = lowered[i];
        if (c >= 'A' && c <= 'F') {
          c = char(c - 'A' + 'a');
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
          errno = EINVAL;
          return {};
        }
      }

      std::error_code ec;
      std::filesystem::directory_iterator it {pci_devices / lowered / "drm", ec};
      if (ec) {
        errno = ec.value();
        return {};
      }
      std::string found;
      for (; it != std::filesystem::directory_iterator {}; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        constexpr std::string_view prefix {"renderD"};
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) {
          continue;
        }
        if (!found.empty()) {
          // One device, one render node: anything else is not a device we know.
          errno = ENODEV;
          return {};
        }
        found = name;
      }
      if (ec) {
        errno = ec.value();
        return {};
      }
      if (found.empty()) {
        errno = ENODEV;
        return {};
      }
      return std::filesystem::path {"/dev/dri"} / found;
    }
  }  // namespace detail

  int open_render_node_for_device() {
    CUdevice device;
    if (check_cu_result(driver()->cuDeviceGet(&device, 0), "Couldn't get CUDA device: ") != 0) {
      return -1;
    }
    std::array<char, 13> id {};
    if (!pci_bus_id_fn) {
      QM_LOG(error) << "Couldn't get CUDA device PCI bus ID: cuDeviceGetPCIBusId is missing";
      return -1;
    }
    if (check_cu_result(pci_bus_id_fn(id.data(), int(id.size()), device), "Couldn't get CUDA device PCI bus ID: ") != 0) {
      return -1;
    }
    QM_LOG(debug) << "Found CUDA device with PCI bus ID: " << id.data();

    const auto path = detail::render_node_of_pci_bus_id(id.data(), "/sys/bus/pci/devices");
    int fd = -1;
    if (!path.empty()) {
      fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    }
    if (fd < 0) {
      const int saved = errno;
      QM_LOG(error) << "Unable to open the DRM render node for CUDA device " << id.data() << ": " << std::strerror(saved);
      errno = saved;
      return -1;
    }
    return fd;
  }

}  // namespace cuda
