// Reading a client update body: defaults of omitted members, the HDR-only
// form, the permission mask, the lenient 10-bit switch and the overrides;
// then the update route against a loaded pairing store: which pass stores
// what, trimmed or as sent, and what a failed write of the pairing state
// leaves.
#include <gtest/gtest.h>

#include "confighttp/client_endpoints.h"
#include "console_fixture.h"
#include "nvhttp/client_management.h"
#include "nvhttp/pairing_state.h"

namespace {

  using nlohmann::json;

  TEST(client_update_body, omitted_members_reset_to_their_defaults) {
    const auto update = confighttp::read_client_update({{"uuid", "U"}});
    EXPECT_EQ(update.uuid, "U");
    EXPECT_FALSE(update.hdr_only);
    EXPECT_FALSE(update.hdr_profile);
    EXPECT_FALSE(update.config_overrides);
    EXPECT_EQ(update.name, "");
    EXPECT_EQ(update.perm, 0u);
    EXPECT_TRUE(update.enable_legacy_ordering);
    EXPECT_TRUE(update.allow_client_commands);
    EXPECT_FALSE(update.always_use_virtual_display);
    EXPECT_FALSE(update.prefer_10bit_sdr);
    EXPECT_TRUE(update.do_cmds.empty());
  }

  TEST(client_update_body, hdr_profile_alone_is_an_hdr_only_update) {
    auto only = confighttp::read_client_update({{"uuid", "U"}, {"hdr_profile", "  HDR10  "}});
    EXPECT_TRUE(only.hdr_only);
    EXPECT_EQ(only.hdr_profile, "  HDR10  ");
    auto cleared = confighttp::read_client_update({{"uuid", "U"}, {"hdr_profile", nullptr}});
    EXPECT_TRUE(cleared.hdr_only);
    EXPECT_EQ(cleared.hdr_profile, "");
    auto with_name = confighttp::read_client_update({{"uuid", "U"}, {"hdr_profile", "P"}, {"name", " SELF "}});
    EXPECT_FALSE(with_name.hdr_only);
    EXPECT_EQ(with_name.name, " SELF ");
  }

  TEST(client_update_body, permission_mask_keeps_the_defined_bits) {
    const std::pair<json, std::uint32_t> cases[] {
      {4294967295u, 119480064u},
      {0x07000000, 0x07000000u},
      {0x01000000, 0x01000000u},
      {true, 0u},
      {33554432.9, 0x02000000u},
      {-1, 119480064u},
    };
    for (const auto &[perm, expected] : cases) {
      EXPECT_EQ(confighttp::read_client_update({{"uuid", "U"}, {"perm", perm}}).perm, expected) << perm;
    }
    EXPECT_ANY_THROW(confighttp::read_client_update({{"uuid", "U"}, {"perm", "7"}}));
  }

  TEST(client_update_body, prefer_10bit_sdr_is_read_leniently) {
    const std::pair<json, bool> cases[] {
      {"YES", true}, {"True", true}, {"1", true}, {"2", false}, {"on", false}, {nullptr, false}, {json::array(), false}, {true, true},
    };
    for (const auto &[value, expected] : cases) {
      EXPECT_EQ(confighttp::read_client_update({{"uuid", "U"}, {"prefer_10bit_sdr", value}}).prefer_10bit_sdr, expected) << value;
    }
    EXPECT_ANY_THROW(confighttp::read_client_update({{"uuid", "U"}, {"prefer_10bit_sdr", 1}}));
  }

  TEST(client_update_body, overrides_and_wrong_types) {
    const auto update = confighttp::read_client_update(
      {{"uuid", "U"}, {"config_overrides", {{"nvenc_force_split_encode", true}, {"bitrate", 20000}, {"gone", nullptr}, {"", "x"}}}});
    ASSERT_TRUE(update.config_overrides);
    EXPECT_EQ(*update.config_overrides, (std::unordered_map<std::string, std::string> {{"nvenc_split_encode", "true"}, {"bitrate", "20000"}}));
    const auto both = confighttp::read_client_update({{"config_overrides", {{"nvenc_force_split_encode", "1"}, {"nvenc_split_encode", "0"}}}});
    EXPECT_EQ(both.config_overrides->at("nvenc_split_encode"), "0");
    EXPECT_EQ(confighttp::read_client_update({{"config_overrides", nullptr}}).config_overrides->size(), 0u);
    EXPECT_FALSE(confighttp::read_client_update({{"config_overrides", "x"}}).config_overrides);
    EXPECT_ANY_THROW(confighttp::read_client_update({{"uuid", "U"}, {"name", 5}}));
    EXPECT_ANY_THROW(confighttp::read_client_update({{"uuid", "U"}, {"always_use_virtual_display", "yes"}}));
    EXPECT_ANY_THROW(confighttp::read_client_update(json::array()));
  }

}  // namespace

