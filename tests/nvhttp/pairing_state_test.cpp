// Loading and saving the pairing state through real files: accepted and
// refused documents, the written form, backups and a file removed while the
// host runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "nvhttp/host_identity.h"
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

  TEST_F(pairing_state, save_writes_names_once_per_certificate) {
    write(document(json::array({{{"uuid", nvhttp_test::uuid_for(1)}, {"cert", cert(0)}, {"name", "Phone"}, {"enabled", "false"}},
                                {{"uuid", nvhttp_test::uuid_for(2)}, {"cert", cert(1)}, {"name", "Phone (old)"}},
                                {{"uuid", nvhttp_test::uuid_for(3)}, {"cert", cert(2)}, {"name", "Tablet"}, {"prefer_10bit_sdr", false}}})),
          path_);
    ASSERT_TRUE(nvhttp::load_state());
    ASSERT_TRUE(nvhttp::save_state());
    auto named = slurp_json(path_)["root"]["named_devices"];
    ASSERT_EQ(named.size(), 3u);
    EXPECT_EQ(named[0]["name"], "Phone");
    EXPECT_EQ(named[0]["perm"], 0);
    EXPECT_FALSE(named[0].contains("enabled"));
    EXPECT_EQ(named[1]["name"], "Phone (2)");
    EXPECT_FALSE(named[2].contains("prefer_10bit_sdr"));
    EXPECT_TRUE(fs::exists(path_ + ".bak"));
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

}  // namespace
