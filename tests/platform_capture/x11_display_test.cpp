// X11 capture displays against a private Xvfb: the shared-memory display and
// its XGetImage fallback deliver what is on the screen, the segment stays
// private and is removed at once, output numbers and names are checked, a
// resized screen leads to a reinit, a server that goes away is survived, and
// a 16-bit server is refused. The cursor overlay is checked without X.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "foundation/log_capture.h"
#include "foundation/task_pool.h"
#include "platform/linux/capture/x11.h"
#include "platform/linux/capture_backends.h"
#include "support/self_child.h"
#include "support/skip.h"
#include "support/xvfb.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include "x11_screen.h"
#include <X11/extensions/Xrandr.h>

namespace {

  constexpr const char *display_child_test = "x11_display_child.DISABLED_run";

  std::string joined(const std::vector<std::string> &lines) {
    std::string all;
    for (const auto &l : lines) {
      all += l + '\n';
    }
    return all;
  }

  using x11_test::count;
  using x11_test::paint_halves;

  video::config_t stream_at(int fps) {
    video::config_t c;
    c.width = 1280;
    c.height = 720;
    c.framerate = fps;
    return c;
  }

  // Captures `frames` images with a minimal pool; the last one.
  std::shared_ptr<platf::img_t> capture_frames(platf::display_t &display, int frames, platf::capture_status_e *status_out = nullptr, bool cursor = true) {
    std::vector<std::shared_ptr<platf::img_t>> pool {display.alloc_img(), display.alloc_img()};
    std::shared_ptr<platf::img_t> last;
    int got = 0;
    std::size_t next = 0;
    const auto status = display.capture(
      [&](std::shared_ptr<platf::img_t> &&img, bool captured) {
        if (captured) {
          last = std::move(img);
          ++got;
        }
        return got < frames;
      },
      [&](std::shared_ptr<platf::img_t> &out) {
        out = pool[next++ % pool.size()];
        return true;
      },
      &cursor);
    if (status_out) {
      *status_out = status;
    }
    return last;
  }

  // BGRX at (x, y).
  std::array<int, 3> bgr_at(const platf::img_t &img, int x, int y) {
    const auto *p = img.data + static_cast<std::size_t>(y) * img.row_pitch + static_cast<std::size_t>(x) * 4;
    return {p[0], p[1], p[2]};
  }

  void expect_halves(const platf::img_t &img) {
    ASSERT_EQ(img.width, 1280);
    ASSERT_EQ(img.height, 720);
    ASSERT_EQ(img.pixel_pitch, 4);
    EXPECT_EQ(bgr_at(img, 10, 10), (std::array<int, 3> {0, 0, 255}));
    EXPECT_EQ(bgr_at(img, 1270, 700), (std::array<int, 3> {255, 0, 0}));
    EXPECT_TRUE(img.frame_timestamp.has_value());
  }

  // Pixels that differ between a frame with the cursor and one without lie
  // around the pointer (its picture is at most 64x64), and there are some.
  void expect_cursor_drawn(platf::display_t &display) {
    auto plain = capture_frames(display, 1, nullptr, false);
    auto with_cursor = capture_frames(display, 1, nullptr, true);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(with_cursor, nullptr);
    std::unique_ptr<Display, int (*)(Display *)> d {XOpenDisplay(nullptr), XCloseDisplay};
    Window root_return, child;
    int px = 0, py = 0, wx, wy;
    unsigned mask;
    XQueryPointer(d.get(), DefaultRootWindow(d.get()), &root_return, &child, &px, &py, &wx, &wy, &mask);
    int changed = 0;
    int far_away = 0;
    for (int y = 0; y < plain->height; ++y) {
      for (int x = 0; x < plain->width; ++x) {
        if (bgr_at(*plain, x, y) != bgr_at(*with_cursor, x, y)) {
          ++changed;
          far_away += std::abs(x - px) > 64 || std::abs(y - py) > 64 ? 1 : 0;
        }
      }
    }
    EXPECT_GT(changed, 0) << "the cursor is drawn";
    EXPECT_EQ(far_away, 0) << "only around the pointer at " << px << ',' << py;
  }