namespace {

  using namespace console_test;
  using nlohmann::json;

  const std::string den_uuid = "D0000000-0000-4000-8000-000000000001";

  class client_update: public testing::Test {
  protected:
    void SetUp() override {
      static const auto den = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
      config_.emplace("client-update");
      store_credentials(*config_, "admin", "secret");
      state_path_ = config_->dir + "/marrowby_state.json";
      auto state = json::parse(slurp(state_path_));
      state["root"] = {{"uniqueid", "AAAAAAAA-0000-4000-8000-000000000000"},
                       {"named_devices",
                        {{{"uuid", den_uuid},
                          {"cert", den.cert_pem()},
                          {"name", "Den"},
                          {"perm", 0x071F1F00},
                          {"display_mode", "1920x1080x60"},
                          {"output_name_override", "HDMI-1"},
                          {"enable_legacy_ordering", false},
                          {"allow_client_commands", false},
                          {"always_use_virtual_display", true},
                          {"prefer_10bit_sdr", true},
                          {"hdr_profile", "Kept"},
                          {"config_overrides", {{"bitrate", "5000"}}},
                          {"do", {{{"cmd", "echo on"}, {"elevated", false}}}}}}}};
      std::ofstream {state_path_, std::ios::trunc} << state.dump(4);
      ASSERT_TRUE(nvhttp::load_state());
      console_.emplace(*config_);
      ASSERT_TRUE(console_->ready());
    }

    void TearDown() override {
      console_.reset();
      {
        std::lock_guard lock {nvhttp::client_store_mutex};
        nvhttp::client_store = {};
      }
      nvhttp::durable_state_available = false;
      config_.reset();
    }

    json update(const json &body) {
      return json_of(request(config_->console_port(), "POST", "/api/clients/update", body.dump(), {{"Authorization", "Basic YWRtaW46c2VjcmV0"}}));
    }

    // The record as the client list shows it.
    json den() {
      for (const auto &client : nvhttp::get_all_clients()) {
        if (client["uuid"] == den_uuid) {
          return client;
        }
      }
      return nullptr;
    }

    std::optional<console_config_t> config_;
    std::optional<running_console_t> console_;
    std::string state_path_;
  };

