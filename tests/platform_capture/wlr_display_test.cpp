// wlroots capture display and screen-copy frames: against headless sway
// (shared memory only: every frame is refused) and against the stand-in
// compositor, whose DMA-BUFs are memfds here (no render node on this host):
// pattern frames with sequence and presentation time, each failure of the
// frame handlers, a silent or vanished compositor, a size change, and the
// output selection table.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "config/records/config.h"
#include "foundation/log_capture.h"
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
      compositor = std::make_unique<wayland_test::stand_in_compositor_t>(spec);
      if (!compositor->start()) {
        ADD_FAILURE() << compositor->error();
        return nullptr;
      }
      compositor->export_environment();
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

  TEST_F(sway_display_test, the_ram_display_stops_at_its_egl_display) {
    test_support::log_capture_t log {0, "wlrram"};
    EXPECT_EQ(wl::make_display(platf::mem_type_e::system, "HEADLESS-1", stream_config()), nullptr);
    const auto out = log.out();
    EXPECT_NE(out.find("[wlgrab] Selected monitor ["), std::string::npos) << out;
    // Mesa without a GPU has no DMA-BUF import on a Wayland EGL display.
    EXPECT_NE(out.find("Missing extension: [EGL_EXT_image_dma_buf_import]"), std::string::npos) << out;
  }

}  // namespace
