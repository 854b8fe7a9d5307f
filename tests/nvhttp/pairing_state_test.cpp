// Loading and saving the pairing state through real files: accepted and
// refused documents, the written form, backups and a file removed while the
// host runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "integration/update.h"
#include "nvhttp/host_identity.h"
#include "platform/linux/display/topology_coordinator.h"
#include "nvhttp_fixture.h"

namespace {

  namespace fs = std::filesystem;
  using json = nlohmann::json;

  const std::string &cert(int n) {
    static const std::vector<std::string> pems = [] {
      std::vector<std::string> out;
      for (int i = 0; i < 3; ++i) {
        out.push_back(test_support::make_tls_identity({.common_name = "client" + std::to_string(i)}).cert_pem());
      }
      return out;
    }();
    return pems.at(static_cast<std::size_t>(n));
  }

  json slurp_json(const std::string &path) {
    std::ifstream in {path};
    return json::parse(in);
  }

  class pairing_state: public testing::Test {
  protected:
    void SetUp() override {
      config_.emplace("pair-statefile");
      config_->set_fresh(false);
      http::new_identity_created = false;
      nvhttp::durable_state_available = false;
      nvhttp_test::clear_clients();
      path_ = config::nvhttp.file_state;
    }

    void TearDown() override {
      nvhttp_test::clear_clients();
      nvhttp::durable_state_available = false;
      config_.reset();
    }

    void write(const json &doc, const std::string &path) { std::ofstream {path} << doc.dump(4); }

    json document(json named) {
      return {{"root", {{"uniqueid", nvhttp_test::uuid_for(100)}, {"named_devices", std::move(named)}}}};
    }

    std::optional<nvhttp_test::server_config_t> config_;
    std::string path_;
  };

