// A launch in its prepare commands is shown as starting, never as running,
// in a real Chromium against the real host on a private desktop: the
// console's own launch says "Starting <name>…" at once, with Launch
// unavailable and a Close that stops it; a client's launch is shown starting
// on Applications and Home after a reload, and the page's Close is read
// again until the state settles.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "desktop_fixture.h"
#include "page_fixture.h"
#include "support/session_records.h"

namespace web_launch_state {

  using namespace std::chrono_literals;
  using web::json;

  constexpr const char *uniqueid = "WEBSTARTING00001";

  std::string file_text(const std::filesystem::path &path) {
    std::ifstream in {path};
    return {std::istreambuf_iterator<char> {in}, {}};
  }

  class launch_state: public web::page_test_on_t<e2e::desktop_fixture_t> {};

  TEST_F(launch_state, a_launch_in_its_prepare_is_shown_starting_and_is_stopped_from_the_page) {
    start_desktop("640x360x24");
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    // A prepare command that writes the trace, then waits on a fifo nobody
    // writes until its launch is ended.
    web::web_host_t host {"web-starting", host_env()};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    const std::filesystem::path folder = host.folder();
    const auto trace = folder / "trace";
    const auto fifo = folder / "hold.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream {folder / "wait.sh"} << "echo started >> '" << trace.string() << "'\nread x < '" << fifo.string() << "'\n";
    ASSERT_TRUE(host.set_up_credentials());
    ASSERT_NO_FATAL_FAILURE(web::pair_through_api(host, uniqueid));
    const json entry {{"name", "Slow start"}, {"cmd", "sleep 600"}, {"exclude-global-prep-cmd", true},
                      {"prep-cmd", json::array({{{"do", "sh " + (folder / "wait.sh").string()}, {"undo", ""}}})}};
    const auto added = host.admin("POST", "/api/apps", entry.dump());
    ASSERT_EQ(added.status, 200) << added.raw;
    std::string uuid;
    const auto listed_apps = host.admin_json("/api/apps");
    for (const auto &app : listed_apps["apps"]) {
      if (app.value("name", "") == "Slow start") {
        uuid = app.value("uuid", "");
      }
    }
    ASSERT_FALSE(uuid.empty()) << listed_apps.dump();
    const auto prepare_runs = [&] { return test_support::wait_until([&] { return file_text(trace) == "started\n"; }, 30s); };

    log_in(host, "#/apps");
    visible("app-launch-" + uuid);

    // The console's own launch: starting at once, Launch unavailable, and
    // its Close stops it; the launch is not said to have failed.
    click("app-launch-" + uuid);
    EXPECT_NE(wait_text("app-starting", "^Starting Slow start…", 5000), "");
    EXPECT_EQ(on("enabled", "app-launch-" + uuid), false);
    EXPECT_EQ(on("text", "app-close"), "Stop starting Slow start");
    EXPECT_EQ(on("text", "app-tag-" + uuid), "starting");
    ASSERT_TRUE(prepare_runs()) << host.out();
    click("app-close");
    EXPECT_NE(wait_text("toast", "^Slow start was stopped before it started\\.$", 20000), "");
    on("gone", "app-starting");
    on("wait_count", "app-tag-" + uuid, {{"count", 0}, {"timeout_ms", 20000}});
    EXPECT_EQ(on("enabled", "app-launch-" + uuid), true);

    // A client's launch in its prepare: starting after a reload, on Home
    // too, with the client's name; the page's Close ends it and the page
    // reads the state until nothing is starting or running.
    std::filesystem::remove(trace);
    std::string appid;
    const auto listed = test_support::parse_xml(
      test_support::gamestream_get(host.https_port(), true, &web::client_identity(), "/applist", {{"uniqueid", uniqueid}}).body);
    for (const auto &app : listed.root.children) {
      if (app.child("AppTitle") && app.child("ID") && app.child("AppTitle")->text == "Slow start") {
        appid = app.child("ID")->text;
      }
    }
    ASSERT_FALSE(appid.empty()) << listed.root.children.size();
    auto launched = std::async(std::launch::async, [&] {
      return test_support::gamestream_get(host.https_port(), true, &web::client_identity(), "/launch",
                                          {{"uniqueid", uniqueid}, {"appid", appid}, {"mode", "640x360x30"},
                                           {"rikey", "00112233445566778899AABBCCDDEEFF"}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}})
        .body;
    });
    ASSERT_TRUE(prepare_runs()) << host.out();
    ok({{"op", "reload"}});
    EXPECT_NE(wait_text("app-tag-" + uuid, "^starting$"), "");
    EXPECT_NE(wait_text("app-starting", "^Starting Slow start… \\(from Test client\\)"), "");
    EXPECT_EQ(on("enabled", "app-launch-" + uuid), false);
    ok({{"op", "route"}, {"hash", "#/"}});
    EXPECT_NE(wait_text("home-status", "^Slow start is starting \\(launched from Test client\\)\\.$"), "");
    ok({{"op", "route"}, {"hash", "#/apps"}});
    click("app-close");
    on("wait_count", "app-tag-" + uuid, {{"count", 0}, {"timeout_ms", 20000}});
    on("gone", "app-close");
    EXPECT_NE(launched.get().find("The launch was ended on the host"), std::string::npos);
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

}  // namespace web_launch_state
