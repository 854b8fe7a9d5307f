// The wavelet codec end to end: the built host on lavapipe disguised as the
// capture GPU (the tests' Vulkan layer, 16-lane subgroups, the render node
// given as /dev/null) under the validation layer, an X screen with the test
// pattern, and the stream client asking for video format 3 in each framing.
// The CPU reader decodes what arrives and every frame must decode; the
// screen must come back within the error bound of the steps the frame used,
// first one picture and then, after a repaint, the next.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <stdlib.h>

#include <cmath>
#include <deque>
#include <filesystem>
#include <iostream>
#include <mutex>

#include "desktop_fixture.h"
#include "stream_host.h"
#include "support/skip.h"
#include "support/stream_client.h"
#include "support/test_pattern.h"
#include "support/vk_test_layer/vk_test_layer.h"
#include "support/wavelet_decoder.h"

namespace {

  using namespace std::chrono_literals;
  namespace wd = wavelet_decoder;

  constexpr const char *lavapipe_icd = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";
  constexpr const char *validation_manifest = "/usr/share/vulkan/explicit_layer.d/VkLayer_khronos_validation.json";

  constexpr int screen_width = 640;
  constexpr int screen_height = 360;

  // BT.601 limited range, 8 bits (what a client that names no colour space
  // gets): rows {R, G, B weight, offset} of Y', Cb and Cr.
  std::array<float, 12> bt601_limited() {
    const double kr = 0.299, kb = 0.114, kg = 1 - kr - kb;
    const double sy = 219.0 / 255, suv = 224.0 / 255;
    return {static_cast<float>(kr * sy), static_cast<float>(kg * sy), static_cast<float>(kb * sy), static_cast<float>(16.0 / 255),
            static_cast<float>(-kr / (2 * (1 - kb)) * suv), static_cast<float>(-kg / (2 * (1 - kb)) * suv), static_cast<float>(0.5 * suv),
            static_cast<float>(128.0 / 255), static_cast<float>(0.5 * suv), static_cast<float>(-kg / (2 * (1 - kr)) * suv),
            static_cast<float>(-kb / (2 * (1 - kr)) * suv), static_cast<float>(128.0 / 255)};
  }

  // The root window's cursor made empty (the pattern's window inherits it),
  // so the cursor the host draws into its capture changes no pixel.
  class blank_cursor_t {
  public:
    bool open(const std::string &name) {
      display_ = XOpenDisplay(name.c_str());
      if (!display_) {
        return false;
      }
      const Window root = DefaultRootWindow(display_);
      const Pixmap empty = XCreatePixmap(display_, root, 1, 1, 1);
      GC gc = XCreateGC(display_, empty, 0, nullptr);
      XSetForeground(display_, gc, 0);
      XFillRectangle(display_, empty, gc, 0, 0, 1, 1);
      XFreeGC(display_, gc);
      XColor black {};
      const Cursor cursor = XCreatePixmapCursor(display_, empty, empty, &black, &black, 0, 0);
      XFreePixmap(display_, empty);
      XDefineCursor(display_, root, cursor);
      XSync(display_, False);
      return true;
    }
    ~blank_cursor_t() {
      if (display_) {
        XCloseDisplay(display_);
      }
    }

  private:
    Display *display_ = nullptr;
  };

  // The largest difference per plane over the bound the frame's steps give
  // (16-bit coefficients on the GPU add a quarter); at most 1 fits.
  std::array<double, 3> bound_shares(const wd::frame_t &got, const std::array<wd::plane_t, 3> &want) {
    const auto bounds = wd::error_bounds(got.layout, got.max_step);
    std::array<double, 3> out {};
    for (int c = 0; c < 3; ++c) {
      double worst = 0;
      for (int y = 0; y < want[c].height; ++y) {
        for (int x = 0; x < want[c].width; ++x) {
          worst = std::max(worst, static_cast<double>(std::abs(got.planes[c].at(x, y) - want[c].at(x, y))));
        }
      }
      out[c] = worst / (1.25 * bounds[c] + 1e-3);
    }
    return out;
  }

  class wavelet_e2e: public e2e::desktop_fixture_t {
  protected:
    void SetUp() override {
      for (const char *file : {lavapipe_icd, validation_manifest}) {
        if (!std::filesystem::exists(file)) {
          QM_SKIP_MISSING() << file << " is missing (Debian packages mesa-vulkan-drivers, vulkan-validationlayers)";
        }
      }
      char folder[] = "/tmp/quillmere-wavelet-e2e-XXXXXX";
      ASSERT_NE(mkdtemp(folder), nullptr);
      folder_ = folder;
      start_desktop(std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24");
      if (IsSkipped() || HasFatalFailure()) {
        return;
      }
      ASSERT_TRUE(pattern_.open(xvfb_.display())) << pattern_.error();
      ASSERT_TRUE(cursor_.open(xvfb_.display()));
    }

    void TearDown() override {
      if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
      }
    }

