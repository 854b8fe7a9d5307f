// Release versions: the order of release tags and the pre-release test.
#include "integration/version.h"

#include <gtest/gtest.h>

namespace {

  struct order_case_t {
    const char *a;
    const char *b;
    int expected;
  };

  TEST(release_versions, tags_order_as_releases_do) {
    const order_case_t cases[] {
      {"v2.1.0", "2.1.0", 0},
      {"2.1.0+build.5", "2.1.0", 0},
      {"V2.1", "2.1.0", 0},
      {"2.1.0-beta.2", "2.1.0-beta.10", -1},
      {"2.1.0-beta.2", "2.1.0", -1},
      {"2.1.0-beta.01", "2.1.0-beta.1", 0},
      {"2.1.0-beta..1", "2.1.0-beta.1", 0},
      {"2.1.0-beta", "2.1.0-beta.1", -1},
      {"2.1.0-1", "2.1.0-alpha", -1},
      {"2.1.0-Stable", "2.1.0", 1},
      {"2.1.0-stable", "2.1.0-rc.1", 1},
      {"2.1.0-stable.2", "2.1.0-stable.1", 1},
      {"2.2.0-alpha", "2.1.0-stable", 1},
      {"2.1.0-alpha", "2.1.0-alphabet", -1},
      {"2.1.0-beta.99999999999", "2.1.0-beta.5", 1},  // too large for a number: a text
      {"2.1.x.0", "0.0.0", 0},
      {"2..1", "0.0.0", 0},
      {".2.1", "0.0.0", 0},
      {" 2.1.0", "0.0.0", 0},
      {"2.1.0.9", "2.1.0", 0},
      {"2.0.1", "2.0.0", 1},
      {"10.0.0", "9.9.9", 1},
      {"-beta", "0.0.0-beta", 0},
      {"", "0.0.0", 0},
      {"2.0.0", "2.1.x.0", 1},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(update::compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
      EXPECT_EQ(update::compare_versions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
  }

  TEST(release_versions, a_bad_core_drops_the_identifiers_too) {
    const auto v = update::parse_version("2.x.1-beta.3");
    EXPECT_EQ(v.major, 0);
    EXPECT_TRUE(v.prerelease.empty());
    const auto w = update::parse_version("-rc.2");
    EXPECT_EQ(w.major, 0);
    ASSERT_EQ(w.prerelease.size(), 2u);
    EXPECT_EQ(std::get<std::string>(w.prerelease[0]), "rc");
    EXPECT_EQ(std::get<std::int32_t>(w.prerelease[1]), 2);
  }

  TEST(release_versions, prerelease_is_any_first_identifier_but_stable) {
    const std::pair<const char *, bool> cases[] {
      {"2.0.0", false}, {"2.0.0-STABLE", false}, {"2.0.0-rc.1", true}, {"2.0.0-1", true}, {"2.0.0+meta", false}, {"v2.0.0-stable.3", false},
    };
    for (const auto &[text, expected] : cases) {
      EXPECT_EQ(update::is_prerelease(text), expected) << text;
    }
  }

  TEST(release_versions, non_negative_int_takes_the_whole_text_only) {
    const std::pair<const char *, bool> cases[] {
      {"0", true}, {"2147483647", true}, {"2147483648", false}, {"-1", false}, {"-0", true}, {"", false}, {"1a", false}, {" 1", false}, {"+1", false},
    };
    for (const auto &[text, expected] : cases) {
      int out = -7;
      EXPECT_EQ(util::parse_non_negative_int(text, out), expected) << text;
    }
  }

}  // namespace
