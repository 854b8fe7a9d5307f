// The GL-CUDA interop device on the device guest's cards: the stand-in CUDA
// driver reports the PCI address of the guest's virtio-gpu, whose render
// node the sysfs lookup must find and the GL side opens; a KMS display on
// vkms then hands its DMA-BUF captures to the device, which converts them
// into FFmpeg's CUDA frame (host memory under the stand-in), compared with
// libswscale.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <shared_mutex>

#include "config/records/config.h"
#include "cuda_stub/cpu_runtime.h"
#include "cuda_stub/cuda_fixture.h"
#include "foundation/log_capture.h"
#include "kms_device/scanout.h"
#include "platform/linux/capture/gl_cuda.h"
#include "platform/linux/capture/kms.h"
#include "platform/linux/capture/kms_display.h"
#include "platform/linux/graphics/gbm.h"
#include "support/nv12_reference.h"
#include "support/skip.h"
#include "nvenc_stub/nvenc_stub.h"
#include "video/color.h"
#include "video/encoders.h"
#include "video/nvenc/nvenc_cuda.h"
#include "video_fixture.h"
#include "support/capability_state.h"

namespace {

  using namespace cuda_fixture;

  bool running_in_device_guest() {
    return std::getenv("QUILLMERE_DEVICE_GUEST") != nullptr;
  }

  constexpr const char *virtio_render_node = "/dev/dri/renderD128";

  // The PCI address of the card behind the render node, upper-case as CUDA
  // reports it.
  std::string pci_bus_id_of(const std::string &node) {
    std::error_code ec;
    auto id = std::filesystem::read_symlink("/sys/class/drm/" + std::filesystem::path {node}.filename().string() + "/device", ec).filename().string();
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    return id;
  }

  class gl_cuda_device_test: public ::testing::Test {
  protected:
    // The KMS display raises CAP_SYS_ADMIN for its card and then empties the
    // effective set, as the host runs: each test gives the process its own back.
    const test_support::capabilities_kept_t capabilities_;

    void SetUp() override {
      if (!running_in_device_guest()) {
        QM_SKIP_MACHINE() << "needs the device guest's cards (run through scripts/device-guest/test)";
      }
      ASSERT_EQ(gbm::init(), 0) << "libgbm";
      stub_ = cuda_stub::load(CUDA_STUB_PATH);
      ASSERT_TRUE(stub_);
      ASSERT_EQ(cuda::load_driver_api(), 0);
      const auto id = pci_bus_id_of(virtio_render_node);
      ASSERT_FALSE(id.empty()) << "no PCI device behind " << virtio_render_node;
      std::lock_guard lock {stub_->mutex};
      stub_->pci_bus_id = id;
    }

    void TearDown() override {
      {
        std::unique_lock lock {config::config_lock};
        config::video.encoder.clear();
      }
      if (stub_) {
        stub_->reset();
      }
    }

    cuda_stub::control_t *stub_ = nullptr;
    cuda_cpu::installed_t runtime_;
  };

  // The lookup goes from the reported bus id through the real sysfs to the
  // virtio-gpu render node, where the GL side opens (llvmpipe: the guest's
  // card has no 3D).
  TEST_F(gl_cuda_device_test, the_cuda_devices_render_node_is_found_through_sysfs) {
    const int fd = cuda::open_render_node_for_device();
    ASSERT_GE(fd, 0);
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string(), virtio_render_node);
    close(fd);

