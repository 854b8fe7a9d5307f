// /resume and /cancel over real TLS with paired clients and a real running
// child process; the display backend, the private-display composition and
// the encoder probe are stand-ins so each step's outcome can be chosen.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/config_file.h"
#include "config/hot_reload.h"
#include "config/runtime_overrides.h"
#include "config/session_activity.h"
#include "foundation/log_capture.h"
#include "foundation/logging.h"
#include "integration/tray.h"
#include "nvhttp/client_identity.h"
#include "nvhttp/launch.h"
#include "session/remote_ownership.h"
#include "nvhttp_fixture.h"
#include "proc/proc_fixture.h"
#include "rtsp/rtsp.h"
#include "session/launch_session.h"

namespace {

  using namespace std::chrono_literals;
  using nvhttp_test::make_record;
  using nvhttp_test::uuid_for;
  using rtsp_stream::launch_session_t;
  using session_ptr = std::shared_ptr<launch_session_t>;

  const std::string rikey = "00112233445566778899AABBCCDDEEFF";
  const std::string key_query = "rikey=" + rikey + "&rikeyid=1";
  const std::string game_uuid = "B0000000-0000-4000-8000-000000000001";
  const std::string view_text =
    "Permission denied: this device lacks the \"View stream\" permission. Enable it on the host on the Clients page of the Quillmere Web UI.";
  const std::string launch_text =
    "Permission denied: this device lacks the \"Launch applications\" permission. Enable it on the host on the Clients page of the "
    "Quillmere Web UI.";

  enum client_e { owner, other, viewer, launcher, lister, client_count, nobody = client_count };

  constexpr struct {
    const char *name;
    std::uint32_t perm;
  } clients[client_count] {
    {"owner", nvhttp::perm_all},
    {"other", nvhttp::perm_all},
    {"viewer", nvhttp::perm_view},
    {"launcher", nvhttp::perm_launch},
    {"lister", nvhttp::perm_list},
  };

  const test_support::tls_identity_t &identity(client_e who) {
    static const auto identities = nvhttp_test::make_client_identities(client_count);
    return identities[who];
  }

  std::string uuid_of(client_e who) {
    return who == nobody ? std::string {} : uuid_for(300 + who);
  }

  // What the stand-ins answer and what they saw; shared with the handler's
  // thread, so every field is read and written under the mutex.
  struct stand_ins_t {
    std::mutex mutex;
    std::string prepare_error;
    std::string prepare_output;
    bool apply_ok = true;
    bool driver_ready = true;
    int compose_result = 1;
    int probe_result = 0;
    std::function<void()> during_compose;
    int prepares = 0;
    int applies = 0;
    int reverts = 0;
    int cancels = 0;
    int probes = 0;
    int probes_under_config_lock = 0;  // the wait held the configuration
    int composes = 0;
    session_ptr composed;  // the record compose saw last
  };

  stand_ins_t &stand_ins() {
    static stand_ins_t state;
    return state;
  }

  class fake_backend_t: public platf::linux_display::backend_t {
  public:
    platf::linux_display::prepare_result_t prepare_for_stream(launch_session_t &session, bool, bool) override {
      auto &s = stand_ins();
      std::lock_guard lock {s.mutex};
      ++s.prepares;
      platf::linux_display::prepare_result_t result;
      result.message = s.prepare_error;
      result.output_name = s.prepare_output;
      session.private_output_name = s.prepare_output;
      return result;
    }

    platf::linux_display::capabilities_t capabilities() override {
      std::lock_guard lock {stand_ins().mutex};
      return {"stand-in", true, stand_ins().driver_ready, false};
    }

    std::optional<std::vector<display_device::EnumeratedDevice>> enumerate_devices(bool) override { return std::nullopt; }

    std::string capture_output_name(const std::string &requested) override { return requested; }

    bool cleanup_private_outputs() override { return true; }

    bool clear_saved_scales() override { return true; }

    void schedule_revert(std::chrono::milliseconds, const std::string &) override {}

    bool apply_output_configuration(launch_session_t &) override {
      std::lock_guard lock {stand_ins().mutex};
      ++stand_ins().applies;
      return stand_ins().apply_ok;
    }

    bool revert_now() override {
      std::lock_guard lock {stand_ins().mutex};
      ++stand_ins().reverts;
      return true;
    }

