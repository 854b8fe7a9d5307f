// The CUDA RGBA-to-NV12 converter and the CUDA encode devices: geometry and
// launch shape, FFmpeg's CUDA frames (on our stand-in driver) filled by the
// CPU version of the kernel, compared with libswscale.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "capture_fixture.h"
#include "cuda_stub/cpu_runtime.h"
#include "cuda_stub/cuda_fixture.h"
#include "cuda_stub/cuda_stub.h"
#include "platform/linux/capture/cuda.h"
#include "platform/linux/graphics/cuda_driver.h"
#include "video_fixture.h"

extern "C" {
#include <libavutil/hwcontext_cuda.h>
}

namespace {

  using namespace cuda_fixture;

  TEST(cuda_convert, fits_the_picture_centred_keeping_its_aspect) {
    struct case_t {
      int in_w, in_h, out_w, out_h;
      cuda::viewport_t viewport;
      float scale;
    };

    const case_t cases[] {
      {1920, 1080, 1280, 720, {1280, 720, 0, 0}, 1.5f},
      {1280, 1024, 1920, 1080, {1350, 1080, 285, 0}, 1024.0f / 1080.0f},
      {1920, 1080, 1920, 1080, {1920, 1080, 0, 0}, 1.0f},
      {1080, 1920, 1920, 1080, {607, 1080, 656, 0}, 1920.0f / 1080.0f},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.in_w) + "x" + std::to_string(c.in_h) + " -> " + std::to_string(c.out_w) + "x" + std::to_string(c.out_h));
      const auto [v, scale] = cuda::fit(c.in_w, c.in_h, c.out_w, c.out_h);
      EXPECT_EQ(v.width, c.viewport.width);
      EXPECT_EQ(v.height, c.viewport.height);
      EXPECT_EQ(v.offset_x, c.viewport.offset_x);
      EXPECT_EQ(v.offset_y, c.viewport.offset_y);
      EXPECT_NEAR(scale, c.scale, 1e-5);
    }
  }

  TEST(cuda_convert, launches_one_thread_per_two_by_two_block) {
    cuda_cpu::installed_t runtime;
    auto converter = cuda::nv12_converter_t::make(1280, 1024, 1920, 1080);
    ASSERT_TRUE(converter);
    EXPECT_EQ(converter->threads_per_block(), 64);  // 2048 threads / 32 blocks per multiprocessor

    const auto [grid, block] = cuda::launch_shape(converter->viewport(), converter->threads_per_block());
    EXPECT_EQ(grid.x, 11u);  // (675 + 63) / 64
    EXPECT_EQ(grid.y, 540u);
    EXPECT_EQ(grid.z, 1u);
    EXPECT_EQ(block.x, 64u);
    EXPECT_EQ(block.y, 1u);
  }

  TEST(cuda_convert, creation_failures_give_no_converter_and_name_the_step) {
    struct case_t {
      const char *call;
      const char *line;
    };

    const case_t cases[] {
      {"get_device", "Error: Couldn't get cuda device: cudaErrorUnknown:unknown error"},
      {"get_multiprocessor_limits", "Error: Couldn't get cuda device properties: cudaErrorUnknown:unknown error"},
      {"malloc", "Error: Couldn't allocate color matrix: cudaErrorMemoryAllocation:out of memory"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.call);
      cuda_cpu::installed_t runtime;
      runtime.fail(c.call, std::string {c.call} == "malloc" ? 2 : 999);
      test_support::log_capture_t log {0, "cuda-make"};
      EXPECT_FALSE(cuda::nv12_converter_t::make(64, 64, 64, 64));
      EXPECT_TRUE(video_test::contains_line(log.lines(), c.line));
    }
  }

  TEST(cuda_convert, a_texture_that_cannot_be_made_releases_its_array) {
    cuda_cpu::installed_t runtime;
    runtime.fail("create_texture_linear", 2);
    test_support::log_capture_t log {0, "cuda-tex"};
    EXPECT_FALSE(cuda::tex_t::make(16, 64));
    EXPECT_TRUE(video_test::contains_line(log.lines(), "Error: Couldn't create cuda texture that uses linear interpolation: cudaErrorMemoryAllocation:out of memory"));
    std::lock_guard lk {cuda_cpu::state().mutex};
    EXPECT_EQ(cuda_cpu::state().arrays, 0);
    EXPECT_EQ(cuda_cpu::state().textures, 0);
  }

  // A host built without the kernel offers no CUDA memory device, whose
  // every frame would fail; the encoder probe then takes another encoder.
  TEST(cuda_devices, none_is_made_without_the_kernels_runtime) {
    ASSERT_TRUE(cuda_stub::load(CUDA_STUB_PATH));
    ASSERT_EQ(cuda::load_driver_api(), 0);
    const auto *before = cuda::rt::install(nullptr);
    for (const bool vram : {false, true}) {
      EXPECT_EQ(cuda::make_avcodec_encode_device(320, 180, vram), nullptr) << vram;
    }
    cuda::rt::install(before);
    cuda_cpu::installed_t runtime;
    for (const bool vram : {false, true}) {
      EXPECT_NE(cuda::make_avcodec_encode_device(320, 180, vram), nullptr) << vram;
    }
  }

  TEST(cuda_devices, host_images_become_the_nv12_of_libswscale) {
    cuda_cpu::installed_t runtime;
    cuda_frames_t frames {320, 180};
    ASSERT_TRUE(frames.frames());
    auto device = ready_device(false, 320, 180, frames);
    ASSERT_TRUE(device);

    // Padded rows (as memory frames of PipeWire come) are read at their pitch.
    picture_t picture {320, 180, 64};
    auto img = picture.image(64);
    ASSERT_EQ(device->convert(*img), 0);
    picture_t packed {320, 180};
    const auto expected = swscale_nv12(packed);
    expect_close(device->frame->data[0], device->frame->linesize[0], device->frame->data[1], device->frame->linesize[1], expected, 320, 180);
  }

  TEST(cuda_devices, cuda_images_become_the_nv12_of_libswscale) {
    cuda_cpu::installed_t runtime;
    cuda_frames_t frames {320, 180};
    ASSERT_TRUE(frames.frames());
    auto device = ready_device(true, 320, 180, frames);
    ASSERT_TRUE(device);

    picture_t picture {320, 180};
    cuda::img_t img;
    img.width = 320;
    img.height = 180;
    img.pixel_pitch = 4;
    img.row_pitch = 320 * 4;
    auto tex = cuda::tex_t::make(180, 320 * 4);
    ASSERT_TRUE(tex);
    img.tex = std::move(*tex);
    // Device memory is host memory here: the grab's buffer is the picture.
    ASSERT_EQ(img.tex.copy(picture.bytes.data(), 180, 320 * 4), 0);
    ASSERT_EQ(device->convert(img), 0);
    expect_close(device->frame->data[0], device->frame->linesize[0], device->frame->data[1], device->frame->linesize[1], swscale_nv12(picture), 320, 180);
  }

  TEST(cuda_devices, ffmpeg_keeps_no_stream_of_a_destroyed_device) {
    cuda_cpu::installed_t runtime;
    cuda_frames_t frames {64, 64};
    ASSERT_TRUE(frames.frames());
    auto *frames_ctx = reinterpret_cast<AVHWFramesContext *>(frames.frames()->data);
    auto *cuda_ctx = static_cast<AVCUDADeviceContext *>(frames_ctx->device_ctx->hwctx);

    auto device = ready_device(false, 64, 64, frames);
    ASSERT_TRUE(device);
    EXPECT_NE(cuda_ctx->stream, nullptr);  // FFmpeg encodes on the conversion's stream
    device.reset();
    EXPECT_EQ(cuda_ctx->stream, nullptr);

    // A stream FFmpeg was given by someone else stays.
    device = ready_device(false, 64, 64, frames);
    ASSERT_TRUE(device);
    auto other = cuda::make_stream(0);
    ASSERT_TRUE(other);
    cuda_ctx->stream = static_cast<CUstream>(other.get());
    device.reset();
    EXPECT_EQ(cuda_ctx->stream, static_cast<CUstream>(other.get()));
    cuda_ctx->stream = nullptr;
  }

  TEST(cuda_devices, a_smaller_picture_is_centred_between_black_bars) {
    cuda_cpu::installed_t runtime;
    cuda_frames_t frames {1920, 1080};
    ASSERT_TRUE(frames.frames());
    auto device = ready_device(false, 1280, 1024, frames);
    ASSERT_TRUE(device);

    std::vector<std::uint8_t> white(std::size_t(1280 * 1024 * 4), 0xff);
    platf::img_t img;
    img.data = white.data();
    img.width = 1280;
    img.height = 1024;
    img.pixel_pitch = 4;
    img.row_pitch = 1280 * 4;
    ASSERT_EQ(device->convert(img), 0);
    {
      std::lock_guard lk {cuda_cpu::state().mutex};
      EXPECT_EQ(cuda_cpu::state().last_grid.x, 11u);
    }

    const auto *f = device->frame;
    for (int row : {0, 539, 1079}) {
      const auto *y = f->data[0] + row * f->linesize[0];
      const auto *uv = f->data[1] + row / 2 * f->linesize[1];
      SCOPED_TRACE(row);
      EXPECT_EQ(y[0], 16);
      EXPECT_EQ(y[284], 16);
      EXPECT_EQ(y[286], 235);
      EXPECT_EQ(y[1633], 235);
      EXPECT_EQ(y[1636], 16);
      EXPECT_EQ(y[1919], 16);
      EXPECT_EQ(uv[0], 128);
      EXPECT_EQ(uv[1], 128);
      EXPECT_EQ(uv[1918], 128);
      EXPECT_EQ(uv[960], 128);  // white has no colour either
    }
  }

  TEST(cuda_devices, only_equal_sizes_sample_without_interpolation) {
    struct case_t {
      int capture_w, capture_h, frame_w, frame_h;
      bool linear;
    };

    const case_t cases[] {
      {1920, 1080, 1280, 720, true},
      {640, 360, 640, 360, false},
    };
    for (const auto &c : cases) {
      cuda_cpu::installed_t runtime;
      cuda_frames_t frames {c.frame_w, c.frame_h};
      ASSERT_TRUE(frames.frames());
      auto device = ready_device(false, c.capture_w, c.capture_h, frames);
      ASSERT_TRUE(device);
      picture_t picture {c.capture_w, c.capture_h};
      auto img = picture.image();
      ASSERT_EQ(device->convert(*img), 0);
      std::lock_guard lk {cuda_cpu::state().mutex};
      EXPECT_EQ(cuda_cpu::state().last_linear, c.linear);
    }
  }

  TEST(cuda_devices, a_p010_frame_is_refused) {
    cuda_cpu::installed_t runtime;
    cuda_frames_t frames {320, 180, AV_PIX_FMT_P010LE};
    ASSERT_TRUE(frames.frames());
    auto device = cuda::make_avcodec_encode_device(320, 180, false);
    ASSERT_TRUE(device);
    test_support::log_capture_t log {0, "cuda-p010"};
    EXPECT_EQ(device->set_frame(av_frame_alloc(), frames.frames()), -1);
    EXPECT_TRUE(video_test::contains_line(log.lines(), "Error: cuda::cuda_t doesn't support any format other than AV_PIX_FMT_NV12"));
  }

  TEST(cuda_devices, a_failed_launch_fails_that_frame_only) {
    cuda_cpu::installed_t runtime;
    cuda_frames_t frames {64, 64};
    ASSERT_TRUE(frames.frames());
    auto device = ready_device(false, 64, 64, frames);
    ASSERT_TRUE(device);
    picture_t picture {64, 64};
    auto img = picture.image();
    runtime.fail("launch", 98);
    test_support::log_capture_t log {0, "cuda-launch"};
    EXPECT_EQ(device->convert(*img), -1);
    EXPECT_TRUE(video_test::contains_line(log.lines(), "Error: RGBA_to_NV12 failed: cudaErrorInvalidDeviceFunction:invalid device function"));
    runtime.fail("launch", 0);
    EXPECT_EQ(device->convert(*img), 0);
  }

}  // namespace