    // The desktop's variables and the Vulkan ones: lavapipe as the capture
    // GPU below the validation layer, whose log goes to validation_log().
    std::map<std::string, std::string> vulkan_env() const {
      std::ofstream {folder_ + "/vk_layer_settings.txt"} << "khronos_validation.debug_action = VK_DBG_LAYER_ACTION_LOG_MSG\n"
                                                         << "khronos_validation.report_flags = error,warn\n"
                                                         << "khronos_validation.log_filename = " << validation_log() << "\n";
      auto env = host_env();
      env["VK_ICD_FILENAMES"] = lavapipe_icd;
      env["VK_LAYER_PATH"] = std::string {vk_test_layer::system_layers} + ":" + vk_test_layer::manifest_dir;
      env["VK_INSTANCE_LAYERS"] = std::string {"VK_LAYER_KHRONOS_validation:"} + vk_test_layer::layer_name;
      env["VK_LAYER_SETTINGS_PATH"] = folder_ + "/vk_layer_settings.txt";
      env["QUILLMERE_VK_LAYER_DISGUISE"] = "capture";
      env["LP_NATIVE_VECTOR_WIDTH"] = "512";
      env["MESA_SHADER_CACHE_DIR"] = folder_ + "/shader-cache";
      return env;
    }

    std::string validation_log() const { return folder_ + "/validation.log"; }

    // The screen now, as the reader's planes.
    std::array<wd::plane_t, 3> screen() {
      const auto rgb = pattern_.grab();
      std::vector<std::uint8_t> bgrx(static_cast<std::size_t>(4) * screen_width * screen_height);
      for (std::size_t i = 0; i < static_cast<std::size_t>(screen_width) * screen_height; ++i) {
        bgrx[4 * i] = rgb[3 * i + 2];
        bgrx[4 * i + 1] = rgb[3 * i + 1];
        bgrx[4 * i + 2] = rgb[3 * i];
      }
      return wd::convert(bgrx.data(), screen_width, screen_height, 4 * screen_width, bt601_limited(), false);
    }

    test_support::test_pattern_t pattern_;
    blank_cursor_t cursor_;
    std::string folder_;
  };

  struct framing_case_t {
    const char *name;
    std::optional<std::uint32_t> features;
    bool length_prefixed;
    const char *host_line;
  };

  // Lavapipe compiles each program at its first dispatch, inside the first
  // frame's 2 s wait: with a cold shader cache on a loaded machine the
  // host's probe, or a session's first frame, can overrun it ("GPU encode
  // wait failed"). The compile finishes anyway and lands in the shader
  // cache the test gives the host, so a second start or session finds it.
  constexpr int attempts = 4;
  constexpr const char *wait_failed = "Error: SableWave: GPU encode wait failed";
  constexpr const char *probe_overran = "SableWave is unavailable: GPU encode wait failed";