    void cancel_scheduled_revert() override {
      std::lock_guard lock {stand_ins().mutex};
      ++stand_ins().cancels;
    }
  };

  std::atomic<bool> stream_active {false};

  // A command line no other process has, so the test can find its child.
  std::string child_argument() {
    return "600." + std::to_string(::getpid());
  }

  // True while a live child of this test runs "sleep <argument>".
  bool child_alive() {
    return proc_test::child_running("sleep", child_argument()) != 0;
  }

  // A child just spawned may not show its command yet.
  bool child_started() {
    return proc_test::started_child("sleep", child_argument()) != 0;
  }

  class resume_cancel: public testing::Test {
  protected:
    void SetUp() override {
      {
        auto &s = stand_ins();
        std::lock_guard lock {s.mutex};
        s.prepare_error.clear();
        s.prepare_output = "Virtual-7";
        s.apply_ok = true;
        s.driver_ready = true;
        s.compose_result = 1;
        s.probe_result = 0;
        s.during_compose = {};
        s.prepares = s.applies = s.reverts = s.cancels = s.probes = s.probes_under_config_lock = s.composes = 0;
        s.composed.reset();
      }
      // Before the test's own settings: the first call installs the
      // defaults into the live records.
      std::filesystem::create_directories(platf::application_data_dir());
      config::init_defaults();
      saved_log_level_ = logging::min_level.load();
      config_.emplace("nvhttp-resume");
      apps_.emplace("nvhttp-resume-apps");
      // A reload copies the packaged list where the default one is missing.
      saved_packaged_apps_ = config::packaged_apps_path;
      config::packaged_apps_path = (apps_->dir / "packaged_apps.json").string();
      proc_test::write_file(config::packaged_apps_path, R"({"version": 2, "apps": []})");
      write_config_file(0);
      std::vector<crypto::p_named_cert_t> records;
      for (int i = 0; i < client_count; ++i) {
        auto who = static_cast<client_e>(i);
        records.push_back(make_record(uuid_of(who), clients[i].name, identity(who).cert_pem(), clients[i].perm));
      }
      nvhttp_test::install_clients(records);
      nvhttp::set_launch_services({
        [] () -> platf::linux_display::backend_t & {
          static fake_backend_t backend;
          return backend;
        },
        [](const session_ptr &session) {
          std::function<void()> during;
          int result;
          {
            auto &s = stand_ins();
            std::lock_guard lock {s.mutex};
            ++s.composes;
            s.composed = session;
            during = s.during_compose;
            result = s.compose_result;
          }
          if (during) {
            during();
          }
          return static_cast<nvhttp::private_display_result_e>(result);
        },
        [] {
          const bool config_free = config::config_lock.try_lock();
          if (config_free) {
            config::config_lock.unlock();
          }
          std::lock_guard lock {stand_ins().mutex};
          ++stand_ins().probes;
          stand_ins().probes_under_config_lock += config_free ? 0 : 1;
          return stand_ins().probe_result;
        },
      });
      stream::activity_probes_t probes;
      probes.running_sessions = [] {
        return stream_active.load();
      };
      stream::set_activity_probes(probes);
      apps_->load(nlohmann::json::array({
        {{"name", "Sleeper"}, {"uuid", game_uuid}, {"cmd", "sleep " + child_argument()}, {"virtual-screen", true}},
      }));
      config::set_runtime_overrides({{"fec_percentage", "30"}});
      server_.emplace(*config_);
      ASSERT_TRUE(server_->ready());
    }

    void TearDown() override {
      server_.reset();
      system_tray::tray_running = false;
      stream_active = false;
      stream::set_activity_probes({});
      nvhttp::set_launch_services({});
      rtsp_stream::stop_sessions(true, false);
      nvhttp::remote_ownership_clear_client(uuid_of(owner));
      nvhttp::remote_ownership_clear_client(uuid_of(other));
      config::clear_runtime_overrides();
      config::set_output_name_override(std::nullopt);
      config::packaged_apps_path = saved_packaged_apps_;
      logging::min_level = saved_log_level_;
      apps_.reset();
      {
        std::unique_lock lock {config::config_lock};
        config::marrowby.config_file.clear();
        config::stream.lan_encryption_mode = 0;
      }
      config_.reset();
      nvhttp_test::clear_clients();
      {
        std::lock_guard lock {stand_ins().mutex};
        stand_ins().composed.reset();
        stand_ins().during_compose = {};
      }
    }

