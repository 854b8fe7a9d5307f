// Remote Input over the real host: a paired client launches the built-in
// "Remote Input" application (no picture, no sound) and sends input packets
// over a plain control stream, where each is sealed: the host opens it with
// the launch key and the IV that the previous message left; one that does
// not open ends the session. (Inside the encrypted control wrapper input
// goes unsealed; the device tests' stream run takes that way.)
#include "desktop_fixture.h"
#include "input/input_packets.h"
#include "stream_host.h"

namespace {

  using namespace std::chrono_literals;

  class remote_input_e2e: public e2e::desktop_fixture_t {
  protected:
    void SetUp() override {
      if (!test_support::xvfb_t::available()) {
        QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
      }
      ASSERT_TRUE(xvfb_.start("640x480x24", {})) << xvfb_.error();
    }
  };

  TEST_F(remote_input_e2e, sealed_input_is_opened_and_a_bad_seal_ends_the_session) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    e2e::stream_host_t host {"e2e-remote-input", {"stream_audio=false"}, {{"DISPLAY", xvfb_.display()}}};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "E2E00000000000R1"));
    auto options = e2e::light_stream(host, identity, "E2E00000000000R1", "Remote Input");
    options.encrypt_control = false;
    test_support::stream_client_t client {options};
    ASSERT_TRUE(client.connect()) << client.error() << host.out();
    ASSERT_TRUE(client.wait_for([](const auto &s) { return s.control_connected; }, 15s)) << host.out();

    // Each message moves the IV on: the third opens only if the first two
    // left the host's IV where the client's is.
    for (const auto &packet : {test_input::key(true, 0x41), test_input::key(false, 0x41), test_input::mouse_rel(5, -3)}) {
      ASSERT_TRUE(client.send_input(packet));
    }
    EXPECT_TRUE(host.wait_output("type [IDX_INPUT_DATA]", 15s, 3)) << host.out();
    // A message behind the three, so that the last one has been handled.
    ASSERT_TRUE(client.request_idr());
    EXPECT_TRUE(host.wait_output("type [IDX_REQUEST_IDR_FRAME]", 15s)) << host.out();
    EXPECT_EQ(host.count("Failed to verify tag"), 0u) << host.out();
    EXPECT_EQ(host.count("Ignoring unknown input packet magic"), 0u) << host.out();
    EXPECT_FALSE(client.stats().host_terminated);

    // A length that fits but a tag that does not verify.
    std::vector<std::uint8_t> forged {0, 0, 0, 32};
    forged.resize(4 + 32, 0x5A);
    ASSERT_TRUE(client.send_control(0x0206, forged));
    EXPECT_TRUE(host.wait_output("Failed to verify tag", 15s)) << host.out();
    EXPECT_TRUE(host.wait_output("Session ended", 15s)) << host.out();
    client.stop();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
