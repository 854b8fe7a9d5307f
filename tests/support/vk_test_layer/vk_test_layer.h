// The tests' own Vulkan layer: a layer library the Vulkan loader puts between
// the Khronos validation layer and lavapipe, so that tests see lavapipe with
// the limits, failures and extensions a real GPU would show them.
//
// Switches (environment variables, read when an instance or a device is made):
//   QUILLMERE_VK_LAYER_DISGUISE   "capture": lavapipe as the capture GPU: an
//                                 integrated GPU offering VK_EXT_queue_family_foreign
//                                 and VK_EXT_physical_device_drm (both stripped before
//                                 the driver), render node = major/minor of /dev/null,
//                                 the CLUSTERED subgroup operation added.
//                                 "capture-no-clustered": the same without that bit.
//   QUILLMERE_VK_LAYER_HEAP_MIB   every memory heap shrunk to this many MiB;
//                                 VK_EXT_memory_budget is no longer offered.
//   QUILLMERE_VK_LAYER_DEVICE_ONLY_TYPE  "1": a device-local-only (unmappable) memory
//                                 type first, backed by the driver's type 0.
//   QUILLMERE_VK_LAYER_NO_TIMELINE  "1": timelineSemaphore reported as unsupported.
//   QUILLMERE_VK_LAYER_NO_HOST_RESET  "1": hostQueryReset reported as unsupported.
//   QUILLMERE_VK_LAYER_DIAGNOSTICS  "1": VK_NV_device_diagnostic_checkpoints and
//                                 VK_KHR_device_fault offered (stripped before the
//                                 driver) with canned answers: the checkpoints are
//                                 the first and last markers of the last submitted
//                                 command buffer; one fault record (memory write at
//                                 0x1000, "injected fault"); VK_KHR_shader_abort and
//                                 VK_KHR_shader_constant_data offered too, and the
//                                 fault's debug information: one shader-abort message
//                                 ("id=%u mask=%x", 7, 0xbeef) and a vendor binary
//                                 (application "canned", then the bytes "RAW!").
//                                 "masked": the same, and
//                                 deviceFaultReportMasked reported as supported.
//   QUILLMERE_VK_LAYER_DMA_BUF    "1": DMA-BUF import of images with explicit DRM
//                                 format modifiers offered (VK_KHR_external_memory_fd,
//                                 VK_KHR_external_semaphore_fd, VK_EXT_external_memory_dma_buf,
//                                 VK_EXT_image_drm_format_modifier, stripped before the
//                                 driver): only the linear modifier, one plane, which
//                                 becomes linear tiling below; an import becomes a plain
//                                 allocation and its descriptor is closed on success,
//                                 as a driver takes it over. An import dedicated to its
//                                 image gets the descriptor's plane (offset, pitch)
//                                 copied row by row into the image's linear layout;
//                                 other imports keep the driver's contents.
//   QUILLMERE_VK_LAYER_DEVICE_API "major.minor": the API version the device reports.
//   QUILLMERE_VK_LAYER_HIDE       "name[,name...]": device extensions not offered.
//   QUILLMERE_VK_LAYER_OFFER      "name[,name...]": device extensions offered on top of
//                                 the driver's, stripped again at device creation (the
//                                 driver leaves their feature records as they were asked,
//                                 all false).
//   QUILLMERE_VK_LAYER_FAIL       failures injected into device-level calls, as
//                                 "name=code[,name@n=code...]": every call of `name`
//                                 returns `code` (a VkResult number) without reaching
//                                 the driver; with "@n" from its n-th call on (1-based).
//                                 An injected VK_ERROR_DEVICE_LOST (-4) loses the device:
//                                 from then on every device call that returns a VkResult
//                                 answers -4. The validation layer above sees the
//                                 call as made: an injected vkQueueSubmit2 failure
//                                 leaves it expecting signals that never come.
//                                 Besides the wavelet encoder's calls, vkQueueSubmit
//                                 can fail this way too. An injected VK_TIMEOUT (2) of
//                                 vkWaitSemaphores or vkWaitForFences holds the caller
//                                 for the timeout it passed (at most 5 s) first.
//
// In the test's own process the layer library answers, once loaded:
//   calls(name)     how many times a device-level call `name` went through it
//                   since the latest device was made;
//   fail(spec)      replaces the injected failures (same form as above; "" clears)
//                   and ends a loss they caused.
//   longest_wait()  the longest timeout (ns) passed to a vkWaitSemaphores or
//                   vkWaitForFences that an injected result answered, since
//                   the latest fail().
//   dma_buf()       what the DMA-BUF stand-in saw last.
//   named(name)     how many objects were given that name through debug utils.
//   last_waits()    the semaphore waits of the latest vkQueueSubmit2.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk_test_layer {

  inline constexpr const char *layer_name = "VK_LAYER_QUILLMERE_test";
  inline constexpr const char *system_layers = "/usr/share/vulkan/explicit_layer.d";

