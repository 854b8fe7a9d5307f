// Shared set-up of the /launch tests: a running GameStream server, paired
// clients with their own TLS identities, an application list whose entries
// start real child processes, a configuration file the launch's hot apply
// re-reads, and stand-ins for the display side and the encoder probe.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/config_file.h"
#include "config/hot_reload.h"
#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "config/session_activity.h"
#include "nvhttp/client_identity.h"
#include "nvhttp/launch.h"
#include "nvhttp/remote_session_actions.h"
#include "session/remote_ownership.h"
#include "nvhttp_fixture.h"
#include "platform/linux/display/topology_coordinator.h"
#include "proc/app_list.h"
#include "proc/proc.h"
#include "proc/proc_fixture.h"
#include "rtsp/rtsp.h"
#include "session/launch_session.h"
#include "support/proc_files.h"

namespace launch_test {

  using namespace std::chrono_literals;
  using nvhttp_test::uuid_for;

  // A display backend that records what the launch asked of it.
  class recording_backend_t: public platf::linux_display::backend_t {
  public:
    platf::linux_display::prepare_result_t prepare_for_stream(rtsp_stream::launch_session_t &session, bool, bool) override {
      ++prepares;
      platf::linux_display::prepare_result_t result;
      result.message = prepare_error;
      result.output_name = prepare_output;
      if (!prepare_error.empty()) {
        session.display_failed = true;
      }
      return result;
    }

    platf::linux_display::capabilities_t capabilities() override {
      platf::linux_display::capabilities_t caps;
      caps.driver_ready = driver_ready;
      return caps;
    }

    bool apply_output_configuration(rtsp_stream::launch_session_t &) override {
      ++applies;
      return apply_result;
    }

    bool revert_now() override {
      ++reverts;
      return true;
    }

    void cancel_scheduled_revert() override {}

    std::optional<std::vector<display_device::EnumeratedDevice>> enumerate_devices(bool) override { return std::nullopt; }

    std::string capture_output_name(const std::string &requested) override { return requested; }

    bool cleanup_private_outputs() override { return true; }

    bool clear_saved_scales() override { return true; }

    void schedule_revert(std::chrono::milliseconds, const std::string &) override {}

    std::atomic<int> prepares {0};
    std::atomic<int> applies {0};
    std::atomic<int> reverts {0};
    std::string prepare_error;
    std::string prepare_output;
    bool apply_result = true;
    bool driver_ready = false;
  };

  // The paired clients of the tests and what each may do.
  enum client_e { owner, other, viewer, lister, disabled, client_count };

  inline constexpr std::uint32_t client_perm[client_count] {
    nvhttp::perm_all,
    nvhttp::perm_all,
    nvhttp::perm_view | nvhttp::perm_list,
    nvhttp::perm_list,
    0,
  };

  inline const test_support::tls_identity_t &identity(client_e who) {
    static const auto identities = nvhttp_test::make_client_identities(client_count);
    return identities[who];
  }

  inline std::string uuid_of(client_e who) {
    return uuid_for(300 + who);
  }

  // The pid of this process's child running "sleep <seconds>", or 0.
  inline pid_t sleeping_child(int seconds) {
    const auto found = test_support::children_running(::getpid(), std::string {"sleep"} + '\0' + std::to_string(seconds));
    return found.empty() ? 0 : found.front();
  }

  // The same for a game just launched, once it shows its command line.
  inline pid_t started_sleeping_child(int seconds) {
    return proc_test::started_child("sleep", std::to_string(seconds), nvhttp_test::wait_limit);
  }

  inline bool eventually(const std::function<bool()> &check, std::chrono::milliseconds limit = nvhttp_test::wait_limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (check()) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return check();
  }

  struct reply_t {
    test_support::http_reply_t http;
    test_support::xml_document_t xml;

    std::string attribute(std::string_view name) const {
      const auto *value = xml.root.attribute(name);
      return value ? *value : std::string {"<none>"};
    }