  // Our SysV segments as /proc lists them: (mode bits, creator pid).
  std::vector<std::pair<unsigned, long>> own_segments() {
    std::ifstream in {"/proc/sysvipc/shm"};
    std::string line;
    std::getline(in, line);
    std::vector<std::pair<unsigned, long>> out;
    while (std::getline(in, line)) {
      std::istringstream fields {line};
      long key, shmid, size, cpid;
      unsigned perms;
      fields >> key >> shmid >> std::oct >> perms >> std::dec >> size >> cpid;
      if (cpid == getpid()) {
        out.emplace_back(perms, cpid);
      }
    }
    return out;
  }

  // The X server lets go of a segment after it has read our detach; waits
  // up to 2 s for the listed count.
  std::size_t own_segments_settled(std::size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {2};
    auto n = own_segments().size();
    while (n != expected && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds {5});
      n = own_segments().size();
    }
    return n;
  }

  // Resizes the X screen through RandR: the output is switched off first, as
  // no screen may be smaller than a driven output. The connection must stay
  // open: Xvfb resets the screen once its last client leaves.
  void resize_screen(Display *d, int width, int height) {
    const Window root = DefaultRootWindow(d);
    if (XRRScreenResources *res = XRRGetScreenResources(d, root)) {
      for (int i = 0; i < res->ncrtc; ++i) {
        XRRSetCrtcConfig(d, res, res->crtcs[i], CurrentTime, 0, 0, 0, RR_Rotate_0, nullptr, 0);
      }
      XRRFreeScreenResources(res);
    }
    XRRSetScreenSize(d, root, width, height, width * 254 / 960, height * 254 / 960);
    XSync(d, False);
  }

  // Captures at 1024x600, grows the screen to 1280x720 at frame 75 (2.5 s,
  // after the display's first size refresh, so a refresh that does not come
  // again is caught) and expects capture to ask for a reinit within `bound`;
  // the display made afterwards captures the new size.
  void resize_leads_to_reinit(const std::string &warning, std::chrono::milliseconds bound) {
    test_support::log_capture_t log {0, "x11resize"};
    process_task_pool.start();
    std::unique_ptr<Display, int (*)(Display *)> control {XOpenDisplay(nullptr), XCloseDisplay};
    ASSERT_NE(control, nullptr);
    resize_screen(control.get(), 1024, 600);
    auto display = platf::x11_make_display(platf::mem_type_e::system, "", stream_at(30));
    ASSERT_NE(display, nullptr) << joined(log.lines());
    EXPECT_EQ(display->env_width, 1024);
    std::vector<std::shared_ptr<platf::img_t>> pool {display->alloc_img(), display->alloc_img()};
    std::size_t next = 0;
    int frames = 0;
    bool cursor = false;
    const auto start = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> resized;
    const auto status = display->capture(
      [&](std::shared_ptr<platf::img_t> &&img, bool) {
        EXPECT_EQ(img->width, 1024);
        if (++frames == 75) {
          resize_screen(control.get(), 1280, 720);
          resized = std::chrono::steady_clock::now();
        }
        return std::chrono::steady_clock::now() - start < std::chrono::seconds {10};
      },
      [&](std::shared_ptr<platf::img_t> &out) {
        out = pool[next++ % pool.size()];
        return true;
      },
      &cursor);
    const auto noticed = std::chrono::steady_clock::now();
    EXPECT_EQ(status, platf::capture_status_e::reinit);
    ASSERT_TRUE(resized.has_value());
    EXPECT_LT(noticed - *resized, bound);
    EXPECT_EQ(count(log.lines(), warning), 1u) << joined(log.lines());
    pool.clear();
    display.reset();

    auto again = platf::x11_make_display(platf::mem_type_e::system, "", stream_at(30));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->width, 1280);
    EXPECT_EQ(again->env_height, 720);
    auto img = capture_frames(*again, 1);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->width, 1280);
    again.reset();
    process_task_pool.stop();
  }

  // The X server is killed while the display captures, in the middle of a
  // frame loop: capture asks for a reinit, one error line says why (no
  // Xlib handler ends the process), new displays fail quietly while the
  // server is away, and once a server is back on the same display a new
  // display captures again. The child runs its own Xvfb so that it can end
  // and restart it.
  void lost_server(const std::vector<std::string> &server_args) {
    test_support::xvfb_t xvfb;
    ASSERT_TRUE(xvfb.start_apart("640x360x24", server_args)) << xvfb.error();
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    // As the platform's start-up records it on an X desktop.
    platf::desktop_protocol = platf::desktop_protocol_e::x11;
    test_support::log_capture_t log {0, "x11lost"};
    process_task_pool.start();
    auto display = platf::x11_make_display(platf::mem_type_e::system, "", stream_at(30));
    ASSERT_NE(display, nullptr) << joined(log.lines());
    const auto errors_before = count(log.lines(), "Error: ");  // "Missing SHM extension" without MIT-SHM
    std::vector<std::shared_ptr<platf::img_t>> pool {display->alloc_img(), display->alloc_img()};
    std::size_t next = 0;
    int frames = 0;
    bool cursor = true;
    const auto status = display->capture(
      [&](std::shared_ptr<platf::img_t> &&, bool) {
        if (++frames == 5) {
          xvfb.kill(SIGKILL);
        }
        return frames < 300;
      },
      [&](std::shared_ptr<platf::img_t> &out) {
        out = pool[next++ % pool.size()];
        return true;
      },
      &cursor);
    EXPECT_EQ(status, platf::capture_status_e::reinit);
    EXPECT_LT(frames, 20) << "noticed at once";
    pool.clear();
    display.reset();
    const std::string lost_line = "Error: Lost the connection to the X server " + xvfb.display() + "; X11 capture stops until it is back";
    EXPECT_EQ(count(log.lines(), lost_line), 1u) << joined(log.lines());

    // While the server is away: no display, and no line per attempt.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(platf::x11_make_display(platf::mem_type_e::system, "", stream_at(30)), nullptr);
      EXPECT_TRUE(platf::x11_enumerate_displays().empty());
    }
    EXPECT_EQ(count(log.lines(), "Error: "), errors_before + 1) << joined(log.lines());

    ASSERT_TRUE(xvfb.restart()) << xvfb.error();
    auto again = platf::x11_make_display(platf::mem_type_e::system, "", stream_at(30));
    ASSERT_NE(again, nullptr) << joined(log.lines());
    EXPECT_EQ(count(log.lines(), "Info: X server " + xvfb.display() + " is reachable again"), 1u) << joined(log.lines());
    EXPECT_NE(capture_frames(*again, 2), nullptr);
    again.reset();
    process_task_pool.stop();
  }

  const std::map<std::string, std::function<void()>> &display_scenarios() {
    static const std::map<std::string, std::function<void()>> table {
      {"shm_frames",
       [] {
         test_support::log_capture_t log {0, "x11shm"};
         const auto painted = paint_halves();
         auto display = platf::x11_make_display(platf::mem_type_e::system, "", stream_at(60));
         ASSERT_NE(display, nullptr) << joined(log.lines());
         EXPECT_NE(display->alloc_img()->data, nullptr) << "shared-memory images own their pixels";
         EXPECT_EQ(display->env_width, 1280);
         ASSERT_EQ(own_segments_settled(1), 1u) << "the display's own segment; a released image takes its segment along";
         auto img = capture_frames(*display, 5);
         ASSERT_NE(img, nullptr);
         expect_halves(*img);
         expect_cursor_drawn(*display);
         auto spare = display->alloc_img();
         const auto segments = own_segments();
         ASSERT_EQ(segments.size(), 3u) << "the display's and one per image still held";
         for (const auto &[perms, pid] : segments) {
           EXPECT_EQ(perms & 0777u, 0600u) << "private to this user";
           EXPECT_NE(perms & 01000u, 0u) << "already marked for removal";
         }
         EXPECT_EQ(count(log.lines(), "Missing SHM extension"), 0u);
         display.reset();
         expect_halves(*img);
         img.reset();
         spare.reset();
         EXPECT_EQ(own_segments_settled(0), 0u) << "nothing left behind";
       }},
      {"xgetimage_fallback",
       [] {
         test_support::log_capture_t log {0, "x11get"};
         const auto painted = paint_halves();
         auto display = platf::x11_make_display(platf::mem_type_e::system, "-1", stream_at(60));
         ASSERT_NE(display, nullptr) << joined(log.lines());
         EXPECT_EQ(count(log.lines(), "Error: Missing SHM extension"), 1u);
         EXPECT_EQ(display->alloc_img()->data, nullptr) << "XGetImage images get their pixels per frame";
         auto img = capture_frames(*display, 3);
         ASSERT_NE(img, nullptr);
         expect_halves(*img);
         expect_cursor_drawn(*display);
         auto dummy = display->alloc_img();
         EXPECT_EQ(display->dummy_img(dummy.get()), 0);
         EXPECT_EQ(dummy->width, 1280);
         EXPECT_EQ(display->dummy_img(nullptr), -1);
       }},
      {"output_numbers",
       [] {
         test_support::log_capture_t log {0, "x11out"};
         auto first = platf::x11_make_display(platf::mem_type_e::system, "0", stream_at(30));
         ASSERT_NE(first, nullptr);
         EXPECT_EQ(first->width, 1280);
         EXPECT_EQ(count(log.lines(), "Info: Configuring selected display (0) to stream"), 1u);
         EXPECT_EQ(platf::x11_make_display(platf::mem_type_e::system, "1", stream_at(30)), nullptr);
         EXPECT_EQ(count(log.lines(), "Error: Could not stream display number [1], there are only [1] displays."), 1u);
         for (const char *name : {"01x", "+0", "-2", "4294967296", " 1", "0x1", "1 "}) {
           EXPECT_EQ(platf::x11_make_display(platf::mem_type_e::system, name, stream_at(30)), nullptr) << name;
         }
         EXPECT_EQ(count(log.lines(), "Error: Invalid X11 display name ["), 7u);
         EXPECT_EQ(platf::x11_make_display(platf::mem_type_e::vulkan, "", stream_at(30)), nullptr);
         EXPECT_EQ(count(log.lines(), "Error: Could not initialize x11 display with the given hw device type"), 1u);
       }},
      // The shared-memory display learns the size from its 2-second refresh
      // (the bound leaves room for a busy machine); the XGetImage display
      // asks for it before every frame.
      {"resize_shm", [] { resize_leads_to_reinit("Warning: X dimensions changed in SHM mode, request reinit", std::chrono::milliseconds {2500}); }},
      {"resize_xgetimage", [] { resize_leads_to_reinit("Warning: X dimensions changed in non-SHM mode, request reinit", std::chrono::milliseconds {500}); }},
      {"lost_server_shm", [] { lost_server({}); }},
      {"lost_server_xgetimage", [] { lost_server({"-extension", "MIT-SHM"}); }},
      {"depth16",
       [] {
         test_support::log_capture_t log {0, "x11d16"};
         EXPECT_EQ(platf::x11_make_display(platf::mem_type_e::system, "", stream_at(30)), nullptr);
         EXPECT_EQ(count(log.lines(), "Error: X11 screen depth 16 is not supported; only 32-bit pixels can be captured"), 1u);
       }},
    };
    return table;
  }

  struct blend_case_t {
    const char *what;
    int cursor_x, cursor_y;  // screen position of the hot spot
    int offset_x, offset_y;
    std::uint32_t pixel;  // premultiplied ARGB of every cursor pixel
    // Expected BGRA at a few image positions.
    std::vector<std::tuple<int, int, std::array<int, 4>>> expect;
  };

}  // namespace

