// A first run on a GNOME desktop (headless mutter, the desktop's portals with
// their GNOME back end) whose portal "Share" dialog nobody answers yet: the
// host serves the GameStream and console ports at once and pairs while the
// dialog stands; a launch then waits for the answer a bounded time and is
// refused in words, the console answering meanwhile; once the dialog is
// answered (with mutter's pointer, as a user would) the launch streams; a
// second launch meanwhile is told that the first waits for the dialog. A
// user who presses Cancel is asked once by the start-up and once by each
// launch, which is refused in words; Share on a later launch streams. A
// Remote Input session waits for the dialog as a launch does, the console
// answering meanwhile; after a Cancel a Remote Monitor session asks once, and
// the console's display list says why it is empty.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "gnome_desktop.h"
#include "portal_host.h"
#include "stream_host.h"
#include "support/gamestream_client.h"
#include "support/skip.h"
#include "support/stream_client.h"

namespace {

  using namespace std::chrono_literals;
  using first_run_clock = std::chrono::steady_clock;

  constexpr const char *first_run_uniqueid = "GNOMEFIRSTRUN001";
  // The host's own wait for the probe a launch needs, and what the reply
  // may take beyond it on a loaded machine.
  constexpr auto first_run_launch_bound = 12s;
  constexpr auto first_run_reply_slack = 6s;
  constexpr const char *first_run_refusal_line = "Refusing the stream: the encoder probe did not finish within";
  // A console request while a launch waits for the dialog, and what a loaded
  // machine may add to it (idle, it takes well under half a second).
  constexpr auto first_run_console_bound = 1s;
  constexpr const char *refused_probe_line = "Encoder probe ended: screen sharing was refused on the host's desktop";
  constexpr const char *refused_launch_line = "Refusing the stream: screen sharing was refused on the host's desktop";

  class portal_first_run_e2e: public ::testing::Test {
  protected:
    void SetUp() override {
      if (const auto why = e2e::gnome_desktop_t::missing(); !why.empty()) {
        QM_SKIP_MISSING() << why;
      }
      ASSERT_TRUE(desktop.start(1280, 720)) << desktop.error();
      options = e2e::portal_host_options(desktop);
    }

    static const test_support::tls_identity_t &identity() {
      static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
      return identity;
    }

    // /serverinfo on the HTTP port and the console's first page, each
    // answered; the time from `from` until both were.
    static std::chrono::milliseconds until_answered(e2e::stream_host_t &host, first_run_clock::time_point from, std::chrono::seconds limit) {
      const auto deadline = from + limit;
      bool gamestream = false;
      bool console = false;
      while (first_run_clock::now() < deadline && host.alive() && !(gamestream && console)) {
        if (!gamestream) {
          const auto reply = test_support::gamestream_get(host.base(), false, nullptr, "/serverinfo");
          gamestream = reply.received && reply.status == 200;
        }
        if (!console) {
          const auto reply = test_support::gamestream_get(static_cast<std::uint16_t>(host.base() + 1), true, nullptr, "/");
          console = reply.received && reply.status > 0 && reply.status < 500;
        }
        if (!(gamestream && console)) {
          std::this_thread::sleep_for(50ms);
        }
      }
      if (!(gamestream && console)) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(limit);
      }
      return std::chrono::duration_cast<std::chrono::milliseconds>(first_run_clock::now() - from);
    }

