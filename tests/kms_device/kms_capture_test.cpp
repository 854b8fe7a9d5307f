// KMS capture on a real card (vkms in the device guest): a DRM master of the
// test's own shows a pattern and a cursor, and the KMS displays find, read
// and blend them through their own descriptors.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xf86drm.h>
#include <xf86drmMode.h>

#include <linux/dma-buf.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <mutex>
#include <shared_mutex>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "kms_device/scanout.h"
#include "platform/linux/capture/kms.h"
#include "platform/linux/capture/kms_capture_helper.h"
#include "platform/linux/capture/kms_display.h"
#include "platform/linux/capture/kms_drm.h"
#include "platform/linux/capture/kms_monitors.h"
#include "platform/linux/capture/stream_format.h"
#include "platform/linux/graphics/gbm.h"
#include "platform/linux/scoped_capability.h"
#include "support/dmabuf_readback.h"
#include "support/kms_trace_lines.h"
#include "support/process.h"
#include "support/self_child.h"
#include "support/skip.h"
#include "support/capability_state.h"

namespace {

  using namespace kms_device;
  using namespace std::chrono_literals;

  bool in_guest() {
    return std::getenv("QUILLMERE_DEVICE_GUEST") != nullptr;
  }

  // The image the RAM display should deliver: the pattern with the cursor
  // at (cx, cy) blended in, clipped to the frame.
  std::uint32_t expected_pixel(std::uint32_t x, std::uint32_t y, bool cursor, int cx, int cy) {
    const std::uint32_t under = pattern_pixel(x, y);
    const int u = static_cast<int>(x) - cx;
    const int v = static_cast<int>(y) - cy;
    if (!cursor || u < 0 || v < 0 || u >= cursor_side || v >= cursor_side) {
      return under;
    }
    const std::uint32_t c = cursor_pixel(u, v);
    const std::uint32_t alpha = c >> 24;
    if (alpha == 255) {
      return c;
    }
    std::uint32_t out = under & 0xff000000u;
    for (int shift = 0; shift < 24; shift += 8) {
      const std::uint32_t value = ((c >> shift) & 0xffu) + (((under >> shift) & 0xffu) * (255 - alpha) + 127) / 255;
      out |= std::min(value, 255u) << shift;
    }
    return out;
  }

  struct mismatch_t {
    long count = 0;
    std::string first;
  };

  // Compares a BGRA/XRGB picture (rows `pitch` bytes apart) with what is
  // expected; alpha is not compared (XRGB leaves it undefined).
  mismatch_t compare(const std::uint8_t *pixels, std::uint32_t pitch, std::uint32_t width, std::uint32_t height, bool cursor, int cx, int cy) {
    mismatch_t m;
    for (std::uint32_t y = 0; y < height; ++y) {
      const auto *row = reinterpret_cast<const std::uint32_t *>(pixels + std::size_t {y} * pitch);
      for (std::uint32_t x = 0; x < width; ++x) {
        const auto want = expected_pixel(x, y, cursor, cx, cy) & 0xffffffu;
        const auto got = row[x] & 0xffffffu;
        if (want != got && m.count++ == 0) {
          char text[96];
          std::snprintf(text, sizeof text, "(%u,%u) got %06x want %06x", x, y, got, want);
          m.first = text;
        }
      }
    }
    return m;
  }

  class kms_capture_test: public ::testing::Test {
  protected:
    // The KMS display raises CAP_SYS_ADMIN for its card and then empties the
    // effective set, as the host runs: each test gives the process its own back.
    const test_support::capabilities_kept_t capabilities_;

    void SetUp() override {
      if (!test_support::child_scenario().empty()) {
        return;  // the child's own test sets up what it needs
      }
      scanout = std::make_unique<scanout_t>();
      if (!scanout->ok()) {
        if (!in_guest() && scanout->fd < 0) {
          QM_SKIP_MACHINE() << "no vkms card here (run through scripts/device-guest/test): " << scanout->error;
        }
        FAIL() << scanout->error;
      }
      ASSERT_EQ(gbm::init(), 0) << "libgbm";
      ASSERT_NE(scanout->cursor_plane_id, 0u);
    }

    std::unique_ptr<scanout_t> scanout;
  };

  // The monitor index the last listing gave the CRTC `crtc_id` of the card
  // at `path`.
  std::optional<std::uint32_t> listed_index(const std::string &path, std::uint32_t crtc_id) {
    for (const auto &card : platf::kms::scan_snapshot().card_descriptors) {
      if (card.path == std::filesystem::path {path}.filename().string()) {
        if (auto m = card.crtc_to_monitor.find(crtc_id); m != card.crtc_to_monitor.end()) {
          return m->second.monitor_index;
        }
      }
    }
    return std::nullopt;
  }

