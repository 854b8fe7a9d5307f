// The GL-CUDA interop devices on llvmpipe (EGL on a private Xvfb) and our
// stand-in CUDA driver, whose graphics interop reads the registered GL
// textures back: FFmpeg's CUDA frames and the native encoder's input surface
// against libswscale, frame reuse by sequence number, the failure exits of
// the plane transfer and teardown; the synthetic display's devices.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "../platform_graphics/gl_fixture.h"
#include "cuda_stub/cpu_runtime.h"
#include "cuda_stub/cuda_fixture.h"
#include "foundation/log_capture.h"
#include "nvenc_stub/nvenc_stub.h"
#include "platform/linux/capture/dmabuf_image.h"
#include "platform/linux/capture/gl_cuda.h"
#include "platform/linux/capture/synthetic_display.h"
#include "platform/linux/capture/wlr_display.h"
#include "video/nvenc/nvenc_cuda.h"
#include "video_fixture.h"

extern "C" {
#include <libavutil/hwcontext_cuda.h>
}

namespace {

  using namespace cuda_fixture;
  using video_test::contains_line;

  constexpr std::uint32_t xr24 = 0x34325258;  // DRM_FORMAT_XRGB8888

  // The X server the seam below opens its GL sides on.
  Display *seam_display = nullptr;

  // A GL side on llvmpipe: no render node here, so the EGL display is the
  // X server's (the device owns and terminates it).
  std::optional<cuda::gl_side_t> llvmpipe_side(Display *x) {
    auto display = graphics_test::open_x11_egl(x);
    if (!display) {
      return std::nullopt;
    }
    cuda::gl_side_t side;
    side.display = egl::display_t {display};
    side.ctx = egl::make_context(display);
    if (!side.ctx) {
      return std::nullopt;
    }
    side.shader_dir = QUILLMERE_SHADER_DIR;
    return side;
  }

  std::optional<cuda::gl_side_t> seam_opener(const cuda::gl_side_messages_t &) {
    return llvmpipe_side(seam_display);
  }