    // The hot reload a resume runs re-reads the configuration file: it keeps
    // what the test servers were started with.
    void write_config_file(int lan_encryption_mode, bool revert_on_disconnect = false) {
      const auto path = config_->dir() + "/quillmere.conf";
      std::ofstream out {path};
      out << "port = " << config_->base_port << "\n"
          << "address_family = ipv4\nbind_address = 127.0.0.1\nmin_log_level = 1\n"
          << "cert = " << config_->cert_path << "\npkey = " << config_->key_path << "\n"
          << "file_state = " << config::nvhttp.file_state << "\nkestrabel_file_state = " << config::nvhttp.kestrabel_file_state << "\n"
          << "credentials_file = " << config::nvhttp.file_state << "\n"
          << "file_apps = " << (apps_->dir / "apps.json").string() << "\n"
          << "lan_encryption_mode = " << lan_encryption_mode << "\n"
          << "dd_config_revert_on_disconnect = " << (revert_on_disconnect ? "true" : "false") << "\n";
      out.close();
      std::unique_lock lock {config::config_lock};
      config::marrowby.config_file = path;
      config::marrowby.min_log_level = 1;
      config::stream.lan_encryption_mode = lan_encryption_mode;
    }

    // Starts the game as `launched_by`'s launch would.
    static void run_game(client_e launched_by, std::uint64_t generation = 0) {
      auto app = proc::find_app_by_uuid("0", game_uuid);
      ASSERT_TRUE(app);
      auto session = std::make_shared<launch_session_t>();
      session->unique_id = uuid_of(launched_by);
      session->desired_generation = generation;
      ASSERT_EQ(proc::proc.launch_app(*app, session), 0);
      ASSERT_TRUE(child_started());
    }

    static std::int32_t game_id() {
      auto app = proc::find_app_by_uuid("0", game_uuid);
      return app ? std::stoi(app->id) : 0;
    }

    test_support::xml_document_t get(client_e who, const std::string &target) {
      test_support::gamestream_connection_t connection {config_->https_port(), true, &identity(who)};
      EXPECT_TRUE(connection.connected()) << connection.error();
      auto reply = connection.request("GET", target);
      EXPECT_EQ(reply.status, 200);
      auto doc = test_support::parse_xml(reply.body);
      EXPECT_TRUE(doc.ok) << reply.body;
      return doc;
    }

    static std::string attribute(const test_support::xml_document_t &doc, const char *name) {
      auto value = doc.root.attribute(name);
      return value ? *value : "<none>";
    }

    static std::string element(const test_support::xml_document_t &doc, const char *name) {
      auto child = doc.root.child(name);
      return child ? child->text : "<none>";
    }