TEST(x11_display_child, DISABLED_run) {
  const auto &table = display_scenarios();
  auto it = table.find(test_support::child_scenario());
  ASSERT_NE(it, table.end()) << "unknown scenario '" << test_support::child_scenario() << "'";
  it->second();
}

class x11_display: public ::testing::Test {
protected:
  void run(const std::string &scenario, const std::string &screen = "1280x720x24", const std::vector<std::string> &args = {}) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    ASSERT_TRUE(xvfb_.start(screen, args)) << xvfb_.error();
    test_support::process_options_t o;
    o.env["DISPLAY"] = xvfb_.display();
    o.unset_env = {"WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY"};
    o.timeout = std::chrono::seconds {60};
    QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario(display_child_test, scenario, o));
  }

  test_support::xvfb_t xvfb_;
};

TEST_F(x11_display, shared_memory_frames_show_the_screen_and_the_segment_stays_private) {
  run("shm_frames");
}

TEST_F(x11_display, without_mit_shm_xgetimage_shows_the_screen) {
  run("xgetimage_fallback", "1280x720x24", {"-extension", "MIT-SHM"});
}

TEST_F(x11_display, output_numbers_are_checked_strictly) {
  run("output_numbers");
}

TEST_F(x11_display, a_resized_screen_makes_shared_memory_capture_reinit_within_2_s) {
  run("resize_shm");
}

