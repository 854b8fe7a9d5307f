// The PipeWire display base against a private PipeWire daemon with
// WirePlumber and our producer: negotiation, frames equal to the pattern,
// damage-only producers, redundant chunks, renegotiation and pause; and the
// parts that need no daemon (frame interval, geometry, images, HDR).
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "foundation/log_capture.h"
#include "gamescope_compositor.h"
#include "pipewire_producer.h"
#include "platform/linux/capture/cuda.h"
#include "platform/linux/capture/gl_cuda.h"
#include "platform/linux/capture/pipewire_display.h"
#include "platform/linux/capture/vaapi.h"
#include "platform/linux/capture/vulkan_device.h"
#include "support/process.h"
#include "support/skip.h"

namespace {

  using namespace std::chrono_literals;
  using platf::capture_status_e;

  // A display that captures a given node; its Wayland connection is the
  // gamescope stand-in (no xdg-output: geometry stays as selected).
  class node_display_t final: public pipewire::pipewire_display_t {
  public:
    node_display_t(std::uint32_t node, std::string wayland, std::int32_t w, std::int32_t h):
        node_ {node},
        wayland_name_ {std::move(wayland)},
        w_ {w},
        h_ {h} {}

    int select_stream(const std::string &, int &fd, std::uint32_t &node_id, std::uint64_t &) override {
      fd = -1;
      node_id = node_;
      width = w_;
      height = h_;
      return 0;
    }

    const char *wayland_display_name() override { return wayland_name_.c_str(); }

  private:
    std::uint32_t node_;
    std::string wayland_name_;
    std::int32_t w_;
    std::int32_t h_;
  };

  video::config_t config_at(int fps) {
    video::config_t c;
    c.width = 320;
    c.height = 180;
    c.framerate = fps;
    return c;
  }