  TEST_F(wavelet_e2e, advertised_streamed_in_both_framings_and_decoded_within_the_bound) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    std::unique_ptr<e2e::stream_host_t> started;
    int host_starts = 0, session_starts = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      ++host_starts;
      // The software encoder alone is probed beside the wavelet codec.
      started = std::make_unique<e2e::stream_host_t>("e2e-wavelet", std::vector<std::string> {"encoder=software", "adapter_name=/dev/null"}, vulkan_env());
      ASSERT_TRUE(started->wait_serving()) << started->out() << started->err();
      const auto deadline = std::chrono::steady_clock::now() + 90s;
      while (!started->count("Found SableWave encoder") && !started->count("SableWave is unavailable") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(50ms);
      }
      if (started->count(probe_overran) == 0) {
        break;
      }
      // The start-up probe goes on beside the servers after the wavelet
      // codec's overrun (the software encoder next): a stop now would wait
      // for it past the shutdown's own deadline on a loaded machine.
      const auto probe_ended = [&] {
        return started->count("Found H.264 encoder") || started->count("Failed to probe encoders during startup.");
      };
      while (!probe_ended() && std::chrono::steady_clock::now() < deadline + 60s && started->alive()) {
        std::this_thread::sleep_for(50ms);
      }
      EXPECT_EQ(started->stop(), 0) << started->process().report();
    }
    auto &host = *started;
    EXPECT_GE(host.count("Found SableWave encoder [Vulkan] (probe took "), 1u) << host.out();
    EXPECT_NE(host.err().find("Using texel buffers instead of SSBO."), std::string::npos) << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "E2E000000000000W"));

    // The host offers the codec to the paired client.
    const auto info = test_support::gamestream_get(host.https_port(), true, &identity, "/serverinfo", {{"uniqueid", "E2E000000000000W"}});
    ASSERT_EQ(info.status, 200) << info.raw;
    const auto doc = test_support::parse_xml(info.body);
    ASSERT_TRUE(doc.ok) << doc.error;
    const auto *modes = doc.root.child("ServerCodecModeSupport");
    ASSERT_NE(modes, nullptr) << info.body;
    EXPECT_EQ(std::stoul(modes->text) & 0x7800000u, 0x7800000u) << modes->text;

    const framing_case_t cases[] = {
      {"records with critical FEC", 1u, false, "Client requested SableWave: framing=records, features=1"},
      {"length-prefixed", std::nullopt, true, "Client requested SableWave: framing=length-prefixed, features=0"},
    };
    std::uint32_t counter = 1;
    std::size_t sessions = 0;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      pattern_.paint(counter);
      auto options = e2e::light_stream(host, identity, "E2E000000000000W", "Desktop");
      options.width = screen_width;
      options.height = screen_height;
      options.bitrate_kbps = 40000;
      options.video_format = 3;
      options.sablewave_features = c.features;
      options.decode_video = false;
      options.keep_payload = true;

      std::mutex mutex;
      std::deque<std::vector<std::uint8_t>> arrived;  // newest last
      std::unique_ptr<test_support::stream_client_t> connected;
      for (int attempt = 0; attempt < attempts && !connected; ++attempt) {
        const auto probe_failures = host.count(probe_overran), frame_failures = host.count(wait_failed);
        const auto asked = host.count(c.host_line);
        ++session_starts;
        auto client = std::make_unique<test_support::stream_client_t>(options);
        client->on_frame([&](const test_support::frame_info_t &frame) {
          std::lock_guard lock {mutex};
          arrived.push_back(frame.payload);
          while (arrived.size() > 4) {
            arrived.pop_front();
          }
        });
        const bool negotiated = client->connect();
        if (!negotiated && host.count(probe_overran) > probe_failures) {
          continue;  // the launch's probe overran its wait
        }
        ASSERT_TRUE(negotiated) << client->error() << host.out();
        EXPECT_TRUE(host.wait_output(c.host_line, 5s, asked + 1)) << host.out();
        const bool streaming = client->wait_for([](const auto &s) { return s.frames_complete > 0; }, 30s);
        if (streaming || host.count(wait_failed) == frame_failures) {
          ASSERT_TRUE(streaming) << describe(client->stats()) << "\n" << host.out();
          connected = std::move(client);
          break;
        }
        // The first frame overran its wait and ended the stream: again.
        client->cancel();
        client->stop();
        ASSERT_TRUE(host.wait_output("Session ended", 15s, ++sessions)) << host.out();
      }
      ASSERT_TRUE(connected) << host.out();
      auto &client = *connected;
      // Decodes the newest frames until one rebuilds the screen within the
      // bound (bounded in time); every frame read must decode.
      std::size_t decoded = 0;
      const auto rebuilds = [&](const std::array<wd::plane_t, 3> &want) {
        std::array<double, 3> best {1e9, 1e9, 1e9};
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
          std::vector<std::uint8_t> bytes;
          {
            std::lock_guard lock {mutex};
            if (!arrived.empty()) {
              bytes = std::move(arrived.back());
              arrived.clear();
            }
          }
          if (bytes.empty()) {
            std::this_thread::sleep_for(20ms);
            continue;
          }
          std::string error;
          const auto frame = wd::decode(bytes.data(), bytes.size(), c.length_prefixed, error);
          EXPECT_TRUE(frame) << error;
          if (!frame) {
            return false;
          }
          ++decoded;
          EXPECT_EQ(frame->layout.width, screen_width);
          EXPECT_EQ(frame->layout.height, screen_height);
          const auto shares = bound_shares(*frame, want);
          if (*std::max_element(shares.begin(), shares.end()) <= 1) {
            std::cout << c.name << ": rebuilt within " << shares[0] << ", " << shares[1] << ", " << shares[2] << " of the bound per plane ("
                      << bytes.size() << " bytes)" << std::endl;
            return true;
          }
          if (*std::max_element(shares.begin(), shares.end()) < *std::max_element(best.begin(), best.end())) {
            best = shares;
          }
        }
        ADD_FAILURE() << "no frame within the bound; closest (share of the bound per plane): " << best[0] << ", " << best[1] << ", " << best[2];
        return false;
      };
      EXPECT_TRUE(rebuilds(screen())) << describe(client.stats()) << "\n" << host.out();
      // The picture follows the screen.
      pattern_.paint(++counter);
      EXPECT_TRUE(rebuilds(screen())) << describe(client.stats()) << "\n" << host.out();
      ++counter;

      const auto stats = client.stats();
      EXPECT_EQ(stats.video_rejected, 0u);
      EXPECT_GE(decoded, 2u);
      EXPECT_TRUE(client.cancel()) << host.out();
      EXPECT_TRUE(client.wait_for([](const auto &s) { return s.host_terminated; }, 10s));
      client.stop();
      EXPECT_TRUE(host.wait_output("Session ended", 15s, ++sessions)) << host.out();
    }
    std::cout << host_starts << " host start(s), " << session_starts << " session(s) for " << std::size(cases) << " framings" << std::endl;
    // No frame failed but first frames that overran their wait (each ends
    // its stream with a second line).
    EXPECT_EQ(host.count("Error: SableWave"), 2 * host.count(wait_failed)) << host.out();
    EXPECT_EQ(host.stop(), 0) << host.err();
    EXPECT_EQ(e2e::slurp(validation_log()), "");
  }

}  // namespace