    e2e::gnome_desktop_t desktop;
    e2e::stream_host_options_t options;
  };

  TEST_F(portal_first_run_e2e, the_host_serves_and_pairs_while_the_share_dialog_stands_and_streams_after_it) {
    const auto started = first_run_clock::now();
    e2e::stream_host_t host {"portal-first-run", options};
    // Generous for a loaded machine: what is measured is that start-up does
    // not wait for the dialog (nobody answers it for minutes).
    const auto took = until_answered(host, started, 30s);
    EXPECT_LT(took, 15s) << host.out() << host.err();
    RecordProperty("answered_after_start_ms", static_cast<int>(took.count()));
    ASSERT_TRUE(host.wait_output("[portalgrab]", 30s)) << "the probe never reached the portal\n" << host.out();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity(), first_run_uniqueid));

    // Now the user answers; the launch after it streams.
    e2e::share_dialog_answerer_t answerer {desktop};
    ASSERT_TRUE(answerer.start()) << answerer.error() << desktop.logs();
    test_support::stream_client_t client {e2e::light_stream(host, identity(), first_run_uniqueid, "Desktop")};
    ASSERT_TRUE(client.connect()) << client.error() << host.out();
    EXPECT_TRUE(client.wait_for([](const auto &s) { return s.frames_decoded >= 10; }, 60s)) << host.out();
    EXPECT_EQ(answerer.dialogs(), 1) << host.out();
    EXPECT_EQ(host.count(first_run_refusal_line), 0u) << host.out();
    client.stop();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  TEST_F(portal_first_run_e2e, a_launch_while_nobody_answers_the_dialog_is_refused_within_its_bound) {
    e2e::stream_host_t host {"portal-unanswered", options};
    ASSERT_TRUE(host.wait_serving(30s)) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity(), first_run_uniqueid));
    std::string cookie;
    ASSERT_NO_FATAL_FAILURE(e2e::console_login(host, cookie));
    test_support::stream_client_t client {e2e::light_stream(host, identity(), first_run_uniqueid, "Desktop")};
    const auto asked = first_run_clock::now();
    auto launched = std::async(std::launch::async, [&] { return client.launch(); });

    // While the launch waits for the probe, the console answers as usual: a
    // save that applies at once, and a read sent beside it.
    std::this_thread::sleep_for(2s);
    auto read = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(100ms);
      return e2e::console_request(host, cookie, "GET", "/api/apps");
    });
    const auto saved = e2e::console_request(host, cookie, "PATCH", "/api/config", R"({"console_probe_option":"1"})");
    const auto listed = read.get();
    // Last: it takes the launch's client away (the launch is refused for
    // the dialog before it would look again).
    const auto unpaired = e2e::console_request(host, cookie, "POST", "/api/clients/unpair-all", "{}");
    EXPECT_EQ(saved.reply.status, 200) << saved.reply.raw;
    EXPECT_NE(saved.reply.body.find(R"("deferred":false)"), std::string::npos) << saved.reply.body;
    EXPECT_LT(saved.took, first_run_console_bound);
    EXPECT_EQ(listed.reply.status, 200) << listed.reply.raw;
    EXPECT_LT(listed.took, first_run_console_bound);
    EXPECT_EQ(unpaired.reply.status, 200) << unpaired.reply.raw;
    EXPECT_LT(unpaired.took, first_run_console_bound);
    EXPECT_EQ(launched.wait_for(0s), std::future_status::timeout) << "the launch no longer waited for the dialog\n" << host.out();

    EXPECT_FALSE(launched.get());
    const auto waited = first_run_clock::now() - asked;
    EXPECT_LT(waited, first_run_launch_bound + first_run_reply_slack);
    EXPECT_NE(client.error().find("status_code=\"503\""), std::string::npos) << client.error();
    EXPECT_NE(client.error().find("screen-sharing dialog"), std::string::npos) << client.error();
    EXPECT_EQ(host.count(first_run_refusal_line), 1u) << host.out();
    // The host stops at once, the dialog still standing.
    const auto stopping = first_run_clock::now();
    EXPECT_EQ(host.stop(), 0) << host.err();
    EXPECT_LT(first_run_clock::now() - stopping, 10s);
  }

  TEST_F(portal_first_run_e2e, a_second_launch_while_the_first_waits_for_the_dialog_is_told_of_the_dialog) {
    // At the verbose level a launch's handler logs its request once it was
    // admitted.
    options.settings.push_back("min_log_level=0");
    e2e::stream_host_t host {"portal-busy", options};
    ASSERT_TRUE(host.wait_serving(30s)) << host.out() << host.err();
    ASSERT_TRUE(host.wait_output("[portalgrab]", 30s)) << "the probe never reached the portal\n" << host.out();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity(), first_run_uniqueid));
    test_support::stream_client_t first {e2e::light_stream(host, identity(), first_run_uniqueid, "Desktop")};
    auto launched = std::async(std::launch::async, [&] { return first.launch(); });
    ASSERT_TRUE(host.wait_output("HTTP GET /launch", 20s)) << host.out();

    // Until the dialog has stood longer than a portal answers by itself, the
    // busy answer cannot know that a user is awaited: asked again until then.
    std::string busy;
    const auto deadline = first_run_clock::now() + first_run_launch_bound / 2;
    do {
      test_support::stream_client_t second {e2e::light_stream(host, identity(), first_run_uniqueid, "Desktop")};
      EXPECT_FALSE(second.launch());
      busy = second.error();
      ASSERT_NE(busy.find("Another stream operation"), std::string::npos) << "the second launch was not refused as busy\n" << busy;
    } while (busy.find("Share") == std::string::npos && first_run_clock::now() < deadline);
    EXPECT_NE(busy.find("status_code=\"503\""), std::string::npos) << busy;
    EXPECT_NE(busy.find("is waiting for the screen-sharing (Share) dialog on the host&apos;s desktop; answer it there, then retry."), std::string::npos)
      << busy;
    EXPECT_EQ(busy.find("GPU"), std::string::npos) << busy;
    // The client's /cancel meanwhile: what waits is its own launch.
    const auto cancel = test_support::gamestream_get(host.https_port(), true, &identity(), "/cancel", {{"uniqueid", first_run_uniqueid}});
    EXPECT_NE(cancel.body.find("Your launch is waiting for the screen-sharing (Share) dialog on the host&apos;s desktop"), std::string::npos)
      << cancel.raw;
    EXPECT_EQ(cancel.body.find("Another stream operation"), std::string::npos) << cancel.raw;
    EXPECT_EQ(launched.wait_for(0s), std::future_status::timeout) << "the first launch no longer waited for the dialog\n" << host.out();

    EXPECT_FALSE(launched.get());
    EXPECT_NE(first.error().find("screen-sharing dialog"), std::string::npos) << first.error();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  TEST_F(portal_first_run_e2e, a_refused_dialog_is_asked_once_per_start_and_launch_and_a_share_after_it_streams) {
    e2e::share_dialog_answerer_t answerer {desktop};
    answerer.refuse_next(2);
    ASSERT_TRUE(answerer.start()) << answerer.error() << desktop.logs();
    e2e::stream_host_t host {"portal-refused", options};
    ASSERT_TRUE(host.wait_serving(30s)) << host.out() << host.err();

    // The start-up's probe asks once and ends on the refusal.
    ASSERT_TRUE(host.wait_output(refused_probe_line, 60s)) << host.out();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity(), first_run_uniqueid));
    EXPECT_EQ(answerer.dialogs(), 1) << host.out();

    // A launch asks once more; refused again, it says so and how to allow it.
    {
      test_support::stream_client_t client {e2e::light_stream(host, identity(), first_run_uniqueid, "Desktop")};
      EXPECT_FALSE(client.launch());
      EXPECT_NE(client.error().find("status_code=\"503\""), std::string::npos) << client.error();
      // The reply's XML writes the apostrophe as an entity.
      EXPECT_NE(client.error().find("Screen sharing was refused on the host&apos;s desktop; to allow it, launch again and choose Share"), std::string::npos)
        << client.error();
      EXPECT_EQ(answerer.dialogs(), 2) << host.out();
      EXPECT_EQ(host.count(refused_launch_line), 1u) << host.out();
    }

    // Share on the next launch's dialog: it streams.
    test_support::stream_client_t client {e2e::light_stream(host, identity(), first_run_uniqueid, "Desktop")};
    ASSERT_TRUE(client.connect()) << client.error() << host.out();
    EXPECT_TRUE(client.wait_for([](const auto &s) { return s.frames_decoded >= 10; }, 60s)) << host.out();
    EXPECT_EQ(answerer.dialogs(), 3) << host.out();
    EXPECT_EQ(host.count("Unable to initialize a working video encoder"), 0u) << host.out();
    client.stop();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  TEST_F(portal_first_run_e2e, a_remote_input_session_waits_for_the_dialog_without_holding_the_console) {
    e2e::stream_host_t host {"portal-remote-input", options};
    ASSERT_TRUE(host.wait_serving(30s)) << host.out() << host.err();
    ASSERT_TRUE(host.wait_output("[portalgrab]", 30s)) << "the probe never reached the portal\n" << host.out();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity(), first_run_uniqueid));
    std::string cookie;
    ASSERT_NO_FATAL_FAILURE(e2e::console_login(host, cookie));
    test_support::stream_client_t client {e2e::light_stream(host, identity(), first_run_uniqueid, "Remote Input")};
    auto launched = std::async(std::launch::async, [&] { return client.launch(); });

    std::this_thread::sleep_for(2s);
    const auto saved = e2e::console_request(host, cookie, "PATCH", "/api/config", R"({"console_probe_option":"1"})");
    EXPECT_EQ(saved.reply.status, 200) << saved.reply.raw;
    EXPECT_NE(saved.reply.body.find(R"("deferred":false)"), std::string::npos) << saved.reply.body;
    EXPECT_LT(saved.took, first_run_console_bound);
    EXPECT_EQ(launched.wait_for(0s), std::future_status::timeout) << "the session no longer waited for the dialog\n" << host.out();

    EXPECT_FALSE(launched.get());
    EXPECT_NE(client.error().find("status_code=\"503\""), std::string::npos) << client.error();
    EXPECT_NE(client.error().find("screen-sharing dialog"), std::string::npos) << client.error();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  TEST_F(portal_first_run_e2e, after_a_refusal_remote_monitor_asks_once_and_the_display_list_says_why) {
    e2e::share_dialog_answerer_t answerer {desktop};
    answerer.refuse_next(2);
    ASSERT_TRUE(answerer.start()) << answerer.error() << desktop.logs();
    e2e::stream_host_t host {"portal-refused-monitor", options};
    ASSERT_TRUE(host.wait_serving(30s)) << host.out() << host.err();
    ASSERT_TRUE(host.wait_output(refused_probe_line, 60s)) << host.out();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity(), first_run_uniqueid));
    std::string cookie;
    ASSERT_NO_FATAL_FAILURE(e2e::console_login(host, cookie));

    const auto listed = e2e::console_request(host, cookie, "GET", "/api/display-devices");
    EXPECT_EQ(listed.reply.status, 200) << listed.reply.raw;
    EXPECT_NE(listed.reply.body.find(R"("share_refused":true)"), std::string::npos) << listed.reply.body;
    EXPECT_NE(listed.reply.body.find("Screen sharing was refused on the host's desktop, so no display can be captured; to allow it"), std::string::npos)
      << listed.reply.body;
    EXPECT_EQ(answerer.dialogs(), 1) << "the list only says why\n" << host.out();

    test_support::stream_client_t client {e2e::light_stream(host, identity(), first_run_uniqueid, "Remote Monitor")};
    EXPECT_FALSE(client.launch());
    EXPECT_NE(client.error().find("status_code=\"503\""), std::string::npos) << client.error();
    EXPECT_NE(client.error().find("Screen sharing was refused on the host&apos;s desktop; to allow it"), std::string::npos) << client.error();
    EXPECT_EQ(answerer.dialogs(), 2) << host.out();
    EXPECT_EQ(host.count(refused_launch_line), 1u) << host.out();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