#ifdef QUILLMERE_VK_TEST_LAYER_DIR
  inline constexpr const char *manifest_dir = QUILLMERE_VK_TEST_LAYER_DIR;
  inline constexpr const char *library_path = QUILLMERE_VK_TEST_LAYER_LIBRARY;

  // Puts the layer below the validation layer for the instances made after
  // this call. The loader stacks explicit layers in the order it finds their
  // manifests (the first found nearest to the application), whatever order
  // VK_INSTANCE_LAYERS names them in: the system folder comes first. The
  // validation layer may be named here or forced by VK_LOADER_LAYERS_ENABLE.
  inline void enable() {
    setenv("VK_LAYER_PATH", (std::string(system_layers) + ":" + manifest_dir).c_str(), 1);
    setenv("VK_INSTANCE_LAYERS", (std::string("VK_LAYER_KHRONOS_validation:") + layer_name).c_str(), 1);
  }

  inline void disable() {
    unsetenv("VK_LAYER_PATH");
    unsetenv("VK_INSTANCE_LAYERS");
  }

  // The loaded layer library (null while no instance has it loaded).
  inline void *loaded() {
    return dlopen(library_path, RTLD_NOW | RTLD_NOLOAD);
  }

  inline std::uint64_t calls(const char *name) {
    void *lib = loaded();
    if (!lib) {
      return 0;
    }
    auto fn = reinterpret_cast<std::uint64_t (*)(const char *)>(dlsym(lib, "quillmere_vk_test_layer_calls"));
    const std::uint64_t n = fn ? fn(name) : 0;
    dlclose(lib);
    return n;
  }

  inline bool fail(const char *spec) {
    void *lib = loaded();
    if (!lib) {
      return false;
    }
    auto fn = reinterpret_cast<void (*)(const char *)>(dlsym(lib, "quillmere_vk_test_layer_fail"));
    if (fn) {
      fn(spec);
    }
    dlclose(lib);
    return fn != nullptr;
  }

  inline std::uint64_t longest_wait() {
    void *lib = loaded();
    if (!lib) {
      return 0;
    }
    auto fn = reinterpret_cast<std::uint64_t (*)()>(dlsym(lib, "quillmere_vk_test_layer_longest_wait"));
    const std::uint64_t n = fn ? fn() : 0;
    dlclose(lib);
    return n;
  }

  inline std::uint64_t named(const char *name) {
    void *lib = loaded();
    if (!lib) {
      return 0;
    }
    auto fn = reinterpret_cast<std::uint64_t (*)(const char *)>(dlsym(lib, "quillmere_vk_test_layer_named"));
    const std::uint64_t n = fn ? fn(name) : 0;
    dlclose(lib);
    return n;
  }

  struct wait_t {
    std::uint64_t semaphore;  // the VkSemaphore handle
    std::uint64_t value;
    std::uint64_t stages;
  };

  inline std::vector<wait_t> last_waits() {
    std::vector<wait_t> out;
    void *lib = loaded();
    if (!lib) {
      return out;
    }
    auto fn = reinterpret_cast<std::size_t (*)(std::uint64_t *, std::size_t)>(dlsym(lib, "quillmere_vk_test_layer_last_waits"));
    if (fn) {
      std::uint64_t raw[3 * 32];
      const std::size_t n = std::min<std::size_t>(fn(raw, 32), 32);
      for (std::size_t k = 0; k < n; ++k) {
        out.push_back({raw[3 * k], raw[3 * k + 1], raw[3 * k + 2]});
      }
    }
    dlclose(lib);
    return out;
  }

  struct dma_buf_t {
    std::uint64_t modifier = ~0ull;  // of the last image made with DRM-modifier tiling
    std::uint32_t plane_count = 0;
    std::uint64_t plane0_pitch = 0;
    std::uint64_t imports = 0;  // descriptors taken over by successful imports
    bool dedicated_image = false;  // the last import was dedicated to its image
  };

  inline std::optional<dma_buf_t> dma_buf() {
    void *lib = loaded();
    if (!lib) {
      return std::nullopt;
    }
    auto fn = reinterpret_cast<void (*)(std::uint64_t *, std::uint32_t *, std::uint64_t *, std::uint64_t *, bool *)>(
      dlsym(lib, "quillmere_vk_test_layer_dma_buf"));
    std::optional<dma_buf_t> out;
    if (fn) {
      out.emplace();
      fn(&out->modifier, &out->plane_count, &out->plane0_pitch, &out->imports, &out->dedicated_image);
    }
    dlclose(lib);
    return out;
  }

  // The layer enabled with the given switches for the instances made during
  // its life; the environment is put back as it was afterwards.
  class scoped_t {
  public:
    explicit scoped_t(std::initializer_list<std::pair<const char *, const char *>> switches = {}):
        scoped_t(std::vector<std::pair<const char *, const char *>>(switches)) {}
    explicit scoped_t(const std::vector<std::pair<const char *, const char *>> &switches) {
      for (const char *name : {"VK_LAYER_PATH", "VK_INSTANCE_LAYERS", "QUILLMERE_VK_LAYER_DISGUISE", "QUILLMERE_VK_LAYER_HEAP_MIB",
                               "QUILLMERE_VK_LAYER_DEVICE_ONLY_TYPE", "QUILLMERE_VK_LAYER_NO_TIMELINE", "QUILLMERE_VK_LAYER_NO_HOST_RESET",
                               "QUILLMERE_VK_LAYER_DIAGNOSTICS",
                               "QUILLMERE_VK_LAYER_DMA_BUF", "QUILLMERE_VK_LAYER_DEVICE_API", "QUILLMERE_VK_LAYER_HIDE", "QUILLMERE_VK_LAYER_OFFER",
                               "QUILLMERE_VK_LAYER_FAIL"}) {
        const char *v = getenv(name);
        saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        unsetenv(name);
      }
      enable();
      for (const auto &[name, value] : switches) {
        setenv(name, value, 1);
      }
    }
    ~scoped_t() {
      for (const auto &[name, value] : saved) {
        if (value) {
          setenv(name, value->c_str(), 1);
        } else {
          unsetenv(name);
        }
      }
    }
    scoped_t(const scoped_t &) = delete;
    scoped_t &operator=(const scoped_t &) = delete;

  private:
    std::vector<std::pair<const char *, std::optional<std::string>>> saved;
  };
#endif

}  // namespace vk_test_layer
