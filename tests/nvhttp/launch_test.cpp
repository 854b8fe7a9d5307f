// /launch over real TLS with paired clients: the entry checks, a launch that
// starts a real child and hands its record to the RTSP server, and the
// roll-back of display, runtime overrides and application at every point a
// launch can fail.
#include "nvhttp/launch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "launch_fixture.h"
#include "nvhttp/private_display_compose.h"
#include "foundation/net.h"
#include "stream/session.h"

namespace {

  using namespace launch_test;
  using nvhttp::private_display_result_e;

  const char rikey[] = "00112233445566778899AABBCCDDEEFF";

  TEST_F(launch_fixture, refusals_before_anything_is_touched) {
    const auto game = app_id("Game");
    const auto id = std::to_string(game);
    const std::string launch_text = "Permission denied: launching applications requires the \"Launch applications\" permission";
    struct {
      const char *what;
      client_e who;
      test_support::fields_t query;
      int status;
      std::string message;
    } const cases[] {
      {"no rikey", owner, {{"appid", id}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}}, 400, "Missing a required launch parameter"},
      {"no rikeyid", owner, {{"appid", id}, {"rikey", rikey}, {"localAudioPlayMode", "0"}}, 400, "Missing a required launch parameter"},
      {"no audio mode", owner, {{"appid", id}, {"rikey", rikey}, {"rikeyid", "7"}}, 400, "Missing a required launch parameter"},
      {"no application", owner, {{"rikey", rikey}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}}, 400, "Missing a required launch parameter"},
      {"short key", owner, {{"appid", id}, {"rikey", "0011"}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}}, 400,
       "Missing a required launch parameter"},
      {"malformed id", owner, {{"appid", "12x"}, {"rikey", rikey}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}}, 400,
       "Missing a required launch parameter"},
      {"malformed number later", owner, {{"appid", id}, {"rikey", rikey}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}, {"sops", "x"}}, 400,
       "Missing a required launch parameter"},
      {"list only", lister, launch_query(game), 403, ""},
      {"view only, nothing runs", viewer, launch_query(game), 403, ""},
      {"view only, input only", viewer, {{"appuuid", std::string {nvhttp::remote_input_app_uuid}}, {"rikey", rikey}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}}, 403, ""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const auto reply = launch(c.who, c.query);
      EXPECT_EQ(reply.http.status, 200);
      EXPECT_EQ(reply.status(), c.status);
      if (!c.message.empty()) {
        EXPECT_EQ(reply.message(), c.message);
      } else {
        EXPECT_NE(reply.message().find("Launch applications"), std::string::npos) << reply.message();
      }
      EXPECT_EQ(reply.element("resume"), "0");
      EXPECT_EQ(reply.element("sessionUrl0"), "<none>");
      EXPECT_EQ(backend_.prepares.load(), 0);
      expect_rolled_back(c.what);
    }
    EXPECT_FALSE(rtsp_stream::has_pending_launches());
  }

  TEST_F(launch_fixture, a_launch_starts_the_application_and_queues_its_record) {
    // The probe's wait may last while a dialog waits for its user: a console
    // save meanwhile takes the configuration at once.
    std::atomic<int> probes_under_config_lock {0};
    nvhttp::set_launch_services({.display_backend = [this]() -> platf::linux_display::backend_t & { return backend_; },
                                 .compose_private_display = {},
                                 .probe_encoders = [&] {
                                   if (config::config_lock.try_lock()) {
                                     config::config_lock.unlock();
                                   } else {
                                     ++probes_under_config_lock;
                                   }
                                   return 0;
                                 }});
    struct {
      const char *what;
      const char *corever;
      const char *scheme;
    } const cases[] {
      {"plain", nullptr, "rtsp://"},
      {"encrypted", "1", "rtspenc://"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      auto query = launch_query(app_id("Game"));
      if (c.corever) {
        query.push_back({"corever", c.corever});
      }
      backend_.reverts = 0;
      const auto reply = launch(owner, query);
      EXPECT_EQ(reply.status(), 200) << reply.http.body;
      EXPECT_EQ(reply.element("sessionUrl0"), std::string {c.scheme} + "127.0.0.1:" + std::to_string(config_->base_port + 21));
      EXPECT_EQ(reply.element("gamesession"), "1");
      EXPECT_EQ(reply.element("VirtualDisplayDriverReady"), "false");
      EXPECT_EQ(reply.attribute("status_message"), "<none>");
      EXPECT_EQ(proc::proc.running_app_id.load(), app_id("Game"));
      EXPECT_GT(started_sleeping_child(game_seconds), 0);
      EXPECT_TRUE(rtsp_stream::has_pending_launches());
      EXPECT_TRUE(stream::launch_noted.load());
      // An admitted launch keeps its overrides (the client's win over the
      // application's) and its display.
      EXPECT_EQ(config::get_runtime_overrides().at("max_bitrate"), "40000");
      {
        std::shared_lock lock {config::config_lock};
        EXPECT_EQ(config::video.max_bitrate, 40000);
      }
      EXPECT_EQ(backend_.reverts.load(), 0);
      // Ready for the next case: the running game and its pending launch go.
      proc::proc.terminate(false, false, false, false);
      rtsp_stream::stop_sessions(true, false);
      config::clear_runtime_overrides();
      config::apply_config_now();
      EXPECT_TRUE(eventually([] { return sleeping_child(game_seconds) == 0; }));
    }
    EXPECT_EQ(probes_under_config_lock.load(), 0);
  }

  TEST_F(launch_fixture, the_private_display_road_on_this_machine) {
    // The real backend: a record that wants no private display proceeds,
    // one whose application asks for a virtual screen gets the backend's
    // failure and changes nothing. The encoders are taken as working.
    nvhttp::set_launch_services({.display_backend = {}, .compose_private_display = {}, .probe_encoders = [] { return 0; }});
    auto plain = launch_app(owner, app_id("Game"));
    EXPECT_EQ(plain.status(), 200) << plain.http.body;
    EXPECT_GT(started_sleeping_child(game_seconds), 0);
    proc::proc.terminate(false, false, false, false);
    rtsp_stream::stop_sessions(true, false);
    config::clear_runtime_overrides();
    config::apply_config_now();

    auto wanted = launch_app(owner, app_id("Virtual"));
    EXPECT_EQ(wanted.status(), 503);
    EXPECT_EQ(wanted.message(), "No unreserved Linux private display could be connected");
    EXPECT_EQ(wanted.element("gamesession"), "0");
    EXPECT_EQ(wanted.element("sessionUrl0"), "<none>");
    expect_rolled_back("private display wanted");
    EXPECT_FALSE(rtsp_stream::has_pending_launches());
  }

  TEST_F(launch_fixture, every_failure_point_rolls_back) {
    // A stand-in composition that registers the client's desired display
    // the way the real one does, so its withdrawal can be seen.
    const auto register_desired = [](const std::shared_ptr<rtsp_stream::launch_session_t> &session) {
      auto &coordinator = remote_display_topology::coordinator_t::instance();
      std::lock_guard lock {coordinator.mutex};
      auto &client = coordinator.clients[session->unique_id];
      client.desired = true;
      client.desired_generation = ++coordinator.desired_generation_counter;
      session->newly_desired = true;
      session->desired_generation = client.desired_generation;
      return private_display_result_e::ready;
    };
    const auto revoke = [] {
      std::lock_guard lock {nvhttp::client_store_mutex};
      for (auto &record : nvhttp::client_store.named_devices) {
        if (record->uuid == uuid_of(owner)) {
          record->perm = nvhttp::perm_all & ~nvhttp::perm_server_cmd;
        }
      }
    };
    using compose_t = std::function<private_display_result_e(const std::shared_ptr<rtsp_stream::launch_session_t> &)>;
    struct {
      const char *what;
      const char *app;
      compose_t compose;
      bool apply_result;
      int probe;
      bool fill_rtsp;
      int status;
      std::string message;
      bool reverted;  // the display configuration was applied or a private display was asked for
    } const cases[] {
      {"capacity", "Game", [](const auto &) { return private_display_result_e::capacity_exhausted; }, true, 0, false, 409,
       "Remote display capacity is four paired-client identities", false},
      {"compose failed", "Virtual", [&](const auto &s) { register_desired(s); return private_display_result_e::failed; }, true, 0, false, 503,
       "Failed to compose the Linux private streaming displays", true},
      {"malformed verification reply", "Game", [](const auto &) -> private_display_result_e { throw nlohmann::json::type_error::create(302, "type must be boolean", nullptr); },
       true, 0, false, 503, "Failed to compose the Linux private streaming displays", false},
      {"activation failed", "Virtual", register_desired, false, 0, false, 503, "Failed to activate the Linux private streaming display.", true},
      {"encoder probe failed", "Game", register_desired, true, 1, false, 503, "Failed to initialize a video encoder on the selected adapter.", true},
      {"encoder probe still waiting for the portal's user", "Game", register_desired, true, nvhttp::launch_probe_pending, false, 503,
       nvhttp::launch_probe_pending_text, true},
      {"application cannot start", "Broken", register_desired, true, 0, false, -1,
       "Failed to start the specified application: The command /nonexistent/quillmere-program could not run: No such file or directory", true},
      {"screen sharing refused on the host's desktop", "Game", register_desired, true, nvhttp::launch_probe_refused, false, 503,
       nvhttp::launch_probe_refused_text, true},
      {"not found", "", register_desired, true, 0, false, 404, "Cannot find requested application", true},
      {"revoked mid-launch", "Game", [&](const auto &s) { revoke(); return register_desired(s); }, true, 0, false, 403,
       "Paired client authorization was revoked before stream admission", true},
      {"rtsp refused", "Game", register_desired, true, 0, true, 409, "RTSP pending session admission was rejected", true},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      backend_.reverts = 0;
      backend_.apply_result = c.apply_result;
      nvhttp::set_launch_services({.display_backend = [this]() -> platf::linux_display::backend_t & { return backend_; },
                                   .compose_private_display = c.compose,
                                   .probe_encoders = [probe = c.probe] { return probe; }});
      if (c.fill_rtsp) {
        // A plaintext launch already waits for this source address.
        auto waiting = std::make_shared<rtsp_stream::launch_session_t>();
        waiting->id = 4242;
        waiting->client_address = "127.0.0.1";
        ASSERT_TRUE(rtsp_stream::queue_launch_session(waiting));
      }
      const auto reply = launch_app(owner, *c.app ? app_id(c.app) : 999);
      EXPECT_EQ(reply.status(), c.status) << reply.http.body;
      EXPECT_EQ(reply.message(), c.message);
      EXPECT_EQ(reply.element("gamesession"), "0");
      const bool admitted_reply = c.status == 403 || c.fill_rtsp;
      EXPECT_EQ(reply.element("sessionUrl0") != "<none>", admitted_reply);
      expect_rolled_back(c.what);
      {
        auto &coordinator = remote_display_topology::coordinator_t::instance();
        std::lock_guard lock {coordinator.mutex};
        EXPECT_FALSE(coordinator.clients.contains(uuid_of(owner))) << "the desired display is withdrawn";
      }
      EXPECT_EQ(backend_.reverts.load() > 0, c.reverted);
      rtsp_stream::stop_sessions(true, false);
      EXPECT_FALSE(rtsp_stream::has_pending_launches());
      nvhttp_test::install_clients([] {
        std::vector<crypto::p_named_cert_t> records;
        for (int i = 0; i < client_count; ++i) {
          const auto who = static_cast<client_e>(i);
          auto record = nvhttp_test::make_record(uuid_of(who), "client" + std::to_string(i), identity(who).cert_pem(), client_perm[i]);
          record->config_overrides = {{"max_bitrate", std::to_string(40000 + i)}};
          records.push_back(record);
        }
        return records;
      }());
    }
  }

  // A launch refused at admission ends the application it started: its
  // undo commands run with the configuration lock let go, so a save
  // meanwhile is not held behind them.
  TEST_F(launch_fixture, undo_commands_of_a_launch_refused_at_admission_hold_no_configuration_lock) {
    nvhttp::set_launch_services({.display_backend = [this]() -> platf::linux_display::backend_t & { return backend_; },
                                 .compose_private_display = {},
                                 .probe_encoders = [] { return 0; }});
    const auto started = apps_->dir / "undo-started";
    const auto hold = apps_->dir / "undo-hold.fifo";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    const auto undo = "sh -c \"echo > " + started.string() + "; read x < " + hold.string() + "\"";
    apps_->load(nlohmann::json::array({{{"name", "Undone"},
                                        {"uuid", uuid_for(905)},
                                        {"cmd", "sleep " + std::to_string(game_seconds)},
                                        {"auto-detach", false},
                                        {"exit-timeout", 0},
                                        {"exclude-global-prep-cmd", true},
                                        {"prep-cmd", nlohmann::json::array({{{"do", "true"}, {"undo", undo}}})}}}));
    // A plaintext launch already waits for this source address.
    auto waiting = std::make_shared<rtsp_stream::launch_session_t>();
    waiting->id = 4244;
    waiting->client_address = "127.0.0.1";
    ASSERT_TRUE(rtsp_stream::queue_launch_session(waiting));
    auto replied = std::async(std::launch::async, [&] { return launch_app(owner, app_id("Undone")); });
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); })) << "the undo command never ran";
    auto saved = std::async(std::launch::async, [] {
      std::unique_lock lock {config::config_lock};
    });
    EXPECT_EQ(saved.wait_for(10s), std::future_status::ready) << "the undo command runs under the configuration lock";
    { std::ofstream {hold} << "go\n"; }
    ASSERT_EQ(replied.wait_for(30s), std::future_status::ready) << "the launch did not wind down within 30 s of its undo";
    const auto reply = replied.get();
    EXPECT_EQ(reply.status(), 409) << reply.http.body;
    EXPECT_EQ(reply.message(), "RTSP pending session admission was rejected");
    expect_rolled_back("refused at admission");
    rtsp_stream::stop_sessions(true, false);
  }

  TEST_F(launch_fixture, a_failed_rejoin_leaves_the_running_game_alone) {
    // Another client's game runs; this caller's launch of the built-in
    // Remote Input entry re-joins it and is refused at RTSP admission.
    write_config(true);
    config::apply_config_now();
    load_apps(true);
    ASSERT_EQ(launch_app(other, app_id("Game")).status(), 200);
    const auto game_pid = started_sleeping_child(game_seconds);
    ASSERT_GT(game_pid, 0);
    rtsp_stream::stop_sessions(true, false);
    auto waiting = std::make_shared<rtsp_stream::launch_session_t>();
    waiting->id = 4243;
    waiting->client_address = "127.0.0.1";
    ASSERT_TRUE(rtsp_stream::queue_launch_session(waiting));

    const auto reply = launch(viewer, {{"appuuid", std::string {nvhttp::remote_input_app_uuid}}, {"rikey", rikey}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}});
    EXPECT_EQ(reply.status(), 409) << reply.http.body;
    EXPECT_EQ(reply.message(), "RTSP pending session admission was rejected");
    EXPECT_EQ(proc::proc.running_app_id.load(), app_id("Game"));
    EXPECT_EQ(sleeping_child(game_seconds), game_pid);
  }

  TEST_F(launch_fixture, how_did_you_get_here_runs_the_abort_handling) {
    backend_.reverts = 0;
    const auto reply = launch_app(owner, 0);
    EXPECT_EQ(reply.status(), 403);
    EXPECT_EQ(reply.message(), "How did you get here?");
    EXPECT_EQ(reply.element("gamesession"), "0");
    EXPECT_EQ(backend_.prepares.load(), 1);
    EXPECT_GT(backend_.reverts.load(), 0) << "the applied display configuration is reverted after the reply";
    expect_rolled_back("appid 0");
  }

  TEST_F(launch_fixture, terminate_entry_ends_the_game) {
    const auto terminate = proc::terminate_app_id.load();
    ASSERT_GT(terminate, 0);
    // Also when nothing runs.
    auto idle = launch_app(owner, terminate);
    EXPECT_EQ(idle.status(), 410);
    EXPECT_EQ(idle.message(), "App terminated.");
    ASSERT_EQ(launch_app(owner, app_id("Game")).status(), 200);
    ASSERT_GT(started_sleeping_child(game_seconds), 0);
    auto reply = launch(owner, {{"appuuid", std::string {nvhttp::terminate_app_uuid}}, {"rikey", rikey}, {"rikeyid", "7"}, {"localAudioPlayMode", "0"}});
    EXPECT_EQ(reply.status(), 410);
    EXPECT_EQ(reply.element("resume"), "0");
    EXPECT_LE(proc::proc.running_app_id.load(), 0);
    EXPECT_TRUE(eventually([] { return sleeping_child(game_seconds) == 0; }));
  }

  TEST_F(launch_fixture, a_second_launch_while_streaming_keeps_the_overrides) {
    // The first stream pinned the adapter; a stream is active from now on,
    // and a second client joins it input only.
    write_config(true);
    config::apply_config_now();
    load_apps(true);
    ASSERT_EQ(launch_app(owner, app_id("Game")).status(), 200);
    rtsp_stream::stop_sessions(true, false);
    stream::activity_probes_t probes;
    probes.running_sessions = [] { return true; };
    stream::set_activity_probes(probes);
    struct {
      const char *what;
      std::string adapter;
      int status;
    } const cases[] {
      {"same adapter", "", 200},
      {"another adapter", "/dev/dri/renderD129", 400},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        for (auto &record : nvhttp::client_store.named_devices) {
          if (record->uuid == uuid_of(other)) {
            record->config_overrides = c.adapter.empty() ? decltype(record->config_overrides) {} :
                                                           decltype(record->config_overrides) {{"adapter_name", c.adapter}};
          }
        }
      }
      const auto reply = launch(other, {{"appuuid", std::string {nvhttp::remote_input_app_uuid}}, {"rikey", rikey}, {"rikeyid", "8"}, {"localAudioPlayMode", "0"}});
      EXPECT_EQ(reply.status(), c.status) << reply.http.body;
      if (c.status == 400) {
        EXPECT_EQ(reply.message(), "Another stream is active with a different capture adapter selection");
      }
      EXPECT_EQ(config::get_runtime_overrides().at("max_bitrate"), "40000") << "the first stream's overrides stay";
      rtsp_stream::stop_sessions(true, false);
    }
  }

  TEST(launch_session_url, address_forms) {
    struct {
      const char *local;
      const char *scheme;
      std::string url;
    } const cases[] {
      {"127.0.0.1", "rtsp://", "rtsp://127.0.0.1:"},
      {"::ffff:10.0.0.2", "rtspenc://", "rtspenc://10.0.0.2:"},
      {"::1", "rtsp://", "rtsp://[::1]:"},
      {"fe80::1%eth0", "rtsp://", "rtsp://[fe80::1]:"},
    };
    for (const auto &c : cases) {
      rtsp_stream::launch_session_t session;
      session.url_scheme = c.scheme;
      http::server::request_t request;
      request.local.address = c.local;
      EXPECT_EQ(nvhttp::session_url(session, request), c.url + std::to_string(net::map_port(net::port_rtsp))) << c.local;
    }
  }

}  // namespace
