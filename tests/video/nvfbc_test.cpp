// The NvFBC capture display against our stand-ins of NvFBC and the CUDA
// driver: output listing, output choice, the capture loop's sessions (cursor,
// direct capture probes), grab failures, and grabs that reach NV12 through the
// CUDA device.
#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_fixture.h"
#include "cuda_stub/cpu_runtime.h"
#include "cuda_stub/cuda_fixture.h"
#include "nvfbc_stub/nvfbc_stub.h"
#include "platform/linux/capture/nvfbc_display.h"
#include "support/self_child.h"
#include "video_fixture.h"

namespace {

  using namespace cuda_fixture;

  // Both stand-ins loaded, with the driver and instance, and a fresh script.
  nvfbc_stub::control_t *loaded() {
    if (!cuda_stub::load(CUDA_STUB_PATH)) {
      return nullptr;
    }
    auto *control = nvfbc_stub::load(NVFBC_STUB_PATH);
    if (!control || !cuda::nvfbc::functions()) {
      return nullptr;
    }
    return control;
  }

  video::config_t at(int fps) {
    video::config_t config;
    config.width = 1920;
    config.height = 1080;
    config.framerate = fps;
    return config;
  }

  TEST(nvfbc, without_the_libraries_no_output_is_listed) {
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("nvfbc_child.DISABLED_absent", "absent"));
  }

  TEST(nvfbc_child, DISABLED_absent) {
    test_support::log_capture_t log {0, "nvfbc-absent"};
    EXPECT_TRUE(cuda::nvfbc::enumerate_displays().empty());
    EXPECT_TRUE(cuda::nvfbc::enumerate_displays().empty());
    EXPECT_EQ(video_test::count_lines(log.lines(), "Error: Couldn't load cuda: -1"), 2u);

    // A driver but no NvFBC library.
    ASSERT_TRUE(cuda_stub::load(CUDA_STUB_PATH));
    EXPECT_TRUE(cuda::nvfbc::enumerate_displays().empty());
    EXPECT_TRUE(video_test::contains_line(log.lines(), "Couldn't find any of the following libraries: [libnvidia-fbc.so.1, libnvidia-fbc.so]"));
    EXPECT_FALSE(cuda::nvfbc::make_display("", at(60)));
  }

  // The start-up probe and the display listing may be the first to enumerate
  // at the same time: the library, instance and function list are set once.
  TEST(nvfbc, a_first_enumeration_on_several_threads_sets_up_once) {
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("nvfbc_child.DISABLED_first_enumeration_at_once", "at-once"));
  }

  TEST(nvfbc_child, DISABLED_first_enumeration_at_once) {
    ASSERT_TRUE(cuda_stub::load(CUDA_STUB_PATH));
    auto *control = nvfbc_stub::load(NVFBC_STUB_PATH);
    ASSERT_NE(control, nullptr);
    {
      std::lock_guard lk {control->mutex};
      control->create_instance_delay_ms = 50;
    }
    constexpr std::size_t thread_count = 6;
    std::vector<std::vector<std::string>> names(thread_count);
    {
      std::latch start {std::ptrdiff_t(thread_count)};
      std::vector<std::jthread> threads;
      for (std::size_t t = 0; t < thread_count; ++t) {
        threads.emplace_back([&, t] {
          start.arrive_and_wait();
          names[t] = cuda::nvfbc::enumerate_displays();
        });
      }
    }
    for (std::size_t t = 0; t < thread_count; ++t) {
      EXPECT_EQ(names[t], (std::vector<std::string> {"0", "1", "2"})) << "thread " << t;
    }
    {
      std::lock_guard lk {control->mutex};
      EXPECT_EQ(control->instances_created, 1);
      EXPECT_TRUE(control->bad_versions.empty());
      EXPECT_EQ(control->handles, control->handles_destroyed);
    }
    // The library's references: this test's own and the host's one load.
    // Each round drops one; the library goes once the last is dropped.
    int references = 0;
    for (; references < 8; ++references) {
      void *library = dlopen(NVFBC_STUB_PATH, RTLD_NOW | RTLD_NOLOAD);
      if (!library) {
        break;
      }
      dlclose(library);
      dlclose(library);
    }
    EXPECT_EQ(references, 2);
  }

  TEST(nvfbc, lists_one_name_per_output) {
    auto *control = loaded();
    ASSERT_NE(control, nullptr);
    test_support::log_capture_t log {0, "nvfbc-list"};
    EXPECT_EQ(cuda::nvfbc::enumerate_displays(), (std::vector<std::string> {"0", "1", "2"}));
    const auto lines = log.lines();
    for (const char *line : {"Info: Found [3] outputs", "Info: Virtual Desktop: 5760x1080", "Info: XrandR: available", "Debug:   Name: DP-1", "Info:   Offset: 3840x0"}) {
      EXPECT_TRUE(video_test::contains_line(lines, line)) << line;
    }
    std::lock_guard lk {control->mutex};
    EXPECT_TRUE(control->bad_versions.empty());
    EXPECT_EQ(control->handles, control->handles_destroyed);
  }

  TEST(nvfbc, the_display_name_picks_an_output_or_the_whole_screen) {
    struct case_t {
      const char *name;
      bool xrandr;
      std::uint32_t tracking;
      std::uint32_t output_id;
      std::int32_t width, offset_x;
      const char *warning;
    };

    const case_t cases[] {
      {"", true, 2, 0, 5760, 0, nullptr},
      {"1", true, 1, 0x101, 1920, 1920, nullptr},
      {"2", true, 1, 0x102, 1920, 3840, nullptr},
      {"5", true, 2, 0, 5760, 0, "Warning: Can't stream monitor [5], it needs to be between [0] and [2], defaulting to virtual desktop"},
      {"-1", true, 2, 0, 5760, 0, "Warning: Can't stream monitor [-1], it needs to be between [0] and [2], defaulting to virtual desktop"},
      {"1", false, 2, 0, 5760, 0, "Warning: XrandR not available, streaming entire virtual desktop"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string {"name '"} + c.name + "'");
      auto *control = loaded();
      ASSERT_NE(control, nullptr);
      control->xrandr = c.xrandr;
      test_support::log_capture_t log {0, "nvfbc-pick"};
      auto display = cuda::nvfbc::make_display(c.name, at(60));
      ASSERT_TRUE(display);
      auto &d = static_cast<cuda::nvfbc::display_t &>(*display);
      EXPECT_EQ(d.capture_params.tracking_type, c.tracking);
      EXPECT_EQ(d.capture_params.output_id, c.output_id);
      EXPECT_EQ(d.capture_params.capture_type, 1u);
      EXPECT_EQ(d.capture_params.disable_auto_modeset_recovery, 1u);
      EXPECT_EQ(d.capture_params.sampling_rate_ms, 16u);
      EXPECT_EQ(d.delay, std::chrono::nanoseconds {16'666'666});
      EXPECT_EQ(d.width, c.width);
      EXPECT_EQ(d.height, 1080);
      EXPECT_EQ(d.offset_x, c.offset_x);
      EXPECT_EQ(d.env_width, 5760);
      EXPECT_EQ(d.env_height, 1080);
      if (c.warning) {
        EXPECT_TRUE(video_test::contains_line(log.lines(), c.warning));
      }
    }
  }

  // Captures on output 0 with a 1920 x 1080 frame until `push` says stop.
  struct capture_run_t {
    nvfbc_stub::control_t *control;
    std::shared_ptr<platf::display_t> display;
    cuda_cpu::installed_t runtime;
    bool cursor = false;
    std::vector<std::shared_ptr<platf::img_t>> pushed;

    capture_run_t(): control {loaded()} {
      if (!control) {
        return;
      }
      picture_t picture {1920, 1080};
      control->frame_width = 1920;
      control->frame_height = 1080;
      control->frame = picture.bytes;
      display = cuda::nvfbc::make_display("0", at(1000));
    }

    platf::capture_status_e run(const std::function<bool(std::shared_ptr<platf::img_t> &)> &on_push) {
      std::vector<std::shared_ptr<platf::img_t>> pool;
      platf::image_pull_cb_t pull = [&](std::shared_ptr<platf::img_t> &out) {
        out = display->alloc_img();
        return out != nullptr;
      };
      platf::image_push_cb_t push = [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
        EXPECT_TRUE(captured);
        pushed.push_back(img);
        return on_push(img);
      };
      return display->capture(push, pull, &cursor);
    }
  };

  TEST(nvfbc, three_direct_probes_without_a_frame_switch_to_the_extra_copy) {
    capture_run_t run;
    ASSERT_TRUE(run.display);
    run.control->grabs = {{0, false}, {0, false}, {0, false}};
    test_support::log_capture_t log {0, "nvfbc-probe"};
    EXPECT_EQ(run.run([](auto &) { return false; }), platf::capture_status_e::ok);

    const auto lines = log.lines();
    for (const char *line : {"Debug: Direct capture failed attempt [0]", "Debug: Direct capture failed attempt [2]", "Debug: Direct capture failed, trying the extra copy method"}) {
      EXPECT_TRUE(video_test::contains_line(lines, line)) << line;
    }
    std::lock_guard lk {run.control->mutex};
    ASSERT_EQ(run.control->sessions.size(), 2u);
    EXPECT_EQ(run.control->sessions[0].push_model, 1u);
    EXPECT_EQ(run.control->sessions[0].allow_direct_capture, 1u);
    EXPECT_EQ(run.control->sessions[0].with_cursor, 0u);
    EXPECT_EQ(run.control->sessions[1].push_model, 0u);
    EXPECT_EQ(run.control->sessions[1].allow_direct_capture, 0u);
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> grabs {{1, 0}, {1, 0}, {1, 0}, {1, 150}};
    EXPECT_EQ(run.control->grab_calls, grabs);
    EXPECT_EQ(run.pushed.size(), 1u);
    // Every return ends the session and the handle.
    EXPECT_EQ(run.control->sessions_destroyed, 2);
    EXPECT_EQ(run.control->handles, run.control->handles_destroyed);
    EXPECT_TRUE(run.control->bad_versions.empty());
  }

  TEST(nvfbc, showing_the_cursor_restarts_the_session_with_it) {
    capture_run_t run;
    ASSERT_TRUE(run.display);
    int pushes = 0;
    EXPECT_EQ(run.run([&](auto &) {
      run.cursor = true;
      return ++pushes < 2;
    }),
              platf::capture_status_e::ok);
    std::lock_guard lk {run.control->mutex};
    ASSERT_EQ(run.control->sessions.size(), 2u);
    EXPECT_EQ(run.control->sessions[0].with_cursor, 0u);  // the first probe saw a frame
    EXPECT_EQ(run.control->sessions[1].with_cursor, 1u);
    EXPECT_EQ(run.control->sessions[1].push_model, 0u);
    EXPECT_EQ(run.control->sessions[1].allow_direct_capture, 0u);
  }

  TEST(nvfbc, grabs_that_cannot_be_copied_end_the_capture) {
    struct case_t {
      const char *what;
      nvfbc_stub::grab_t grab;
      platf::capture_status_e status;
    };

    const case_t cases[] {
      {"must re-create", {16, true, 0, 0}, platf::capture_status_e::reinit},
      {"a failure", {4, true, 0, 0}, platf::capture_status_e::error},
      // A mode change: the smaller frame is not copied at the display's size.
      {"a smaller frame", {0, true, 1280, 720}, platf::capture_status_e::reinit},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      capture_run_t run;
      ASSERT_TRUE(run.display);
      run.control->grabs = {{0, true}, c.grab};  // the probe, then the grab
      test_support::log_capture_t log {0, "nvfbc-grab"};
      EXPECT_EQ(run.run([](auto &) { return true; }), c.status);
      EXPECT_TRUE(run.pushed.empty());
      if (c.status == platf::capture_status_e::error) {
        EXPECT_TRUE(video_test::contains_line(log.lines(), "Error: Couldn't capture nvFramebuffer: scripted grab failure"));
      }
    }
  }

  TEST(nvfbc, grabs_become_the_nv12_of_libswscale) {
    capture_run_t run;
    ASSERT_TRUE(run.display);
    ASSERT_EQ(run.run([](auto &) { return false; }), platf::capture_status_e::ok);
    ASSERT_EQ(run.pushed.size(), 1u);

    cuda_frames_t frames {1920, 1080};
    ASSERT_TRUE(frames.frames());
    auto device = run.display->make_avcodec_encode_device(platf::pix_fmt_e::nv12);
    ASSERT_TRUE(device);
    device->colorspace = rec709_limited();
    ASSERT_EQ(device->set_frame(av_frame_alloc(), frames.frames()), 0);
    device->apply_colorspace();
    ASSERT_EQ(device->convert(*run.pushed[0]), 0);
    const auto *f = device->frame;
    expect_close(f->data[0], f->linesize[0], f->data[1], f->linesize[1], swscale_nv12(picture_t {1920, 1080}), 1920, 1080);
  }

}  // namespace
