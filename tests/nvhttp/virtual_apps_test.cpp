// Virtual application kinds, entries and the running-application alias id.
#include <gtest/gtest.h>

#include "nvhttp/virtual_apps.h"

namespace {

  TEST(virtual_apps, kind_by_id_and_uuid) {
    struct case_t {
      std::int32_t id;
      const char *uuid;
      int kind;
    };
    const case_t cases[] {
      {2147483502, "9a1c5a25-58fe-40e0-b9aa-7d3f00000001", 1},  // the Resume uuid is tried before kind 2's id
      {2147483514, "9a1c5a25-58fe-40e0-b9aa-7d3f00000001", 4},  // decided by the id at once
      {5, "9a1c5a25-58fe-40e0-b9aa-7d3f00000007", 7},
      {5, "9a1c5a25-58fe-40e0-b9aa-7d3f0000007", 0},  // 35 characters
      {5, "9a1c5a25-58fe-40e0-b9aa-7d3f000000070", 0},  // 37 characters
      {2147483512, "", 0},
      {2147483513, "", 0},
      {2147483603, "", 3},
      {2147483606, "", 6},
      {2147483507, "", 7},
      {2147483601, "", 1},
      {0, "", 0},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(nvhttp::virtual_app_kind(c.id, c.uuid), c.kind) << c.id << " " << c.uuid;
    }
  }

  TEST(virtual_apps, entries) {
    auto resume = nvhttp::make_virtual_app(1);
    EXPECT_EQ(resume.id, 2147483501);
    EXPECT_EQ(resume.uuid, "9a1c5a25-58fe-40e0-b9aa-7d3f00000001");
    EXPECT_EQ(resume.title, "Resume");
    EXPECT_TRUE(resume.is_virtual);
    auto input = nvhttp::make_virtual_app(6);
    EXPECT_EQ(input.id, 2147483506);
    EXPECT_EQ(input.title, "Remote Input");
    EXPECT_EQ(nvhttp::virtual_app_box_art(3), "disconnect-remote-input.png");
    for (int kind : {0, 7, 8}) {
      auto none = nvhttp::make_virtual_app(static_cast<std::uint8_t>(kind));
      EXPECT_EQ(none.id, 0);
      EXPECT_TRUE(none.uuid.empty());
      EXPECT_FALSE(none.is_virtual);
    }
  }

  TEST(virtual_apps, running_app_alias_id) {
    EXPECT_EQ(nvhttp::running_app_alias_id(5), 1073741824 + 5);
    EXPECT_EQ(nvhttp::running_app_alias_id(1073741824 + 5), 5);
    EXPECT_EQ(nvhttp::running_app_alias_id(1073741823), 2147483647);
    EXPECT_EQ(nvhttp::running_app_alias_id(2147483647), 1073741823);
    // A start value on a reserved id moves past the reserved range.
    EXPECT_EQ(nvhttp::running_app_alias_id(2147483501 ^ 1073741824), 2147483508);
    // Never 0 and never the running id itself.
    EXPECT_EQ(nvhttp::running_app_alias_id(1073741824), 1);
  }

}  // namespace