  class pipewire_display_test: public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
      daemon_ = new pipewire_test::daemon_t;
      compositor_ = new gamescope_test::compositor_t({});
      compositor_started_ = compositor_->start();
      if (compositor_started_) {
        compositor_->export_environment();
      }
    }

    static void TearDownTestSuite() {
      delete compositor_;
      delete daemon_;
      compositor_ = nullptr;
      daemon_ = nullptr;
    }

    void SetUp() override {
      QM_REQUIRE_PIPEWIRE_DAEMON(*daemon_);
      ASSERT_TRUE(compositor_started_) << compositor_->error();
    }

    std::shared_ptr<node_display_t> make(pipewire_test::producer_t &producer, int fps = 60, std::int32_t w = 320, std::int32_t h = 180) {
      auto display = std::make_shared<node_display_t>(producer.node_id(), compositor_->socket_name(), w, h);
      if (display->init(platf::mem_type_e::system, "", config_at(fps)) != 0) {
        return nullptr;
      }
      return display;
    }

    static pipewire_test::daemon_t *daemon_;
    static gamescope_test::compositor_t *compositor_;
    static bool compositor_started_;
  };

  pipewire_test::daemon_t *pipewire_display_test::daemon_ = nullptr;
  gamescope_test::compositor_t *pipewire_display_test::compositor_ = nullptr;
  bool pipewire_display_test::compositor_started_ = false;

  // What one capture call saw.
  struct capture_run_t {
    capture_status_e status = capture_status_e::error;
    std::vector<std::shared_ptr<platf::img_t>> frames;  // pushed with a new frame
    int empty_pushes = 0;  // pushed without one
  };

  // Captures on a thread until `frames` frames arrived (or the display
  // returns); `feed` runs meanwhile on the calling thread.
  template<class Feed>
  capture_run_t capture_while(pipewire::pipewire_display_t &display, std::size_t frames, Feed feed, int max_empty = 100) {
    capture_run_t run;
    std::atomic<bool> done {false};
    std::thread capture {[&] {
      run.status = display.capture(
        [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
          if (captured) {
            run.frames.push_back(std::move(img));
          } else {
            ++run.empty_pushes;
          }
          return run.frames.size() < frames && run.empty_pushes < max_empty;
        },
        [&](std::shared_ptr<platf::img_t> &img) {
          img = display.alloc_img();
          return true;
        },
        nullptr);
      done = true;
    }};
    feed(done);
    capture.join();
    return run;
  }

  // A feed that pushes pattern frames until the capture is done (bounded).
  auto pushing(pipewire_test::producer_t &producer) {
    return [&producer](std::atomic<bool> &done) {
      for (int i = 0; i < 200 && !done; ++i) {
        producer.push();
        std::this_thread::sleep_for(20ms);
      }
    };
  }

  // The 320x180 frame is one of the producer's pattern frames (which one is
  // read back from pixel (0,0)).
  void expect_a_pattern_frame(const std::uint32_t *pixels, const pipewire_test::producer_t &producer) {
    std::uint32_t frame = 0;
    for (std::uint32_t f = 1; f <= producer.frames_sent(); ++f) {
      if (pipewire_test::pattern_pixel(f, 0, 0) == (pixels[0] & 0xffffff)) {
        frame = f;
      }
    }
    ASSERT_NE(frame, 0u);
    for (int y = 0; y < 180; y += 37) {
      for (int x = 0; x < 320; x += 41) {
        ASSERT_EQ(pixels[y * 320 + x] & 0xffffff, pipewire_test::pattern_pixel(frame, x, y)) << x << "," << y;
      }
    }
  }

  TEST_F(pipewire_display_test, frames_arrive_equal_to_the_pattern) {
    test_support::log_capture_t log {0, "pwframes"};
    pipewire_test::producer_t producer {{}};
    auto display = make(producer);
    ASSERT_NE(display, nullptr);
    EXPECT_EQ(display->width, 320);
    EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] Streaming display '' offset: 0x0 resolution: 320x180"));
    ASSERT_TRUE(producer.wait_streaming());

    const auto run = capture_while(*display, 3, pushing(producer));
    ASSERT_EQ(run.status, capture_status_e::ok);
    ASSERT_EQ(run.frames.size(), 3u);
    std::uint64_t last_sequence = 0;
    for (const auto &img : run.frames) {
      auto &image = static_cast<pipewire::image_t &>(*img);
      EXPECT_GT(image.sequence, last_sequence);
      last_sequence = image.sequence;
      ASSERT_NE(image.data, nullptr);
      EXPECT_EQ(image.row_pitch, 320 * 4);
      expect_a_pattern_frame(reinterpret_cast<const std::uint32_t *>(image.data), producer);
    }
    EXPECT_EQ(run.frames.front()->frame_timestamp.has_value(), true);

    // The daemon sees our stream under its name and role.
    test_support::process_options_t options;
    options.env = {{"PIPEWIRE_RUNTIME_DIR", daemon_->runtime_dir()}};
    options.timeout = 20s;
    const auto dump = test_support::run_process({"pw-dump"}, options);
    EXPECT_NE(dump.out.find("\"Veltra Video Capture\""), std::string::npos);
    EXPECT_NE(dump.out.find("\"media.role\": \"Screen\""), std::string::npos);
  }

  TEST_F(pipewire_display_test, dmabuf_frames_reach_the_vulkan_device_as_planes) {
    test_support::log_capture_t log {0, "pwdmabuf"};
    pipewire_test::producer_t producer {{.dmabuf = true}};
    auto display = std::make_shared<node_display_t>(producer.node_id(), compositor_->socket_name(), 320, 180);
    // This machine's EGL imports no DMA-BUF; the list is what a GPU's would be.
    display->egl_query = [](wl_display *) {
      pipewire::egl_formats_t formats;
      formats.formats.push_back({8, {0}});  // BGRx, linear
      return formats;
    };
    ASSERT_EQ(display->init(platf::mem_type_e::vulkan, "", config_at(60)), 0);
    EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] using DMA-BUF buffers"));
    ASSERT_TRUE(producer.wait_streaming());

    const auto run = capture_while(*display, 3, pushing(producer));
    ASSERT_EQ(run.status, capture_status_e::ok);
    ASSERT_EQ(run.frames.size(), 3u);
    constexpr std::uint32_t xr24 = 'X' | 'R' << 8 | '2' << 16 | '4' << 24;
    for (const auto &img : run.frames) {
      auto &image = static_cast<pipewire::image_t &>(*img);
      EXPECT_EQ(image.data, nullptr);
      ASSERT_GE(image.sd.fds[0], 0);
      EXPECT_EQ(image.sd.fds[1], -1);
      EXPECT_EQ(image.sd.fourcc, xr24);
      EXPECT_EQ(image.sd.modifier, 0u);
      EXPECT_EQ(image.sd.width, 320);
      EXPECT_EQ(image.sd.height, 180);
      EXPECT_EQ(image.sd.pitches[0], 320u * 4);
      EXPECT_EQ(image.sd.offsets[0], 0u);
      // The plane holds a whole frame of the pattern (the producer reuses
      // its buffers, so whichever frame it last wrote there).
      auto *mapped = static_cast<const std::uint32_t *>(mmap(nullptr, 320 * 4 * 180, PROT_READ, MAP_SHARED, image.sd.fds[0], 0));
      ASSERT_NE(mapped, MAP_FAILED);
      expect_a_pattern_frame(mapped, producer);
      munmap(const_cast<std::uint32_t *>(mapped), 320 * 4 * 180);
    }
    // Such frames go to the Vulkan device, which imports the planes itself.
    auto device = display->make_avcodec_encode_device(platf::pix_fmt_e::nv12);
    auto *vulkan = dynamic_cast<vk::vk_vram_t *>(device.get());
    ASSERT_NE(vulkan, nullptr);
    EXPECT_EQ(vulkan->source_width, 320);
    EXPECT_EQ(vulkan->source_height, 180);
  }

  TEST_F(pipewire_display_test, a_damage_only_producer_gets_a_push_without_frame_after_one_second) {
    pipewire_test::producer_t producer {{}};
    auto display = make(producer);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(producer.wait_streaming());
    const auto start = std::chrono::steady_clock::now();
    const auto run = capture_while(*display, 1, [](std::atomic<bool> &) {}, 1);
    EXPECT_EQ(run.status, capture_status_e::ok);
    EXPECT_EQ(run.empty_pushes, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 990ms);
  }

  TEST_F(pipewire_display_test, frame_events_without_a_buffer_are_counted_as_redundant) {
    test_support::log_capture_t log {0, "pwredundant"};
    pipewire_test::producer_t producer {{}};
    auto display = make(producer);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(producer.wait_streaming());
    auto &stream = display->stream();
    // The two events and the real frame must all come within the capture's
    // one-second wait. A loaded machine can stretch that; the capture then
    // makes its empty timeout push, which ends the attempt, and the next
    // attempt starts afresh.
    bool seen = false;
    for (int attempt = 0; attempt < 4 && !seen; ++attempt) {
      // Frames flow before the capture starts, so that the real frame below
      // comes well within the wait.
      bool flowing = false;
      for (int i = 0; i < 200 && !flowing; ++i) {
        producer.push();
        std::this_thread::sleep_for(20ms);
        std::lock_guard lock {stream.frame_mutex};
        flowing = stream.frame_ready;
      }
      ASSERT_TRUE(flowing);
      {
        std::lock_guard lock {stream.frame_mutex};
        stream.frame_ready = false;
      }
      std::atomic<int> pulls {0};
      std::atomic<bool> done {false};
      capture_run_t run;
      bool timed_out = false;
      std::thread capture {[&] {
        run.status = display->capture(
          [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
            if (captured) {
              run.frames.push_back(std::move(img));
            } else {
              timed_out = true;
            }
            return false;
          },
          [&](std::shared_ptr<platf::img_t> &img) {
            img = display->alloc_img();
            ++pulls;
            return true;
          },
          nullptr);
        done = true;
      }};
      // Two frame events whose buffer went away (as after a format change),
      // each taken by the capture before the next, then a real frame.
      for (int event = 1; event <= 2 && !done; ++event) {
        {
          std::lock_guard lock {stream.frame_mutex};
          stream.frame_ready = true;
          stream.held_buffer = nullptr;  // as a format change leaves it
        }
        stream.frame_cv.notify_all();
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (pulls < event && !done && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(5ms);
        }
      }
      for (int i = 0; i < 100 && !done; ++i) {
        producer.push();
        std::this_thread::sleep_for(20ms);
      }
      capture.join();
      EXPECT_EQ(run.status, capture_status_e::ok);
      if (timed_out) {
        continue;
      }
      EXPECT_EQ(pulls, 3);
      EXPECT_EQ(run.frames.size(), 1u);
      seen = true;
    }
    EXPECT_TRUE(seen);
    EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] Processed frame after 2 redundant events."));
  }

  TEST_F(pipewire_display_test, a_larger_size_ends_the_capture_with_reinit) {
    pipewire_test::producer_t producer {{}};
    auto display = make(producer);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(producer.wait_streaming());
    const auto run = capture_while(*display, 100, [&](std::atomic<bool> &done) {
      producer.renegotiate(640, 360);
      for (int i = 0; i < 200 && !done; ++i) {
        producer.push();
        std::this_thread::sleep_for(20ms);
      }
    });
    EXPECT_EQ(run.status, capture_status_e::reinit);
  }

  TEST_F(pipewire_display_test, a_producer_pause_forces_a_session_reset) {
    test_support::log_capture_t log {0, "pwpause"};
    pipewire_test::producer_t producer {{}};
    auto display = make(producer);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(producer.wait_streaming());
    const auto run = capture_while(*display, 1000, [&](std::atomic<bool> &done) {
      producer.push();
      std::this_thread::sleep_for(200ms);
      producer.pause();
      for (int i = 0; i < 500 && !done; ++i) {
        std::this_thread::sleep_for(20ms);
      }
    });
    EXPECT_EQ(run.status, capture_status_e::reinit);
    EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] PipeWire stream disconnected. Forcing session reset."));
  }

  TEST_F(pipewire_display_test, negotiation_without_a_producer_fails_init) {
    test_support::log_capture_t log {0, "pwnegotiate"};
    // No producer behind this node: the stream never gets a format.
    auto display = std::make_shared<node_display_t>(999999, compositor_->socket_name(), 320, 180);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(display->init(platf::mem_type_e::system, "", config_at(60)), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] Stream format negotiation did not complete."));
  }

  // Never accepts the negotiated size: the wait runs to its deadline.
  class unsettled_display_t final: public pipewire::pipewire_display_t {
  public:
    unsettled_display_t(std::uint32_t node, std::string wayland): node_ {node}, wayland_name_ {std::move(wayland)} {}

    int select_stream(const std::string &, int &, std::uint32_t &node_id, std::uint64_t &) override {
      node_id = node_;
      width = 640;
      height = 360;
      return 0;
    }

    bool accepts_negotiated_size(std::int32_t, std::int32_t) override { return false; }

    const char *wayland_display_name() override { return wayland_name_.c_str(); }

  private:
    std::uint32_t node_;
    std::string wayland_name_;
  };

  TEST_F(pipewire_display_test, a_size_that_never_settles_is_taken_at_the_deadline) {
    test_support::log_capture_t log {0, "pwsettle"};
    pipewire_test::producer_t producer {{}};
    auto display = std::make_shared<unsettled_display_t>(producer.node_id(), compositor_->socket_name());
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(display->init(platf::mem_type_e::system, "", config_at(60)), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1490ms);
    EXPECT_EQ(display->width, 320);
    EXPECT_EQ(display->height, 180);
    EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] Requested size did not settle; using the compositor's negotiated size."));
    EXPECT_TRUE(test_support::wait_logged(log, "[pipewire] Using negotiated Resolution: 320x180"));
  }

  TEST_F(pipewire_display_test, target_object_serial_connects_to_any_node) {
    pipewire::pipewire_t stream;
    ASSERT_EQ(stream.connect_core(), 0);
    stream.node_id = 5;
    stream.object_serial = 42;
    ASSERT_EQ(stream.ensure_stream({platf::mem_type_e::system, 64, 64, nullptr, 0, false}), 0);
    EXPECT_EQ(stream.node_id, PW_ID_ANY);
    pipewire::loop_lock_t lock {stream.loop};
    const char *target = pw_properties_get(pw_stream_get_properties(stream.stream), PW_KEY_TARGET_OBJECT);
    ASSERT_NE(target, nullptr);
    EXPECT_STREQ(target, "42");
  }

  TEST_F(pipewire_display_test, a_stream_whose_connect_failed_is_retried) {
    pipewire::pipewire_t stream;
    ASSERT_EQ(stream.connect_core(), 0);
    // Both exclusive switches leave nothing to offer: the connect fails.
    stream.switches.sdr_only = stream.switches.hdr_only = true;
    EXPECT_EQ(stream.ensure_stream({platf::mem_type_e::system, 64, 64, nullptr, 0, false}), -1);
    EXPECT_EQ(stream.stream, nullptr);
    EXPECT_EQ(stream.ensure_stream({platf::mem_type_e::system, 64, 64, nullptr, 0, false}), -1) << "no success without a stream";
    stream.switches.hdr_only = false;
    EXPECT_EQ(stream.ensure_stream({platf::mem_type_e::system, 64, 64, nullptr, 0, false}), 0);
    EXPECT_NE(stream.stream, nullptr);
  }

  TEST(pipewire_frame_interval, from_rate_or_hundredths) {
    EXPECT_EQ(pipewire::frame_interval(60, 5994).count(), 16'683'333);
    EXPECT_EQ(pipewire::frame_interval(60, 0).count(), 16'666'666);
    EXPECT_EQ(pipewire::frame_interval(30, 0).count(), 33'333'333);
  }

  // A display without a session, for what needs no stream.
  class bare_display_t final: public pipewire::pipewire_display_t {
  public:
    int select_stream(const std::string &, int &, std::uint32_t &, std::uint64_t &) override { return -1; }
  };

  TEST(pipewire_geometry, desktop_from_outputs_side_by_side) {
    bare_display_t d;
    d.offset_x = 1920;
    d.width = 2560;
    d.height = 1440;
    pipewire::complete_geometry_from(d, {{"DP-1", 0, 0, 1920, 1080, 1920, 1080}, {"DP-2", 1920, 0, 2560, 1440, 2560, 1440}});
    EXPECT_EQ(d.env_width, 4480);
    EXPECT_EQ(d.env_height, 1440);
    EXPECT_EQ(d.env_logical_width, 4480);
    EXPECT_EQ(d.logical_width, 2560);
    EXPECT_EQ(d.logical_height, 1440);

    bare_display_t none;
    none.width = 1280;
    none.height = 720;
    pipewire::complete_geometry_from(none, {});
    EXPECT_EQ(none.env_width, 0);
    EXPECT_EQ(none.env_height, 0);
    EXPECT_EQ(none.logical_width, 0);
  }

  TEST(pipewire_images, dummy_and_allocated_images) {
    bare_display_t d;
    d.width = 1920;
    d.height = 1080;
    auto img = d.alloc_img();
    auto &image = static_cast<pipewire::image_t &>(*img);
    EXPECT_EQ(image.row_pitch, 1920 * 4);
    EXPECT_EQ(image.pixel_pitch, 4);
    EXPECT_EQ(image.sd.fds, (std::array<int, 4> {-1, -1, -1, -1}));
    EXPECT_EQ(image.sequence, 0u);
    ASSERT_EQ(d.dummy_img(img.get()), 0);
    EXPECT_EQ(image.pixels.size(), 8'294'400u);
    EXPECT_TRUE(std::all_of(image.pixels.begin(), image.pixels.end(), [](auto b) { return b == 0; }));
    EXPECT_EQ(image.data, image.pixels.data());
    EXPECT_EQ(d.dummy_img(nullptr), -1);
  }

  TEST(pipewire_hdr, metadata_follows_the_negotiated_colours) {
    bare_display_t d;
    platf::hdr_metadata_t m {};
    m.max_display_luminance = 77;
    EXPECT_FALSE(d.is_hdr());
    EXPECT_FALSE(d.get_hdr_metadata(m));
    EXPECT_EQ(m.max_display_luminance, 77) << "left alone without HDR";
    d.shared_state()->color_primaries = 7;
    d.shared_state()->transfer_function = 14;
    ASSERT_TRUE(d.is_hdr());
    ASSERT_TRUE(d.get_hdr_metadata(m));
    EXPECT_EQ(m.max_display_luminance, 4000);
    EXPECT_EQ(m.max_full_frame_luminance, 0);
    EXPECT_EQ(m.display_primaries[0], (platf::hdr_metadata_t::xy_t {35400, 14600}));
    d.private_display = true;
    ASSERT_TRUE(d.get_hdr_metadata(m));
    EXPECT_EQ(m.max_display_luminance, 1000);
    EXPECT_EQ(m.max_full_frame_luminance, 590);
  }

  TEST(pipewire_encode_device, plain_device_for_memory_frames) {
    bare_display_t d;
    d.mem_type = platf::mem_type_e::vulkan;
    EXPECT_NE(d.make_avcodec_encode_device(platf::pix_fmt_e::nv12), nullptr);
    d.mem_type = platf::mem_type_e::system;
    EXPECT_NE(d.make_avcodec_encode_device(platf::pix_fmt_e::nv12), nullptr);
  }

  // Which device each memory type gets, from the DMA-BUF format list and
  // the NVIDIA flag.
  TEST(pipewire_encode_device, follows_the_memory_type_and_the_format_list) {
    enum class kind_e { plain, vulkan, cuda_memory, gl_cuda, va_memory, va_dmabuf };
    struct case_t {
      platf::mem_type_e mem_type;
      bool formats;
      bool nvidia;
      kind_e kind;
    };
    const case_t cases[] {
      {platf::mem_type_e::system, true, false, kind_e::plain},
      {platf::mem_type_e::vulkan, false, false, kind_e::plain},
      {platf::mem_type_e::vulkan, true, false, kind_e::vulkan},
      {platf::mem_type_e::cuda, true, false, kind_e::cuda_memory},
      {platf::mem_type_e::cuda, false, true, kind_e::cuda_memory},
      {platf::mem_type_e::cuda, true, true, kind_e::gl_cuda},
      {platf::mem_type_e::vaapi, false, false, kind_e::va_memory},
      {platf::mem_type_e::vaapi, true, false, kind_e::va_dmabuf},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(static_cast<int>(&c - cases));
      test_support::log_capture_t log {0, "pwdevice"};
      bare_display_t d;
      d.mem_type = c.mem_type;
      d.nvidia_egl = c.nvidia;
      if (c.formats) {
        d.dmabuf_formats.push_back({8, {0}});
      }
      // The output's place on the desktop: the stream's frame holds it alone.
      d.offset_x = 1920;
      d.offset_y = 1080;
      d.width = 1280;
      d.height = 720;
      auto device = d.make_avcodec_encode_device(platf::pix_fmt_e::nv12);
      auto *vulkan = dynamic_cast<vk::vk_vram_t *>(device.get());
      switch (c.kind) {
        case kind_e::plain:
          ASSERT_NE(device, nullptr);
          EXPECT_EQ(vulkan, nullptr);
          EXPECT_EQ(dynamic_cast<cuda::cuda_t *>(device.get()), nullptr);
          break;
        case kind_e::vulkan:
          ASSERT_NE(vulkan, nullptr);
          EXPECT_EQ(vulkan->source_width, 1280);
          EXPECT_EQ(vulkan->source_height, 720);
          EXPECT_EQ(vulkan->offset_x, 0);
          EXPECT_EQ(vulkan->offset_y, 0);
          break;
        // Without NVIDIA's driver library no CUDA device can be made here.
        case kind_e::cuda_memory:
          if (device) {
            EXPECT_NE(dynamic_cast<cuda::cuda_ram_t *>(device.get()), nullptr);
          }
          break;
        case kind_e::gl_cuda:
          if (device) {
            EXPECT_NE(dynamic_cast<cuda::gl_cuda_vram_t *>(device.get()), nullptr);
          }
          break;
        // Without a render node no VAAPI device can be made here.
        case kind_e::va_memory:
          if (device) {
            EXPECT_NE(dynamic_cast<va::va_ram_t *>(device.get()), nullptr);
          }
          break;
        case kind_e::va_dmabuf:
          if (device) {
            EXPECT_NE(dynamic_cast<va::va_vram_t *>(device.get()), nullptr);
          }
          break;
      }
    }
  }

}  // namespace