    int status() const {
      const auto text = attribute("status_code");
      return text == "<none>" ? -999 : std::stoi(text);
    }

    std::string message() const { return attribute("status_message"); }

    std::string element(std::string_view name) const {
      const auto *child = xml.root.child(name);
      return child ? child->text : std::string {"<none>"};
    }
  };

  // The application list: two games, one that cannot start, one that asks
  // for a private display. Each game sleeps for its own number of seconds
  // so the test can find its process.
  inline constexpr int game_seconds = 731;
  inline constexpr int other_game_seconds = 732;
  inline constexpr int virtual_game_seconds = 733;

  class launch_fixture: public testing::Test {
  protected:
    void SetUp() override {
      std::vector<crypto::p_named_cert_t> records;
      for (int i = 0; i < client_count; ++i) {
        const auto who = static_cast<client_e>(i);
        auto record = nvhttp_test::make_record(uuid_of(who), "client" + std::to_string(i), identity(who).cert_pem(), client_perm[i]);
        record->config_overrides = {{"max_bitrate", std::to_string(40000 + i)}};
        records.push_back(record);
      }
      nvhttp_test::install_clients(records);

      config_.emplace("nvhttp-launch");
      apps_.emplace("nvhttp-launch-apps");
      // The machine defaults go in once per process and would replace the
      // configuration file's path at the first apply.
      config::init_defaults();
      saved_config_file_ = config::marrowby.config_file;
      config::marrowby.config_file = config_->dir() + "/quillmere.conf";
      load_apps();
      // Every apply starts from the defaults, whose application list is
      // copied into the test's configuration folder when it is missing.
      saved_packaged_apps_ = config::packaged_apps_path;
      config::packaged_apps_path = (apps_->dir / "apps.json").string();
      std::filesystem::create_directories(platf::application_data_dir());
      write_config(false);
      config::apply_config_now();
      load_apps();

      // The encoders are not under test here: the launch takes a working one
      // as given (the probe itself is tested in the video tests).
      nvhttp::set_launch_services({.display_backend = [this]() -> platf::linux_display::backend_t & { return backend_; }, .compose_private_display = {}, .probe_encoders = [] { return 0; }});
      nvhttp::set_remote_session_clock([this] { return clock_now(); });
      server_.emplace(*config_);
      ASSERT_TRUE(server_->ready());
    }

    void TearDown() override {
      server_.reset();
      proc::proc.terminate(false, false, false, false);
      rtsp_stream::stop_sessions(true, false);
      nvhttp::set_launch_services({});
      nvhttp::set_remote_session_clock({});
      for (int i = 0; i < client_count; ++i) {
        nvhttp::remote_ownership_clear_client(uuid_of(static_cast<client_e>(i)));
        std::lock_guard lock {nvhttp::terminate_confirmations_mutex};
        nvhttp::terminate_confirmations.erase(uuid_of(static_cast<client_e>(i)));
      }
      {
        auto &coordinator = remote_display_topology::coordinator_t::instance();
        std::lock_guard lock {coordinator.mutex};
        coordinator.clients.clear();
      }
      stream::set_activity_probes({});
      config::clear_runtime_overrides();
      config::apply_config_now();
      apps_.reset();
      config::marrowby.config_file = saved_config_file_;
      config::packaged_apps_path = saved_packaged_apps_;
      config_.reset();
      nvhttp_test::clear_clients();
    }

    // Options the server and the launch read; a hot apply starts from them.
    void write_config(bool input_only_mode, const std::string &extra = {}) {
      std::ofstream out {config::marrowby.config_file};
      out << "port = " << config_->base_port << "\n"
          << "address_family = ipv4\nbind_address = 127.0.0.1\n"
          << "cert = " << config_->cert_path << "\npkey = " << config_->key_path << "\n"
          << "file_state = " << config_->dir() << "/marrowby_state.json\n"
          << "kestrabel_file_state = " << config_->dir() << "/kestrabel_state.json\n"
          << "credentials_file = " << config_->dir() << "/marrowby_state.json\n"
          << "file_apps = " << (apps_->dir / "apps.json").string() << "\n"
          << "virtual_display_mode = disabled\nsession_history_enabled = false\nmax_bitrate = 20000\n"
          << "enable_input_only_mode = " << (input_only_mode ? "true" : "false") << "\n"
          << extra;
    }