  // A memfd standing in for a linear DMA-BUF that holds the picture.
  int picture_memfd(const picture_t &picture) {
    const int fd = memfd_create("frame", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, picture.bytes.data(), picture.bytes.size(), 0), ssize_t(picture.bytes.size()));
    return fd;
  }

  void rewrite(int fd, const picture_t &picture) {
    EXPECT_EQ(pwrite(fd, picture.bytes.data(), picture.bytes.size(), 0), ssize_t(picture.bytes.size()));
  }

  // A captured frame (sequence > 0) or, with fd -1, a blank image (sequence 0).
  std::unique_ptr<egl::img_descriptor_t> frame_image(int fd, int width, int height, std::uint64_t sequence) {
    auto img = std::make_unique<egl::img_descriptor_t>();
    img->width = width;
    img->height = height;
    img->pixel_pitch = 4;
    img->row_pitch = width * 4;
    img->sequence = sequence;
    if (fd >= 0) {
      img->sd.width = width;
      img->sd.height = height;
      img->sd.fds[0] = dup(fd);
      img->sd.fourcc = xr24;
      img->sd.modifier = egl::drm_format_mod_linear;
      img->sd.pitches[0] = std::uint32_t(width * 4);
    }
    return img;
  }

  // Every sample of a plane of 8- or 16-bit samples equals `value`; P010
  // words carry their 10 bits at the top, so 16-bit samples are compared
  // after dropping the 6 bits below.
  bool plane_is(const std::uint8_t *plane, std::size_t pitch, std::size_t width_bytes, std::size_t rows, int sample_bytes, unsigned value) {
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t b = 0; b < width_bytes; b += std::size_t(sample_bytes)) {
        const auto *p = plane + r * pitch + b;
        const unsigned v = sample_bytes == 1 ? p[0] : unsigned(p[0] | (p[1] << 8)) >> 6;
        if (v != value) {
          return false;
        }
      }
    }
    return true;
  }

  class gl_cuda_test: public ::testing::Test {
  protected:
    void SetUp() override {
      if (!test_support::xvfb_t::available()) {
        QM_SKIP_MISSING() << "Xvfb is not installed";
      }
      // What llvmpipe keeps in its globals would read as leaked once EGL
      // unloads it (the sanitizer run checks leaks).
      static void *const keep_driver = dlopen(QUILLMERE_SWRAST_DRI, RTLD_NOW | RTLD_NODELETE);
      (void) keep_driver;
      ASSERT_TRUE(xvfb_.start()) << xvfb_.error();
      x_ = XOpenDisplay(xvfb_.display().c_str());
      ASSERT_NE(x_, nullptr);
      stub_ = cuda_stub::load(CUDA_STUB_PATH);
      ASSERT_TRUE(stub_);
      ASSERT_EQ(cuda::load_driver_api(), 0);
    }

    void TearDown() override {
      if (x_) {
        XCloseDisplay(x_);
      }
    }

    // A FFmpeg CUDA device made as the encode session makes it.
    std::unique_ptr<cuda::gl_cuda_vram_t> vram_device(const cuda_frames_t &frames, int width, int height) {
      auto side = llvmpipe_side(x_);
      if (!side) {
        ADD_FAILURE() << "no GL context on llvmpipe";
        return nullptr;
      }
      auto device = std::make_unique<cuda::gl_cuda_vram_t>();
      EXPECT_EQ(device->init(std::move(*side), width, height, 0, 0), 0);
      device->colorspace = rec709_limited();
      if (device->set_frame(av_frame_alloc(), frames.frames()) != 0) {
        ADD_FAILURE() << "set_frame failed";
        return nullptr;
      }
      device->apply_colorspace();
      return device;
    }

    test_support::xvfb_t xvfb_;
    Display *x_ = nullptr;
    cuda_stub::control_t *stub_ = nullptr;
    cuda_cpu::installed_t runtime_;
  };

  TEST_F(gl_cuda_test, ffmpeg_frames_get_each_new_frame_once_and_black_for_a_blank_image) {
    constexpr int w = 128;
    constexpr int h = 96;
    cuda_frames_t frames {w, h};
    ASSERT_TRUE(frames.frames());
    auto device = vram_device(frames, w, h);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->data, reinterpret_cast<void *>(1));
    EXPECT_EQ(stub_->count("cuGraphicsGLRegisterImage"), 2);
    auto *frame = device->frame;

    picture_t first {w, h};
    const int fd = picture_memfd(first);
    ASSERT_EQ(device->convert(*frame_image(fd, w, h, 2)), 0);
    expect_close(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], swscale_nv12(first), w, h);

    // The buffer changes; a lower number repeats the frame already imported.
    picture_t second {w, h};
    for (auto &b : second.bytes) {
      b = std::uint8_t(255 - b);
    }
    rewrite(fd, second);
    ASSERT_EQ(device->convert(*frame_image(fd, w, h, 1)), 0);
    expect_close(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], swscale_nv12(first), w, h);
    ASSERT_EQ(device->convert(*frame_image(fd, w, h, 3)), 0);
    expect_close(frame->data[0], frame->linesize[0], frame->data[1], frame->linesize[1], swscale_nv12(second), w, h);

    ASSERT_EQ(device->convert(*frame_image(-1, w, h, 0)), 0);
    EXPECT_TRUE(plane_is(frame->data[0], std::size_t(frame->linesize[0]), w, h, 1, 16));
    EXPECT_TRUE(plane_is(frame->data[1], std::size_t(frame->linesize[1]), w, h / 2, 1, 128));
    close(fd);

    // Images that carry no DMA-BUF description are not this device's.
    picture_t host {w, h};
    EXPECT_EQ(device->convert(*host.image()), -1);

    // A new frame replaces the target: the old textures' registrations go first.
    stub_->reset();
    ASSERT_EQ(device->set_frame(av_frame_alloc(), frames.frames()), 0);
    EXPECT_EQ(stub_->count("cuGraphicsUnregisterResource"), 2);
    EXPECT_EQ(stub_->count("cuGraphicsGLRegisterImage"), 2);
    device->apply_colorspace();
    ASSERT_EQ(device->convert(*frame_image(-1, w, h, 0)), 0);
    EXPECT_TRUE(plane_is(device->frame->data[0], std::size_t(device->frame->linesize[0]), w, h, 1, 16));
  }

  TEST_F(gl_cuda_test, a_failed_plane_transfer_loses_only_that_frame) {
    struct case_t {
      const char *entry;
      const char *line;
      int unmaps;
    };

    const case_t cases[] {
      // Nothing was mapped: nothing to unmap.
      {"cuGraphicsMapResources", "Error: Couldn't map GL textures in CUDA: CUDA_ERROR_UNKNOWN:unknown error", 0},
      {"cuGraphicsSubResourceGetMappedArray", "Error: Couldn't get mapped plane array: CUDA_ERROR_UNKNOWN:unknown error", 1},
      {"cuMemcpy2DAsync_v2", "Error: Couldn't copy texture to CUDA frame: CUDA_ERROR_UNKNOWN:unknown error", 1},
      // A failed unmap is tried once more.
      {"cuGraphicsUnmapResources", "Error: Couldn't unmap GL textures from CUDA: CUDA_ERROR_UNKNOWN:unknown error", 2},
    };
    constexpr int w = 64;
    constexpr int h = 32;
    cuda_frames_t frames {w, h};
    ASSERT_TRUE(frames.frames());
    auto device = vram_device(frames, w, h);
    ASSERT_TRUE(device);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.entry);
      stub_->reset();
      stub_->fail(c.entry, 999);
      {
        test_support::log_capture_t log {0, "gl-cuda-transfer"};
        EXPECT_EQ(device->convert(*frame_image(-1, w, h, 0)), -1);
        EXPECT_TRUE(contains_line(log.lines(), c.line));
      }
      EXPECT_EQ(stub_->count("cuGraphicsUnmapResources"), c.unmaps);
      stub_->reset();
      EXPECT_EQ(device->convert(*frame_image(-1, w, h, 0)), 0) << "the next frame converts";
      EXPECT_TRUE(plane_is(device->frame->data[0], std::size_t(device->frame->linesize[0]), w, h, 1, 16));
    }
  }

  TEST_F(gl_cuda_test, set_frame_failures_name_the_step) {
    struct case_t {
      const char *entry;
      const char *line;
    };

    const case_t cases[] {
      {"cuCtxPushCurrent_v2", "Error: Couldn't make CUDA interop context current."},
      {"cuGraphicsGLRegisterImage", "Error: Couldn't register Y plane texture: CUDA_ERROR_UNKNOWN:unknown error"},
    };
    cuda_frames_t frames {64, 32};
    ASSERT_TRUE(frames.frames());
    for (const auto &c : cases) {
      SCOPED_TRACE(c.entry);
      auto side = llvmpipe_side(x_);
      ASSERT_TRUE(side);
      cuda::gl_cuda_vram_t device;
      ASSERT_EQ(device.init(std::move(*side), 64, 32, 0, 0), 0);
      // FFmpeg's own allocation pushes the context too: the frame comes with its buffer.
      AVFrame *frame = av_frame_alloc();
      ASSERT_EQ(av_hwframe_get_buffer(frames.frames(), frame, 0), 0);
      stub_->fail(c.entry, 999);
      test_support::log_capture_t log {0, "gl-cuda-set-frame"};
      EXPECT_EQ(device.set_frame(frame, frames.frames()), -1);
      EXPECT_TRUE(contains_line(log.lines(), c.line));
      stub_->reset();
    }
  }

  TEST_F(gl_cuda_test, teardown_unregisters_only_where_its_context_is_current) {
    cuda_frames_t frames {64, 32};
    ASSERT_TRUE(frames.frames());
    auto *frames_ctx = reinterpret_cast<AVHWFramesContext *>(frames.frames()->data);
    auto *cuda_ctx = static_cast<AVCUDADeviceContext *>(frames_ctx->device_ctx->hwctx);
    for (const bool own_thread : {true, false}) {
      SCOPED_TRACE(own_thread ? "encode thread" : "another thread");
      auto device = vram_device(frames, 64, 32);
      ASSERT_TRUE(device);
      ASSERT_NE(cuda_ctx->stream, nullptr);
      stub_->reset();
      if (own_thread) {
        device.reset();
      } else {
        std::thread {[&] { device.reset(); }}.join();
      }
      EXPECT_EQ(stub_->count("cuGraphicsUnregisterResource"), own_thread ? 2 : 0);
      EXPECT_EQ(stub_->count("cuStreamSynchronize"), 1) << "the copies finish first";
      EXPECT_EQ(cuda_ctx->stream, nullptr) << "FFmpeg keeps no stream of a destroyed device";
    }
  }

  TEST(gl_cuda, native_formats) {
    struct case_t {
      platf::pix_fmt_e pix_fmt;
      std::optional<std::uint32_t> buffer_format;
      int av_pix_fmt;
      const char *name;
    };

    const case_t cases[] {
      {platf::pix_fmt_e::nv12, 0x1, AV_PIX_FMT_NV12, "nv12"},
      {platf::pix_fmt_e::p010, 0x10000, AV_PIX_FMT_P010LE, "p010"},
      {platf::pix_fmt_e::ayuv, std::nullopt, 0, "ayuv"},
      {platf::pix_fmt_e::yuv444p16, std::nullopt, 0, "yuv444p16"},
      {platf::pix_fmt_e::yuv420p, std::nullopt, 0, "yuv420p"},
      {platf::pix_fmt_e::y410, std::nullopt, 0, "y410"},
      {platf::pix_fmt_e::unknown, std::nullopt, 0, "unknown"},
    };
    ASSERT_TRUE(cuda_stub::load(CUDA_STUB_PATH));
    ASSERT_EQ(cuda::load_driver_api(), 0);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      const auto format = cuda::native_format(c.pix_fmt);
      ASSERT_EQ(format.has_value(), c.buffer_format.has_value());
      if (format) {
        EXPECT_EQ(format->buffer_format, *c.buffer_format);
        EXPECT_EQ(format->av_pix_fmt, c.av_pix_fmt);
        continue;
      }
      test_support::log_capture_t log {0, "gl-cuda-format"};
      cuda::gl_cuda_nvenc_t device;
      EXPECT_EQ(device.init({}, 64, 64, 0, 0, c.pix_fmt), -1);
      EXPECT_TRUE(contains_line(log.lines(), std::string {"Error: Unexpected native NVENC pixel format ["} + c.name + "]"));
    }
  }

  // The native encoder on the synthetic display, with the stand-in NVENC.
  class gl_cuda_native_test: public gl_cuda_test {
  protected:
    void SetUp() override {
      gl_cuda_test::SetUp();
      if (IsSkipped() || HasFatalFailure()) {
        return;
      }
      library_ = dlopen("libnvidia-encode.so.1", RTLD_NOW);
      ASSERT_TRUE(library_) << "the stand-in NVIDIA encode library is not on LD_LIBRARY_PATH: " << dlerror();
      nvenc_ = reinterpret_cast<nvenc_stub::control_fn>(dlsym(library_, "nvenc_stub_control"))();
      *nvenc_ = {};
      nvenc_->caps[nvenc::api::NV_ENC_CAPS_WIDTH_MAX] = 4096;
      nvenc_->caps[nvenc::api::NV_ENC_CAPS_HEIGHT_MAX] = 4096;
      nvenc_->caps[nvenc::api::NV_ENC_CAPS_SUPPORT_10BIT_ENCODE] = 1;
      seam_display = x_;
      previous_opener_ = cuda::detail::set_gl_side_opener(seam_opener);
      nvenc::install_interop_encoder_factory();
    }

    void TearDown() override {
      cuda::detail::set_gl_side_opener(previous_opener_);
      seam_display = nullptr;
      if (library_) {
        dlclose(library_);
      }
      gl_cuda_test::TearDown();
    }

    // One image as the synthetic display captures it.
    static std::shared_ptr<platf::img_t> captured(cuda::synthetic_cuda_display_t &display) {
      std::shared_ptr<platf::img_t> out;
      auto pull = [&](std::shared_ptr<platf::img_t> &img) {
        img = display.alloc_img();
        return true;
      };
      auto push = [&](std::shared_ptr<platf::img_t> &&img, bool) {
        out = std::move(img);
        return false;
      };
      EXPECT_EQ(display.capture(push, pull, nullptr), platf::capture_status_e::ok);
      return out;
    }

    nvenc_stub::control_t *nvenc_ = nullptr;

  private:
    void *library_ = nullptr;
    cuda::detail::gl_side_opener_t previous_opener_ = nullptr;
  };

  TEST_F(gl_cuda_native_test, the_synthetic_display_feeds_black_nv12_and_p010) {
    struct case_t {
      platf::pix_fmt_e pix_fmt;
      int dynamic_range;
      int sample_bytes;
      unsigned y;
      unsigned uv;
    };

    const case_t cases[] {
      {platf::pix_fmt_e::nv12, 0, 1, 16, 128},
      {platf::pix_fmt_e::p010, 1, 2, 64, 512},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.sample_bytes == 1 ? "nv12" : "p010");
      constexpr int w = 128;
      constexpr int h = 64;
      cuda::synthetic_cuda_display_t display {w, h, 60, false, platf::mem_type_e::cuda};
      auto img = captured(display);
      ASSERT_TRUE(img);
      auto *descriptor = dynamic_cast<egl::img_descriptor_t *>(img.get());
      ASSERT_TRUE(descriptor);
      EXPECT_EQ(descriptor->sequence, 0u);
      EXPECT_EQ(descriptor->sd.fds, (std::array<int, 4> {-1, -1, -1, -1}));

      const int associations = nvenc_->io_streams_calls;
      test_support::log_capture_t log {0, "gl-cuda-native"};
      auto device = display.make_nvenc_encode_device(c.pix_fmt);
      ASSERT_TRUE(device);
      auto config = video_test::stream_format(1, w, h, 60);
      config.bitrate = 5000;
      config.dynamic_range = c.dynamic_range;
      device->colorspace = video::colorspace_for(config, c.dynamic_range != 0);
      ASSERT_TRUE(device->create_encoder(config, device->colorspace));
      ASSERT_TRUE(device->encoder());
      const auto lines = log.lines();
      EXPECT_TRUE(contains_line(lines, "Info: NvEnc: experimental native CUDA backend initialized"));
      EXPECT_TRUE(contains_line(lines, "Info: NvEnc: CUDA input/output stream synchronization enabled"));
      EXPECT_EQ(nvenc_->io_streams_calls, associations + 1);
      EXPECT_NE(nvenc_->io_input_stream, nullptr);
      EXPECT_EQ(nvenc_->io_input_stream, nvenc_->io_output_stream);

      ASSERT_EQ(device->convert(*img), 0);
      auto *encoder = dynamic_cast<nvenc::nvenc_cuda *>(device->encoder());
      ASSERT_TRUE(encoder);
      const auto *surface = reinterpret_cast<const std::uint8_t *>(encoder->input_surface());
      const auto pitch = encoder->input_pitch();
      EXPECT_TRUE(plane_is(surface, pitch, std::size_t(w * c.sample_bytes), h, c.sample_bytes, c.y))<< "first luma sample " << unsigned(surface[0] | (c.sample_bytes == 2 ? surface[1] << 8 : 0));
      EXPECT_TRUE(plane_is(surface + pitch * h, pitch, std::size_t(w * c.sample_bytes), h / 2, c.sample_bytes, c.uv)) << "first chroma sample " << unsigned(surface[pitch * h] | (c.sample_bytes == 2 ? surface[pitch * h + 1] << 8 : 0));
      EXPECT_TRUE(device->teardown_safe());
    }
  }

  TEST_F(gl_cuda_native_test, stream_association_is_optional) {
    struct case_t {
      const char *name;
      bool offered;
      int status;
      const char *line;
    };

    const case_t cases[] {
      {"refused", true, 8, "Warning: NvEnc: couldn't associate the CUDA conversion stream; using a CPU synchronization fallback: "},
      {"older driver", false, 0, nullptr},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      nvenc_->offer_io_streams = c.offered;
      nvenc_->io_streams_status = c.status;
      cuda::synthetic_cuda_display_t display {64, 64, 60, false, platf::mem_type_e::cuda};
      test_support::log_capture_t log {0, "gl-cuda-io"};
      auto device = display.make_nvenc_encode_device(platf::pix_fmt_e::nv12);
      ASSERT_TRUE(device);
      auto config = video_test::stream_format(0, 64, 64, 60);
      config.bitrate = 5000;
      ASSERT_TRUE(device->create_encoder(config, video::colorspace_for(config, false)));
      auto *encoder = dynamic_cast<nvenc::nvenc_cuda *>(device->encoder());
      ASSERT_TRUE(encoder);
      EXPECT_FALSE(encoder->stream_association_enabled) << "the encoder waits for the stream itself";
      const auto lines = log.lines();
      EXPECT_EQ(c.line != nullptr, c.line && contains_line(lines, c.line));
      EXPECT_FALSE(contains_line(lines, "stream synchronization enabled"));
      EXPECT_TRUE(contains_line(lines, "Info: NvEnc: experimental native CUDA backend initialized"));
    }
  }

  TEST_F(gl_cuda_native_test, a_failed_encoder_is_not_exposed_but_kept_for_teardown) {
    nvenc_->open_status = 10;  // no session: creation fails
    cuda::synthetic_cuda_display_t display {64, 64, 60, false, platf::mem_type_e::cuda};
    auto device = display.make_nvenc_encode_device(platf::pix_fmt_e::nv12);
    ASSERT_TRUE(device);
    auto config = video_test::stream_format(0, 64, 64, 60);
    config.bitrate = 5000;
    EXPECT_FALSE(device->create_encoder(config, video::colorspace_for(config, false)));
    EXPECT_EQ(device->encoder(), nullptr);
    auto img = display.alloc_img();
    EXPECT_EQ(device->convert(*img), -1) << "no encoder: nothing to convert into";
    EXPECT_TRUE(device->teardown_safe());
  }

  std::optional<cuda::gl_side_t> empty_side(const cuda::gl_side_messages_t &) {
    return cuda::gl_side_t {};
  }

  // A wlroots output right of another on the desktop: its screencopy frames
  // hold it alone, so the interop reads them from their origin.
  TEST(gl_cuda_wlroots, an_output_off_the_desktop_origin_is_read_from_its_frames_origin) {
    ASSERT_TRUE(cuda_stub::load(CUDA_STUB_PATH));
    ASSERT_EQ(cuda::load_driver_api(), 0);
    const auto previous = cuda::detail::set_gl_side_opener(empty_side);
    wl::wlr_vram_t display;
    display.mem_type = platf::mem_type_e::cuda;
    display.width = 1280;
    display.height = 720;
    display.offset_x = 1920;
    display.offset_y = 0;
    auto device = display.make_avcodec_encode_device(platf::pix_fmt_e::nv12);
    cuda::detail::set_gl_side_opener(previous);
    const auto *interop = dynamic_cast<const cuda::gl_cuda_vram_t *>(device.get());
    ASSERT_NE(interop, nullptr);
    EXPECT_EQ(interop->interop.width, 1280);
    EXPECT_EQ(interop->interop.height, 720);
    EXPECT_EQ(interop->interop.offset_x, 0);
    EXPECT_EQ(interop->interop.offset_y, 0);
  }

  TEST_F(gl_cuda_test, the_synthetic_display_chooses_its_images_and_devices_by_memory) {
    // The lookup of the stand-in's PCI device finds no render node here.
    test_support::log_capture_t log {0, "gl-cuda-synthetic"};
    cuda::synthetic_cuda_display_t cuda_display {64, 64, 60, false, platf::mem_type_e::cuda};
    EXPECT_FALSE(cuda_display.make_avcodec_encode_device(platf::pix_fmt_e::nv12));
    EXPECT_FALSE(cuda_display.make_nvenc_encode_device(platf::pix_fmt_e::nv12));
    const auto lines = log.lines();
    EXPECT_TRUE(contains_line(lines, "Error: Unable to open the DRM render node for CUDA device 0000:01:00.0: "));
    EXPECT_TRUE(contains_line(lines, "Error: Couldn't open DRM FD for CUDA device: "));
    EXPECT_TRUE(contains_line(lines, "Error: Couldn't open DRM FD for native NVENC CUDA device: "));

    // Other encoders get black pixels and the plain device.
    cuda::synthetic_cuda_display_t ram_display {8, 4, 60, false};
    auto img = ram_display.alloc_img();
    ASSERT_TRUE(img->data);
    EXPECT_FALSE(dynamic_cast<egl::img_descriptor_t *>(img.get()));
    EXPECT_TRUE(plane_is(img->data, std::size_t(img->row_pitch), 8 * 4, 4, 1, 0));
    auto plain = ram_display.make_avcodec_encode_device(platf::pix_fmt_e::yuv420p);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->data, nullptr);

    // Without produce_frames the capture ends at once.
    cuda_display.produce_frames = false;
    int pulls = 0;
    EXPECT_EQ(cuda_display.capture([](std::shared_ptr<platf::img_t> &&, bool) { return true; },
                                   [&](std::shared_ptr<platf::img_t> &) {
                                     ++pulls;
                                     return true;
                                   },
                                   nullptr),
              platf::capture_status_e::error);
    EXPECT_EQ(pulls, 0);
  }

}  // namespace