  TEST_F(pairing_state, load_table) {
    struct case_t {
      const char *what;
      json named;
      bool loads;
      std::uint32_t perm;  // of the first client when it loads
    };
    const std::vector<case_t> cases {
      {"enabled false as text", json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "a"}, {"enabled", "false"}}}), true, 0},
      {"perm cut to the mask", json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "a"}, {"perm", 4294967295u}}}), true, 0x071F1F00},
      {"enabled false", json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "a"}, {"enabled", false}}}), true, 0},
      {"perm as decimal text", json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "a"}, {"perm", "50331648"}}}), true, 0x03000000},
      {"no perm", json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "a"}}}), true, 0x071F1F00},
      {"negative perm", json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "a"}, {"perm", -1}}}), false, 0},
      {"perm with sign", json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "a"}, {"perm", "+5"}}}), false, 0},
      {"duplicate uuid",
       json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "a"}}, {{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(1)}, {"name", "b"}}}), false, 0},
      {"duplicate cert",
       json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "a"}}, {{"uuid", nvhttp_test::uuid_for(2)}, {"cert", cert(0)}, {"name", "a"}}}), false, 0},
      {"empty-string list", "", true, 0},
    };
    for (const auto &c : cases) {
      nvhttp_test::clear_clients();
      write(document(c.named), path_);
      fs::remove(path_ + ".bak");
      EXPECT_EQ(nvhttp::load_state(), c.loads) << c.what;
      if (c.loads && c.named.is_array()) {
        std::lock_guard lock {nvhttp::client_store_mutex};
        EXPECT_EQ(nvhttp::client_store.named_devices.size(), c.named.size()) << c.what;
        if (!nvhttp::client_store.named_devices.empty()) {
          EXPECT_EQ(nvhttp::client_store.named_devices[0]->perm, c.perm) << c.what;
        }
      }
    }
  }

  // Where and when a client paired go round the file; a file from before
  // the host kept them loads with neither; a stamp that is no time is
  // refused as a bad "last_seen" is.
  TEST_F(pairing_state, pairing_address_and_time_round_trip_and_are_optional) {
    const struct {
      const char *what;
      json extra;
      bool loads;
      std::optional<std::int64_t> paired_at;
      std::string address;
    } cases[] {
      {"both", {{"paired_at", 1767052800}, {"paired_address", "192.168.1.20"}}, true, 1767052800, "192.168.1.20"},
      {"a file from before", json::object(), true, std::nullopt, ""},
      {"the time as text", {{"paired_at", "1767052800"}}, true, 1767052800, ""},
      {"a time that is no number", {{"paired_at", "soon"}}, false, std::nullopt, ""},
      {"an address that is no text", {{"paired_address", 7}}, false, std::nullopt, ""},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      nvhttp_test::clear_clients();
      json client {{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "Legacy GameStream Client"}};
      client.update(c.extra);
      write(document(json::array({client})), path_);
      fs::remove(path_ + ".bak");
      ASSERT_EQ(nvhttp::load_state(), c.loads);
      if (!c.loads) {
        continue;
      }
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        ASSERT_EQ(nvhttp::client_store.named_devices.size(), 1u);
        EXPECT_EQ(nvhttp::client_store.named_devices[0]->paired_at, c.paired_at);
        EXPECT_EQ(nvhttp::client_store.named_devices[0]->paired_address, c.address);
      }
      ASSERT_TRUE(nvhttp::save_state());
      const auto written = slurp_json(path_)["root"]["named_devices"][0];
      EXPECT_EQ(written.contains("paired_at"), c.paired_at.has_value()) << written.dump();
      if (c.paired_at) {
        EXPECT_EQ(written["paired_at"], *c.paired_at);
      }
      EXPECT_EQ(written.value("paired_address", ""), c.address);
    }
  }

  TEST_F(pairing_state, save_writes_fields_once_per_certificate) {
    // Two records with one certificate are refused on load; build them in
    // memory to see the writer keep the first.
    write(document(json::array()), path_);
    ASSERT_TRUE(nvhttp::load_state());
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      for (auto [n, c, name, perm] : {std::tuple {1, 0, "Phone", 0u}, {2, 0, "Copy", 7u}, {3, 2, "Tablet", 7u}}) {
        auto record = std::make_shared<crypto::named_cert_t>();
        record->uuid = nvhttp_test::uuid_for(n);
        record->cert = cert(c);
        record->name = name;
        record->perm = perm;
        nvhttp::client_store.named_devices.push_back(record);
      }
    }
    ASSERT_TRUE(nvhttp::save_state());
    auto named = slurp_json(path_)["root"]["named_devices"];
    ASSERT_EQ(named.size(), 2u);
    EXPECT_EQ(named[0]["name"], "Phone");
    EXPECT_EQ(named[0]["perm"], 0);
    EXPECT_FALSE(named[0].contains("enabled"));
    EXPECT_EQ(named[1]["name"], "Tablet");
    EXPECT_FALSE(named[1].contains("prefer_10bit_sdr"));
    EXPECT_TRUE(fs::exists(path_ + ".bak"));
  }

  // Owners' names stay as written, brackets included; a repeated name gets
  // a number no other client uses, and saving again changes nothing.
  TEST_F(pairing_state, saved_names_keep_brackets_and_number_repeats) {
    struct {
      std::vector<std::string> names;
      std::vector<std::string> written;
    } const cases[] {
      {{"Phone", "Phone (old)", "Tablet"}, {"Phone", "Phone (old)", "Tablet"}},
      {{"Phone", "Phone", "Phone"}, {"Phone", "Phone (2)", "Phone (3)"}},
      {{"Phone (2)", "Phone", "Phone"}, {"Phone (2)", "Phone", "Phone (3)"}},
      {{"", "", "TV"}, {"", " (2)", "TV"}},
    };
    for (const auto &c : cases) {
      json named = json::array();
      for (std::size_t i = 0; i < c.names.size(); ++i) {
        named.push_back({{"uuid", nvhttp_test::uuid_for(static_cast<int>(i) + 1)}, {"cert", cert(static_cast<int>(i))}, {"name", c.names[i]}});
      }
      write(document(named), path_);
      nvhttp::durable_state_available = false;
      ASSERT_TRUE(nvhttp::load_state());
      ASSERT_TRUE(nvhttp::save_state());
      ASSERT_TRUE(nvhttp::load_state());
      ASSERT_TRUE(nvhttp::save_state());
      auto written = slurp_json(path_)["root"]["named_devices"];
      ASSERT_EQ(written.size(), c.written.size());
      for (std::size_t i = 0; i < c.written.size(); ++i) {
        EXPECT_EQ(written[i]["name"], c.written[i]) << c.names[i];
      }
    }
  }

  // A load writes the accepted, normalised document as the backup, and the
  // notifier's version comes from and goes to the separate auxiliary file.
  TEST_F(pairing_state, load_writes_recovery_snapshot_and_reads_notified_version) {
    write(document(json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "A"}, {"enabled", 1}, {"last_seen", "-5"}}})), path_);
    write({{"root", {{"last_notified_version", "1.2.3"}}}}, config::nvhttp.kestrabel_file_state);
    ASSERT_TRUE(nvhttp::load_state());
    auto backup = slurp_json(path_ + ".bak")["root"]["named_devices"][0];
    EXPECT_EQ(backup["enabled"], true);
    EXPECT_EQ(backup["last_seen"], -5);
    EXPECT_EQ(update::last_notified_version(), "1.2.3");

    update::set_last_notified_version("2.0.0");
    ASSERT_TRUE(nvhttp::save_state());
    EXPECT_EQ(slurp_json(config::nvhttp.kestrabel_file_state)["root"]["last_notified_version"], "2.0.0");
    EXPECT_FALSE(slurp_json(path_)["root"].contains("last_notified_version"));

    // An unreadable auxiliary file empties the version; the load goes on.
    std::ofstream {config::nvhttp.kestrabel_file_state} << "{ broken";
    fs::remove(config::nvhttp.kestrabel_file_state + ".bak");
    nvhttp::durable_state_available = false;
    ASSERT_TRUE(nvhttp::load_state());
    EXPECT_EQ(update::last_notified_version(), "");
  }

  // The stored display layout is checked at load: what is not a valid
  // layout is replaced by the empty one, in the store and the coordinator.
  TEST_F(pairing_state, load_sanitizes_display_layout) {
    const std::string empty = R"({"placements":{},"version":1})";
    struct {
      std::optional<std::string> stored;
      std::string loaded;
    } const cases[] {
      {std::nullopt, empty},
      {"{ not json", empty},
      {R"({"version":2,"placements":{}})", empty},
      {R"({"version":1,"placements":[]})", empty},
      {R"({ "version": 1, "placements": {} })", empty},
    };
    for (const auto &c : cases) {
      auto doc = document(json::array());
      if (c.stored) {
        doc["root"]["remote_display_layout"] = *c.stored;
      }
      write(doc, path_);
      nvhttp::durable_state_available = false;
      ASSERT_TRUE(nvhttp::load_state()) << c.stored.value_or("(absent)");
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        EXPECT_EQ(nvhttp::client_store.remote_display_layout, c.loaded) << c.stored.value_or("(absent)");
      }
      auto &coordinator = remote_display_topology::coordinator_t::instance();
      std::lock_guard lock {coordinator.mutex};
      EXPECT_EQ(coordinator.layout.dump(), c.loaded);
    }
  }

  TEST_F(pairing_state, legacy_certificates_move_into_named_devices) {
    json doc {{"root", {{"uniqueid", nvhttp_test::uuid_for(100)}, {"devices", json::array({{{"certs", json::array({cert(0)})}}})}}}};
    write(doc, path_);
    ASSERT_TRUE(nvhttp::load_state());
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      ASSERT_EQ(nvhttp::client_store.named_devices.size(), 1u);
      EXPECT_EQ(nvhttp::client_store.named_devices[0]->perm, 0x071F1F00u);
    }
    ASSERT_TRUE(nvhttp::save_state());
    auto root = slurp_json(path_)["root"];
    EXPECT_FALSE(root.contains("devices"));
    ASSERT_EQ(root["named_devices"].size(), 1u);
    EXPECT_EQ(root["named_devices"][0]["cert"], cert(0));
  }

  TEST_F(pairing_state, corrupt_primary_falls_back_to_backup) {
    write(document(json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "Phone"}}})), path_ + ".bak");
    std::ofstream {path_} << "{ not json";
    ASSERT_TRUE(nvhttp::load_state());
    std::lock_guard lock {nvhttp::client_store_mutex};
    ASSERT_EQ(nvhttp::client_store.named_devices.size(), 1u);
    EXPECT_EQ(nvhttp::client_store.named_devices[0]->name, "Phone");
  }

  TEST_F(pairing_state, missing_file_without_new_identity_is_refused) {
    EXPECT_FALSE(nvhttp::load_state());
    EXPECT_FALSE(fs::exists(path_));
    http::new_identity_created = true;
    EXPECT_TRUE(nvhttp::load_state());
    auto root = slurp_json(path_)["root"];
    EXPECT_TRUE(nvhttp::pairing_policy::is_uuid_text(root["uniqueid"].get<std::string>()));
    EXPECT_TRUE(root["named_devices"].empty());

    // Removed while the host runs: an ordinary save does not recreate it.
    fs::remove(path_);
    fs::remove(path_ + ".bak");
    EXPECT_FALSE(nvhttp::save_state());
    EXPECT_FALSE(fs::exists(path_));
  }

  // A write killed before its rename left full copies of the state next to
  // it (the earlier form of the name, without a process id, so it is never
  // a live writer's); loading the state at start-up removes them and reads
  // the state that was acknowledged.
  TEST_F(pairing_state, start_up_removes_temporaries_of_interrupted_writes) {
    write(document(json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "Phone"}}})), path_);
    const std::vector<std::string> leftovers {path_ + ".tmp.11.22", path_ + ".bak.tmp.33.44",
                                              config::nvhttp.kestrabel_file_state + ".tmp.55.66"};
    for (const auto &leftover : leftovers) {
      write(document(json::array({{{"uuid", nvhttp_test::uuid_for(2)}, {"cert", cert(1)}, {"name", "Unsaved"}}})), leftover);
    }
    ASSERT_TRUE(nvhttp::load_state());
    for (const auto &leftover : leftovers) {
      EXPECT_FALSE(fs::exists(leftover)) << leftover;
    }
    std::lock_guard lock {nvhttp::client_store_mutex};
    ASSERT_EQ(nvhttp::client_store.named_devices.size(), 1u);
    EXPECT_EQ(nvhttp::client_store.named_devices[0]->name, "Phone");
  }

}  // namespace