  TEST_F(client_update, passes_table) {
    const std::string long_name(1025, 'n');
    const std::string padded_name = " " + std::string(1023, 'n') + " ";  // 1025 bytes, 1023 trimmed
    struct case_t {
      const char *what;
      json body;
      bool status;
      json expected;  // members of the listed record afterwards
    };
    const case_t cases[] {
      {"uuid only resets all but the profile and the overrides",
       {{"uuid", den_uuid}},
       true,
       {{"name", ""},
        {"perm", 0},
        {"display_mode", ""},
        {"output_name_override", ""},
        {"enable_legacy_ordering", true},
        {"allow_client_commands", true},
        {"always_use_virtual_display", false},
        {"prefer_10bit_sdr", false},
        {"hdr_profile", "Kept"},
        {"config_overrides", {{"bitrate", "5000"}}}}},
      {"profile alone, trimmed; nothing else changes",
       {{"uuid", den_uuid}, {"hdr_profile", "  HDR10  "}},
       true,
       {{"hdr_profile", "HDR10"}, {"name", "Den"}, {"perm", 0x071F1F00}, {"display_mode", "1920x1080x60"}}},
      {"profile null clears it", {{"uuid", den_uuid}, {"hdr_profile", nullptr}}, true, {{"name", "Den"}}},
      {"profile for an unknown client", {{"uuid", "nobody"}, {"hdr_profile", "P"}}, false, {{"hdr_profile", "Kept"}}},
      {"profile without a uuid", {{"hdr_profile", "P"}}, false, {{"hdr_profile", "Kept"}}},
      {"main pass alone stores texts as sent and keeps the override",
       {{"uuid", den_uuid},
        {"name", " Den "},
        {"display_mode", " 1280x720x60 "},
        {"output_name_override", " DP-2 "},
        {"always_use_virtual_display", true},
        {"perm", 0x07000000}},
       true,
       {{"name", " Den "}, {"display_mode", " 1280x720x60 "}, {"output_name_override", " DP-2 "}, {"perm", 0x07000000}}},
      {"second pass trims and drops the override beside the virtual display",
       {{"uuid", den_uuid},
        {"name", " Den "},
        {"display_mode", " 1280x720x60 "},
        {"output_name_override", " DP-2 "},
        {"always_use_virtual_display", true},
        {"hdr_profile", " P "},
        {"perm", 0x07000000}},
       true,
       {{"name", "Den"}, {"display_mode", "1280x720x60"}, {"output_name_override", ""}, {"hdr_profile", "P"}, {"perm", 0x07000000}}},
      {"a name of 1025 bytes changes nothing", {{"uuid", den_uuid}, {"name", long_name}, {"perm", 0}}, false, {{"name", "Den"}, {"perm", 0x071F1F00}}},
      {"1025 bytes that trim to 1023: the second pass stores them, the answer stays false",
       {{"uuid", den_uuid}, {"name", padded_name}, {"hdr_profile", "P"}, {"perm", 0}},
       false,
       {{"name", std::string(1023, 'n')}, {"hdr_profile", "P"}, {"perm", 0x071F1F00}}},
      {"the placeholder name: stored as sent by the main pass, refused by the second",
       {{"uuid", den_uuid}, {"name", "SELF "}, {"hdr_profile", "P"}, {"perm", 0x07000000}},
       false,
       {{"name", "SELF "}, {"hdr_profile", "Kept"}, {"perm", 0x07000000}}},
      {"overrides replace the stored ones",
       {{"uuid", den_uuid}, {"name", "Den"}, {"config_overrides", {{"nvenc_force_split_encode", true}, {"bitrate", 20000}, {"gone", nullptr}}}},
       true,
       {{"config_overrides", {{"bitrate", "20000"}, {"nvenc_split_encode", "true"}}}, {"hdr_profile", "Kept"}}},
      {"overrides null remove them", {{"uuid", den_uuid}, {"name", "Den"}, {"config_overrides", nullptr}}, true, {{"name", "Den"}}},
      {"a lenient 10-bit switch", {{"uuid", den_uuid}, {"name", "Den"}, {"prefer_10bit_sdr", "YES"}}, true, {{"prefer_10bit_sdr", true}}},
      {"an unknown client", {{"uuid", "nobody"}, {"name", "X"}}, false, {{"name", "Den"}, {"perm", 0x071F1F00}}},
      {"a display mode the launch cannot read changes nothing",
       {{"uuid", den_uuid}, {"name", "Den"}, {"display_mode", "banana"}},
       false,
       {{"display_mode", "1920x1080x60"}}},
    };
    const auto first_state = slurp(state_path_);
    for (const auto &c : cases) {
      // Each case starts from the loaded record.
      std::ofstream {state_path_, std::ios::trunc} << first_state;
      ASSERT_TRUE(nvhttp::load_state());
      const auto answer = update(c.body);
      // A body that cannot be read is refused with its reason alone.
      if (answer.contains("error")) {
        EXPECT_FALSE(c.status) << c.what;
        EXPECT_NE(answer["error"].get<std::string>().find("display_mode"), std::string::npos) << c.what;
      } else {
        EXPECT_EQ(answer, (json {{"status", c.status}})) << c.what;
      }
      const auto record = den();
      ASSERT_TRUE(record.is_object()) << c.what;
      for (const auto &[key, value] : c.expected.items()) {
        EXPECT_EQ(record.value(key, json {}), value) << c.what << ": " << key;
      }
      if (c.body.contains("config_overrides") && c.body["config_overrides"].is_null()) {
        EXPECT_FALSE(record.contains("config_overrides")) << c.what;
      }
      if (std::string {c.what}.starts_with("profile null")) {
        EXPECT_FALSE(record.contains("hdr_profile")) << "an empty profile is not listed";
      }
      // What the list shows is what a restart would load.
      ASSERT_TRUE(nvhttp::load_state());
      EXPECT_EQ(den(), record) << c.what;
    }
  }

  // The pairing state cannot be written: the record goes back to what it
  // was, except that permissions the update removes stay removed.
  TEST_F(client_update, failed_state_write_keeps_only_the_permissions_both_masks_grant) {
    const auto before = slurp(state_path_);
    nvhttp::durable_state_available = false;
    const auto answer = update({{"uuid", den_uuid}, {"name", "Renamed"}, {"perm", 0x01000300}});
    EXPECT_EQ(answer, (json {{"status", false}}));
    const auto record = den();
    EXPECT_EQ(record["perm"], 0x01000300u & 0x071F1F00u);
    EXPECT_EQ(record["name"], "Den");
    EXPECT_EQ(record["display_mode"], "1920x1080x60");
    EXPECT_EQ(record["allow_client_commands"], false);
    EXPECT_EQ(slurp(state_path_), before);

    // Widening after a failed write does not bring removed bits back either.
    const auto widened = update({{"uuid", den_uuid}, {"name", "Den"}, {"perm", 0x071F1F00}});
    EXPECT_EQ(widened, (json {{"status", false}}));
    EXPECT_EQ(den()["perm"], 0x01000300u);
  }

}  // namespace
