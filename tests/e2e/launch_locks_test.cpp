// What a launch holds while it waits: its prepare commands run with neither
// the configuration lock nor the stream lifecycle gate held, so the console
// answers a save, a read and an unpair-all beside a launch whose prepare
// command takes seconds. A host with nothing to capture answers a launch,
// Remote Input's too, in words that say so, and says its probe's fatal
// lines once.
#include <chrono>
#include <future>

#include "desktop_fixture.h"
#include "stream_host.h"
#include "support/gamestream_client.h"

namespace {

  using namespace std::chrono_literals;

  constexpr const char *locks_uniqueid = "E2ELAUNCHLOCKS01";
  // Idle, each answer takes well under 0.2 s.
  constexpr auto console_bound = 1s;

  const test_support::tls_identity_t &locks_identity() {
    static const auto made = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    return made;
  }

  // The /launch reply's body for the application titled `title` (what the
  // stream client does, keeping the words of a reply that also names a
  // session URL).
  std::string launch_reply(const e2e::stream_host_t &host, const std::string &title) {
    const auto listed = test_support::parse_xml(
      test_support::gamestream_get(host.https_port(), true, &locks_identity(), "/applist", {{"uniqueid", locks_uniqueid}}).body);
    std::string id;
    for (const auto &app : listed.root.children) {
      const auto *name = app.child("AppTitle");
      const auto *number = app.child("ID");
      if (name && number && name->text == title) {
        id = number->text;
      }
    }
    if (id.empty()) {
      return "no application " + title;
    }
    return test_support::gamestream_get(host.https_port(), true, &locks_identity(), "/launch",
                                        {{"uniqueid", locks_uniqueid}, {"appid", id}, {"mode", "640x360x30"},
                                         {"rikey", "00112233445566778899AABBCCDDEEFF"}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}})
      .body;
  }

  // The /launch reply's body for the application with this uuid.
  std::string launch_reply_by_uuid(const e2e::stream_host_t &host, const std::string &appuuid) {
    return test_support::gamestream_get(host.https_port(), true, &locks_identity(), "/launch",
                                        {{"uniqueid", locks_uniqueid}, {"appuuid", appuuid}, {"mode", "640x360x30"},
                                         {"rikey", "00112233445566778899AABBCCDDEEFF"}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}})
      .body;
  }

  class launch_locks_e2e: public e2e::desktop_fixture_t {};

  TEST_F(launch_locks_e2e, the_console_answers_while_a_prepare_command_runs) {
    start_desktop("640x480x24");
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
    e2e::stream_host_options_t options;
    options.env = host_env();
    options.settings = {"stream_audio=false"};
    options.apps_json = R"({"version": 2, "apps": [
      {"name": "Slow", "uuid": "5A6B7C8D-0000-4000-8000-0000000000A1", "exclude-global-prep-cmd": true,
       "prep-cmd": [{"do": "sleep 8", "undo": ""}]}
    ]})";
    e2e::stream_host_t host {"e2e-launch-locks", options};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, locks_identity(), locks_uniqueid));
    std::string cookie;
    ASSERT_NO_FATAL_FAILURE(e2e::console_login(host, cookie));

    auto launched = std::async(std::launch::async, [&] { return launch_reply(host, "Slow"); });
    ASSERT_TRUE(host.wait_output("Executing Do Cmd: [sleep ...]", 30s)) << host.out();

    struct row_t {
      const char *name;
      const char *method;
      const char *target;
      const char *body;
    };
    // The unpair-all last: it takes the launch's client away.
    const row_t rows[] {
      {"a save that applies at once", "PATCH", "/api/config", R"({"console_probe_option":"1"})"},
      {"a read of the application list", "GET", "/api/apps", ""},
      {"an unpair of every client", "POST", "/api/clients/unpair-all", "{}"},
    };
    for (const auto &row : rows) {
      SCOPED_TRACE(row.name);
      const auto answered = e2e::console_request(host, cookie, row.method, row.target, row.body);
      EXPECT_EQ(answered.reply.status, 200) << answered.reply.raw;
      EXPECT_LT(answered.took, console_bound);
    }
    EXPECT_EQ(launched.wait_for(0s), std::future_status::timeout) << "the prepare command no longer ran\n" << host.out();

    // Its client is gone by the end of the prepare command: refused.
    const auto reply = launched.get();
    EXPECT_NE(reply.find("Paired client authorization was revoked before stream admission"), std::string::npos) << reply;
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

  TEST(launch_locks_e2e_headless, a_launch_with_nothing_to_capture_says_so) {
    e2e::stream_host_options_t options;
    options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "GAMESCOPE_WAYLAND_DISPLAY"};
    options.settings = {"stream_audio=false", "enable_input_only_mode=true"};
    e2e::stream_host_t host {"e2e-nothing-to-capture", options};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.wait_output("Fatal: There is nothing to capture", 60s)) << host.out();
    ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, locks_identity(), locks_uniqueid));
    // A Remote Input stream's picture is a placeholder, but it goes through
    // an encoder as a video stream's does: refused alike, not accepted to
    // end once its client connects.
    struct row_t {
      const char *name;
      const char *title;  // from the application list, or
      const char *appuuid;  // asked for by uuid
    };
    const row_t rows[] {
      {"a video launch", "Desktop", ""},
      {"the listed Remote Input", "Remote Input", ""},
      {"the built-in input-only application", "", "8CB5C136-DA67-4F99-B4A1-F9CD35005CF4"},
    };
    for (const auto &row : rows) {
      for (int launch = 1; launch <= 2; ++launch) {
        SCOPED_TRACE(std::string {row.name} + ", launch " + std::to_string(launch));
        const auto reply = *row.title ? launch_reply(host, row.title) : launch_reply_by_uuid(host, row.appuuid);
        EXPECT_NE(reply.find("status_code=\"503\""), std::string::npos) << reply;
        EXPECT_NE(reply.find("There is nothing to capture on the host"), std::string::npos) << reply;
        EXPECT_NE(reply.find("streams need the host started in a desktop session"), std::string::npos) << reply;
      }
    }
    // The probe's fatal lines were said at start-up, not again per launch.
    EXPECT_EQ(host.count("Fatal: There is nothing to capture"), 1u) << host.out();
    EXPECT_EQ(host.count("Fatal: Unable to initialize a working video encoder"), 1u) << host.out();
    EXPECT_EQ(host.stop(), 0) << host.err();
  }

}  // namespace
