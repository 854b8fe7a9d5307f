// Reading a client update body: defaults of omitted members, the HDR-only
// form, the permission mask, the lenient 10-bit switch and the overrides.
#include <gtest/gtest.h>

#include "confighttp/client_endpoints.h"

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