  TEST_F(kms_capture_test, listing_and_init_find_the_virtual_connector_and_its_primary_plane) {
    test_support::log_capture_t log {0, "kmsdev"};
    // Other cards (the guest's virtio-gpu shows its console) may be listed
    // too, in directory order.
    const auto names = platf::kms::enumerate_displays(platf::mem_type_e::vaapi);
    EXPECT_EQ(std::count(names.begin(), names.end(), scanout->connector_name), 1) << ::testing::PrintToString(names);
    const auto index = listed_index(scanout->path, scanout->crtc_id);
    ASSERT_TRUE(index.has_value());

    // By the listed name (any case) and by its index.
    for (const std::string &name : {scanout->connector_name, std::string {"virtual-1"}, std::to_string(*index)}) {
      platf::kms::display_vram_t display;
      display.mem_type = platf::mem_type_e::vaapi;
      ASSERT_EQ(display.init(name, 60, 0), 0) << '"' << name << '"';
      EXPECT_EQ(display.plane_id, scanout->primary_plane_id) << name;
      EXPECT_EQ(display.crtc_id, scanout->crtc_id) << name;
      EXPECT_EQ(display.crtc_index, 0) << name;
      EXPECT_EQ(display.cursor_plane_id, static_cast<std::int32_t>(scanout->cursor_plane_id)) << name;
      EXPECT_EQ(display.src_width, scanout->width);
      EXPECT_EQ(display.src_height, scanout->height);
      EXPECT_EQ(display.width, static_cast<int>(scanout->width));
      EXPECT_EQ(display.height, static_cast<int>(scanout->height));
      EXPECT_FALSE(display.presentation_events_required);
      EXPECT_FALSE(display.is_hdr());
      // vkms has no render node: the card itself stands in.
      EXPECT_EQ(display.render_node_path, scanout->path);
      EXPECT_GE(display.render_fd, 0);
    }
    // The factory gives a GPU-memory display for the Vulkan device, which
    // takes DMA-BUF frames (VAAPI's also asks the card's VA driver:
    // vaapi_device_test).
    video::config_t config;
    config.framerate = 60;
    const auto made = platf::kms::make_display(platf::mem_type_e::vulkan, scanout->connector_name, config);
    EXPECT_NE(dynamic_cast<platf::kms::display_vram_t *>(made.get()), nullptr);
    for (const std::string name : {"9", "HDMI-A-1"}) {
      platf::kms::display_vram_t display;
      display.mem_type = platf::mem_type_e::vaapi;
      EXPECT_EQ(display.init(name, 60, 0), -1) << name;
    }
    EXPECT_TRUE(test_support::logged(log, "Warning: No render device name for: " + scanout->path)) << log.out();
    EXPECT_TRUE(test_support::logged(log, "Error: Failed to determine panel orientation, defaulting to landscape.")) << log.out();
    EXPECT_TRUE(test_support::logged(log, "Info: Found cursor plane [" + std::to_string(scanout->cursor_plane_id) + ']')) << log.out();
    EXPECT_TRUE(test_support::logged(log, "Info: Found connector ID [")) << log.out();
    bool formats = false;
    for (const auto &line : log.lines()) {
      formats = formats || (line.starts_with("Debug: Format [") && line.find("XR24") != std::string::npos && line.ends_with("]"));
    }
    EXPECT_TRUE(formats) << log.out();
  }

  // Maps a DMA-BUF read-only for the life of the holder.
  struct dmabuf_view_t {
    dmabuf_view_t(int fd, std::size_t size): fd {fd}, size {size} {
      map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
      if (map != MAP_FAILED) {
        dma_buf_sync sync {DMA_BUF_SYNC_START | DMA_BUF_SYNC_READ};
        ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
      }
    }

    ~dmabuf_view_t() {
      if (map != MAP_FAILED) {
        dma_buf_sync sync {DMA_BUF_SYNC_END | DMA_BUF_SYNC_READ};
        ioctl(fd, DMA_BUF_IOCTL_SYNC, &sync);
        munmap(map, size);
      }
    }

    const std::uint8_t *bytes() const { return static_cast<const std::uint8_t *>(map); }

    int fd;
    std::size_t size;
    void *map = MAP_FAILED;
  };

