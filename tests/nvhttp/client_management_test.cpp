// Paired-client management: the client list and the stored layout, revoking
// a client's runtime, unpairing against the store, the state file, pending
// launches and a real running application, and /unpair on both servers.
#include "nvhttp/client_management.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/log_capture.h"
#include "nvhttp/host_identity.h"
#include "session/remote_ownership.h"
#include "nvhttp_fixture.h"
#include "proc/proc_fixture.h"
#include "rtsp/rtsp.h"
#include "session/launch_session.h"

namespace {

  namespace fs = std::filesystem;
  using json = nlohmann::json;
  using namespace std::chrono_literals;
  using nvhttp_test::make_record;
  using nvhttp_test::uuid_for;

  const test_support::tls_identity_t &identity(int n) {
    static const std::vector<test_support::tls_identity_t> ids = [] {
      std::vector<test_support::tls_identity_t> out;
      for (int i = 0; i < 3; ++i) {
        out.push_back(test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"}));
      }
      return out;
    }();
    return ids.at(static_cast<std::size_t>(n));
  }

  std::vector<std::string> store_uuids() {
    std::vector<std::string> out;
    for (const auto &record : nvhttp::snapshot_client_store().named_devices) {
      out.push_back(record->uuid);
    }
    return out;
  }

  std::vector<std::string> chain_uuids() {
    std::lock_guard lock {nvhttp::client_store_mutex};
    std::vector<std::string> out;
    for (const auto &[record, store] : nvhttp::client_cert_chain) {
      out.push_back(record->uuid);
    }
    return out;
  }

  std::string slurp(const std::string &path) {
    std::ifstream in {path, std::ios::binary};
    return {std::istreambuf_iterator<char> {in}, {}};
  }

  std::vector<std::string> file_uuids(const std::string &path) {
    std::vector<std::string> out;
    const auto doc = json::parse(slurp(path));
    for (const auto &client : doc["root"]["named_devices"]) {
      out.push_back(client["uuid"].get<std::string>());
    }
    return out;
  }

  // A pending launch of the client, kept well past the test's run.
  bool queue_launch(std::uint32_t id, const std::string &client) {
    auto launch = std::make_shared<rtsp_stream::launch_session_t>();
    launch->id = id;
    launch->unique_id = client;
    launch->client_address = "127.0.0." + std::to_string(id);
    return rtsp_stream::queue_launch_session(std::move(launch));
  }

  // Whether the client still had a pending launch (which this drops).
  bool had_pending_launch(const std::string &client) {
    return rtsp_stream::stop_client_sessions(client).stopped_any;
  }

  // While alive, no file of this process may grow past 0 bytes, so every
  // state-file write fails the way a full disk makes it fail. (The tests run
  // as root, which permission bits would not stop.)
  class unwritable_files_t {
  public:
    unwritable_files_t() {
      ::getrlimit(RLIMIT_FSIZE, &saved_);
      previous_signal_ = ::signal(SIGXFSZ, SIG_IGN);
      rlimit none = saved_;
      none.rlim_cur = 0;
      ok_ = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
    }

    ~unwritable_files_t() {
      ::setrlimit(RLIMIT_FSIZE, &saved_);
      ::signal(SIGXFSZ, previous_signal_);
    }

    unwritable_files_t(const unwritable_files_t &) = delete;
    unwritable_files_t &operator=(const unwritable_files_t &) = delete;

    bool ok() const { return ok_; }

  private:
    rlimit saved_ {};
    sighandler_t previous_signal_ = SIG_DFL;
    bool ok_ = false;
  };
  // ---- the list and the layout ----

  TEST(client_list, fields_and_connected_marks) {
    auto full = make_record(uuid_for(1), "Phone", "pem", 0x00000100);
    full->display_mode = "1920x1080x60";
    full->hdr_profile = "hdr10";
    full->output_name_override = "DP-1";
    full->virtual_display_mode = "per_client";
    full->virtual_display_layout = "extended";
    full->enable_legacy_ordering = false;
    full->allow_client_commands = false;
    full->always_use_virtual_display = true;
    full->prefer_10bit_sdr = true;
    full->last_seen = 1700000000;
    full->config_overrides = {{"zeta", "2"}, {"alpha", "1"}};
    full->do_cmds = {{"echo on", true}};
    full->undo_cmds = {{"echo off", false}};
    auto plain = make_record(uuid_for(11), "Tablet", "pem");
    auto twin = make_record(uuid_for(1), "Twin", "pem");

    const json expected_full = json::parse(R"({
      "name": "Phone", "uuid": ")" + uuid_for(1) + R"(", "display_mode": "1920x1080x60", "hdr_profile": "hdr10",
      "output_name_override": "DP-1", "virtual_display_mode": "per_client", "virtual_display_layout": "extended",
      "perm": 256, "enable_legacy_ordering": false, "allow_client_commands": false, "always_use_virtual_display": true,
      "prefer_10bit_sdr": true, "last_seen": 1700000000, "config_overrides": {"alpha": "1", "zeta": "2"},
      "do": [{"cmd": "echo on", "elevated": true}], "undo": [{"cmd": "echo off", "elevated": false}], "connected": false})");
    // Optional keys are absent, not empty.
    const json expected_plain = json::parse(R"({
      "name": "Tablet", "uuid": ")" + uuid_for(11) + R"(", "display_mode": "", "output_name_override": "",
      "virtual_display_mode": "", "virtual_display_layout": "", "perm": 119480064, "enable_legacy_ordering": true,
      "allow_client_commands": true, "always_use_virtual_display": false, "prefer_10bit_sdr": false, "connected": false})");

