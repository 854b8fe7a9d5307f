// wlroots capture display and screen-copy frames: against headless sway
// (shared memory only: the VRAM display refuses every frame, the RAM display
// copies its wallpaper pattern, on either of two outputs) and against the
// stand-in compositor, whose DMA-BUFs are memfds here (no render node on
// this host): pattern frames with sequence and presentation time,
// shared-memory frames in each format, stride and orientation, the DMA-BUF
// first and shared memory where no DMA-BUF can be had, each failure of the
// frame handlers, a silent or vanished compositor, a size change, and the
// output selection table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <optional>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "foundation/logging.h"
#include "platform/linux/capture/dmabuf_image.h"
#include "platform/linux/capture/vulkan_device.h"
#include "platform/linux/capture/wlr_display.h"
#include "platform/linux/graphics/gbm.h"
#include "stand_in_compositor.h"
#include "support/dmabuf_readback.h"
#include "support/skip.h"
#include "sway_session.h"

namespace {

  using namespace std::chrono_literals;
  using wayland_test::frame_answer_e;

  video::config_t stream_config(int fps = 60) {
    video::config_t c;
    c.width = 1280;
    c.height = 720;
    c.framerate = fps;
    return c;
  }

  // DMA-BUF stand-ins: linear memfds the stand-in compositor can map.
  class memfd_allocator_t final: public wl::buffer_allocator_t {
  public:
    // `first_delay`: the first allocation takes that long (a GBM driver
    // loading under emulation).
    explicit memfd_allocator_t(std::chrono::milliseconds first_delay = {}): delay_ {first_delay} {}

    std::optional<wl::allocated_buffer_t> allocate(std::int32_t width, std::int32_t height, std::uint32_t) override {
      std::this_thread::sleep_for(std::exchange(delay_, std::chrono::milliseconds {}));
      const int fd = memfd_create("wlr-test-frame", MFD_CLOEXEC);
      const auto stride = static_cast<std::uint32_t>(width) * 4;
      if (fd < 0 || ftruncate(fd, static_cast<off_t>(stride) * height) != 0) {
        return std::nullopt;
      }
      return wl::allocated_buffer_t {fd, stride, 0};
    }

    void release() override {}

  private:
    std::chrono::milliseconds delay_;
  };

  // A render node that gives no buffer, as on a machine without a GPU.
  class refusing_allocator_t final: public wl::buffer_allocator_t {
  public:
    std::optional<wl::allocated_buffer_t> allocate(std::int32_t, std::int32_t, std::uint32_t) override {
      ++calls;
      QM_LOG(error) << "Failed to initialize GBM";
      return std::nullopt;
    }

    void release() override {}

    int calls = 0;
  };

  // The BGRA pixel at (x, y) of a system-memory picture, as XRGB.
  std::uint32_t bgra_at(const platf::img_t &img, int x, int y) {
    std::uint32_t value;
    std::memcpy(&value, img.data + static_cast<std::size_t>(y) * img.row_pitch + static_cast<std::size_t>(x) * 4, 4);
    return value | 0xFF000000u;
  }

  bool is_open(int fd) {
    return fd >= 0 && fcntl(fd, F_GETFD) != -1;
  }

  // The XRGB pixel at (x, y) of a linear descriptor.
  std::uint32_t pixel_at(const egl::surface_descriptor_t &sd, int x, int y) {
    const std::size_t size = static_cast<std::size_t>(sd.pitches[0]) * sd.height;
    void *map = mmap(nullptr, size, PROT_READ, MAP_SHARED, sd.fds[0], 0);
    if (map == MAP_FAILED) {
      ADD_FAILURE() << "cannot map the frame";
      return 0;
    }
    const auto *row = reinterpret_cast<const std::uint32_t *>(static_cast<const std::uint8_t *>(map) + static_cast<std::size_t>(y) * sd.pitches[0]);
    const auto value = row[x];
    munmap(map, size);
    return value;
  }

  struct run_t {
    platf::capture_status_e status = platf::capture_status_e::error;
    std::vector<std::shared_ptr<platf::img_t>> images;  // captured ones, in order
    int empty_pushes = 0;
    int pulls = 0;
  };