    test_support::log_capture_t log {0, "glcuda"};
    const auto side = cuda::open_gl_side({"Couldn't open render node: ", "GBM entry points missing", "Couldn't create GBM device: "});
    ASSERT_TRUE(side) << log.out();
    EXPECT_GE(side->fd, 0);
  }

  // A KMS capture in GPU memory reaches FFmpeg's CUDA frame through the
  // device the display hands out: vkms's buffer does not import into EGL
  // on the other card, so the frame takes the CPU upload.
  TEST_F(gl_cuda_device_test, kms_captures_reach_the_cuda_frame) {
    kms_device::scanout_t scanout;
    ASSERT_TRUE(scanout.ok()) << scanout.error;
    ASSERT_TRUE(scanout.hide_cursor()) << scanout.error;
    const int width = int(scanout.width);
    const int height = int(scanout.height);

    // Neither card imports framebuffers into CUDA: only NVENC keeps them.
    {
      std::unique_lock lock {config::config_lock};
      config::video.encoder = "nvenc";
    }
    platf::kms::enumerate_displays(platf::mem_type_e::cuda);
    platf::kms::display_vram_t display;
    display.mem_type = platf::mem_type_e::cuda;
    ASSERT_EQ(display.init(scanout.connector_name, 60, 0), 0);
    auto made = display.make_avcodec_encode_device(platf::pix_fmt_e::nv12);
    auto *device = dynamic_cast<cuda::gl_cuda_vram_t *>(made.get());
    ASSERT_NE(device, nullptr);
    device->interop.gl.shader_dir = QUILLMERE_SHADER_DIR;
    cuda_frames_t frames {width, height};
    ASSERT_TRUE(frames.frames());
    device->colorspace = rec709_limited();
    ASSERT_EQ(device->set_frame(av_frame_alloc(), frames.frames()), 0);
    device->apply_colorspace();

    std::shared_ptr<platf::img_t> img = display.alloc_img();
    const platf::image_pull_cb_t pull = [&](std::shared_ptr<platf::img_t> &out) {
      out = img;
      return true;
    };
    std::shared_ptr<platf::img_t> out;
    ASSERT_EQ(display.snapshot(pull, out, std::chrono::milliseconds {1000}, false), platf::capture_status_e::ok);
    ASSERT_EQ(device->convert(*out), 0);

    const auto theirs = test_support::swscale_nv12(kms_device::pattern_bgra(scanout.width, scanout.height), width, height, SWS_CS_ITU709);
    const auto *frame = device->frame;
    const auto every = [](int, int) { return true; };
    EXPECT_LE(test_support::max_difference(frame->data[0], std::size_t(frame->linesize[0]), theirs.y, width, height, every), 1);
    const auto away_from_wraps = [](int col, int row) { return !kms_device::chroma_near_pattern_wrap(col, row); };
    EXPECT_LE(test_support::max_difference(frame->data[1], std::size_t(frame->linesize[1]), theirs.uv, width, height / 2, away_from_wraps), 2);
  }

  // The main NVIDIA path: a KMS session in CUDA memory with the native
  // encoder gets its device from the display, and the capture reaches the
  // encoder's input surface (host memory under the stand-in NVENC).
  TEST_F(gl_cuda_device_test, kms_captures_reach_the_native_encoders_input) {
    void *library = dlopen(NVENC_STUB_PATH, RTLD_NOW);
    ASSERT_TRUE(library) << dlerror();
    auto *nvenc = reinterpret_cast<nvenc_stub::control_fn>(dlsym(library, "nvenc_stub_control"))();
    *nvenc = {};
    nvenc->caps[nvenc::api::NV_ENC_CAPS_WIDTH_MAX] = 4096;
    nvenc->caps[nvenc::api::NV_ENC_CAPS_HEIGHT_MAX] = 4096;

    kms_device::scanout_t scanout;
    ASSERT_TRUE(scanout.ok()) << scanout.error;
    ASSERT_TRUE(scanout.hide_cursor()) << scanout.error;
    const int width = int(scanout.width);
    const int height = int(scanout.height);
    {
      std::unique_lock lock {config::config_lock};
      config::video.encoder = "nvenc";
    }
    platf::kms::enumerate_displays(platf::mem_type_e::cuda);
    auto config = video_test::stream_format(0, width, height, 60);
    config.bitrate = 5000;
    const auto display = platf::kms::make_display(platf::mem_type_e::cuda, scanout.connector_name, config);
    ASSERT_TRUE(dynamic_cast<platf::kms::display_vram_t *>(display.get()));
    // Other memory types have no native device.
    for (const auto other : {platf::mem_type_e::vaapi, platf::mem_type_e::vulkan}) {
      platf::kms::display_vram_t vram;
      vram.mem_type = other;
      EXPECT_EQ(vram.make_nvenc_encode_device(platf::pix_fmt_e::nv12), nullptr);
    }

    auto made = video::make_encode_device_for_display(*display, video::nvenc, config, nullptr);
    auto *device = dynamic_cast<cuda::gl_cuda_nvenc_t *>(made.get());
    ASSERT_NE(device, nullptr) << "the KMS session got no native NVENC device";
    device->interop.gl.shader_dir = QUILLMERE_SHADER_DIR;
    ASSERT_TRUE(device->create_encoder(config, device->colorspace));
    ASSERT_TRUE(device->encoder());

    std::shared_ptr<platf::img_t> out;
    const platf::image_pull_cb_t pull = [&](std::shared_ptr<platf::img_t> &img) {
      img = display->alloc_img();
      return true;
    };
    auto &kms = dynamic_cast<platf::kms::display_t &>(*display);
    ASSERT_EQ(kms.snapshot(pull, out, std::chrono::milliseconds {1000}, false), platf::capture_status_e::ok);
    ASSERT_EQ(device->convert(*out), 0);
    auto *encoder = dynamic_cast<nvenc::nvenc_cuda *>(device->encoder());
    ASSERT_NE(encoder, nullptr);
    const auto *surface = reinterpret_cast<const std::uint8_t *>(encoder->input_surface());
    const auto pitch = encoder->input_pitch();
    const int matrix = device->colorspace.colorspace == video::colorspace_e::bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    const auto theirs = test_support::swscale_nv12(kms_device::pattern_bgra(scanout.width, scanout.height), width, height, matrix);
    const auto every = [](int, int) { return true; };
    EXPECT_LE(test_support::max_difference(surface, pitch, theirs.y, width, height, every), 1);
    const auto away_from_wraps = [](int col, int row) { return !kms_device::chroma_near_pattern_wrap(col, row); };
    EXPECT_LE(test_support::max_difference(surface + pitch * std::size_t(height), pitch, theirs.uv, width, height / 2, away_from_wraps), 2);
    EXPECT_TRUE(device->teardown_safe());
    made.reset();
  }

}  // namespace