TEST_F(x11_display, a_resized_screen_makes_xgetimage_capture_reinit_at_once) {
  run("resize_xgetimage", "1280x720x24", {"-extension", "MIT-SHM"});
}

TEST_F(x11_display, a_16_bit_server_is_refused) {
  run("depth16", "1280x720x16");
}

// The child starts and ends its own X server.
class x11_lost_server: public ::testing::TestWithParam<const char *> {};

TEST_P(x11_lost_server, capture_reinits_with_one_line_and_a_new_server_captures_again) {
  if (!test_support::xvfb_t::available()) {
    QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
  }
  test_support::process_options_t o;
  o.unset_env = {"WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY"};
  o.timeout = std::chrono::seconds {60};
  QM_EXPECT_CHILD_PASSED(test_support::run_child_scenario(display_child_test, GetParam(), o));
}

INSTANTIATE_TEST_SUITE_P(displays, x11_lost_server, ::testing::Values("lost_server_shm", "lost_server_xgetimage"));

TEST(x11_blend_cursor, edges_alpha_and_offsets) {
  const blend_case_t cases[] {
    {"opaque pixel replaces all four bytes", 4, 4, 0, 0, 0xFF102030, {{4, 4, {0x30, 0x20, 0x10, 0xFF}}, {6, 6, {0x30, 0x20, 0x10, 0xFF}}, {3, 3, {100, 100, 100, 7}}}},
    {"transparent pixel keeps the destination", 4, 4, 0, 0, 0x00000000, {{4, 4, {100, 100, 100, 7}}}},
    {"half alpha blends and adds", 4, 4, 0, 0, 0x80404040, {{4, 4, {(100 * 127 + 127) / 255 + 0x40, (100 * 127 + 127) / 255 + 0x40, (100 * 127 + 127) / 255 + 0x40, 7}}}},
    {"past the left/top edge: drawn whole from the edge", -2, -2, 0, 0, 0xFF0000FF, {{0, 0, {0xFF, 0, 0, 0xFF}}, {2, 2, {0xFF, 0, 0, 0xFF}}, {3, 3, {100, 100, 100, 7}}}},
    {"right/bottom edge: cropped", 14, 14, 0, 0, 0xFF00FF00, {{15, 15, {0, 0xFF, 0, 0xFF}}, {13, 13, {100, 100, 100, 7}}}},
    {"capture offset moves the cursor", 14, 14, 10, 10, 0xFF00FF00, {{4, 4, {0, 0xFF, 0, 0xFF}}, {14, 14, {100, 100, 100, 7}}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    struct img_t: platf::img_t {
      std::vector<std::uint8_t> bytes;
    } img;
    img.width = img.height = 16;
    img.pixel_pitch = 4;
    img.row_pitch = 16 * 4;
    img.bytes.assign(16 * 16 * 4, 100);
    for (std::size_t i = 3; i < img.bytes.size(); i += 4) {
      img.bytes[i] = 7;
    }
    img.data = img.bytes.data();
    std::vector<unsigned long> pixels(3 * 3, c.pixel);
    platf::x11::blend_cursor({pixels.data(), 3, 3, c.cursor_x, c.cursor_y, 0, 0}, img, c.offset_x, c.offset_y);
    for (const auto &[x, y, bgra] : c.expect) {
      const auto *p = img.data + (y * 16 + x) * 4;
      EXPECT_EQ((std::array<int, 4> {p[0], p[1], p[2], p[3]}), bgra) << x << ',' << y;
    }
  }
}

TEST(x11_blend_cursor, images_of_other_pixel_sizes_are_left_alone) {
  struct img_t: platf::img_t {
    std::vector<std::uint8_t> bytes;
  } img;
  img.width = img.height = 8;
  img.pixel_pitch = 2;
  img.row_pitch = 16;
  img.bytes.assign(8 * 16, 9);
  img.data = img.bytes.data();
  std::vector<unsigned long> pixels(64 * 64, 0xFFFFFFFF);
  platf::x11::blend_cursor({pixels.data(), 64, 64, 0, 0, 0, 0}, img, 0, 0);
  EXPECT_EQ(img.bytes, std::vector<std::uint8_t>(8 * 16, 9));
}