  // Captures until `frames` images or `empty` pushes without a frame have
  // come, whichever is first.
  run_t capture_some(platf::display_t &display, int frames, int empty = 1, std::function<void()> on_empty = {}) {
    run_t run;
    bool cursor = true;
    run.status = display.capture(
      [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
        if (!captured) {
          EXPECT_EQ(img, nullptr);
          ++run.empty_pushes;
          if (on_empty) {
            on_empty();
          }
          return run.empty_pushes < empty;
        }
        run.images.push_back(std::move(img));
        return static_cast<int>(run.images.size()) < frames;
      },
      [&](std::shared_ptr<platf::img_t> &out) {
        ++run.pulls;
        out = display.alloc_img();
        return true;
      },
      &cursor);
    return run;
  }

  constexpr const char *guest_card = "/dev/dri/card0";

  // In the device guest, frames are GBM buffers on its KMS card, as with a
  // compositor on a GPU; elsewhere memfds stand in for them.
  bool card_frames() {
    return std::getenv("QUILLMERE_DEVICE_GUEST") != nullptr && access(guest_card, R_OK | W_OK) == 0;
  }

  class stand_in_display_test: public ::testing::Test {
  protected:
    void TearDown() override {
      if (saved_adapter_) {
        std::unique_lock lock {config::config_lock};
        config::video.adapter_name = *saved_adapter_;
      }
    }

    // A VRAM display on a stand-in that answers frames as `frames` says.
    // With `gbm`, or in the device guest, the display keeps its GBM
    // allocator on the guest's card instead of memfds.
    // The stand-in as `spec` says, the process's Wayland desktop.
    bool start_compositor(const wayland_test::compositor_spec_t &spec) {
      compositor = std::make_unique<wayland_test::stand_in_compositor_t>(spec);
      if (!compositor->start()) {
        ADD_FAILURE() << compositor->error();
        return false;
      }
      compositor->export_environment();
      return true;
    }

    // A RAM display that accepts shared memory, as the factory makes it,
    // on a stand-in; `allocator` gives its DMA-BUFs (memfds when null).
    std::shared_ptr<wl::wlr_ram_t> make_ram(const wayland_test::frame_spec_t &frames, std::unique_ptr<wl::buffer_allocator_t> allocator = {}, bool shm_only = false) {
      wayland_test::compositor_spec_t spec;
      spec.outputs = outputs;
      spec.frames = frames;
      if (!start_compositor(spec)) {
        return nullptr;
      }
      auto display = std::make_shared<wl::wlr_ram_t>();
      display->frames().set_allocator(allocator ? std::move(allocator) : std::make_unique<memfd_allocator_t>());
      display->frames().accept_shm(true);
      if (shm_only) {
        display->frames().shm_only();
      }
      if (display->init(platf::mem_type_e::system, captured_name, stream_config()) != 0) {
        ADD_FAILURE() << "init failed";
        return nullptr;
      }
      return display;
    }

    std::shared_ptr<wl::wlr_vram_t> make_vram(const wayland_test::frame_spec_t &frames, std::uint32_t linux_dmabuf_version = 4, bool gbm = false, int fps = 60) {
      wayland_test::compositor_spec_t spec;
      spec.outputs = outputs;
      spec.frames = frames;
      spec.linux_dmabuf_version = linux_dmabuf_version;
      gbm = gbm || card_frames();
      if (gbm) {
        if (gbm::init() != 0) {
          ADD_FAILURE() << "libgbm";
          return nullptr;
        }
        spec.frames.card = guest_card;
        std::unique_lock lock {config::config_lock};
        if (!saved_adapter_) {
          saved_adapter_ = config::video.adapter_name;
        }
        config::video.adapter_name = guest_card;
      }
      if (!start_compositor(spec)) {
        return nullptr;
      }
      auto display = std::make_shared<wl::wlr_vram_t>();
      if (!gbm) {
        display->frames().set_allocator(std::make_unique<memfd_allocator_t>());
      }
      if (display->init(platf::mem_type_e::vaapi, captured_name, stream_config(fps)) != 0) {
        ADD_FAILURE() << "init failed";
        return nullptr;
      }
      return display;
    }

    std::unique_ptr<wayland_test::stand_in_compositor_t> compositor;
    // What the stand-in offers and which of its outputs the display takes.
    std::vector<wayland_test::output_spec_t> outputs {{.modes = {{1280, 720}}, .name = "STAND-IN-1", .description = "stand-in output"}};
    std::string captured_name = "STAND-IN-1";

  private:
    std::optional<std::string> saved_adapter_;
  };