    void load_apps(bool input_only_mode = false) {
      auto game = [](const char *name, const std::string &uuid, int seconds) {
        return nlohmann::json {{"name", name}, {"uuid", uuid}, {"cmd", "sleep " + std::to_string(seconds)}, {"auto-detach", false}, {"exit-timeout", 0}};
      };
      auto virtual_game = game("Virtual", uuid_for(903), virtual_game_seconds);
      virtual_game["virtual-screen"] = true;
      auto game_with_overrides = game("Game", uuid_for(901), game_seconds);
      game_with_overrides["config-overrides"] = {{"max_bitrate", "30000"}};
      apps_->load(nlohmann::json::array({game_with_overrides, game("Other", uuid_for(902), other_game_seconds), virtual_game,
                                         {{"name", "Broken"}, {"uuid", uuid_for(904)}, {"cmd", "/nonexistent/quillmere-program"}, {"auto-detach", false}}}),
                  input_only_mode);
    }

    static std::int32_t app_id(const std::string &name) {
      for (const auto &app : proc::get_apps()) {
        if (app.name == name) {
          return proc::detail::id_number(app.id);
        }
      }
      ADD_FAILURE() << "no app " << name;
      return 0;
    }

    static test_support::fields_t launch_query(std::int32_t appid) {
      return {{"appid", std::to_string(appid)}, {"rikey", "00112233445566778899AABBCCDDEEFF"}, {"rikeyid", "7"}, {"localAudioPlayMode", "1"}};
    }

    reply_t launch(client_e who, const test_support::fields_t &query) {
      test_support::gamestream_connection_t connection {config_->https_port(), true, &identity(who)};
      EXPECT_TRUE(connection.connected()) << connection.error();
      reply_t reply;
      reply.http = connection.get("/launch", query);
      reply.xml = test_support::parse_xml(reply.http.body);
      EXPECT_TRUE(reply.xml.ok) << reply.http.body;
      return reply;
    }

    reply_t launch_app(client_e who, std::int32_t appid) { return launch(who, launch_query(appid)); }

    // The virtual application of a remote-session action kind.
    reply_t act(client_e who, int kind) { return launch_app(who, 2147483500 + kind); }

    std::chrono::steady_clock::time_point clock_now() {
      return std::chrono::steady_clock::time_point {} + std::chrono::nanoseconds {clock_ns_.load()};
    }

    void advance_clock(std::chrono::nanoseconds by) { clock_ns_ += by.count(); }

    // What a failed launch must have left behind: no application, the
    // configuration without the client's overrides.
    void expect_rolled_back(const std::string &what) {
      SCOPED_TRACE(what);
      EXPECT_LE(proc::proc.running_app_id.load(), 0);
      EXPECT_TRUE(eventually([] { return sleeping_child(game_seconds) == 0 && sleeping_child(virtual_game_seconds) == 0; }));
      EXPECT_TRUE(config::get_runtime_overrides().empty());
      std::shared_lock lock {config::config_lock};
      EXPECT_EQ(config::video.max_bitrate, 20000);
    }

    recording_backend_t backend_;
    std::optional<nvhttp_test::server_config_t> config_;
    std::optional<proc_test::app_dir_t> apps_;
    std::optional<nvhttp_test::running_gamestream_t> server_;
    std::string saved_config_file_;
    std::string saved_packaged_apps_;
    std::atomic<std::int64_t> clock_ns_ {1'000'000'000'000};
  };

}  // namespace launch_test
