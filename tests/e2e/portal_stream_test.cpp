// A portal desktop for real: GNOME's (headless mutter, the desktop's portals
// with their GNOME back end), the host on portal capture as the desktop's
// user, the portal's "Share" dialog answered with mutter's pointer as a user
// would, and the tests' stream client decoding what the monitor shows. The
// user is asked once: for the first stream of a fresh configuration folder
// (start-up, listing and the probes included), not for the second stream,
// nor after the host starts again. And when mutter goes away under a
// running stream, the stream ends and the tray with it, not the host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "gnome_desktop.h"
#include "portal_host.h"
#include "stream_host.h"
#include "support/process.h"
#include "support/skip.h"
#include "support/stream_client.h"

namespace {

  using namespace std::chrono_literals;
  namespace fs = std::filesystem;

  constexpr const char *gnome_uniqueid = "GNOMEPORTAL00001";

  // The mean difference per channel between a decoded picture and the
  // monitor, the monitor scaled to the picture's size by sampling.
  double mean_difference(const test_support::decoded_frame_t &picture, const e2e::screen_picture_t &screen) {
    double sum = 0;
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        const auto want = screen.rgb(x * screen.width / picture.width, y * screen.height / picture.height);
        const auto *got = &picture.rgb[(static_cast<std::size_t>(y) * picture.width + x) * 3];
        for (int c = 0; c < 3; ++c) {
          sum += std::abs(got[c] - want[c]);
        }
      }
    }
    return sum / (3.0 * picture.width * picture.height);
  }

  // One stream of the Desktop entry: frames decoded, and the last picture
  // close to the monitor.
  void stream_once(e2e::stream_host_t &host, const test_support::tls_identity_t &identity, e2e::share_dialog_answerer_t &answerer) {
    test_support::stream_client_t client {e2e::light_stream(host, identity, gnome_uniqueid, "Desktop")};
    const e2e::last_picture_t last {client};
    ASSERT_TRUE(client.connect()) << client.error() << host.out();
    ASSERT_TRUE(client.wait_for([](const auto &s) { return s.frames_decoded >= 10; }, 60s)) << host.out();
    const auto screen = answerer.picture(5s);
    ASSERT_TRUE(screen.has_value());
    const auto picture = last.get();
    ASSERT_TRUE(picture.has_value());
    EXPECT_LT(mean_difference(*picture, *screen), 8.0);
    client.stop();
  }

  // A GNOME desktop with the Share dialog's answerer, and the options of a
  // host on portal capture as the desktop's user.
  class portal_stream_e2e : public ::testing::Test {
  protected:
    void SetUp() override {
      if (const auto why = e2e::gnome_desktop_t::missing(); !why.empty()) {
        QM_SKIP_MISSING() << why;
      }
      ASSERT_TRUE(desktop.start(1280, 720)) << desktop.error();
      ASSERT_TRUE(answerer.start()) << answerer.error() << desktop.logs();
      options = e2e::portal_host_options(desktop);
    }

    static const test_support::tls_identity_t &identity() {
      static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
      return identity;
    }

    e2e::gnome_desktop_t desktop;
    e2e::share_dialog_answerer_t answerer {desktop};
    e2e::stream_host_options_t options;
  };

  TEST_F(portal_stream_e2e, a_gnome_user_is_asked_once_and_the_picture_streams) {
    test_support::temp_dir_t kept {"portal-config"};
    {
      e2e::stream_host_t host {"portal-gnome", options};
      ASSERT_TRUE(host.wait_serving(150s)) << host.out() << host.err() << desktop.logs();
      ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity(), gnome_uniqueid));
      ASSERT_NO_FATAL_FAILURE(stream_once(host, identity(), answerer));
      EXPECT_EQ(answerer.dialogs(), 1) << host.out();
      EXPECT_FALSE(test_support::slurp(host.config_path("portal_token")).empty());

      ASSERT_NO_FATAL_FAILURE(stream_once(host, identity(), answerer));
      EXPECT_EQ(answerer.dialogs(), 1) << "the second stream asks again\n" << host.out();
      EXPECT_EQ(host.stop(), 0) << host.err();
      fs::copy(fs::path {host.config_path("")}, kept.path, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }

    // The same installation started again, its grant on file.
    options.config_from = kept.path;
    e2e::stream_host_t again {"portal-gnome-again", options};
    ASSERT_TRUE(again.wait_serving(150s)) << again.out() << again.err();
    ASSERT_NO_FATAL_FAILURE(stream_once(again, identity(), answerer));
    EXPECT_EQ(answerer.dialogs(), 1) << "a restart asks again\n" << again.out();
    EXPECT_EQ(again.stop(), 0) << again.err();
  }

  TEST_F(portal_stream_e2e, a_lost_gnome_compositor_ends_the_stream_and_the_tray_not_the_host) {
    options.system_tray = true;
    e2e::stream_host_t host {"portal-gnome-lost", options};
    ASSERT_TRUE(host.wait_serving(150s)) << host.out() << host.err() << desktop.logs();
    ASSERT_TRUE(host.wait_output("System tray created", 30s)) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity(), gnome_uniqueid));
    test_support::stream_client_t client {e2e::light_stream(host, identity(), gnome_uniqueid, "Desktop")};
    ASSERT_TRUE(client.connect()) << client.error() << host.out();
    ASSERT_TRUE(client.wait_for([](const auto &s) { return s.frames_decoded >= 10; }, 60s)) << host.out();

    ASSERT_TRUE(desktop.kill_compositor());
    EXPECT_TRUE(host.wait_output("System tray ended: its Wayland compositor went away", 20s)) << host.out() << host.err();
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(host.alive()) << host.out() << host.err();
      const auto reply = test_support::gamestream_get(host.base(), false, nullptr, "/serverinfo");
      EXPECT_TRUE(reply.received && reply.status == 200) << "request " << i;
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(host.count("System tray ended"), 1u);
    EXPECT_EQ(host.err().find("Error reading events from display"), std::string::npos) << host.err();
    client.stop();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