  TEST_F(stand_in_display_test, frames_carry_the_pattern_in_sequence_with_their_presentation_time) {
    test_support::log_capture_t log {0, "wlrpattern"};
    wayland_test::frame_spec_t frames;
    frames.tv_sec_hi = 0;
    frames.tv_sec_lo = 5;
    frames.tv_nsec = 250;
    auto display = make_vram(frames);
    ASSERT_NE(display, nullptr);
    const auto run = capture_some(*display, 3);
    EXPECT_EQ(run.status, platf::capture_status_e::ok);
    ASSERT_EQ(run.images.size(), 3u);
    for (std::size_t i = 0; i < run.images.size(); ++i) {
      const auto &img = dynamic_cast<const egl::img_descriptor_t &>(*run.images[i]);
      EXPECT_EQ(img.sequence, i + 1);
      EXPECT_EQ(img.sd.width, 1280);
      EXPECT_EQ(img.sd.height, 720);
      EXPECT_EQ(img.sd.fourcc, 0x34325258u);
      EXPECT_EQ(img.sd.pitches[0], 1280u * 4);
      ASSERT_TRUE(is_open(img.sd.fds[0]));
      const auto n = static_cast<std::uint32_t>(i + 1);
      EXPECT_EQ(pixel_at(img.sd, 0, 0), wayland_test::pattern_pixel(n, 0, 0));
      EXPECT_EQ(pixel_at(img.sd, 300, 500), wayland_test::pattern_pixel(n, 300, 500));
      ASSERT_TRUE(img.frame_timestamp.has_value());
      EXPECT_EQ(img.frame_timestamp->time_since_epoch(), std::chrono::nanoseconds {5'000'000'250});
    }
  }

  TEST_F(stand_in_display_test, the_frame_handlers_fail_the_frame_with_their_reason) {
    struct case_t {
      const char *name;
      bool offer_shm;
      bool offer_dmabuf;
      std::uint32_t linux_dmabuf_version;
      frame_answer_e answer;
      const char *logged;
    };
    const case_t cases[] = {
      {"shared memory only", true, false, 4, frame_answer_e::pattern, "[wayland] SHM capture not implemented"},
      {"DMA-BUF without linux-dmabuf, with SHM", true, true, 0, frame_answer_e::pattern, "[wayland] SHM capture not implemented"},
      {"DMA-BUF without linux-dmabuf", false, true, 0, frame_answer_e::pattern, "[wayland] No supported buffer types"},
      {"nothing offered", false, false, 4, frame_answer_e::pattern, "[wayland] No supported buffer types"},
      {"params failed", false, true, 4, frame_answer_e::params_failed, "[wayland] Failed to create buffer from params"},
      {"compositor failed", false, true, 4, frame_answer_e::failed, "[wayland] Frame capture failed"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      test_support::log_capture_t log {0, "wlrfail"};
      wayland_test::frame_spec_t frames;
      frames.offer_shm = c.offer_shm;
      frames.offer_dmabuf = c.offer_dmabuf;
      frames.answer = c.answer;
      auto display = make_vram(frames, c.linux_dmabuf_version);
      ASSERT_NE(display, nullptr);
      const auto run = capture_some(*display, 1);
      EXPECT_EQ(run.status, platf::capture_status_e::reinit);
      EXPECT_EQ(run.pulls, 0);
      EXPECT_NE(log.out().find(c.logged), std::string::npos) << log.out();
      display.reset();
      compositor.reset();
    }
  }

  TEST_F(stand_in_display_test, without_a_render_node_gbm_refuses_the_frame) {
    if (access("/dev/dri", F_OK) == 0) {
      QM_SKIP_MACHINE() << "this host has /dev/dri; the refusal is shown where there is none";
    }
    test_support::log_capture_t log {0, "wlrgbm"};
    gbm::init();
    auto display = make_vram({});
    ASSERT_NE(display, nullptr);
    display->frames().set_allocator(wl::make_gbm_allocator());
    const auto run = capture_some(*display, 1);
    EXPECT_EQ(run.status, platf::capture_status_e::reinit);
    EXPECT_EQ(run.pulls, 0);
    const auto out = log.out();
    EXPECT_TRUE(out.find("[wayland] Failed to open DRM render node: ") != std::string::npos || out.find("[wayland] libgbm is not loaded") != std::string::npos) << out;
    EXPECT_NE(out.find("Failed to initialize GBM"), std::string::npos) << out;
  }

  // On a KMS card (vkms in the device guest): GBM allocates the frames, the
  // stand-in writes into them and the descriptors carry its pattern.
  TEST_F(stand_in_display_test, gbm_buffers_on_a_kms_card_carry_the_pattern) {
    if (access(guest_card, R_OK | W_OK) != 0) {
      if (std::getenv("QUILLMERE_DEVICE_GUEST")) {
        FAIL() << "the device guest has no " << guest_card;
      }
      QM_SKIP_MACHINE() << "no KMS card here (run through scripts/device-guest/test)";
    }
    test_support::log_capture_t log {0, "wlrgbmcard"};
    // Asked for 1000 frames a second, capture runs as fast as it can.
    auto display = make_vram({}, 4, true, 1000);
    ASSERT_NE(display, nullptr);
    // Under emulation, loading the GBM driver for the first frame can take
    // longer than the one-second frame wait: empty pushes may come first.
    // Frames after the first give the capture's own time per frame.
    constexpr int frames = 6;
    std::chrono::steady_clock::time_point second_frame;
    int seen = 0;
    bool cursor = true;
    std::vector<std::shared_ptr<platf::img_t>> images;
    const auto status = display->capture(
      [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
        if (captured) {
          if (++seen == 2) {
            second_frame = std::chrono::steady_clock::now();
          }
          images.push_back(std::move(img));
        }
        return seen < frames;
      },
      [&](std::shared_ptr<platf::img_t> &out) {
        out = display->alloc_img();
        return true;
      },
      &cursor);
    const auto per_frame = (std::chrono::steady_clock::now() - second_frame) / (frames - 2);
    EXPECT_EQ(status, platf::capture_status_e::ok) << log.out();
    ASSERT_EQ(images.size(), static_cast<std::size_t>(frames)) << log.out();
    RecordProperty("capture_us_per_frame", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(per_frame).count()));
    std::cerr << "capture time per frame on the guest's card: " << std::chrono::duration_cast<std::chrono::microseconds>(per_frame).count() << " us\n";

    // Each descriptor imports through EGL on GBM to the stand-in's pattern.
    const int card = open(guest_card, O_RDWR | O_CLOEXEC);
    ASSERT_GE(card, 0);
    for (std::size_t i = 0; i < images.size(); ++i) {
      const auto &img = dynamic_cast<const egl::img_descriptor_t &>(*images[i]);
      EXPECT_EQ(img.sequence, i + 1);
      EXPECT_EQ(img.sd.width, 1280);
      EXPECT_EQ(img.sd.height, 720);
      EXPECT_GE(img.sd.pitches[0], 1280u * 4);
      ASSERT_TRUE(is_open(img.sd.fds[0]));
      if (i >= 2 && i + 1 < images.size()) {
        continue;  // under emulation each read-back takes seconds
      }
      std::string error;
      const auto pixels = test_support::read_back_through_egl(card, img.sd, error);
      ASSERT_EQ(pixels.size(), 1280u * 720 * 4) << error;
      const auto n = static_cast<std::uint32_t>(i + 1);
      long wrong = 0;
      std::string first;
      for (int y = 0; y < 720; ++y) {
        for (int x = 0; x < 1280; ++x) {
          std::uint32_t got;
          std::memcpy(&got, pixels.data() + (static_cast<std::size_t>(y) * 1280 + x) * 4, 4);
          const auto want = wayland_test::pattern_pixel(n, x, y);
          if ((got & 0xffffffu) != (want & 0xffffffu) && wrong++ == 0) {
            first = std::to_string(x) + ',' + std::to_string(y);
          }
        }
      }
      EXPECT_EQ(wrong, 0) << "frame " << n << ", first at " << first;
    }
    close(card);
    images.clear();
    display.reset();
  }

  // A frame whose buffer took longer than the frame wait is given up while
  // the compositor still answers its buffer request with a new wl_buffer;
  // that late answer must not cost the connection.
  TEST_F(stand_in_display_test, a_late_buffer_answer_after_a_timed_out_frame_keeps_the_connection) {
    test_support::log_capture_t log {0, "wlrlate"};
    auto display = make_vram({});
    ASSERT_NE(display, nullptr);
    display->frames().set_allocator(std::make_unique<memfd_allocator_t>(1500ms));
    const auto run = capture_some(*display, 2, 10);
    EXPECT_EQ(run.status, platf::capture_status_e::ok) << log.out();
    EXPECT_GE(run.empty_pushes, 1);
    ASSERT_EQ(run.images.size(), 2u) << log.out();
    for (std::size_t i = 0; i < run.images.size(); ++i) {
      const auto &img = dynamic_cast<const egl::img_descriptor_t &>(*run.images[i]);
      EXPECT_EQ(pixel_at(img.sd, 300, 500), wayland_test::pattern_pixel(static_cast<std::uint32_t>(i + 1), 300, 500));
    }
    EXPECT_EQ(log.out().find("Lost the connection"), std::string::npos) << log.out();
  }

  TEST_F(stand_in_display_test, a_size_change_asks_for_reinit_before_any_image_is_pulled) {
    wayland_test::frame_spec_t frames;
    frames.width = 1024;
    frames.height = 768;
    auto display = make_vram(frames);
    ASSERT_NE(display, nullptr);
    const auto run = capture_some(*display, 1);
    EXPECT_EQ(run.status, platf::capture_status_e::reinit);
    EXPECT_EQ(run.pulls, 0);
  }

  TEST_F(stand_in_display_test, a_silent_compositor_gets_an_empty_push_each_second_and_its_frame_is_dropped) {
    wayland_test::frame_spec_t frames;
    frames.answer = frame_answer_e::silent;
    auto display = make_vram(frames);
    ASSERT_NE(display, nullptr);
    const auto start = std::chrono::steady_clock::now();
    int destroyed_at_second_empty = -1;
    int requests_at_second_empty = -1;
    const auto run = capture_some(*display, 1, 2, [&] {
      requests_at_second_empty = compositor->frame_requests();
      destroyed_at_second_empty = compositor->frames_destroyed();
    });
    EXPECT_EQ(run.status, platf::capture_status_e::ok);
    EXPECT_EQ(run.empty_pushes, 2);
    EXPECT_TRUE(run.images.empty());
    // The one-second waits are whole milliseconds of poll's clock: two of
    // them may end a fraction of a millisecond early on this one.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1990ms);
    // The second request came after the first, unanswered one was destroyed.
    EXPECT_EQ(requests_at_second_empty, 2);
    EXPECT_GE(destroyed_at_second_empty, 1);
  }

  TEST_F(stand_in_display_test, a_compositor_that_goes_away_ends_capture_with_reinit) {
    test_support::log_capture_t log {0, "wlrgone"};
    wayland_test::frame_spec_t frames;
    frames.answer = frame_answer_e::silent;
    auto display = make_vram(frames);
    ASSERT_NE(display, nullptr);
    std::thread killer {[&] {
      // Stop once the display waits for its first frame.
      for (int i = 0; i < 1000 && compositor->frame_requests() == 0; ++i) {
        std::this_thread::sleep_for(5ms);
      }
      compositor->stop();
    }};
    const auto run = capture_some(*display, 1, 5);
    killer.join();
    EXPECT_EQ(run.status, platf::capture_status_e::reinit);
    EXPECT_NE(log.out().find("[wayland] Lost the connection to the compositor"), std::string::npos) << log.out();
  }

  TEST_F(stand_in_display_test, two_frames_alternate_slots_and_untaken_descriptors_are_closed) {
    auto display = make_vram({});
    ASSERT_NE(display, nullptr);
    // Drive the frame state alone: nothing takes the descriptors over.
    wl::display_handle_t connection;
    ASSERT_EQ(wl::connect_display(connection), 0);
    wl::registry_state_t registry;
    registry.listen(connection.get());
    ASSERT_GE(wl_display_roundtrip(connection.get()), 0);
    ASSERT_EQ(registry.monitors.size(), 1u);
    {
      wl::frame_capture_t frames;
      frames.set_allocator(std::make_unique<memfd_allocator_t>());
      auto one_frame = [&] {
        frames.request(registry.screencopy_manager, registry.monitors[0]->output, false, registry.linux_dmabuf);
        for (int i = 0; i < 100 && frames.status() == wl::frame_status_e::waiting; ++i) {
          ASSERT_GE(wl_display_roundtrip(connection.get()), 0);
        }
        ASSERT_EQ(frames.status(), wl::frame_status_e::ready);
      };
      one_frame();
      const auto *first_slot = &frames.current();
      const int first_fd = frames.current().sd.fds[0];
      ASSERT_TRUE(is_open(first_fd));
      one_frame();
      EXPECT_NE(&frames.current(), first_slot);
      EXPECT_FALSE(is_open(first_fd)) << "the first frame's descriptor was left open";
      EXPECT_TRUE(is_open(frames.current().sd.fds[0]));
      EXPECT_EQ(frames.current().presentation_time->time_since_epoch(), std::chrono::nanoseconds {5'000'000'250});
    }
  }

  // The second of two outputs sits right of the first on the desktop; its
  // frames hold it alone, so the GPU devices read them from their origin
  // while the display keeps the output's place for the touch area.
  TEST_F(stand_in_display_test, an_output_off_the_desktop_origin_is_read_from_its_frames_origin) {
    outputs = {{.modes = {{1920, 1080}}, .name = "STAND-IN-1", .description = "left"},
               {.modes = {{1280, 720}}, .name = "STAND-IN-2", .description = "right", .x = 1920, .y = 0}};
    captured_name = "STAND-IN-2";
    auto display = make_vram({});
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display->offset_x, 1920);
    EXPECT_EQ(display->width, 1280);
    EXPECT_EQ(display->height, 720);

    display->mem_type = platf::mem_type_e::vulkan;
    auto device = display->make_avcodec_encode_device(platf::pix_fmt_e::nv12);
    const auto *vulkan = dynamic_cast<const vk::vk_vram_t *>(device.get());
    ASSERT_NE(vulkan, nullptr);
    EXPECT_EQ(vulkan->source_width, 1280);
    EXPECT_EQ(vulkan->source_height, 720);
    EXPECT_EQ(vulkan->offset_x, 0);
    EXPECT_EQ(vulkan->offset_y, 0);
  }

  // Shared-memory frames arrive as upright BGRA pictures of the output,
  // whatever the compositor's byte order, row stride or orientation.
  TEST_F(stand_in_display_test, shared_memory_frames_are_copied_upright_in_bgra) {
    struct case_t {
      const char *name;
      std::uint32_t format;
      std::uint32_t stride;  // 0: width × 4
      bool y_invert;
    };
    const case_t cases[] = {
      {"XRGB8888, packed rows", WL_SHM_FORMAT_XRGB8888, 0, false},
      {"XRGB8888, padded rows, y-inverted", WL_SHM_FORMAT_XRGB8888, 1280 * 4 + 256, true},
      {"ARGB8888, padded rows", WL_SHM_FORMAT_ARGB8888, 1280 * 4 + 64, false},
      {"XBGR8888 (red first)", WL_SHM_FORMAT_XBGR8888, 0, false},
      {"ABGR8888, y-inverted, padded rows", WL_SHM_FORMAT_ABGR8888, 1280 * 4 + 32, true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      test_support::log_capture_t log {0, "wlrshm"};
      wayland_test::frame_spec_t frames;
      frames.offer_shm = true;
      frames.offer_dmabuf = false;
      frames.shm_format = c.format;
      frames.shm_stride = c.stride;
      frames.y_invert = c.y_invert;
      auto display = make_ram(frames);
      ASSERT_NE(display, nullptr);
      const auto run = capture_some(*display, 3);
      EXPECT_EQ(run.status, platf::capture_status_e::ok) << log.out();
      ASSERT_EQ(run.images.size(), 3u) << log.out();
      for (std::size_t i = 0; i < run.images.size(); ++i) {
        const auto &img = *run.images[i];
        ASSERT_EQ(img.width, 1280);
        ASSERT_EQ(img.height, 720);
        const auto n = static_cast<std::uint32_t>(i + 1);
        long wrong = 0;
        for (int y = 0; y < 720; y += 7) {
          for (int x = 0; x < 1280; x += 5) {
            wrong += bgra_at(img, x, y) != wayland_test::pattern_pixel(n, x, y);
          }
        }
        // The last row and column, where a stride or flip fault shows first.
        wrong += bgra_at(img, 1279, 719) != wayland_test::pattern_pixel(n, 1279, 719);
        wrong += bgra_at(img, 0, 719) != wayland_test::pattern_pixel(n, 0, 719);
        EXPECT_EQ(wrong, 0) << "frame " << n;
        ASSERT_TRUE(img.frame_timestamp.has_value());
        EXPECT_EQ(img.frame_timestamp->time_since_epoch(), std::chrono::nanoseconds {5'000'000'250});
      }
      EXPECT_EQ(compositor->shm_copies(), 3);
      EXPECT_EQ(compositor->dmabuf_copies(), 0);
      display.reset();
      compositor.reset();
    }
  }

  // The DMA-BUF is taken wherever the host can make and use one; shared
  // memory serves when the render node gives no buffer (from then on) or
  // when the host cannot import DMA-BUFs at all; an offer that cannot be
  // copied fails the frame with its reason.
  TEST_F(stand_in_display_test, the_dmabuf_comes_first_and_shared_memory_serves_where_there_is_none) {
    enum class host_e { memfd_buffers, no_render_node, no_import };
    struct case_t {
      const char *name;
      host_e host;
      std::uint32_t shm_format;
      platf::capture_status_e status;
      int dmabuf_copies;
      int shm_copies;
      const char *logged;
    };
    const case_t cases[] = {
      // Without a GL context here the DMA-BUF frame cannot be read: the
      // capture ends at it, which shows it was the DMA-BUF that was asked for.
      {"both offered, DMA-BUF made", host_e::memfd_buffers, WL_SHM_FORMAT_XRGB8888, platf::capture_status_e::error, 1, 0, "[wlgrab] Couldn't make the EGL context current"},
      {"both offered, no render node", host_e::no_render_node, WL_SHM_FORMAT_XRGB8888, platf::capture_status_e::ok, 0, 3,
       "[wayland] No DMA-BUF for screen copy; frames are copied through shared memory"},
      {"both offered, no DMA-BUF import", host_e::no_import, WL_SHM_FORMAT_XRGB8888, platf::capture_status_e::ok, 0, 3, ""},
      {"a format that cannot be copied", host_e::no_import, WL_SHM_FORMAT_RGB565, platf::capture_status_e::reinit, 0, 0,
       "[wayland] Unsupported shared-memory format offered: 0x36314752"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      test_support::log_capture_t log {0, "wlrfirst"};
      wayland_test::frame_spec_t frames;
      frames.offer_shm = true;
      frames.offer_dmabuf = true;
      frames.shm_format = c.shm_format;
      auto refusing = std::make_unique<refusing_allocator_t>();
      auto *refusals = refusing.get();
      std::unique_ptr<wl::buffer_allocator_t> allocator;
      if (c.host == host_e::no_render_node) {
        allocator = std::move(refusing);
      }
      auto display = make_ram(frames, std::move(allocator), c.host == host_e::no_import);
      ASSERT_NE(display, nullptr);
      const auto run = capture_some(*display, 3);
      EXPECT_EQ(run.status, c.status) << log.out();
      EXPECT_EQ(compositor->dmabuf_copies(), c.dmabuf_copies);
      EXPECT_EQ(compositor->shm_copies(), c.shm_copies);
      EXPECT_EQ(static_cast<int>(run.images.size()), c.shm_copies);
      for (std::size_t i = 0; i < run.images.size(); ++i) {
        EXPECT_EQ(bgra_at(*run.images[i], 300, 500), wayland_test::pattern_pixel(static_cast<std::uint32_t>(i + 1), 300, 500));
      }
      const auto out = log.out();
      EXPECT_NE(out.find(c.logged), std::string::npos) << out;
      if (c.host == host_e::no_render_node) {
        // The render node is asked once, not for every frame.
        EXPECT_EQ(refusals->calls, 1);
        EXPECT_EQ(out.find("No DMA-BUF for screen copy"), out.rfind("No DMA-BUF for screen copy"));
      }
      display.reset();
      compositor.reset();
    }
  }

  TEST(wlr_selection, display_names_select_outputs) {
    const std::vector<std::string> three {"DP-1", "HDMI-A-1", "2"};
    struct case_t {
      const char *name;
      std::size_t expected;
    };
    for (const auto &c : {case_t {"", 0}, case_t {"HDMI-A-1", 1}, case_t {"2", 2}, case_t {"1", 1}, case_t {"7", 0},
                          case_t {"-1", 0}, case_t {"1x", 0}, case_t {"DP-9", 0}, case_t {"99999999999999999999999", 0},
                          case_t {"4294967297", 0}}) {
      EXPECT_EQ(wl::select_monitor(c.name, three), c.expected) << '"' << c.name << '"';
    }
    // An exact name wins over its reading as an index.
    EXPECT_EQ(wl::select_monitor("0", {"1", "0"}), 1u);
  }

  class sway_display_test: public wayland_test::sway_test_t {};

  TEST_F(sway_display_test, vram_capture_is_refused_for_shared_memory_offers) {
    for (const char *name : {"HEADLESS-1", "0"}) {
      SCOPED_TRACE(name);
      test_support::log_capture_t log {0, "wlrsway"};
      wl::enumerate_displays();
      wl::wlr_vram_t display;
      ASSERT_EQ(display.init(platf::mem_type_e::vaapi, name, stream_config()), 0) << log.out();
      EXPECT_EQ(display.width, 1280);
      EXPECT_EQ(display.height, 720);
      EXPECT_EQ(display.env_width, 1280);
      EXPECT_EQ(display.env_height, 720);
      EXPECT_NE(log.out().find("[wlgrab] Selected monitor ["), std::string::npos) << log.out();
      const auto run = capture_some(display, 1);
      EXPECT_EQ(run.status, platf::capture_status_e::reinit);
      EXPECT_EQ(run.pulls, 0);
      EXPECT_NE(log.out().find("[wayland] SHM capture not implemented"), std::string::npos) << log.out();
    }
  }

  // Two headless outputs side by side, each with its own quadrant pattern
  // as wallpaper; sway without a GPU offers shared memory only.
  class sway_pattern_test: public ::testing::Test {
  protected:
    void SetUp() override {
      if (!wayland_test::sway_session_t::available()) {
        QM_SKIP_MISSING() << "sway is not installed (make deps)";
      }
      for (const char *name : {"XDG_RUNTIME_DIR", "WAYLAND_DISPLAY"}) {
        if (const char *value = std::getenv(name)) {
          saved_.emplace_back(name, value);
        } else {
          saved_.emplace_back(name, std::nullopt);
        }
      }
      ASSERT_TRUE(sway.start_with_patterns()) << sway.error();
      sway.export_environment();
    }

    void TearDown() override {
      for (const auto &[name, value] : saved_) {
        if (value) {
          setenv(name.c_str(), value->c_str(), 1);
        } else {
          unsetenv(name.c_str());
        }
      }
    }

    // Captures until a picture shows `q` at its quadrants' centres (the
    // wallpaper is drawn a moment after sway starts), at most 10 s.
    static bool shows(platf::display_t &display, const wayland_test::quadrants_t &q, std::string &seen) {
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      bool matched = false;
      bool cursor = false;
      display.capture(
        [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
          if (captured) {
            matched = true;
            seen.clear();
            for (int i = 0; i < 4; ++i) {
              const int x = img->width / 4 + (i % 2) * img->width / 2;
              const int y = img->height / 4 + (i / 2) * img->height / 2;
              const auto got = bgra_at(*img, x, y);
              const wayland_test::rgb_t rgb {static_cast<std::uint8_t>(got >> 16), static_cast<std::uint8_t>(got >> 8), static_cast<std::uint8_t>(got)};
              seen += std::to_string(rgb[0]) + ',' + std::to_string(rgb[1]) + ',' + std::to_string(rgb[2]) + ' ';
              for (int k = 0; k < 3; ++k) {
                matched = matched && std::abs(rgb[k] - q[i][k]) <= 2;
              }
            }
          }
          return !matched && std::chrono::steady_clock::now() < deadline;
        },
        [&](std::shared_ptr<platf::img_t> &out) {
          out = display.alloc_img();
          return true;
        },
        &cursor);
      return matched;
    }

    wayland_test::sway_session_t sway;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  };

  // The factory's RAM display: EGL here cannot import DMA-BUFs, so it copies
  // the compositor's shared memory, and shows each output's own pattern.
  TEST_F(sway_pattern_test, the_ram_display_copies_each_outputs_picture_through_shared_memory) {
    struct case_t {
      const char *name;
      std::int32_t offset_x;
      const wayland_test::quadrants_t &pattern;
    };
    const case_t cases[] = {
      {"HEADLESS-1", 0, wayland_test::left_pattern},
      {"HEADLESS-2", 1280, wayland_test::right_pattern},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      test_support::log_capture_t log {0, "wlrram"};
      wl::enumerate_displays();
      auto display = wl::make_display(platf::mem_type_e::system, c.name, stream_config());
      ASSERT_NE(display, nullptr) << log.out();
      EXPECT_EQ(display->offset_x, c.offset_x);
      EXPECT_EQ(display->width, 1280);
      EXPECT_EQ(display->height, 720);
      EXPECT_EQ(display->env_width, 2560);
      std::string seen;
      EXPECT_TRUE(shows(*display, c.pattern, seen)) << "quadrant centres: " << seen << '\n' << log.out();
      const auto out = log.out();
      // Mesa without a GPU has no DMA-BUF import on a Wayland EGL display.
      EXPECT_NE(out.find("Missing extension: [EGL_EXT_image_dma_buf_import]"), std::string::npos) << out;
      EXPECT_NE(out.find("[wlgrab] Capturing through shared memory"), std::string::npos) << out;
    }
  }

}  // namespace
