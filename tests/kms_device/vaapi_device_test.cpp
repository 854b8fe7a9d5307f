// The VAAPI encode devices on the guest's virtual KMS card, with libva
// loading the tests' own VA driver (tests/support/va_driver): its surfaces
// are dumb buffers of that card, so what the device draws into an exported
// surface is read back here and compared with libswscale.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xf86drm.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <chrono>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include <drm_fourcc.h>
#include <va/va.h>
#include <va/va_drmcommon.h>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "kms_device/scanout.h"
#include "platform/linux/capture/dmabuf_image.h"
#include "platform/linux/capture/kms.h"
#include "platform/linux/capture/kms_display.h"
#include "platform/linux/capture/vaapi.h"
#include "platform/linux/graphics/gbm.h"
#include "platform/linux/graphics/gl.h"
#include "platform/linux/graphics/vaapi_display.h"
#include "support/environment.h"
#include "support/nv12_reference.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libavutil/hwcontext_vaapi.h>
#include "support/skip.h"
#include "support/capability_state.h"
}

namespace {

  bool in_guest() {
    return std::getenv("QUILLMERE_DEVICE_GUEST") != nullptr;
  }

  // The first card whose driver is vkms; empty when there is none.
  std::string vkms_card() {
    for (int i = 0; i < 8; ++i) {
      const auto path = "/dev/dri/card" + std::to_string(i);
      const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      drmVersionPtr version = drmGetVersion(fd);
      const bool vkms = version && std::string {version->name} == "vkms";
      drmFreeVersion(version);
      close(fd);
      if (vkms) {
        return path;
      }
    }
    return {};
  }

  constexpr const char *script_variables[] {"QUILLMERE_TEST_VA_PROFILES", "QUILLMERE_TEST_VA_VENDOR", "QUILLMERE_TEST_VA_RATE_CONTROL",
                                            "QUILLMERE_TEST_VA_MAX_SLICES", "QUILLMERE_TEST_VA_LAYERS"};