    static bool logged(test_support::log_capture_t &logs, const std::string &fragment) {
      auto lines = logs.lines();
      return std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
        return line.find(fragment) != std::string::npos;
      });
    }

    // Reverts happen after the reply is written: wait a bounded while.
    static int reverts_after_reply(int expected) {
      for (int i = 0; i < 500; ++i) {
        {
          std::lock_guard lock {stand_ins().mutex};
          if (stand_ins().reverts >= expected) {
            break;
          }
        }
        std::this_thread::sleep_for(10ms);
      }
      std::this_thread::sleep_for(50ms);
      std::lock_guard lock {stand_ins().mutex};
      return stand_ins().reverts;
    }

    std::string session_url(const char *scheme) const {
      return std::string {scheme} + "127.0.0.1:" + std::to_string(config_->base_port + 21);
    }

    std::string saved_packaged_apps_;
    int saved_log_level_ = 0;
    std::optional<nvhttp_test::server_config_t> config_;
    std::optional<proc_test::app_dir_t> apps_;
    std::optional<nvhttp_test::running_gamestream_t> server_;
  };

  TEST_F(resume_cancel, resume_refusals) {
    test_support::log_capture_t logs {1, "nvhttp-resume-refusal-log"};
    struct {
      const char *what;
      client_e who;
      bool game_runs;
      std::string query;
      const char *status;
      std::string message;
    } const cases[] {
      {"nothing runs, looked at before the key", owner, false, "", "503", "No running app to resume"},
      {"listing is not viewing", lister, true, key_query, "403", view_text},
      {"no rikey", owner, true, "rikeyid=1", "400", "Missing a required resume parameter"},
      {"no rikeyid", owner, true, "rikey=" + rikey, "400", "Missing a required resume parameter"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      if (c.game_runs && proc::proc.running() <= 0) {
        run_game(owner);
      }
      auto doc = get(c.who, "/resume?" + c.query);
      EXPECT_EQ(attribute(doc, "status_code"), c.status);
      EXPECT_EQ(attribute(doc, "status_message"), c.message);
      EXPECT_EQ(element(doc, "resume"), "0");
      EXPECT_EQ(element(doc, "gamesession"), "<none>");
    }
    EXPECT_TRUE(logged(logs, "Permission ViewApp denied for client [lister]: it lacks the \"View stream\" permission"));

    // While another stream runs on the configured adapter, a caller whose
    // own overrides choose another one is refused and changes nothing.
    config::apply_config_now();
    {
      std::shared_lock lock {config::config_lock};
      config::pin_stream_adapter();
    }
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::client_store.named_devices[owner]->config_overrides = {{"adapter_name", "/dev/dri/renderD129"}};
    }
    stream_active = true;
    auto doc = get(owner, "/resume?" + key_query);
    stream_active = false;
    EXPECT_EQ(attribute(doc, "status_code"), "400");
    EXPECT_EQ(attribute(doc, "status_message"), "Another stream is active with a different capture adapter selection");
    EXPECT_EQ(element(doc, "resume"), "0");
    EXPECT_EQ(config::get_runtime_overrides(), (config::vars_t {{"fec_percentage", "30"}}));
    std::lock_guard lock {stand_ins().mutex};
    EXPECT_EQ(stand_ins().prepares, 0);
    EXPECT_EQ(stand_ins().composes, 0);
    EXPECT_FALSE(rtsp_stream::has_pending_launches());
  }

  // A client with every right, one that may only view and one that may only
  // launch each resume their own game: each gets a display prepared and
  // applied, an encoder check and a queued pending launch.
  TEST_F(resume_cancel, resume_success) {
    test_support::log_capture_t logs {1, "nvhttp-resume-success-log"};
    system_tray::tray_running = true;
    for (client_e who : {owner, viewer, launcher}) {
      SCOPED_TRACE(clients[who].name);
      // Each resumes a game of its own launch: nothing to join.
      proc::proc.terminate(false, false, false, false);
      run_game(who);
      rtsp_stream::stop_sessions(true, false);
      config::set_runtime_overrides({{"fec_percentage", "30"}});
      config::set_output_name_override(std::nullopt);
      auto doc = get(who, "/resume?" + key_query + "&localAudioPlayMode=1&corever=1&uniqueid=" + uuid_of(other));
      EXPECT_EQ(attribute(doc, "status_code"), "200");
      EXPECT_EQ(attribute(doc, "status_message"), "<none>");
      EXPECT_EQ(element(doc, "sessionUrl0"), session_url("rtspenc://"));
      EXPECT_EQ(element(doc, "resume"), "1");
      EXPECT_EQ(element(doc, "gamesession"), "<none>");
      EXPECT_EQ(element(doc, "VirtualDisplayDriverReady"), "true");
      EXPECT_TRUE(rtsp_stream::has_pending_launches());
      EXPECT_TRUE(config::get_runtime_overrides().empty()) << "the resume's own overrides stay for the stream";
      EXPECT_EQ(config::output_name(), "Virtual-7") << "the prepared output stays the capture output";
      auto shown = system_tray::shown_state();
      EXPECT_EQ(shown.icon, "veltra-tray");
      EXPECT_EQ(shown.tooltip, "Quillmere");
      EXPECT_EQ(shown.notification_title, "Client Connected");
      EXPECT_EQ(shown.notification_text, std::string {clients[who].name} + " has connected to the session.");
      EXPECT_FALSE(static_cast<bool>(shown.notification_callback));
      std::lock_guard lock {stand_ins().mutex};
      ASSERT_TRUE(stand_ins().composed);
      const auto &session = *stand_ins().composed;
      EXPECT_EQ(session.unique_id, uuid_of(who)) << "the TLS identity, not the query's uniqueid";
      EXPECT_EQ(session.display_identity, uuid_of(who));
      EXPECT_TRUE(session.host_audio);
      EXPECT_FALSE(session.foreign_owner);
      // Without an appid the record takes the running game's settings, but
      // not its wish for a virtual screen.
      EXPECT_EQ(session.app_id, game_id());
      ASSERT_TRUE(session.app_summary);
      EXPECT_EQ(session.app_summary->name, "Sleeper");
      EXPECT_FALSE(session.private_display_requested);
    }
    EXPECT_TRUE(logged(logs, "Ignoring resume uniqueid for runtime overrides; TLS caller identity is authoritative."));
    std::lock_guard lock {stand_ins().mutex};
    EXPECT_EQ(stand_ins().prepares, 3);
    EXPECT_EQ(stand_ins().applies, 3);
    EXPECT_EQ(stand_ins().probes, 3);
    EXPECT_EQ(stand_ins().probes_under_config_lock, 0);
    EXPECT_EQ(stand_ins().cancels, 3);
    EXPECT_TRUE(child_alive());
  }

  // Joining: a game another client launched, or any game while a stream
  // runs, gets no display of its own and installs no overrides.
  TEST_F(resume_cancel, resume_joins_existing_capture) {
    struct {
      const char *what;
      client_e launched_by;
      std::uint64_t generation;
      bool streaming;
      client_e identity_of;
      bool foreign;
      int prepares;
      int applies_and_probes;
    } const cases[] {
      {"another client's game", other, 5, false, other, true, 0, 1},
      {"own game while a stream runs", owner, 0, true, owner, false, 0, 0},
      {"a game started without a client while a stream runs", nobody, 0, true, owner, false, 0, 0},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      proc::proc.terminate(false, false, false, false);
      run_game(c.launched_by, c.generation);
      config::apply_config_now();
      {
        std::shared_lock lock {config::config_lock};
        config::pin_stream_adapter();
      }
      rtsp_stream::stop_sessions(true, false);
      config::set_runtime_overrides({{"fec_percentage", "30"}});
      {
        std::lock_guard lock {stand_ins().mutex};
        stand_ins().prepares = stand_ins().applies = stand_ins().probes = 0;
      }
      stream_active = c.streaming;
      auto doc = get(owner, "/resume?" + key_query);
      stream_active = false;
      EXPECT_EQ(attribute(doc, "status_code"), "200");
      EXPECT_EQ(element(doc, "sessionUrl0"), session_url("rtsp://"));
      EXPECT_EQ(element(doc, "resume"), "1");
      EXPECT_EQ(config::get_runtime_overrides(), (config::vars_t {{"fec_percentage", "30"}}));
      std::lock_guard lock {stand_ins().mutex};
      EXPECT_EQ(stand_ins().prepares, c.prepares);
      EXPECT_EQ(stand_ins().applies, c.applies_and_probes);
      EXPECT_EQ(stand_ins().probes, c.applies_and_probes);
      ASSERT_TRUE(stand_ins().composed);
      const auto &session = *stand_ins().composed;
      EXPECT_FALSE(session.private_display_requested);
      EXPECT_EQ(session.virtual_display_mode, 0);
      EXPECT_EQ(session.display_identity, uuid_of(c.identity_of));
      EXPECT_EQ(session.foreign_owner, c.foreign);
      EXPECT_EQ(session.joined_running_stream, c.streaming) << "only a running stream is joined";
    }
  }

  // A resume that is refused on the way undoes what it set up: the runtime
  // overrides and the output it installed, and the private display once
  // the display side may have been touched; no pending launch stays.
  TEST_F(resume_cancel, resume_failures_roll_back) {
    const std::string revoked = "Paired client authorization was revoked before stream admission";
    struct {
      const char *what;
      std::function<void(stand_ins_t &)> arrange;
      int lan_encryption_mode;
      bool plaintext_launch_waiting;
      const char *status;
      std::string message;
      const char *resume;
      const char *gamesession;
      bool url;
      int reverts;
      bool fresh_start = false;
    } const cases[] {
      {"display preparation", [](auto &s) { s.prepare_error = "The desktop display could not be woken for streaming"; }, 0, false, "503",
       "The desktop display could not be woken for streaming", "0", "<none>", false, 0},
      {"capacity", [](auto &s) { s.compose_result = 2; }, 0, false, "409", "Remote display capacity is four paired-client identities", "0",
       "<none>", false, 1},
      {"composition", [](auto &s) { s.compose_result = 3; }, 0, false, "503", "Failed to compose the Linux private streaming displays", "0",
       "<none>", false, 1},
      {"private display apply", [](auto &s) { s.apply_ok = false; }, 0, false, "503", "Failed to activate the Linux private streaming display.",
       "0", "<none>", false, 1},
      {"encoder", [](auto &s) { s.probe_result = -1; }, 0, false, "503", "Failed to initialize a video encoder on the selected adapter.", "0",
       "<none>", false, 1},
      {"screen sharing refused", [](auto &s) { s.probe_result = nvhttp::launch_probe_refused; }, 0, false, "503", nvhttp::launch_probe_refused_text,
       "0", "<none>", false, 1},
      {"mandatory encryption", [](auto &) {}, 2, false, "403", "Encryption is mandatory for this host but unsupported by the client", "<none>",
       "0", false, 1},
      {"authorization changed", [](auto &s) {
         s.during_compose = [] {
           std::lock_guard lock {nvhttp::client_store_mutex};
           nvhttp::client_store.named_devices[owner]->perm = nvhttp::perm_all & ~nvhttp::perm_server_cmd;
         };
       },
       0, false, "403", revoked, "0", "0", true, 1},
      {"RTSP refuses", [](auto &) {}, 0, true, "409", "RTSP pending session admission was rejected", "0", "0", true, 1},
      // After the last client left with revert-on-disconnect, a resume
      // without a private display announces its apply and the reply
      // reverts it.
      {"encoder after a fresh start", [](auto &s) { s.probe_result = -1; }, 0, false, "503",
       "Failed to initialize a video encoder on the selected adapter.", "0", "<none>", false, 1, true},
    };
    test_support::log_capture_t logs {1, "nvhttp-resume-rollback-log"};
    run_game(owner);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      nvhttp_test::install_clients([] {
        std::vector<crypto::p_named_cert_t> records;
        for (int i = 0; i < client_count; ++i) {
          auto who = static_cast<client_e>(i);
          records.push_back(make_record(uuid_of(who), clients[i].name, identity(who).cert_pem(), clients[i].perm));
        }
        return records;
      }());
      rtsp_stream::stop_sessions(true, false);
      if (c.plaintext_launch_waiting) {
        auto waiting = std::make_shared<launch_session_t>();
        static std::uint32_t id = 4000000000u;
        waiting->id = ++id;
        waiting->client_address = "127.0.0.1";
        ASSERT_TRUE(rtsp_stream::queue_launch_session(waiting));
      }
      write_config_file(c.lan_encryption_mode, c.fresh_start);
      config::apply_config_now();
      config::set_runtime_overrides({{"fec_percentage", "30"}});
      config::set_output_name_override(std::nullopt);
      {
        auto &s = stand_ins();
        std::lock_guard lock {s.mutex};
        s.prepare_error.clear();
        s.compose_result = 1;
        s.apply_ok = true;
        s.probe_result = 0;
        s.during_compose = {};
        s.reverts = 0;
        c.arrange(s);
      }
      // Naming the game makes the record ask for its virtual screen.
      auto doc = get(owner, "/resume?" + key_query + (c.fresh_start ? "" : "&appid=" + std::to_string(game_id())));
      EXPECT_EQ(attribute(doc, "status_code"), c.status);
      EXPECT_EQ(attribute(doc, "status_message"), c.message);
      EXPECT_EQ(element(doc, "resume"), c.resume);
      EXPECT_EQ(element(doc, "gamesession"), c.gamesession);
      EXPECT_EQ(element(doc, "sessionUrl0"), c.url ? session_url("rtsp://") : "<none>");
      EXPECT_EQ(element(doc, "VirtualDisplayDriverReady"), c.url ? "true" : "<none>");
      EXPECT_EQ(reverts_after_reply(c.reverts), c.reverts);
      EXPECT_EQ(config::get_runtime_overrides(), (config::vars_t {{"fec_percentage", "30"}}));
      EXPECT_NE(config::output_name(), "Virtual-7");
      EXPECT_EQ(rtsp_stream::has_pending_launches(), c.plaintext_launch_waiting) << "a refused resume queues nothing";
    }
    EXPECT_TRUE(child_alive()) << "a refused resume leaves the game running";
    EXPECT_TRUE(logged(logs, "Display helper: applying session display request on normal start/resume for client 'owner'."));
  }

  // A failure thrown mid-way still gets its reply (just the declaration,
  // with the error logged) and every step already taken is undone.
  TEST_F(resume_cancel, resume_that_throws_answers_and_rolls_back) {
    test_support::log_capture_t logs {1, "nvhttp-resume-throw-log"};
    run_game(owner);
    {
      std::lock_guard lock {stand_ins().mutex};
      stand_ins().during_compose = [] {
        throw std::runtime_error {"composition exploded"};
      };
    }
    test_support::gamestream_connection_t connection {config_->https_port(), true, &identity(owner)};
    ASSERT_TRUE(connection.connected()) << connection.error();
    auto reply = connection.request("GET", "/resume?" + key_query + "&appid=" + std::to_string(game_id()));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
    EXPECT_EQ(reverts_after_reply(1), 1) << "the private display is restored";
    EXPECT_EQ(config::get_runtime_overrides(), (config::vars_t {{"fec_percentage", "30"}}));
    EXPECT_FALSE(rtsp_stream::has_pending_launches());
    EXPECT_TRUE(logged(logs, "The resume reply tree is empty because an unexpected exception interrupted the handler"));
    EXPECT_TRUE(logged(logs, "Blocking NVHTTP handler failed: composition exploded"));

    // The admission is free again: the next resume goes through.
    {
      std::lock_guard lock {stand_ins().mutex};
      stand_ins().during_compose = {};
    }
    auto doc = get(owner, "/resume?" + key_query);
    EXPECT_EQ(attribute(doc, "status_code"), "200");
  }

  TEST_F(resume_cancel, launch_naming_the_running_game_is_answered_as_a_game_session) {
    run_game(owner);
    auto doc = get(owner, "/launch?" + key_query + "&localAudioPlayMode=0&appuuid=" + game_uuid);
    EXPECT_EQ(attribute(doc, "status_code"), "200");
    EXPECT_EQ(element(doc, "gamesession"), "1");
    EXPECT_EQ(element(doc, "resume"), "<none>");
    EXPECT_EQ(element(doc, "sessionUrl0"), session_url("rtsp://"));
    EXPECT_TRUE(rtsp_stream::has_pending_launches());
  }

  TEST_F(resume_cancel, cancel_refusals) {
    test_support::log_capture_t logs {1, "nvhttp-cancel-refusal-log"};
    const std::string owner_only = "Only the configured running-game owner may cancel this game while Remote Input or Remote Monitor is active";
    run_game(owner);
    nvhttp::remote_ownership_record(uuid_of(other), nvhttp::remote_kind_input, 7);
    struct {
      client_e who;
      std::string message;
    } const cases[] {
      {viewer, launch_text},
      {lister, launch_text},
      {other, owner_only},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(clients[c.who].name);
      auto doc = get(c.who, "/cancel");
      EXPECT_EQ(attribute(doc, "status_code"), "403");
      EXPECT_EQ(attribute(doc, "status_message"), c.message);
      EXPECT_EQ(element(doc, "cancel"), "0");
      EXPECT_TRUE(child_alive());
    }
    EXPECT_TRUE(logged(logs, "Permission CancelApp denied for client [viewer]: it lacks the \"Launch applications\" permission"));

    // The game's launcher may still end it.
    auto doc = get(owner, "/cancel");
    EXPECT_EQ(attribute(doc, "status_code"), "200");
    EXPECT_EQ(element(doc, "cancel"), "1");
    EXPECT_FALSE(child_alive());
  }

  // The reply comes only once the pending launches are gone and the game
  // has ended; with nothing running, cancel still succeeds.
  TEST_F(resume_cancel, cancel_ends_the_game_before_replying) {
    run_game(other);
    auto waiting = std::make_shared<launch_session_t>();
    waiting->id = 4200000000u;
    waiting->client_address = "127.0.0.9";
    ASSERT_TRUE(rtsp_stream::queue_launch_session(waiting));
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "game running" : "nothing running");
      auto doc = get(launcher, "/cancel");
      EXPECT_EQ(attribute(doc, "status_code"), "200");
      EXPECT_EQ(attribute(doc, "status_message"), "<none>");
      EXPECT_EQ(element(doc, "cancel"), "1");
      EXPECT_FALSE(child_alive());
      EXPECT_LE(proc::proc.running_app_id.load(), 0);
      EXPECT_FALSE(rtsp_stream::has_pending_launches());
    }
  }

}  // namespace
