// The CUDA driver table against our stand-in driver: loading (once, retried
// after failures), the result check's line, the context guard and the render
// node lookup of the CUDA device's PCI bus id.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture_fixture.h"
#include "cuda_stub/cuda_stub.h"
#include "platform/linux/graphics/cuda_driver.h"
#include "support/self_child.h"
#include "video_fixture.h"

namespace {

  namespace fs = std::filesystem;

  // The driver table is process-wide and stays once loaded, so the loading
  // cases run in child processes of their own.
  void run_child(const std::string &test) {
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("cuda_driver_child.DISABLED_" + test, test));
  }

  TEST(cuda_driver, two_threads_load_the_library_once) {
    run_child("two_threads");
  }

  TEST(cuda_driver, an_absent_library_fails_each_call_and_is_tried_again) {
    run_child("absent");
  }

  TEST(cuda_driver, a_failed_initialisation_discards_the_table_and_the_next_call_retries) {
    run_child("init_fails");
  }

  TEST(cuda_driver_child, DISABLED_two_threads) {
    auto *control = cuda_stub::load(CUDA_STUB_PATH);
    ASSERT_NE(control, nullptr);
    control->init_delay_ms = 200;  // both threads reach the lock while the first loads
    std::atomic<int> results[2] {-2, -2};
    std::thread a {[&] { results[0] = cuda::load_driver_api(); }};
    std::thread b {[&] { results[1] = cuda::load_driver_api(); }};
    a.join();
    b.join();
    EXPECT_EQ(results[0], 0);
    EXPECT_EQ(results[1], 0);
    EXPECT_EQ(control->count("cuInit"), 1);
    EXPECT_NE(cuda::driver(), nullptr);
    EXPECT_NE(cuda::device_get_pci_bus_id(), nullptr);
  }

  TEST(cuda_driver_child, DISABLED_absent) {
    test_support::log_capture_t log {0, "cuda-absent"};
    EXPECT_EQ(cuda::load_driver_api(), -1);
    EXPECT_EQ(cuda::load_driver_api(), -1);
    EXPECT_EQ(cuda::driver(), nullptr);
    EXPECT_EQ(video_test::count_lines(log.lines(), "Error: Couldn't load cuda: -1"), 2u);

    // The library appears: the next call loads it.
    auto *control = cuda_stub::load(CUDA_STUB_PATH);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(cuda::load_driver_api(), 0);
    EXPECT_NE(cuda::driver(), nullptr);
  }

  TEST(cuda_driver_child, DISABLED_init_fails) {
    auto *control = cuda_stub::load(CUDA_STUB_PATH);
    ASSERT_NE(control, nullptr);
    control->fail("cuInit", 100);
    test_support::log_capture_t log {0, "cuda-init"};
    EXPECT_EQ(cuda::load_driver_api(), -1);
    EXPECT_EQ(cuda::driver(), nullptr);
    EXPECT_TRUE(video_test::contains_line(log.lines(), "Error: Couldn't initialize cuda: CUDA_ERROR_NO_DEVICE:no CUDA-capable device is detected"));

    control->fail("cuInit", 0);
    EXPECT_EQ(cuda::load_driver_api(), 0);
    EXPECT_EQ(control->count("cuInit"), 2);
    EXPECT_EQ(cuda::load_driver_api(), 0);
    EXPECT_EQ(control->count("cuInit"), 2);
  }

  // The stand-in loaded in this process (the cases below need a driver).
  cuda_stub::control_t *loaded_stub() {
    auto *control = cuda_stub::load(CUDA_STUB_PATH);
    if (control && cuda::load_driver_api() != 0) {
      return nullptr;
    }
    return control;
  }

  TEST(cuda_driver, checks_log_one_line_for_a_failure_and_nothing_for_success) {
    auto *control = loaded_stub();
    ASSERT_NE(control, nullptr);
    test_support::log_capture_t log {0, "cuda-check"};
    EXPECT_EQ(cuda::check_cu_result(CUDA_SUCCESS, "Never: "), 0);
    EXPECT_EQ(cuda::check_cu_result(CUresult(2), "Couldn't allocate: "), -1);
    const auto lines = log.lines();
    EXPECT_FALSE(video_test::contains_line(lines, "Never: "));
    EXPECT_TRUE(video_test::contains_line(lines, "Error: Couldn't allocate: CUDA_ERROR_OUT_OF_MEMORY:out of memory"));
  }

  TEST(cuda_driver, the_context_guard_pops_only_what_it_pushed) {
    auto *control = loaded_stub();
    ASSERT_NE(control, nullptr);
    CUcontext ctx = nullptr;
    ASSERT_EQ(cuda::driver()->cuDevicePrimaryCtxRetain(&ctx, 0), CUDA_SUCCESS);
    test_support::log_capture_t log {0, "cuda-guard"};
    {
      cuda::context_guard guard {ctx};
      EXPECT_TRUE(guard);
    }
    EXPECT_EQ(control->count("cuCtxPushCurrent_v2"), 1);
    EXPECT_EQ(control->count("cuCtxPopCurrent_v2"), 1);

    control->fail("cuCtxPushCurrent_v2", 201);
    {
      cuda::context_guard guard {ctx};
      EXPECT_FALSE(guard);
    }
    {
      cuda::context_guard guard {nullptr};
      EXPECT_FALSE(guard);
    }
    EXPECT_EQ(control->count("cuCtxPopCurrent_v2"), 1);
    EXPECT_EQ(video_test::count_lines(log.lines(), "Error: Couldn't make CUDA interop context current."), 2u);
  }

  // A sysfs folder of PCI devices with the drm entries given.
  class pci_devices_t {
  public:
    pci_devices_t(): root_ {test_support::make_temp_dir("cuda-pci")} {}

    ~pci_devices_t() {
      std::error_code ec;
      fs::remove_all(root_, ec);
    }

    void add(const std::string &id, std::initializer_list<const char *> entries) {
      fs::create_directories(root_ / id / "drm");
      for (const char *e : entries) {
        fs::create_directories(root_ / id / "drm" / e);
      }
    }

    const fs::path &root() const { return root_; }

  private:
    fs::path root_;
  };

  TEST(cuda_driver, the_render_node_of_a_pci_bus_id) {
    pci_devices_t pci;
    pci.add("0000:0a:00.0", {"card1", "renderD129"});
    pci.add("0000:0b:00.0", {"card2", "renderD130", "renderD131"});
    pci.add("0000:0c:00.0", {"card3", "renderD", "renderDx1", "renderD132"});
    pci.add("0000:0d:00.0", {"card4"});

    struct case_t {
      const char *id;
      const char *path;  // empty: fails with `error`
      int error;
    };

    const case_t cases[] {
      {"0000:0a:00.0", "/dev/dri/renderD129", 0},
      {"0000:0A:00.0", "/dev/dri/renderD129", 0},  // sysfs names are lower case
      {"0000:0b:00.0", "", ENODEV},  // two render nodes
      {"0000:0c:00.0", "/dev/dri/renderD132", 0},  // "renderD" without digits is no node
      {"0000:0d:00.0", "", ENODEV},  // no render node
      {"0000:0e:00.0", "", ENOENT},  // no such device
      {"0000-0a:00.0", "", EINVAL},  // separators in the wrong places
      {"0000:0a:00:0", "", EINVAL},
      {"0000:0g:00.0", "", EINVAL},  // not hexadecimal
      {"0000:0a:00.00", "", EINVAL},  // 13 characters
      {"", "", EINVAL},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.id);
      errno = 0;
      const auto path = cuda::detail::render_node_of_pci_bus_id(c.id, pci.root());
      EXPECT_EQ(path.string(), c.path);
      if (c.error) {
        EXPECT_EQ(errno, c.error);
      }
    }
  }

  TEST(cuda_driver, a_device_without_a_render_node_here_is_logged_with_its_id) {
    auto *control = loaded_stub();
    ASSERT_NE(control, nullptr);
    // No PCI device of that id on any machine.
    control->pci_bus_id = "ffff:ff:1f.7";
    test_support::log_capture_t log {0, "cuda-node"};
    EXPECT_EQ(cuda::open_render_node_for_device(), -1);
    const auto lines = log.lines();
    EXPECT_TRUE(video_test::contains_line(lines, "Debug: Found CUDA device with PCI bus ID: ffff:ff:1f.7"));
    EXPECT_TRUE(video_test::contains_line(lines, "Error: Unable to open the DRM render node for CUDA device ffff:ff:1f.7: No such file or directory"));

    control->fail("cuDeviceGetPCIBusId", 999);
    EXPECT_EQ(cuda::open_render_node_for_device(), -1);
    EXPECT_TRUE(video_test::contains_line(log.lines(), "Error: Couldn't get CUDA device PCI bus ID: CUDA_ERROR_UNKNOWN:unknown error"));
  }

}  // namespace