  // A smooth picture with every channel moving, as BGRA bytes.
  std::vector<std::uint8_t> picture(int width, int height) {
    std::vector<std::uint8_t> bgra(std::size_t(width) * std::size_t(height) * 4);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        auto *p = &bgra[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 4];
        p[0] = std::uint8_t(x * 255 / (width - 1));
        p[1] = std::uint8_t(y * 255 / (height - 1));
        p[2] = std::uint8_t(255 - (x + y) * 255 / (width + height - 2));
        p[3] = 255;
      }
    }
    return bgra;
  }

  // An XRGB8888 dumb buffer on the card holding `bgra`, exported as a
  // DMA-BUF frame.
  struct dumb_frame_t {
    dumb_frame_t(int card_fd, int width, int height, const std::vector<std::uint8_t> &bgra): fd {card_fd} {
      drm_mode_create_dumb create {};
      create.width = std::uint32_t(width);
      create.height = std::uint32_t(height);
      create.bpp = 32;
      if (drmIoctl(fd, DRM_IOCTL_MODE_CREATE_DUMB, &create) != 0) {
        return;
      }
      handle = create.handle;
      pitch = create.pitch;
      drm_mode_map_dumb map {};
      map.handle = handle;
      if (drmIoctl(fd, DRM_IOCTL_MODE_MAP_DUMB, &map) != 0) {
        return;
      }
      void *pixels = mmap(nullptr, create.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(map.offset));
      if (pixels == MAP_FAILED) {
        return;
      }
      for (int y = 0; y < height; ++y) {
        std::memcpy(static_cast<std::uint8_t *>(pixels) + std::size_t(y) * pitch, &bgra[std::size_t(y) * std::size_t(width) * 4], std::size_t(width) * 4);
      }
      munmap(pixels, create.size);
      ok = true;
    }

    ~dumb_frame_t() {
      if (handle) {
        drm_mode_destroy_dumb destroy {handle};
        drmIoctl(fd, DRM_IOCTL_MODE_DESTROY_DUMB, &destroy);
      }
      if (fd >= 0) {
        close(fd);
      }
    }

    dumb_frame_t(const dumb_frame_t &) = delete;
    dumb_frame_t &operator=(const dumb_frame_t &) = delete;

    // A new descriptor of the buffer, owned by the image it is put into.
    egl::surface_descriptor_t descriptor(int width, int height) const {
      egl::surface_descriptor_t sd;
      sd.width = width;
      sd.height = height;
      drmPrimeHandleToFD(fd, handle, DRM_CLOEXEC, &sd.fds[0]);
      sd.fourcc = DRM_FORMAT_XRGB8888;
      sd.modifier = DRM_FORMAT_MOD_LINEAR;
      sd.pitches[0] = pitch;
      return sd;
    }

    int fd;
    std::uint32_t handle = 0;
    std::uint32_t pitch = 0;
    bool ok = false;
  };

  // FFmpeg's VAAPI device and frames for a device, as the encode session
  // makes them.
  struct session_t {
    ~session_t() {
      av_buffer_unref(&frames);
      av_buffer_unref(&hw_device);
    }

    // 0 when the device context and an NV12 frames context exist.
    int open(va::va_t &device, int width, int height) {
      if (const int err = va::init_hwdevice(&device, &hw_device); err != 0) {
        return err;
      }
      frames = av_hwframe_ctx_alloc(hw_device);
      auto *fc = reinterpret_cast<AVHWFramesContext *>(frames->data);
      fc->format = AV_PIX_FMT_VAAPI;
      fc->sw_format = AV_PIX_FMT_NV12;
      fc->width = width;
      fc->height = height;
      fc->initial_pool_size = 2;
      return av_hwframe_ctx_init(frames);
    }

    AVBufferRef *hw_device = nullptr;
    AVBufferRef *frames = nullptr;
  };

  // The NV12 planes of the device's frame, read through a fresh export.
  test_support::nv12_planes_t read_surface(const va::va_t &device, int width, int height) {
    gl::ctx().Finish();
    test_support::nv12_planes_t planes;
    const auto surface = static_cast<VASurfaceID>(reinterpret_cast<std::uintptr_t>(device.frame->data[3]));
    VADRMPRIMESurfaceDescriptor prime {};
    if (vaExportSurfaceHandle(device.va_display, surface, VA_SURFACE_ATTRIB_MEM_TYPE_DRM_PRIME_2, VA_EXPORT_SURFACE_READ_ONLY | VA_EXPORT_SURFACE_SEPARATE_LAYERS, &prime) !=
        VA_STATUS_SUCCESS) {
      ADD_FAILURE() << "export for reading";
      return planes;
    }
    const int fd = prime.objects[0].fd;
    void *mapped = mmap(nullptr, prime.objects[0].size, PROT_READ, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
      ADD_FAILURE() << "mmap of the surface: " << std::strerror(errno);
    } else {
      const auto *bytes = static_cast<const std::uint8_t *>(mapped);
      planes.y.resize(std::size_t(width) * std::size_t(height));
      planes.uv.resize(std::size_t(width) * std::size_t(height) / 2);
      for (int row = 0; row < height; ++row) {
        std::memcpy(&planes.y[std::size_t(row) * std::size_t(width)], bytes + prime.layers[0].offset[0] + std::size_t(row) * prime.layers[0].pitch[0], std::size_t(width));
      }
      for (int row = 0; row < height / 2; ++row) {
        std::memcpy(&planes.uv[std::size_t(row) * std::size_t(width)], bytes + prime.layers[1].offset[0] + std::size_t(row) * prime.layers[1].pitch[0], std::size_t(width));
      }
      munmap(mapped, prime.objects[0].size);
    }
    close(fd);
    return planes;
  }

  class vaapi_device_test: public ::testing::Test {
  protected:
    // The KMS display raises CAP_SYS_ADMIN for its card and then empties the
    // effective set, as the host runs: each test gives the process its own back.
    const test_support::capabilities_kept_t capabilities_;
    // The stand-in driver's name and folder, given back after each test.
    test_support::environment_restore_t environment_;

    void SetUp() override {
      card = vkms_card();
      if (card.empty()) {
        if (!in_guest()) {
          QM_SKIP_MACHINE() << "no vkms card here (run through scripts/device-guest/test)";
        }
        FAIL() << "no vkms card in the guest";
      }
      ASSERT_EQ(gbm::init(), 0) << "libgbm";
      environment_.set("LIBVA_DRIVER_NAME", "quillmere_test");
      environment_.set("LIBVA_DRIVERS_PATH", QUILLMERE_TEST_VA_DRIVER_DIR);
      std::unique_lock lock {config::config_lock};
      config::video.adapter_name = card;
    }

    void TearDown() override {
      for (const char *name : script_variables) {
        unsetenv(name);
      }
    }

    // A device of the factory on a new descriptor of the card, reading the
    // shaders from the source tree.
    std::unique_ptr<va::va_t> make_device(int width, int height, bool vram) {
      auto made = va::make_avcodec_encode_device(width, height, open(card.c_str(), O_RDWR | O_CLOEXEC), 0, 0, vram);
      auto *device = dynamic_cast<va::va_t *>(made.get());
      if (!device) {
        return nullptr;
      }
      made.release();
      device->shader_dir = QUILLMERE_SHADER_DIR;
      return std::unique_ptr<va::va_t> {device};
    }

    std::string card;
  };

  // Both devices draw into the exported surface what libswscale makes of
  // the frame: the DMA-BUF frame imported, the host frame uploaded from
  // rows padded past their width.
  TEST_F(vaapi_device_test, exported_surfaces_carry_the_conversion_libswscale_makes) {
    constexpr int width = 128;
    constexpr int height = 64;
    const auto bgra = picture(width, height);
    const auto theirs = test_support::swscale_nv12(bgra, width, height, SWS_CS_ITU709);
    struct case_t {
      bool vram;
      int padding;  // bytes after each host row
    };
    for (const auto &c : {case_t {true, 0}, case_t {false, 0}, case_t {false, 64}}) {
      SCOPED_TRACE(::testing::Message() << (c.vram ? "vram" : "ram") << " padding " << c.padding);
      auto device = make_device(width, height, c.vram);
      ASSERT_NE(device, nullptr);
      session_t session;
      ASSERT_EQ(session.open(*device, width, height), 0);
      ASSERT_EQ(device->set_frame(av_frame_alloc(), session.frames), 0);
      device->colorspace = {video::colorspace_e::bt709, false, 8};
      device->apply_colorspace();

      dumb_frame_t dumb {open(card.c_str(), O_RDWR | O_CLOEXEC), width, height, bgra};
      ASSERT_TRUE(dumb.ok);
      if (c.vram) {
        egl::img_descriptor_t image;
        image.sequence = 1;
        image.sd = dumb.descriptor(width, height);
        ASSERT_EQ(device->convert(image), 0);
      } else {
        const int pitch = width * 4 + c.padding;
        std::vector<std::uint8_t> padded(std::size_t(pitch) * height, 0xee);
        for (int y = 0; y < height; ++y) {
          std::memcpy(&padded[std::size_t(y) * std::size_t(pitch)], &bgra[std::size_t(y) * width * 4], width * 4);
        }
        platf::img_t image;
        image.data = padded.data();
        image.width = width;
        image.height = height;
        image.pixel_pitch = 4;
        image.row_pitch = pitch;
        ASSERT_EQ(device->convert(image), 0);
      }
      const auto ours = read_surface(*device, width, height);
      EXPECT_LE(test_support::max_difference(ours.y, theirs.y), 1);
      EXPECT_LE(test_support::max_difference(ours.uv, theirs.uv), 2);
    }
  }

  // The whole path of a KMS display: the scanout captured as a DMA-BUF
  // frame, then as host pixels, each converted by the VAAPI device the
  // display hands out.
  TEST_F(vaapi_device_test, kms_captures_reach_the_surface_through_the_displays_devices) {
    kms_device::scanout_t scanout;
    ASSERT_TRUE(scanout.ok()) << scanout.error;
    ASSERT_TRUE(scanout.hide_cursor()) << scanout.error;
    const int width = int(scanout.width);
    const int height = int(scanout.height);
    const auto pattern = kms_device::pattern_bgra(scanout.width, scanout.height);
    const auto theirs = test_support::swscale_nv12(pattern, width, height, SWS_CS_ITU601);

    for (const bool vram : {true, false}) {
      SCOPED_TRACE(vram ? "vram" : "ram");
      platf::kms::enumerate_displays(platf::mem_type_e::vaapi);
      std::unique_ptr<platf::kms::display_t> display;
      if (vram) {
        display = std::make_unique<platf::kms::display_vram_t>();
      } else {
        display = std::make_unique<platf::kms::display_ram_t>();
      }
      display->mem_type = platf::mem_type_e::vaapi;
      ASSERT_EQ(display->init(scanout.connector_name, 60, 0), 0);
      if (!vram) {
        ASSERT_TRUE(static_cast<platf::kms::display_ram_t &>(*display).make_egl());
      }
      auto made = display->make_avcodec_encode_device(platf::pix_fmt_e::nv12);
      ASSERT_NE(made, nullptr);
      auto *device = dynamic_cast<va::va_t *>(made.get());
      ASSERT_NE(device, nullptr);
      EXPECT_EQ(dynamic_cast<va::va_vram_t *>(device) != nullptr, vram);
      device->shader_dir = QUILLMERE_SHADER_DIR;
      session_t session;
      ASSERT_EQ(session.open(*device, width, height), 0);
      ASSERT_EQ(device->set_frame(av_frame_alloc(), session.frames), 0);
      device->apply_colorspace();

      std::shared_ptr<platf::img_t> img = display->alloc_img();
      const platf::image_pull_cb_t pull = [&](std::shared_ptr<platf::img_t> &out) {
        out = img;
        return true;
      };
      std::shared_ptr<platf::img_t> out;
      ASSERT_EQ(display->snapshot(pull, out, std::chrono::milliseconds {1000}, false), platf::capture_status_e::ok);
      // One thread plays capture and encode here: the device's context
      // is the current one again for the conversion.
      egl::fn.MakeCurrent(device->display.get(), nullptr, nullptr, device->ctx->context);
      ASSERT_EQ(device->convert(*out), 0);
      const auto ours = read_surface(*device, width, height);
      EXPECT_LE(test_support::max_difference(ours.y, theirs.y), 1);
      ASSERT_EQ(ours.uv.size(), theirs.uv.size());
      const auto away_from_wraps = [](int col, int row) { return !kms_device::chroma_near_pattern_wrap(col, row); };
      EXPECT_LE(test_support::max_difference(ours.uv.data(), std::size_t(width), theirs.uv, width, height / 2, away_from_wraps), 2);
    }
  }

  // A host frame whose rows are shorter than its width is refused before
  // anything is read.
  TEST_F(vaapi_device_test, host_rows_shorter_than_the_width_are_refused) {
    auto device = make_device(64, 32, false);
    ASSERT_NE(device, nullptr);
    session_t session;
    ASSERT_EQ(session.open(*device, 64, 32), 0);
    ASSERT_EQ(device->set_frame(av_frame_alloc(), session.frames), 0);
    std::vector<std::uint8_t> pixels(std::size_t(63) * 4 * 32);
    for (const int pitch : {63 * 4, 64 * 4 + 2}) {
      platf::img_t image;
      image.data = pixels.data();
      image.width = 64;
      image.height = 32;
      image.pixel_pitch = 4;
      image.row_pitch = pitch;
      EXPECT_EQ(device->convert(image), -1) << pitch;
    }
  }

  // DMA-BUF frames are imported once per new sequence number; sequence 0 is
  // black; a frame that does not import fails alone and the next one works.
  TEST_F(vaapi_device_test, frames_import_once_per_sequence) {
    constexpr int width = 64;
    constexpr int height = 32;
    auto made = make_device(width, height, true);
    ASSERT_NE(made, nullptr);
    auto &device = dynamic_cast<va::va_vram_t &>(*made);
    session_t session;
    ASSERT_EQ(session.open(device, width, height), 0);
    ASSERT_EQ(device.set_frame(av_frame_alloc(), session.frames), 0);
    device.apply_colorspace();

    egl::img_descriptor_t blank;
    blank.sequence = 0;
    ASSERT_EQ(device.convert(blank), 0);
    auto planes = read_surface(device, width, height);
    EXPECT_EQ(planes.y[0], 16);
    EXPECT_EQ(planes.y[planes.y.size() - 1], 16);
    EXPECT_NEAR(planes.uv[0], 128, 1);

    std::vector<std::uint8_t> white(std::size_t(width) * height * 4, 0xff);
    dumb_frame_t dumb {open(card.c_str(), O_RDWR | O_CLOEXEC), width, height, white};
    ASSERT_TRUE(dumb.ok);
    egl::img_descriptor_t image;
    image.sequence = 3;
    image.sd = dumb.descriptor(width, height);
    ASSERT_EQ(device.convert(image), 0);
    const auto *first_import = device.rgb.image;
    ASSERT_NE(first_import, nullptr);
    EXPECT_EQ(device.sequence, 3u);
    // The same or an older sequence reuses the import.
    for (const std::uint64_t again : {3u, 2u}) {
      image.sequence = again;
      ASSERT_EQ(device.convert(image), 0);
      EXPECT_EQ(device.rgb.image, first_import);
    }
    EXPECT_EQ(read_surface(device, width, height).y[5], 235);

    // A frame that cannot be imported: no CPU fallback, nothing drawn.
    egl::img_descriptor_t broken;
    broken.sequence = 4;
    broken.sd.width = width;  // no plane descriptor
    broken.sd.height = height;
    broken.sd.fourcc = DRM_FORMAT_XRGB8888;
    EXPECT_EQ(device.convert(broken), -1);
    image.sequence = 5;
    EXPECT_EQ(device.convert(image), 0);
    EXPECT_EQ(device.sequence, 5u);
  }

  // What libva reports through the device: the exported layers, the codec
  // options and the render node check.
  TEST_F(vaapi_device_test, an_export_in_three_layers_is_refused) {
    setenv("QUILLMERE_TEST_VA_LAYERS", "3", 1);
    auto device = make_device(64, 32, true);
    ASSERT_NE(device, nullptr);
    session_t session;
    ASSERT_EQ(session.open(*device, 64, 32), 0);
    test_support::log_capture_t log {0, "vaapi"};
    EXPECT_EQ(device->set_frame(av_frame_alloc(), session.frames), -1);
    EXPECT_NE(log.out().find("Invalid layer count for VA surface: expected 2, got 3"), std::string::npos) << log.out();
    EXPECT_FALSE(device->target);
  }

  TEST_F(vaapi_device_test, codec_options_follow_the_driver) {
    struct case_t {
      const char *profiles;
      const char *vendor;
      const char *max_slices;
      const char *line;
      const char *rc_mode;  // null: none set
      int slices;
      bool low_power;
      bool single_frame_vbv;
    };
    const case_t cases[] {
      {"7:6", "Stand-in VA vendor", "4", "Using normal encoding mode", nullptr, 4, false, false},
      {"7:8,6", "Intel stand-in", "16", "Using LP encoding mode", "VBR", 8, true, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.vendor);
      setenv("QUILLMERE_TEST_VA_PROFILES", c.profiles, 1);
      setenv("QUILLMERE_TEST_VA_VENDOR", c.vendor, 1);
      setenv("QUILLMERE_TEST_VA_MAX_SLICES", c.max_slices, 1);
      auto device = make_device(64, 32, false);
      ASSERT_NE(device, nullptr);
      session_t session;
      test_support::log_capture_t log {0, "vaapi"};
      ASSERT_EQ(session.open(*device, 64, 32), 0);
      EXPECT_NE(log.out().find(std::string {"vaapi vendor: "} + c.vendor), std::string::npos) << log.out();

      const AVCodec *codec = avcodec_find_encoder(AV_CODEC_ID_H264);
      ASSERT_NE(codec, nullptr);
      AVCodecContext *ctx = avcodec_alloc_context3(codec);
      ctx->profile = FF_PROFILE_H264_HIGH;
      ctx->slices = 8;
      ctx->bit_rate = 6'000'000;
      ctx->framerate = {60, 1};
      AVDictionary *options = nullptr;
      device->prepare_codec_options(ctx, &options);
      EXPECT_NE(log.out().find(c.line), std::string::npos) << log.out();
      EXPECT_EQ(ctx->slices, c.slices);
      EXPECT_EQ(av_dict_get(options, "low_power", nullptr, 0) != nullptr, c.low_power);
      const auto *rc = av_dict_get(options, "rc_mode", nullptr, 0);
      EXPECT_EQ(rc ? std::string {rc->value} : std::string {}, c.rc_mode ? c.rc_mode : "");
      EXPECT_EQ(ctx->rc_buffer_size, c.single_frame_vbv ? 100'000 : 0);
      av_dict_free(&options);
      avcodec_free_context(&ctx);
    }
  }

  int hevc_mode_for_test = 0;

  // The KMS factory keeps GPU frames only where the card's VA driver
  // encodes what probing settled on; otherwise it warns and reads the
  // frames back into system memory.
  TEST_F(vaapi_device_test, kms_displays_read_back_where_the_card_cannot_encode) {
    kms_device::scanout_t scanout;
    ASSERT_TRUE(scanout.ok()) << scanout.error;
    struct case_t {
      const char *profiles;
      int hevc_mode;
      bool vram;
    };
    const case_t cases[] {
      {"6:6", 0, true},
      {"7:6", 0, false},  // no H.264 Main
      {"6:6;17:6", 3, false},  // no HEVC Main10 for the 10-bit mode
      {"6:6;17:6;18:6", 3, true},
    };
    va::set_hevc_mode_source([] { return hevc_mode_for_test; });
    for (const auto &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.profiles << " mode " << c.hevc_mode);
      setenv("QUILLMERE_TEST_VA_PROFILES", c.profiles, 1);
      hevc_mode_for_test = c.hevc_mode;
      platf::kms::enumerate_displays(platf::mem_type_e::vaapi);
      video::config_t config;
      config.framerate = 60;
      test_support::log_capture_t log {0, "kmsvaapi"};
      const auto display = platf::kms::make_display(platf::mem_type_e::vaapi, scanout.connector_name, config);
      ASSERT_NE(display, nullptr) << log.out();
      EXPECT_EQ(dynamic_cast<platf::kms::display_vram_t *>(display.get()) != nullptr, c.vram);
      EXPECT_EQ(dynamic_cast<platf::kms::display_ram_t *>(display.get()) != nullptr, !c.vram);
      const bool warned = log.out().find("Warning: Monitor " + scanout.connector_name + " doesn't support hardware encoding. Reverting back to GPU -> RAM -> GPU") !=
                          std::string::npos;
      EXPECT_EQ(warned, !c.vram) << log.out();
    }
    va::set_hevc_mode_source(nullptr);
  }

  TEST_F(vaapi_device_test, the_card_check_follows_the_hevc_mode) {
    struct case_t {
      const char *profiles;
      int hevc_mode;
      bool supported;
    };
    const case_t cases[] {
      {"6:6;17:6", 2, true},
      {"6:6;17:6", 3, false},  // no HEVC Main10
      {"6:8;17:6;18:6", 3, true},
      {"7:6", 0, false},  // no H.264 Main
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(::testing::Message() << c.profiles << " mode " << c.hevc_mode);
      setenv("QUILLMERE_TEST_VA_PROFILES", c.profiles, 1);
      const int fd = open(card.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      EXPECT_EQ(va::supports_required_profiles(fd, c.hevc_mode), c.supported);
      close(fd);
    }
  }

}  // namespace