    nvhttp::client_store_t store;
    store.named_devices = {full, plain};
    auto listed = nvhttp::client_list_json(store, {});
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], expected_full);
    EXPECT_EQ(listed[1], expected_plain);
    EXPECT_NE(listed.dump().find(R"("config_overrides":{"alpha":"1","zeta":"2"})"), std::string::npos);

    struct case_t {
      const char *what;
      std::vector<crypto::p_named_cert_t> records;
      std::vector<std::string> sessions;
      std::vector<bool> connected;
    };
    const case_t cases[] {
      {"two sessions of one client", {full, plain}, {uuid_for(1), uuid_for(1)}, {true, false}},
      {"sessions of both and of a stranger", {full, plain}, {uuid_for(9), uuid_for(11), uuid_for(1)}, {true, true}},
      {"one session marks one of two records", {full, twin, plain}, {uuid_for(1)}, {true, false, false}},
      {"two sessions mark both records", {full, twin, plain}, {uuid_for(1), uuid_for(1)}, {true, true, false}},
      {"uuid compared exactly", {plain}, {"0000000b-0000-4000-8000-00000000000b"}, {false}},
    };
    for (const auto &c : cases) {
      store.named_devices = c.records;
      auto clients = nvhttp::client_list_json(store, c.sessions);
      ASSERT_EQ(clients.size(), c.connected.size()) << c.what;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        EXPECT_EQ(clients[i]["connected"], c.connected[i]) << c.what << " #" << i;
        EXPECT_EQ(clients[i]["name"], c.records[i]->name) << c.what << " keeps store order";
      }
    }

    nvhttp_test::install_clients({plain, full});
    EXPECT_EQ(nvhttp::get_all_clients(), json::array({expected_plain, expected_full}));
    nvhttp_test::clear_clients();
  }

  TEST(client_list, stored_layout_reads_back_sanitized) {
    const std::string valid =
      R"({"placements":{"client-a":{"alignment":"center","anchor_id":"DP-1","anchor_kind":"physical","edge":"right","gap_px":10}},"version":1})";
    const json empty = json::parse(nvhttp::empty_remote_display_layout);
    const struct {
      const char *what;
      std::string text;
      json expected;
    } cases[] {
      {"valid layout", valid, json::parse(valid)},
      {"empty layout", std::string {nvhttp::empty_remote_display_layout}, empty},
      {"not JSON", "{placements", empty},
      {"empty text", "", empty},
      {"wrong version", R"({"version":2,"placements":{}})", empty},
      {"bad placement", R"({"version":1,"placements":{"a":{"edge":"up"}}})", empty},
      {"an array", "[]", empty},
    };
    for (const auto &c : cases) {
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        nvhttp::client_store.remote_display_layout = c.text;
      }
      EXPECT_EQ(nvhttp::load_client_display_layout(), c.expected) << c.what;
    }
    std::lock_guard lock {nvhttp::client_store_mutex};
    nvhttp::client_store.remote_display_layout = std::string {nvhttp::empty_remote_display_layout};
  }

  // ---- unpair and revoke ----

  // Paired clients loaded from a real state file, pending launches, and a
  // real running application.
  class client_management: public testing::Test {
  protected:
    void SetUp() override {
      config_.emplace("nvhttp-clients");
      config_->set_fresh(false);
      http::new_identity_created = false;
      nvhttp::durable_state_available = false;
      nvhttp_test::clear_clients();
      apps_.emplace("nvhttp-clients-apps");
      {
        std::unique_lock lock {config::config_lock};
        saved_ping_timeout_ = config::stream.ping_timeout;
        config::stream.ping_timeout = 600000;
      }
      rtsp_stream::stop_sessions(true, false);
    }

    void TearDown() override {
      rtsp_stream::stop_sessions(true, false);
      {
        std::unique_lock lock {config::config_lock};
        config::stream.ping_timeout = saved_ping_timeout_;
      }
      for (int n : {10, 11}) {
        nvhttp::remote_ownership_clear_client(uuid_for(n));
      }
      nvhttp::set_remote_monitor_hooks({});
      apps_.reset();
      nvhttp_test::clear_clients();
      nvhttp::durable_state_available = false;
      config_.reset();
    }

    const std::string &state_path() const { return config::nvhttp.file_state; }

    // Writes the state file with these clients (identity n for uuid_for(10 + n)) and loads it.
    void load_paired(const std::vector<int> &clients) {
      json named = json::array();
      for (int n : clients) {
        named.push_back({{"uuid", uuid_for(10 + n)}, {"cert", identity(n).cert_pem()}, {"name", "client" + std::to_string(n)}});
      }
      std::ofstream {state_path()} << json {{"root", {{"uniqueid", uuid_for(100)}, {"named_devices", named}}}}.dump(4);
      fs::remove(state_path() + ".bak");
      ASSERT_TRUE(nvhttp::load_state());
    }

    // Starts "sleep 617" as the running application; its pid.
    pid_t start_app() {
      apps_->load(json::array({{{"uuid", "11111111-2222-4333-8444-555555555555"}, {"name", "Game"}, {"cmd", "sleep 617"}, {"auto-detach", false}}}));
      auto app = proc::find_app_by_uuid("0", "11111111-2222-4333-8444-555555555555");
      EXPECT_TRUE(app);
      auto session = std::make_shared<rtsp_stream::launch_session_t>();
      session->unique_id = uuid_for(10);
      EXPECT_EQ(proc::proc.launch_app(app.value_or(proc::ctx_t {}), session), 0);
      EXPECT_GT(proc::proc.running(), 0);
      return proc_test::started_child("sleep", "617", nvhttp_test::wait_limit);
    }

    std::optional<nvhttp_test::server_config_t> config_;
    std::optional<proc_test::app_dir_t> apps_;
    std::int64_t saved_ping_timeout_ = 0;
  };

  TEST_F(client_management, unpair_table) {
    enum class state_e { durable, unavailable, fresh };
    struct case_t {
      const char *what;
      std::vector<int> paired;
      std::string target;
      state_e state;
      bool result;
      std::vector<std::string> remaining;
      bool app_runs_after;
    };
    const case_t cases[] {
      {"the last client", {0}, uuid_for(10), state_e::durable, true, {}, false},
      {"one of two", {0, 1}, uuid_for(10), state_e::durable, true, {uuid_for(11)}, true},
      {"the second of two", {0, 1}, uuid_for(11), state_e::durable, true, {uuid_for(10)}, true},
      {"unknown uuid", {0, 1}, uuid_for(12), state_e::durable, false, {uuid_for(10), uuid_for(11)}, true},
      {"uuid in other letter case", {0, 1}, "0000000a-0000-4000-8000-00000000000a", state_e::durable, false,
       {uuid_for(10), uuid_for(11)}, true},
      {"empty uuid", {0}, "", state_e::durable, false, {uuid_for(10)}, true},
      {"durable state unavailable", {0}, uuid_for(10), state_e::unavailable, false, {uuid_for(10)}, true},
      {"fresh state (-1): only in memory", {0}, uuid_for(10), state_e::fresh, true, {}, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      load_paired(c.paired);
      if (c.state == state_e::unavailable) {
        nvhttp::durable_state_available = false;
      } else if (c.state == state_e::fresh) {
        config_->set_fresh(true);
        nvhttp::durable_state_available = false;
      }
      const auto file_before = slurp(state_path());
      std::vector<std::string> paired_uuids;
      for (int n : c.paired) {
        paired_uuids.push_back(uuid_for(10 + n));
        ASSERT_TRUE(queue_launch(static_cast<std::uint32_t>(n + 1), uuid_for(10 + n)));
      }
      const pid_t child = start_app();
      ASSERT_GT(child, 0);

      test_support::log_capture_t logs {0, "nvhttp-unpair-log"};
      EXPECT_EQ(nvhttp::unpair_client(c.target), c.result);
      // The application's end runs apart; its own limits bound the wait.
      proc::proc.join_end();
      logs.stop();

      EXPECT_EQ(store_uuids(), c.remaining);
      EXPECT_EQ(chain_uuids(), c.remaining) << "a removed client's certificate no longer verifies";
      if (c.state == state_e::durable) {
        EXPECT_EQ(file_uuids(state_path()), c.remaining);
      } else {
        EXPECT_EQ(slurp(state_path()), file_before) << "nothing written";
      }
      EXPECT_EQ(logged(logs, "Error: Refusing to remove pairing state because durable state is unavailable."),
                c.state == state_e::unavailable);
      // The removed client's pending launch went with it; the others stay.
      for (const auto &uuid : paired_uuids) {
        const bool removed = c.result && uuid == c.target;
        EXPECT_EQ(had_pending_launch(uuid), !removed) << uuid;
      }
      EXPECT_EQ(proc::proc.running() > 0, c.app_runs_after);
      EXPECT_EQ(::kill(child, 0) == 0, c.app_runs_after) << "the child process itself";

      proc::proc.terminate(false, false, false, false);
      config_->set_fresh(false);
    }
  }

  TEST_F(client_management, failed_save_keeps_the_client_paired) {
    load_paired({0, 1});
    ASSERT_TRUE(queue_launch(1, uuid_for(10)));
    const pid_t child = start_app();
    ASSERT_GT(child, 0);
    const std::vector<std::string> both {uuid_for(10), uuid_for(11)};

    {
      unwritable_files_t unwritable;
      ASSERT_TRUE(unwritable.ok());
      EXPECT_FALSE(nvhttp::unpair_client(uuid_for(10)));
    }
    // Nothing was ended and the store agrees with the file, in order.
    EXPECT_EQ(store_uuids(), both);
    EXPECT_EQ(chain_uuids(), both);
    EXPECT_EQ(file_uuids(state_path()), both);
    EXPECT_GT(proc::proc.running(), 0);
    EXPECT_EQ(::kill(child, 0), 0);

    // What a restart reads is what the host kept.
    ASSERT_TRUE(nvhttp::load_state());
    EXPECT_EQ(store_uuids(), both);

    // Once the disk takes writes again the same unpair goes through.
    EXPECT_TRUE(nvhttp::unpair_client(uuid_for(10)));
    EXPECT_EQ(file_uuids(state_path()), std::vector<std::string> {uuid_for(11)});
    EXPECT_FALSE(had_pending_launch(uuid_for(10)));
  }

  TEST_F(client_management, revoke_ends_only_that_clients_runtime) {
    load_paired({0, 1});
    const auto a = uuid_for(10);
    const auto b = uuid_for(11);
    ASSERT_TRUE(queue_launch(1, a));
    ASSERT_TRUE(queue_launch(2, a));
    ASSERT_TRUE(queue_launch(3, b));
    nvhttp::peer_identity_cache.put("127.0.0.1:5000#1", {a, "client0"});
    nvhttp::peer_identity_cache.put("127.0.0.1:5001#2", {a, "client0"});
    nvhttp::peer_identity_cache.put("127.0.0.1:5002#3", {b, "client1"});
    nvhttp::remote_ownership_record(a, nvhttp::remote_kind_input, 5);
    nvhttp::remote_ownership_record(a, nvhttp::remote_kind_monitor, 6);
    nvhttp::remote_ownership_record(b, nvhttp::remote_kind_input, 7);
    std::vector<std::string> disconnected;
    nvhttp::remote_monitor_hooks_t hooks;
    hooks.disconnect = [&](std::string_view uuid) {
      disconnected.emplace_back(uuid);
    };
    nvhttp::set_remote_monitor_hooks(std::move(hooks));
    const auto file_before = slurp(state_path());

    nvhttp::revoke_client_runtime(a);

    EXPECT_EQ(store_uuids(), (std::vector<std::string> {a, b})) << "the store is not touched";
    EXPECT_EQ(slurp(state_path()), file_before);
    EXPECT_FALSE(nvhttp::peer_identity_cache.find("127.0.0.1:5000#1"));
    EXPECT_FALSE(nvhttp::peer_identity_cache.find("127.0.0.1:5001#2"));
    EXPECT_TRUE(nvhttp::peer_identity_cache.find("127.0.0.1:5002#3"));
    EXPECT_EQ(disconnected, std::vector<std::string> {a});
    EXPECT_FALSE(nvhttp::remote_ownership_find(a, nvhttp::remote_kind_input));
    EXPECT_FALSE(nvhttp::remote_ownership_find(a, nvhttp::remote_kind_monitor));
    EXPECT_EQ(nvhttp::remote_ownership_find(b, nvhttp::remote_kind_input).value_or(0), 7u);
    EXPECT_FALSE(had_pending_launch(a));
    EXPECT_TRUE(had_pending_launch(b));
    nvhttp::peer_identity_cache.clear();
  }

  // ---- /unpair over the wire ----

  class unpair_route: public testing::Test {
  protected:
    void SetUp() override {
      config_.emplace("nvhttp-unpair");
      nvhttp_test::install_clients({make_record(uuid_for(1), "alice", identity(0).cert_pem()),
                                    make_record(uuid_for(2), "bob", identity(1).cert_pem()),
                                    make_record(uuid_for(3), "carol", identity(2).cert_pem(), 0)});
      server_.emplace(*config_);
      ASSERT_TRUE(server_->ready());
    }

    void TearDown() override {
      server_.reset();
      nvhttp_test::clear_clients();
      config_.reset();
    }

    std::optional<nvhttp_test::server_config_t> config_;
    std::optional<nvhttp_test::running_gamestream_t> server_;
  };

  TEST_F(unpair_route, only_the_verified_client_removes_itself) {
    const std::vector<std::string> everyone {uuid_for(1), uuid_for(2), uuid_for(3)};
    struct case_t {
      const char *what;
      bool tls;
      const test_support::tls_identity_t *who;
      const char *path;
      std::string uniqueid;
      std::string status_code;
      std::string unpaired;  // "" when the reply has no such element
      std::vector<std::string> remaining;
    };
    const case_t cases[] {
      {"plain HTTP naming a paired client", false, nullptr, "/unpair", uuid_for(1), "200", "0", everyone},
      {"plain HTTP without a uniqueid", false, nullptr, "/unpair/", "", "200", "0", everyone},
      {"disabled client", true, &identity(2), "/unpair", uuid_for(3), "401", "", everyone},
      {"client naming another client", true, &identity(0), "/unpair", uuid_for(2), "200", "1", {uuid_for(2), uuid_for(3)}},
      {"the same certificate again", true, &identity(0), "/unpair", uuid_for(1), "401", "", {uuid_for(2), uuid_for(3)}},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const auto port = c.tls ? config_->https_port() : config_->http_port();
      test_support::fields_t query;
      if (!c.uniqueid.empty()) {
        query.emplace_back("uniqueid", c.uniqueid);
      }
      auto reply = test_support::gamestream_get(port, c.tls, c.who, c.path, query);
      EXPECT_EQ(reply.status, 200);
      auto doc = test_support::parse_xml(reply.body);
      ASSERT_TRUE(doc.ok) << reply.body;
      EXPECT_EQ(doc.root.name, "root");
      ASSERT_TRUE(doc.root.attribute("status_code"));
      EXPECT_EQ(*doc.root.attribute("status_code"), c.status_code);
      const auto *unpaired = doc.root.child("unpaired");
      EXPECT_EQ(unpaired ? unpaired->text : std::string {}, c.unpaired) << reply.body;
      EXPECT_EQ(store_uuids(), c.remaining);
    }
    // The client that stayed is still served.
    auto reply = test_support::gamestream_get(config_->https_port(), true, &identity(1), "/serverinfo");
    auto doc = test_support::parse_xml(reply.body);
    ASSERT_TRUE(doc.ok) << reply.body;
    EXPECT_EQ(*doc.root.attribute("status_code"), "200");
  }

}  // namespace