  TEST_F(kms_capture_test, vram_frames_carry_the_scanout_and_the_cursor_follows_its_plane) {
    ASSERT_TRUE(scanout->show_cursor(100, 50)) << scanout->error;
    platf::kms::enumerate_displays(platf::mem_type_e::vaapi);
    platf::kms::display_vram_t display;
    display.mem_type = platf::mem_type_e::vaapi;
    ASSERT_EQ(display.init(scanout->connector_name, 60, 0), 0);

    std::shared_ptr<platf::img_t> img = display.alloc_img();
    const platf::image_pull_cb_t pull = [&](std::shared_ptr<platf::img_t> &out) {
      out = img;
      return true;
    };
    struct step_t {
      bool show;
      int x;
      int y;
    };
    // Shown, moved (the image is not copied again), moved off the top-left
    // corner, hidden.
    const step_t steps[] {{true, 100, 50}, {true, 300, 200}, {true, -20, -10}, {false, 0, 0}};
    std::uint64_t serial = 0;
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      const auto &s = steps[i];
      ASSERT_TRUE(s.show ? scanout->show_cursor(s.x, s.y) : scanout->hide_cursor()) << scanout->error;
      std::shared_ptr<platf::img_t> out;
      ASSERT_EQ(display.snapshot(pull, out, 1000ms, true), platf::capture_status_e::ok) << i;
      auto &frame = dynamic_cast<egl::img_descriptor_t &>(*out);
      EXPECT_EQ(frame.sequence, i + 1);
      ASSERT_GE(frame.sd.fds[0], 0) << i;
      EXPECT_EQ(frame.sd.width, static_cast<int>(scanout->width));
      EXPECT_EQ(frame.sd.height, static_cast<int>(scanout->height));
      EXPECT_EQ(frame.sd.fourcc, 0x34325258u);  // XR24
      EXPECT_FALSE(frame.sd.managed_virtual_framebuffer);
      EXPECT_TRUE(frame.frame_timestamp.has_value());
      {
        dmabuf_view_t view {frame.sd.fds[0], std::size_t {frame.sd.pitches[0]} * scanout->height + frame.sd.offsets[0]};
        ASSERT_NE(view.map, MAP_FAILED) << std::strerror(errno);
        const auto m = compare(view.bytes() + frame.sd.offsets[0], frame.sd.pitches[0], scanout->width, scanout->height, false, 0, 0);
        EXPECT_EQ(m.count, 0) << m.first;
      }
      if (i == 0) {
        // As a GPU consumer takes it: imported through EGL on the card.
        std::string error;
        const auto pixels = test_support::read_back_through_egl(scanout->fd, frame.sd, error);
        ASSERT_FALSE(pixels.empty()) << error;
        const auto m = compare(pixels.data(), scanout->width * 4, scanout->width, scanout->height, false, 0, 0);
        EXPECT_EQ(m.count, 0) << "through EGL: " << m.first;
      }
      if (!s.show) {
        EXPECT_EQ(frame.data, nullptr);
        continue;
      }
      ASSERT_NE(frame.data, nullptr) << i;
      EXPECT_EQ(frame.x, s.x);
      EXPECT_EQ(frame.y, s.y);
      EXPECT_EQ(frame.src_w, cursor_side);
      EXPECT_EQ(frame.src_h, cursor_side);
      EXPECT_EQ(frame.width, cursor_side);
      EXPECT_EQ(frame.height, cursor_side);
      if (i == 0) {
        serial = frame.serial;
      }
      EXPECT_EQ(frame.serial, serial) << "the cursor image was copied again for a move";
      long wrong = 0;
      for (int v = 0; v < cursor_side; ++v) {
        for (int u = 0; u < cursor_side; ++u) {
          std::uint32_t got;
          std::memcpy(&got, frame.data + (v * cursor_side + u) * 4, 4);
          wrong += got != cursor_pixel(u, v);
        }
      }
      EXPECT_EQ(wrong, 0) << i;
    }
  }

  // A cursor read that fails once (CAP_SYS_ADMIN cannot be raised for it)
  // is read again at the next refresh of the same, unchanged image.
  TEST_F(kms_capture_test, a_failed_cursor_read_is_retried_for_the_same_image) {
    platf::kms::enumerate_displays(platf::mem_type_e::vaapi);
    platf::kms::display_vram_t display;
    display.mem_type = platf::mem_type_e::vaapi;
    ASSERT_EQ(display.init(scanout->connector_name, 60, 0), 0);
    ASSERT_TRUE(scanout->show_cursor(100, 50)) << scanout->error;
    {
      test_support::log_capture_t log {0, "kmscursor"};
      auto calls = platf::set_libcap_calls({[]() -> cap_t { return nullptr; }, cap_set_proc, cap_compare});
      display.update_cursor();
      platf::set_libcap_calls(calls);
      EXPECT_TRUE(test_support::logged(log, "Error: Cannot inspect a KMS framebuffer because CAP_SYS_ADMIN could not be raised safely")) << log.out();
    }
    EXPECT_FALSE(display.cursor_visible);
    const auto serial = display.cursor_serial;
    display.update_cursor();
    EXPECT_TRUE(display.cursor_visible) << "one failed read hid the cursor until its image changes";
    EXPECT_EQ(display.cursor_serial, serial + 1);
    EXPECT_EQ(display.cursor_width, std::uint32_t(cursor_side));
  }

  // What the process holds: open descriptors, and mappings of DMA-BUFs or
  // of the card.
  struct holdings_t {
    long descriptors = 0;
    long buffer_mappings = 0;
  };

  holdings_t holdings() {
    holdings_t h;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator {"/proc/self/fd"}) {
      ++h.descriptors;
    }
    std::ifstream maps {"/proc/self/maps"};
    for (std::string line; std::getline(maps, line);) {
      h.buffer_mappings += line.find("dmabuf") != std::string::npos || line.find("/dev/dri/") != std::string::npos;
    }
    return h;
  }

  // Each time the cursor comes back its buffer is exported, mapped and copied
  // anew; neither the descriptor nor the mapping outlives the refresh.
  TEST_F(kms_capture_test, cursor_refreshes_leave_no_descriptor_or_mapping_behind) {
    platf::kms::enumerate_displays(platf::mem_type_e::vaapi);
    platf::kms::display_vram_t display;
    display.mem_type = platf::mem_type_e::vaapi;
    ASSERT_EQ(display.init(scanout->connector_name, 60, 0), 0);
    std::shared_ptr<platf::img_t> img = display.alloc_img();
    const platf::image_pull_cb_t pull = [&](std::shared_ptr<platf::img_t> &out) {
      out = img;
      return true;
    };
    // The cursor's serial after a snapshot, 0 when none was delivered.
    auto shot = [&]() -> std::uint64_t {
      std::shared_ptr<platf::img_t> out;
      EXPECT_EQ(display.snapshot(pull, out, 1000ms, true), platf::capture_status_e::ok);
      const auto *frame = dynamic_cast<const egl::img_descriptor_t *>(out.get());
      return frame && frame->data ? frame->serial : 0;
    };
    // A first round, so that what is set up once is not counted.
    ASSERT_TRUE(scanout->show_cursor(100, 50)) << scanout->error;
    const auto first = shot();
    EXPECT_NE(first, 0u);
    ASSERT_TRUE(scanout->hide_cursor());
    EXPECT_EQ(shot(), 0u);
    const auto before = holdings();
    std::set<std::uint64_t> serials;
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(scanout->show_cursor(100 + i, 50)) << scanout->error;
      serials.insert(shot());
      ASSERT_TRUE(scanout->hide_cursor());
      EXPECT_EQ(shot(), 0u);
    }
    EXPECT_EQ(serials.size(), 12u) << "the cursor was not read again each time it came back";
    EXPECT_FALSE(serials.contains(0));
    const auto after = holdings();
    EXPECT_EQ(after.descriptors, before.descriptors);
    EXPECT_EQ(after.buffer_mappings, before.buffer_mappings);
  }

  TEST_F(kms_capture_test, ram_frames_are_the_scanout_with_the_cursor_blended_in) {
    platf::kms::enumerate_displays(platf::mem_type_e::system);
    video::config_t config;
    config.framerate = 60;
    auto made = platf::kms::make_display(platf::mem_type_e::system, scanout->connector_name, config);
    ASSERT_NE(made, nullptr);
    auto *display = dynamic_cast<platf::kms::display_ram_t *>(made.get());
    ASSERT_NE(display, nullptr);

    std::shared_ptr<platf::img_t> img = display->alloc_img();
    const platf::image_pull_cb_t pull = [&](std::shared_ptr<platf::img_t> &out) {
      out = img;
      return true;
    };
    struct case_t {
      bool show;
      int x;
      int y;
      bool want_cursor;  // asked for the cursor
    };
    const case_t cases[] {
      {true, 100, 50, true},
      {true, -20, -10, true},  // clipped at the top-left corner
      {true, static_cast<int>(scanout->width) - 30, static_cast<int>(scanout->height) - 5, true},  // clipped at the bottom-right
      {true, 100, 50, false},
      {false, 0, 0, true},
    };
    for (const auto &c : cases) {
      ASSERT_TRUE(c.show ? scanout->show_cursor(c.x, c.y) : scanout->hide_cursor()) << scanout->error;
      std::shared_ptr<platf::img_t> out;
      ASSERT_EQ(display->snapshot(pull, out, 1000ms, c.want_cursor), platf::capture_status_e::ok);
      ASSERT_EQ(out->width, static_cast<int>(scanout->width));
      ASSERT_EQ(out->height, static_cast<int>(scanout->height));
      const auto m = compare(out->data, static_cast<std::uint32_t>(out->row_pitch), scanout->width, scanout->height, c.show && c.want_cursor, c.x, c.y);
      EXPECT_EQ(m.count, 0) << c.x << ',' << c.y << ' ' << c.want_cursor << ": " << m.first;
    }
  }

  // A second card (virtio-gpu, showing its console until a mode is set) joins the
  // listing; `output_name` moves the monitor of its index first, and a
  // framebuffer on vkms's overlay plane takes up an index of its own.
  TEST_F(kms_capture_test, a_second_card_joins_the_listing_in_index_order) {
    auto second = std::make_unique<scanout_t>("virtio_gpu");
    if (second->fd < 0 && !in_guest()) {
      QM_SKIP_MACHINE() << second->error;
    }
    ASSERT_TRUE(second->ok()) << second->error;
    ASSERT_NE(scanout->overlay_plane_id, 0u) << "vkms was loaded without its overlay plane";
    const auto first_name = scanout->connector_name;
    const auto second_name = second->connector_name;
    ASSERT_NE(first_name, second_name);

    // The directory lists the cards in no set order: indexes follow it.
    platf::kms::enumerate_displays(platf::mem_type_e::system);
    const auto scan = platf::kms::scan_snapshot();
    ASSERT_EQ(scan.card_descriptors.size(), 2u);
    const bool vkms_first = scan.card_descriptors[0].path == std::filesystem::path {scanout->path}.filename().string();
    struct case_t {
      bool overlay;
      const char *output_name;
      bool vkms_listed_first;
      std::uint32_t vkms_index;
      std::uint32_t second_index;
    };
    // The overlay plane follows the primary plane in plane order.
    const std::vector<case_t> vkms_first_cases {
      {false, "", true, 0, 1},
      {false, "1", false, 0, 1},
      {false, "0", true, 0, 1},
      {false, "7", true, 0, 1},
      {false, "+1", true, 0, 1},
      {true, "", true, 0, 2},
      {true, "1", true, 0, 2},  // index 1 is the overlay plane's: no monitor moves
      {true, "2", false, 0, 2},
    };
    const std::vector<case_t> second_first_cases {
      {false, "", false, 1, 0},
      {false, "1", true, 1, 0},
      {false, "0", false, 1, 0},
      {false, "7", false, 1, 0},
      {false, "+1", false, 1, 0},
      {true, "", false, 1, 0},
      {true, "1", true, 1, 0},
      {true, "2", false, 1, 0},  // index 2 is the overlay plane's: no monitor moves
    };
    std::string saved;
    {
      std::shared_lock lock {config::config_lock};
      saved = config::video.output_name;
    }
    for (const auto &c : vkms_first ? vkms_first_cases : second_first_cases) {
      if (c.overlay) {
        ASSERT_TRUE(scanout->show_overlay()) << scanout->error;
      }
      {
        std::unique_lock lock {config::config_lock};
        config::video.output_name = c.output_name;
      }
      const auto expected = c.vkms_listed_first ? std::vector {first_name, second_name} : std::vector {second_name, first_name};
      EXPECT_EQ(platf::kms::enumerate_displays(platf::mem_type_e::system), expected) << c.overlay << " \"" << c.output_name << '"';
      EXPECT_EQ(listed_index(scanout->path, scanout->crtc_id), c.vkms_index) << c.overlay;
      EXPECT_EQ(listed_index(second->path, second->crtc_id), c.second_index) << c.overlay;
    }
    {
      std::unique_lock lock {config::config_lock};
      config::video.output_name = saved;
    }

    // The second card's scan-out is captured by its connector name.
    platf::kms::display_vram_t display;
    display.mem_type = platf::mem_type_e::vaapi;
    ASSERT_EQ(display.init(second_name, 60, 0), 0);
    EXPECT_EQ(display.crtc_id, second->crtc_id);
    EXPECT_EQ(display.plane_id, second->primary_plane_id);
    std::shared_ptr<platf::img_t> img = display.alloc_img();
    std::shared_ptr<platf::img_t> out;
    ASSERT_EQ(display.snapshot([&](std::shared_ptr<platf::img_t> &o) { o = img; return true; }, out, 1000ms, false), platf::capture_status_e::ok);
    const auto &frame = dynamic_cast<egl::img_descriptor_t &>(*out);
    dmabuf_view_t view {frame.sd.fds[0], std::size_t {frame.sd.pitches[0]} * second->height + frame.sd.offsets[0]};
    ASSERT_NE(view.map, MAP_FAILED) << std::strerror(errno);
    const auto m = compare(view.bytes() + frame.sd.offsets[0], frame.sd.pitches[0], second->width, second->height, false, 0, 0);
    EXPECT_EQ(m.count, 0) << m.first;
  }

  // Without CAP_SYS_ADMIN the card gives no framebuffer handles: the card is
  // not opened for capture, nothing is listed, and a direct read says why.
  TEST(kms_capture_child, DISABLED_without_cap_sys_admin) {
    ASSERT_EQ(test_support::child_scenario(), "no-cap");
    cap_t none = cap_init();
    ASSERT_EQ(cap_set_proc(none), 0);
    cap_free(none);
    ASSERT_EQ(gbm::init(), 0);
    test_support::log_capture_t log {0, "kmsnocap"};
    EXPECT_TRUE(platf::kms::enumerate_displays(platf::mem_type_e::vaapi).empty());

    platf::kms::card_t card;
    const auto path = std::getenv("QM_KMS_CARD");
    ASSERT_NE(path, nullptr);
    card.fd = open(path, O_RDWR | O_CLOEXEC);
    ASSERT_GE(card.fd, 0) << std::strerror(errno);
    ASSERT_EQ(drmSetClientCap(card.fd, DRM_CLIENT_CAP_UNIVERSAL_PLANES, 1), 0);
    drmModePlanePtr plane = drmModeGetPlane(card.fd, static_cast<std::uint32_t>(std::atoi(std::getenv("QM_KMS_PLANE"))));
    ASSERT_NE(plane, nullptr);
    ASSERT_NE(plane->fb_id, 0u);
    EXPECT_EQ(platf::kms::read_framebuffer(card, plane), nullptr);
    drmModeFreePlane(plane);
    EXPECT_TRUE(test_support::logged(log, "Error: Cannot inspect a KMS framebuffer because CAP_SYS_ADMIN is not permitted")) << log.out();
  }

  TEST_F(kms_capture_test, without_cap_sys_admin_nothing_is_listed_or_read) {
    test_support::process_options_t options;
    options.env["QM_KMS_CARD"] = scanout->path;
    options.env["QM_KMS_PLANE"] = std::to_string(scanout->primary_plane_id);
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("kms_capture_child.DISABLED_without_cap_sys_admin", "no-cap", options));
  }

  // The own virtual driver captured by an unprivileged host through the
  // capture helper at its installed path. The vkms card plays that driver
  // (its reported name is replaced); the helper stand-in, root's with only
  // CAP_SYS_ADMIN permitted, reads and exports its framebuffers and presents
  // at 120 Hz. Scenarios: "paced" (a good install), "refused" (the program
  // lacks its capability), "unmappable-cursor" (the shown cursor's buffer is
  // too small to map).
  TEST(kms_capture_child, DISABLED_own_driver_through_the_installed_helper) {
    const auto scenario = test_support::child_scenario();
    ASSERT_TRUE(scenario == "paced" || scenario == "refused" || scenario == "unmappable-cursor") << scenario;
    const std::string card_path = std::getenv("QM_KMS_CARD");
    const std::string connector = std::getenv("QM_KMS_CONNECTOR");
    const std::string render = std::getenv("QM_KMS_RENDER");
    const auto crtc = static_cast<std::uint32_t>(std::atoi(std::getenv("QM_KMS_CRTC")));

    // Nobody, with nothing permitted.
    ASSERT_EQ(setgroups(0, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(setresgid(65534, 65534, 65534), 0) << std::strerror(errno);
    ASSERT_EQ(setresuid(65534, 65534, 65534), 0) << std::strerror(errno);
    {
      cap_t now = cap_get_proc();
      cap_t none = cap_init();
      EXPECT_EQ(cap_compare(now, none), 0) << "capabilities left after the switch to nobody";
      cap_free(none);
      cap_free(now);
    }
    ASSERT_EQ(gbm::init(), 0);
    platf::kms::set_driver_name_seam([card_path](const std::string &path, const std::string &reported) {
      return path == card_path ? std::string {"kestrabel_drm"} : reported;
    });
    {
      std::unique_lock lock {config::config_lock};
      config::video.adapter_name = render;
    }
    test_support::kms_trace_lines_t trace;
    test_support::log_capture_t log {0, "kmshelperdev"};

    if (scenario == "refused") {
      // The other card is not the own driver: without the capability it is
      // not opened for capture either.
      EXPECT_TRUE(platf::kms::enumerate_displays(platf::mem_type_e::vaapi).empty());
      platf::kms::display_vram_t display;
      display.mem_type = platf::mem_type_e::vaapi;
      EXPECT_EQ(display.init(connector, 60, 0), -1);
      EXPECT_TRUE(test_support::logged(log, "Error: The private display capture helper is unavailable: Permission denied")) << log.out();
      return;
    }

    const auto names = platf::kms::enumerate_displays(platf::mem_type_e::vaapi);
    EXPECT_EQ(names, std::vector<std::string> {connector}) << log.out();
    platf::kms::display_vram_t display;
    display.mem_type = platf::mem_type_e::vaapi;
    ASSERT_EQ(display.init(connector, 60, 0), 0) << log.out();
    EXPECT_TRUE(display.presentation_events_required);
    EXPECT_EQ(display.crtc_id, crtc);
    EXPECT_EQ(display.render_node_path, render);
    ASSERT_NE(display.card, nullptr);
    ASSERT_NE(display.card->helper, nullptr) << "read without the helper";
    EXPECT_TRUE(test_support::logged(log, "Info: Using event-driven KMS capture for Quillmere DRM CRTC [" + std::to_string(crtc) + ']')) << log.out();
    const auto starts = trace.of_kind("trace_start");
    ASSERT_EQ(starts.size(), 1u) << ::testing::PrintToString(trace.lines);
    EXPECT_EQ(starts[0].at("crtc"), std::to_string(crtc));
    EXPECT_EQ(starts[0].at("target_interval_ns"), "16666666");

    if (scenario == "unmappable-cursor") {
      // The failed mapping is not tried again each frame, and no frame
      // carries a cursor.
      int pushed = 0;
      bool cursor = true;
      const auto status = display.capture(
        [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
          if (captured) {
            EXPECT_EQ(img->data, nullptr);
            ++pushed;
          }
          return pushed < 10;
        },
        [&](std::shared_ptr<platf::img_t> &img) {
          img = display.alloc_img();
          return true;
        },
        &cursor);
      EXPECT_EQ(status, platf::capture_status_e::ok);
      const auto lines = log.lines();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.find("Failed to mmap cursor FB: Invalid argument") != std::string::npos; }), 1)
        << log.out();
      platf::kms::set_driver_name_seam({});
      return;
    }

    constexpr std::size_t frames = 20;
    std::vector<std::uint64_t> sequences;
    std::vector<std::shared_ptr<platf::img_t>> kept;  // the first and the last frame
    bool cursor = false;
    const auto begin = std::chrono::steady_clock::now();
    const auto status = display.capture(
      [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
        if (!captured) {
          return true;
        }
        const auto *d = dynamic_cast<const egl::img_descriptor_t *>(img.get());
        EXPECT_NE(d, nullptr);
        if (!d) {
          return false;
        }
        EXPECT_TRUE(d->sd.managed_virtual_framebuffer);
        EXPECT_GE(d->sd.fds[0], 0);
        sequences.push_back(d->sequence);
        if (sequences.size() == 1 || sequences.size() == frames) {
          kept.push_back(std::move(img));
        }
        return sequences.size() < frames;
      },
      [&](std::shared_ptr<platf::img_t> &img) {
        img = display.alloc_img();
        return true;
      },
      &cursor);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(status, platf::capture_status_e::ok) << log.out();
    ASSERT_EQ(sequences.size(), frames);
    for (std::size_t i = 1; i < sequences.size(); ++i) {
      EXPECT_GT(sequences[i], sequences[i - 1]);
    }
    // Paced at 60 Hz from 120 Hz presentations: no burst, one frame per
    // interval after the one allowance, mostly skipping one presentation.
    EXPECT_GE(elapsed, std::chrono::nanoseconds {16'666'666} * (frames - 2));
    const auto selections = trace.of_kind("selection");
    ASSERT_EQ(selections.size(), frames) << ::testing::PrintToString(trace.lines);
    std::size_t coalesced = 0;
    for (const auto &line : selections) {
      EXPECT_EQ(line.at("crtc"), std::to_string(crtc));
      coalesced += line.at("coalesced") != "0";
    }
    EXPECT_GE(coalesced, frames / 2) << ::testing::PrintToString(trace.lines);
    // The unprivileged host cannot drain the driver's event trace: one error
    // line, then the trace stays off.
    const auto errors = trace.of_kind("trace_error");
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(trace.lines);
    EXPECT_EQ(errors[0].at("errno"), "13");

    // What the helper exported imports through EGL back to the scan-out.
    const int card = open(card_path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(card, 0) << std::strerror(errno);
    ASSERT_EQ(kept.size(), 2u);
    for (const auto &img : kept) {
      const auto &sd = dynamic_cast<const egl::img_descriptor_t &>(*img).sd;
      std::string error;
      const auto pixels = test_support::read_back_through_egl(card, sd, error);
      ASSERT_FALSE(pixels.empty()) << error;
      const auto m = compare(pixels.data(), static_cast<std::uint32_t>(sd.width) * 4, static_cast<std::uint32_t>(sd.width), static_cast<std::uint32_t>(sd.height),
                             false, 0, 0);
      EXPECT_EQ(m.count, 0) << m.first;
    }
    close(card);
    kept.clear();
    platf::kms::set_driver_name_seam({});
  }

  // The helper, its folders, its capability and the argument file that makes
  // the stand-in play the card, under the fixed path; removed again at the
  // end. Only in the guest, whose root is a throwaway overlay.
  struct installed_helper_t {
    static constexpr const char *top = "/opt/kestrabel-private-display";

    installed_helper_t(bool capability, const std::string &args) {
      namespace fs = std::filesystem;
      const fs::path version = fs::path {top} / "1";
      fs::create_directories(version / "bin");
      for (const auto &folder : {fs::path {top}, version, version / "bin"}) {
        fs::permissions(folder, fs::perms {0755});
      }
      const auto program = version / "bin" / "kestrabel-kms-capture";
      fs::copy_file(QUILLMERE_TEST_KMS_HELPER, program, fs::copy_options::overwrite_existing);
      fs::permissions(program, fs::perms {0755});
      if (capability) {
        const auto set = test_support::run_process({"setcap", "cap_sys_admin=p", program.string()});
        EXPECT_EQ(set.exit_code, 0) << set.err;
      }
      std::ofstream {program.string() + ".args"} << args;
      fs::create_directory_symlink("1", fs::path {top} / "current");
      EXPECT_EQ(fs::canonical(platf::kms_capture::helper_program), program);
    }

    ~installed_helper_t() {
      std::error_code ec;
      std::filesystem::remove_all(top, ec);
    }
  };

  // Opens a device node to everyone for the holder's life.
  struct opened_node_t {
    explicit opened_node_t(std::string p): path {std::move(p)} {
      struct stat st {};
      if (stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
        chmod(path.c_str(), 0666);
      }
    }

    ~opened_node_t() {
      if (mode) {
        chmod(path.c_str(), *mode);
      }
    }

    std::string path;
    std::optional<mode_t> mode;
  };

  TEST_F(kms_capture_test, the_own_driver_is_captured_unprivileged_through_the_installed_helper) {
    if (!in_guest()) {
      QM_SKIP_MACHINE() << "installs the capture helper under /opt: only inside the device guest";
    }
    // virtio-gpu's render node (vkms has none) is the encoder's.
    std::string render;
    for (const auto &entry : std::filesystem::directory_iterator {"/dev/dri"}) {
      if (entry.path().filename().string().starts_with("renderD")) {
        render = entry.path().string();
      }
    }
    ASSERT_FALSE(render.empty()) << "no render node in the guest";
    opened_node_t card_node {scanout->path};
    opened_node_t render_node {render};
    test_support::process_options_t options;
    options.env["QM_KMS_CARD"] = scanout->path;
    options.env["QM_KMS_CONNECTOR"] = scanout->connector_name;
    options.env["QM_KMS_CRTC"] = std::to_string(scanout->crtc_id);
    options.env["QM_KMS_RENDER"] = render;
    options.timeout = std::chrono::seconds {180};
    struct case_t {
      const char *scenario;
      bool capability;
      const char *args;
      bool cursor_shown;
    };
    for (const auto &c : {case_t {"paced", true, "present-card\n8333\n", false}, case_t {"refused", false, "present-card\n8333\n", false},
                          case_t {"unmappable-cursor", true, "present-card\n8333\nshort-cursor\n", true}}) {
      SCOPED_TRACE(c.scenario);
      installed_helper_t helper {c.capability, c.args};
      ASSERT_TRUE(c.cursor_shown ? scanout->show_cursor(100, 50) : scanout->hide_cursor()) << scanout->error;
      QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario("kms_capture_child.DISABLED_own_driver_through_the_installed_helper", c.scenario, options));
    }
    scanout->hide_cursor();
  }

}  // namespace
