// Update check: the release-list walk, the triggers, and whole checks
// against a loopback HTTPS server with a test CA.
#include "integration/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <thread>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "integration/https_server.h"
#include "integration/tray.h"
#include "support/skip.h"

namespace {

  using namespace std::chrono_literals;

  bool integration_test_wait_for_file(const std::string &path) {
    for (int i = 0; i < 250 && !std::filesystem::exists(path); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    return std::filesystem::exists(path);
  }

  constexpr const char *release_list = R"([
    {"tag_name": "2.1.0-beta.1", "prerelease": true, "draft": false, "html_url": "https://github.com/pemble/quillmere/releases/tag/2.1.0-beta.1"},
    {"tag_name": "2.0.1", "prerelease": false, "draft": false, "html_url": "https://github.com/pemble/quillmere/releases/tag/2.0.1"},
    {"tag_name": "2.1.0", "prerelease": false, "draft": true, "html_url": "https://github.com/pemble/quillmere/releases/tag/2.1.0"}
  ])";

  TEST(release_list_walk, picks_the_newest_non_draft_release_of_each_channel) {
    struct case_t {
      const char *name;
      const char *body;
      bool prereleases;
      const char *stable;
      const char *pre;
    };
    const case_t cases[] {
      {"pre-releases off", release_list, false, "2.0.1", ""},
      {"pre-releases on", release_list, true, "2.0.1", "2.1.0-beta.1"},
      {"older pre-release", R"([{"tag_name":"2.0.1-rc.1","prerelease":true},{"tag_name":"2.0.1"}])", true, "2.0.1", "2.0.1-rc.1"},
      {"ties keep the first", R"([{"tag_name":"v2.0.1","html_url":"a"},{"tag_name":"2.0.1","html_url":"b"}])", false, "v2.0.1", ""},
      {"absent fields", R"([{}, {"tag_name":"1.0.0"}])", false, "1.0.0", ""},
      {"empty list", "[]", true, "", ""},
    };
    for (const auto &c : cases) {
      update::release_t stable, pre;
      std::string error;
      ASSERT_TRUE(update::detail::walk_release_list(c.body, c.prereleases, stable, pre, error)) << c.name << ": " << error;
      EXPECT_EQ(stable.tag, c.stable) << c.name;
      EXPECT_EQ(pre.tag, c.pre) << c.name;
    }
    update::release_t stable, pre;
    std::string error;
    ASSERT_TRUE(update::detail::walk_release_list(release_list, false, stable, pre, error));
    EXPECT_EQ(stable.page_url, "https://github.com/pemble/quillmere/releases/tag/2.0.1");
  }

  TEST(release_list_walk, refuses_what_is_not_a_release_list) {
    for (const char *body : {"{not json", R"({"message":"Not Found"})", "[1]", R"([{"tag_name": 7}])", R"([{"prerelease": "yes"}])",
                             R"([{"tag_name":"2.0.1","html_url":null}])"}) {
      update::release_t stable, pre;
      std::string error;
      EXPECT_FALSE(update::detail::walk_release_list(body, true, stable, pre, error)) << body;
      EXPECT_FALSE(error.empty()) << body;
      EXPECT_TRUE(stable.tag.empty() && pre.tag.empty()) << body;
    }
  }

  TEST(release_page, opens_only_https_pages_on_the_release_host) {
    const std::pair<const char *, bool> cases[] {
      {"https://github.com/pemble/quillmere/releases/tag/2.0.1", true},
      {"https://GitHub.com/x", true},
      {"https://github.com", true},
      {"http://github.com/pemble/quillmere", false},
      {"https://api.github.com/repos/x", false},
      {"https://github.com.evil.example/x", false},
      {"https://github.com@evil.example/x", false},
      {"https://github.com:444/x", false},
      {"https://github.com/x\" --new-window", false},
      {"file:///etc/passwd", false},
    };
    for (const auto &[url, allowed] : cases) {
      EXPECT_EQ(update::detail::release_page_allowed(url, "github.com"), allowed) << url;
    }
  }

  // Settings, tray and update state of one test; the tray "runs" without a
  // desktop, so posted states are applied at once and can be read back.
  class update_check: public ::testing::Test {
  protected:
    void SetUp() override {
      if (!pki_.ok) {
        QM_SKIP_MISSING() << "the openssl command could not make the test certificates (Debian package openssl)";
      }
      ASSERT_TRUE(update::detail::wait_idle(30s));
      update::detail::reset_state();
      update::set_request_timeouts(5s, 10s);
      {
        std::unique_lock lk {config::config_lock};
        saved_ = config::marrowby;
        config::marrowby.update_api_url = server_.base_url();
        config::marrowby.update_repository_owner = "pemble";
        config::marrowby.update_repository_name = "quillmere";
        config::marrowby.update_ca_file = pki_.ca();
        config::marrowby.notify_pre_releases = false;
        config::marrowby.update_check_interval = 86400;
      }
      system_tray::tray_running = true;
      server_.set_reply({200, release_list});
    }

    void TearDown() override {
      update::detail::wait_idle(30s);
      system_tray::tray_running = false;
      update::set_request_timeouts(10s, 30s);
      std::unique_lock lk {config::config_lock};
      config::marrowby = saved_;
    }

    void check() {
      update::trigger_check(true);
      ASSERT_TRUE(update::detail::wait_idle(20s));
    }

    test_support::temp_dir_t dir_ {"update-pki"};
    integration_test::test_pki_t pki_ {dir_.path};
    integration_test::https_server_t server_ {pki_};
    test_support::log_capture_t logs_ {1, "update"};
    config::marrowby_t saved_;
  };

  TEST_F(update_check, announces_the_newest_stable_release_once) {
    check();
    EXPECT_TRUE(logged(logs_, "Update check trigger accepted (force=true)"));
    EXPECT_TRUE(logged(logs_, "Update check: querying GitHub releases from repo pemble/quillmere"));
    EXPECT_TRUE(logged(logs_, "Update check: latest stable tag=2.0.1"));
    EXPECT_FALSE(logged(logs_, "latest prerelease tag="));
    EXPECT_TRUE(logged(logs_, "Update check: stable available tag=2.0.1, installed=2.0.0"));

    const auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto &r = requests[0];
    EXPECT_EQ(r.rfind("GET /repos/pemble/quillmere/releases HTTP/1.1\r\n", 0), 0u) << r;
    const auto accept = r.find("Accept: application/vnd.github+json\r\n");
    const auto version = r.find("X-GitHub-Api-Version: 2022-11-28\r\n");
    const auto agent = r.find("User-Agent: Marrowby-Updater/1.0\r\n");
    ASSERT_NE(accept, std::string::npos) << r;
    ASSERT_NE(version, std::string::npos) << r;
    ASSERT_NE(agent, std::string::npos) << r;
    EXPECT_LT(accept, version);
    EXPECT_LT(version, agent);

    const auto shown = system_tray::shown_state();
    EXPECT_EQ(shown.icon, "veltra-tray");
    EXPECT_EQ(shown.tooltip, "Quillmere");
    EXPECT_EQ(shown.notification_icon, "veltra-tray");
    EXPECT_EQ(shown.notification_title, "New update available (Stable)");
    EXPECT_EQ(shown.notification_text, "Version 2.0.1");
    EXPECT_TRUE(static_cast<bool>(shown.notification_callback));
    EXPECT_EQ(update::last_notified_version(), "2.0.1");

    // The same release again: suppressed within this process.
    system_tray::post_update({});
    check();
    EXPECT_TRUE(logged(logs_, "Update notification suppressed: already notified for 2.0.1"));
    EXPECT_TRUE(system_tray::shown_state().notification_text.empty());
  }

  TEST_F(update_check, announces_a_newer_prerelease_when_asked_to) {
    {
      std::unique_lock lk {config::config_lock};
      config::marrowby.notify_pre_releases = true;
    }
    check();
    EXPECT_TRUE(logged(logs_, "Update check: latest prerelease tag=2.1.0-beta.1"));
    EXPECT_TRUE(logged(logs_, "Update check: prerelease available tag=2.1.0-beta.1, installed=2.0.0"));
    EXPECT_EQ(system_tray::shown_state().notification_title, "New update available (Pre-release)");
    EXPECT_EQ(system_tray::shown_state().notification_text, "Version 2.1.0-beta.1");
  }

  TEST_F(update_check, failures_keep_the_tags_of_the_last_good_check) {
    struct case_t {
      const char *name;
      integration_test::reply_t reply;
      bool untrusted;
      std::vector<std::string> lines;
      bool time_recorded;
    };
    const std::vector<case_t> cases {
      {"403", {403, R"({"message":"rate limited"})"}, false, {"GitHub API returned HTTP 403"}, true},
      {"bad JSON", {200, "[{"}, false, {"Update check failed: "}, false},
      {"untrusted certificate", {200, release_list}, true, {"GitHub API request failed: ", "TLS verification result code: "}, true},
      {"silent server", {200, "", true}, false, {"GitHub API request failed: Timeout was reached"}, true},
    };
    check();  // a good check first: 2.0.1 is known and announced
    ASSERT_TRUE(logged(logs_, "stable available tag=2.0.1"));
    update::set_request_timeouts(2s, 2s);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      server_.set_reply(c.reply);
      {
        std::unique_lock lk {config::config_lock};
        config::marrowby.update_ca_file = c.untrusted ? pki_.other_ca() : pki_.ca();
      }
      const auto before = std::chrono::steady_clock::now() - 1h;
      update::detail::set_last_check(before);
      const auto lines_before = logs_.lines().size();
      check();
      const auto lines = logs_.lines();
      const std::vector<std::string> fresh(lines.begin() + static_cast<long>(lines_before), lines.end());
      const auto seen = [&](const std::string &fragment) {
        for (const auto &l : fresh) {
          if (l.find(fragment) != std::string::npos) {
            return true;
          }
        }
        return false;
      };
      for (const auto &line : c.lines) {
        EXPECT_TRUE(seen(line)) << line;
      }
      // The decision runs on the earlier tags; the release is not announced twice.
      EXPECT_EQ(seen("Update notification suppressed: already notified for 2.0.1"), c.time_recorded);
      EXPECT_FALSE(update::check_in_progress());
      {
        std::unique_lock lk {config::config_lock};
        config::marrowby.update_check_interval = 1800;  // the hour-old time would pass
      }
      const auto lines_mid = logs_.lines().size();
      update::trigger_check(false);
      const auto after = logs_.lines();
      const bool throttled = after.size() > lines_mid && after.back().find("Update check trigger throttled") != std::string::npos;
      EXPECT_EQ(throttled, c.time_recorded) << (after.empty() ? "" : after.back());
      update::detail::wait_idle(20s);
    }
  }

  // Only a check the release list answered may say that the host is up to
  // date; one that could not ask says so, and a first check knows no tags.
  TEST_F(update_check, only_an_answered_check_says_up_to_date) {
    struct case_t {
      const char *name;
      integration_test::reply_t reply;
      bool refused;  // nothing listens where the check asks
      const char *line;
    };
    const char *unknown = "Warning: Update check: the release list could not be asked, so whether a newer release exists is unknown. installed=2.0.0";
    const std::vector<case_t> cases {
      {"refused connection", {200, release_list}, true, unknown},
      {"HTTP 500", {500, "{}"}, false, unknown},
      {"HTTP 403", {403, R"({"message":"rate limited"})"}, false, unknown},
      {"garbage", {200, "<html>not a list</html>"}, false, "Warning: Update check failed: "},
      {"no releases", {200, "[]"}, false, "Info: Update check (tag-based): up-to-date. installed=2.0.0, stable=, prerelease="},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      update::detail::reset_state();
      system_tray::post_update({});
      server_.set_reply(c.reply);
      {
        std::unique_lock lk {config::config_lock};
        // Port 9 (discard) on loopback: nothing listens.
        config::marrowby.update_api_url = c.refused ? "https://127.0.0.1:9" : server_.base_url();
      }
      const auto lines_before = logs_.lines().size();
      check();
      const auto lines = logs_.lines();
      std::string fresh;
      for (auto it = lines.begin() + static_cast<long>(lines_before); it != lines.end(); ++it) {
        fresh += *it + "\n";
      }
      EXPECT_NE(fresh.find(c.line), std::string::npos) << fresh;
      EXPECT_EQ(fresh.find("up-to-date") != std::string::npos, std::string_view {c.name} == "no releases") << fresh;
      EXPECT_TRUE(system_tray::shown_state().notification_text.empty());
    }
  }

  // At shutdown a check in flight is aborted and nothing starts after: a
  // check thread left running would use libcurl and OpenSSL while the
  // process exit frees them.
  TEST_F(update_check, stop_aborts_the_check_in_flight_and_refuses_later_ones) {
    update::set_request_timeouts(60s, 60s);
    server_.set_reply({200, "", true});
    update::trigger_check(true);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (server_.requests().empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server_.requests().size(), 1u);
    ASSERT_TRUE(update::check_in_progress());

    EXPECT_TRUE(update::stop(20s));
    EXPECT_FALSE(update::check_in_progress());
    EXPECT_TRUE(logged(logs_, "GitHub API request failed: "));

    const auto lines_before = logs_.lines().size();
    update::trigger_check(true);
    update::on_stream_started();  // its delayed trigger gives up at once
    std::this_thread::sleep_for(3500ms);
    EXPECT_FALSE(update::check_in_progress());
    EXPECT_EQ(logs_.lines().size(), lines_before);
    EXPECT_EQ(server_.requests().size(), 1u);
    update::detail::reset_state();
  }

  // The delayed checks of stream starts run on one thread that stop() ends
  // and joins: none is left waiting once it returns.
  TEST_F(update_check, stop_joins_the_delayed_check_of_stream_starts) {
    const auto delay_threads = [] {
      std::size_t n = 0;
      for (const auto &entry : std::filesystem::directory_iterator {"/proc/self/task"}) {
        std::ifstream comm {entry.path() / "comm"};
        std::string name;
        std::getline(comm, name);
        n += name == "update_delay" ? 1 : 0;
      }
      return n;
    };
    for (int i = 0; i < 3; ++i) {
      update::on_stream_started();
    }
    EXPECT_EQ(delay_threads(), 1u);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(update::stop(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(delay_threads(), 0u);
    EXPECT_TRUE(server_.requests().empty());
    update::detail::reset_state();
  }

  TEST_F(update_check, plain_http_is_refused_even_for_the_list) {
    {
      std::unique_lock lk {config::config_lock};
      config::marrowby.update_api_url = "http://127.0.0.1:" + std::to_string(server_.port());
    }
    check();
    EXPECT_TRUE(logged(logs_, "GitHub API request failed: "));
    EXPECT_TRUE(server_.requests().empty());
  }

  TEST_F(update_check, triggers_follow_the_interval_and_run_one_check_at_a_time) {
    {
      std::unique_lock lk {config::config_lock};
      config::marrowby.update_check_interval = 0;
    }
    update::trigger_check(false);
    EXPECT_TRUE(logged(logs_, "Update check trigger skipped: checks are disabled by config (interval=0)"));
    EXPECT_TRUE(server_.requests().empty());

    {
      std::unique_lock lk {config::config_lock};
      config::marrowby.update_check_interval = 86400;
    }
    update::detail::set_last_check(std::chrono::steady_clock::now() - 10s - 300ms);
    update::trigger_check(false);
    EXPECT_TRUE(logged(logs_, "Update check trigger throttled: last ran 10s ago (interval=86400s)"));

    // Sixteen forced triggers at once: one check, the rest skipped.
    server_.hold();
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([] {
        update::trigger_check(true);
      });
    }
    for (auto &t : threads) {
      t.join();
    }
    server_.release();
    ASSERT_TRUE(update::detail::wait_idle(20s));
    int accepted = 0, skipped = 0;
    for (const auto &line : logs_.lines()) {
      accepted += line.find("Update check trigger accepted (force=true)") != std::string::npos;
      skipped += line.find("Update check trigger skipped: another check is in progress (force=true)") != std::string::npos;
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(skipped, 15);
    EXPECT_EQ(server_.requests().size(), 1u);
  }

}  // namespace

namespace {

  // The notification's click opens the release page through the desktop's
  // opener (a stand-in on PATH here), and only a page on the release host.
  TEST_F(update_check, a_click_opens_the_release_page_on_the_release_host_only) {
    const auto bin = dir_.path + "/bin";
    std::filesystem::create_directories(bin);
    const auto opened = dir_.path + "/opened";
    {
      std::ofstream script {bin + "/xdg-open"};
      // Written whole and renamed: the file never exists half-written.
      script << "#!/bin/sh\nprintf '%s\\n' \"$1\" > '" << opened << ".part' && mv '" << opened << ".part' '" << opened << "'\n";
    }
    std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
    const std::unique_ptr<const std::string, void (*)(const std::string *)> restore_path {&saved_path, [](const std::string *path) {
      ::setenv("PATH", path->c_str(), 1);
    }};

    const std::pair<const char *, bool> cases[] {
      {"https://github.com/pemble/quillmere/releases/tag/2.0.1", true},
      {"https://evil.example/pemble/quillmere/releases/tag/2.0.1", false},
      {"http://github.com/pemble/quillmere/releases/tag/2.0.1", false},
    };
    for (const auto &[page, allowed] : cases) {
      SCOPED_TRACE(page);
      update::detail::reset_state();
      std::filesystem::remove(opened);
      server_.set_reply({200, std::string {R"([{"tag_name":"2.0.1","html_url":")"} + page + "\"}]"});
      check();
      const auto click = system_tray::shown_state().notification_callback;
      ASSERT_TRUE(static_cast<bool>(click));
      click();
      if (allowed) {
        EXPECT_TRUE(integration_test_wait_for_file(opened)) << "the opener never ran";
        EXPECT_EQ(test_support::slurp(opened), std::string {page} + "\n");
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds {200});
        EXPECT_FALSE(std::filesystem::exists(opened));
        EXPECT_TRUE(logged(logs_, "Update check: release page not opened, it is not an https page on github.com"));
      }
    }
  }

}  // namespace
