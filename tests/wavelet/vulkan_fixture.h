// Lavapipe under the Khronos validation layer for the device layer's tests:
// the environment is set before the loader is opened, the layer logs into a
// file of the test's own, and that log must stay empty.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "support/environment.h"
#include "support/skip.h"
#include "wavelet/device.h"
#include "wavelet/gpu_context.h"
#include "wavelet/shader_resource_layout.h"

namespace wavelet_test {

  inline constexpr const char *lavapipe_icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  inline constexpr const char *validation_manifest = "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json";

  // Why lavapipe with validation cannot run here; empty when it can.
  inline std::string missing_vulkan() {
    if (!std::filesystem::exists(lavapipe_icd)) {
      return "lavapipe (mesa-vulkan-drivers) is not installed";
    }
    if (!std::filesystem::exists(validation_manifest)) {
      return "the Khronos validation layer (vulkan-validationlayers) is not installed";
    }
    return {};
  }

  // A child process that may end without its destructors (an abort, an
  // exit) is given its folder by the parent, which checks and removes it.
  inline constexpr const char *child_validation_folder = "WAVELET_TEST_VALIDATION_FOLDER";
  // Validation message names left out of the log, comma-separated (for the
  // records newer than the system's validation layer knows).
  inline constexpr const char *validation_filter_variable = "WAVELET_TEST_VALIDATION_FILTER";

  // Sets the environment for lavapipe and (unless `validation` is false, as
  // benchmarks want) the validation layer, through `environment` (which
  // gives it back); returns the validation log's path, in a folder of its
  // own (or the one a parent handed down).
  inline std::filesystem::path use_lavapipe_with_validation(test_support::environment_restore_t &environment, bool validation = true) {
    char templ[] = "/tmp/vantile-test-XXXXXX";
    const char *given = std::getenv(child_validation_folder);
    const char *dir = given && *given ? given : mkdtemp(templ);
    const std::filesystem::path folder = dir ? dir : "/tmp";
    const auto log = folder / "validation.log";
    std::ofstream settings(folder / "vk_layer_settings.txt");
    settings << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
             << "khronos_validation.report_flags = error,warn\n"
             << "khronos_validation.log_filename = " << log.string() << "\n";
    // Messages a test names as known to the validation layer's version only.
    if (const char *filter = std::getenv(validation_filter_variable); filter && *filter) {
      settings << "khronos_validation.message_id_filter = " << filter << "\n";
    }
    settings.close();
    environment.set("VK_ICD_FILENAMES", lavapipe_icd);
    // The loader unloads the driver with the last instance; what lavapipe
    // keeps in its globals for the life of the process would then read as
    // leaked from an unknown module at the leak check. Kept loaded, it stays
    // reachable. (Not the validation layer: it reads its settings, and so
    // the log file of the test, once per load.)
    static void *const keep_driver = dlopen("libvulkan_lvp.so", RTLD_NOW | RTLD_NODELETE);
    (void) keep_driver;
    if (validation) {
      environment.set("VK_LOADER_LAYERS_ENABLE", "*validation");
      environment.set("VK_LAYER_SETTINGS_PATH", (folder / "vk_layer_settings.txt").string());
    }
    return log;
  }

  inline std::string read_file(const std::filesystem::path &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // A context with an instance on lavapipe (identity "Kestrabel SableWave",
  // 1.3), and the first physical device.
  struct lavapipe_t {
    // What the instance's loader reads, given back when the context is gone.
    test_support::environment_restore_t environment;
    std::filesystem::path validation_log;
    Vulkan::GpuContextHandle context;
    VkPhysicalDevice gpu = VK_NULL_HANDLE;

    lavapipe_t() = default;
    lavapipe_t(const lavapipe_t &) = delete;
    ~lavapipe_t() {
      // The settings and the log live in a folder of this test's own.
      if (!validation_log.empty() && validation_log.parent_path() != "/tmp") {
        std::error_code ec;
        std::filesystem::remove_all(validation_log.parent_path(), ec);
      }
    }

    bool open_instance() {
      validation_log = use_lavapipe_with_validation(environment);
      if (!Vulkan::GpuContext::open_loader()) {
        return false;
      }
      context = Util::make_handle<Vulkan::GpuContext>();
      VkApplicationInfo app {VK_STRUCTURE_TYPE_APPLICATION_INFO};
      app.pApplicationName = "Kestrabel SableWave";
      app.apiVersion = VK_API_VERSION_1_3;
      context->set_app_identity(&app);
      if (!context->open_instance()) {
        return false;
      }
      std::uint32_t count = 1;
      const auto &t = context->instance_table();
      const VkResult r = t.vkEnumeratePhysicalDevices(context->get_instance(), &count, &gpu);
      return (r == VK_SUCCESS || r == VK_INCOMPLETE) && count == 1;
    }

    bool open_device() {
      return open_instance() && context->open_device(gpu, {});
    }

    std::string validation_messages() const {
      return read_file(validation_log);
    }
  };

  // A layout record of one storage buffer at set 0, binding 0.
  inline Vulkan::ShaderResourceLayout storage_buffer_layout(std::uint32_t push_size = 0, std::uint32_t spec_mask = 0) {
    Vulkan::ShaderResourceLayout l;
    std::memset(&l, 0, sizeof(l));
    l.sets[0].storage_buffer_mask = 1;
    l.sets[0].array_size[0] = 1;
    l.push_constant_size = push_size;
    l.spec_constant_mask = spec_mask;
    return l;
  }

  // A Device set up on lavapipe; at the end the validation log must be empty.
  // Replaces one function-table entry for its lifetime: failures and
  // stand-ins above the validation layer, which sees only what they pass on.
  template<typename F>
  struct table_patch_t {
    F &entry;
    F saved;
    table_patch_t(F &e, F replacement):
        entry(e),
        saved(e) {
      entry = replacement;
    }
    ~table_patch_t() {
      entry = saved;
    }
    table_patch_t(const table_patch_t &) = delete;
    table_patch_t &operator=(const table_patch_t &) = delete;
  };

  inline Vulkan::DeviceTable &writable(Vulkan::GpuContext &context) {
    return const_cast<Vulkan::DeviceTable &>(context.device_table());
  }

  struct device_fixture: testing::Test {
    lavapipe_t vk;
    std::unique_ptr<Vulkan::Device> device;

    void SetUp() override {
      if (const auto why = missing_vulkan(); !why.empty()) {
        QM_SKIP_MISSING() << why;
      }
      vk.environment.unset("VANTILE_VULKAN_POST_MORTEM");
      ASSERT_TRUE(vk.open_device());
      device = std::make_unique<Vulkan::Device>();
      ASSERT_TRUE(device->init_from_context(vk.context.get(), {false, true}));
    }

    void TearDown() override {
      device.reset();
      if (vk.context) {
        vk.context->destroy();
        EXPECT_EQ(vk.validation_messages(), "");
      }
    }

    Vulkan::BufferHandle host_buffer(VkDeviceSize size, const void *data = nullptr) {
      Vulkan::BufferCreateInfo info;
      info.domain = Vulkan::BufferDomain::Host;
      info.size = size;
      info.usage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
      return device->create_buffer(info, data);
    }
  };

}  // namespace wavelet_test

// Skips a test that needs lavapipe and the validation layer when they are
// absent; scripts/install-deps installs both, so in CI that is a failure.
#define WAVELET_REQUIRE_VULKAN() \
  do { \
    if (const auto why = wavelet_test::missing_vulkan(); !why.empty()) { \
      QM_SKIP_MISSING() << why; \
    } \
  } while (0)
