// Instance creation through a stand-in loader (VANTILE_VULKAN_LIBRARY):
// the version asked for against what the loader offers, the identity, and
// one load for many threads. Each case runs in a fresh child, since the
// loader is opened once per process.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/self_child.h"
#include "wavelet/gpu_context.h"

namespace {

  std::uint32_t fake(const char *name) {
    void *lib = dlopen(WAVELET_FAKE_LOADER, RTLD_NOLOAD | RTLD_LAZY);
    if (!lib) {
      return ~0u;
    }
    const auto value = *static_cast<std::uint32_t *>(dlsym(lib, name));
    dlclose(lib);
    return value;
  }

  // The child: the identity of the scenario, then an instance; prints what
  // the fake loader was asked for.
  TEST(wavelet_loader, DISABLED_child) {
    const auto scenario = test_support::child_scenario();
    if (scenario == "threads") {
      std::vector<std::thread> threads;
      std::vector<int> results(8);
      for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] { results[i] = Vulkan::GpuContext::open_loader(); });
      }
      for (auto &t : threads) {
        t.join();
      }
      for (int r : results) {
        EXPECT_TRUE(r);
      }
      void *lib = dlopen(WAVELET_FAKE_LOADER, RTLD_NOLOAD | RTLD_LAZY);
      ASSERT_NE(lib, nullptr);
      EXPECT_EQ(static_cast<std::atomic<int> *>(dlsym(lib, "fake_vk_global_lookups"))->load(), 1);
      dlclose(lib);
      return;
    }
    ASSERT_TRUE(Vulkan::GpuContext::open_loader());
    Vulkan::GpuContext context;
    VkApplicationInfo app {VK_STRUCTURE_TYPE_APPLICATION_INFO};
    app.pApplicationName = "Kestrabel SableWave";
    app.apiVersion = scenario == "identity-1.0" ? VK_API_VERSION_1_0 : VK_API_VERSION_1_3;
    context.set_app_identity(&app);
    const bool ok = context.open_instance();
    std::printf("result=%d api=%u engine_null=%d extensions=%u\n", ok, fake("fake_vk_created_api_version"),
                int(fake("fake_vk_created_engine_name_null")), fake("fake_vk_created_extension_count"));
  }

  struct version_case_t {
    const char *name;
    const char *loader_version;
    const char *scenario;
    std::string out;
    std::string err;
  };

  TEST(wavelet_loader, instance_versions) {
    const std::string v11 = std::to_string(VK_API_VERSION_1_1), v12 = std::to_string(VK_API_VERSION_1_2);
    const std::string v13_250 = std::to_string(VK_MAKE_API_VERSION(0, 1, 3, 250));
    const std::string v15 = std::to_string(VK_MAKE_API_VERSION(0, 1, 5, 0)), v14 = std::to_string(VK_MAKE_API_VERSION(0, 1, 4, 0));
    const std::vector<version_case_t> cases {
      {"no vkEnumerateInstanceVersion", "none", "identity-1.3", "result=0 api=0 engine_null=-1",
       "[ERROR]: Vulkan loader does not support required Vulkan version.\n[ERROR]: Failed to create Vulkan instance.\n"},
      {"identity 1.0 is raised to 1.1", v11.c_str(), "identity-1.0", "result=1 api=" + v11 + " engine_null=1 extensions=0", ""},
      {"1.3 on a 1.2 loader", v12.c_str(), "identity-1.3", "result=0",
       "[ERROR]: Vulkan loader does not support required Vulkan version.\n[ERROR]: Failed to create Vulkan instance.\n"},
      {"1.3 on 1.3.250", v13_250.c_str(), "identity-1.3", "result=1 api=" + v13_250 + " engine_null=1", ""},
      {"1.3 on 1.5", v15.c_str(), "identity-1.3", "result=1 api=" + v14 + " engine_null=1", ""},
    };
    for (const auto &c : cases) {
      test_support::process_options_t options;
      options.env["VANTILE_VULKAN_LIBRARY"] = WAVELET_FAKE_LOADER;
      options.env["FAKE_VK_VERSION"] = c.loader_version;
      const auto r = test_support::run_child_scenario("wavelet_loader.DISABLED_child", c.scenario, options);
      EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << "\n" << r.out << r.err;
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }

  TEST(wavelet_loader, eight_threads_load_once) {
    test_support::process_options_t options;
    options.env["VANTILE_VULKAN_LIBRARY"] = WAVELET_FAKE_LOADER;
    options.env["FAKE_VK_VERSION"] = std::to_string(VK_API_VERSION_1_3);
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("wavelet_loader.DISABLED_child", "threads", options));
  }

}  // namespace
