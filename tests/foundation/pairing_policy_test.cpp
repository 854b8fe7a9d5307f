// The paired-client document rules the state files are checked against.
#include "foundation/pairing_policy.h"

#include "statefile_support.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using json = nlohmann::json;
using statefile_test::host_uuid;
using statefile_test::uuid_n;

TEST(PairingPolicy, NormalizeLastSeen) {
  struct case_t {
    json in;
    bool ok;
    json out;
  };
  const std::vector<case_t> cases {
    {nullptr, true, nullptr},
    {-5, true, -5},
    {json(9223372036854775807ULL), true, json(9223372036854775807ULL)},
    {json(9223372036854775808ULL), false, {}},
    {"0", true, 0},
    {"-0", true, 0},
    {"123", true, 123},
    {"-9223372036854775808", true, json(std::numeric_limits<std::int64_t>::min())},
    {"9223372036854775808", false, {}},
    {"007", false, {}},
    {"+1", false, {}},
    {" 1", false, {}},
    {"", false, {}},
    {"-", false, {}},
    {"1.5", false, {}},
    {1.5, false, {}},
    {true, false, {}},
    {json::array(), false, {}},
  };
  for (const auto &c : cases) {
    json value = c.in;
    EXPECT_EQ(nvhttp::pairing_policy::normalize_last_seen(value), c.ok) << c.in.dump();
    if (c.ok) {
      EXPECT_EQ(value, c.out) << c.in.dump();
    }
  }
}

TEST(PairingPolicy, BoolLike) {
  for (const json &yes : {json(true), json(false), json(0), json(1), json("true"), json("false"), json("0"), json("1")}) {
    EXPECT_TRUE(nvhttp::pairing_policy::is_bool_like(yes)) << yes.dump();
  }
  for (const json &no : {json(2), json(-1), json(1.0), json("yes"), json("TRUE"), json(""), json(nullptr)}) {
    EXPECT_FALSE(nvhttp::pairing_policy::is_bool_like(no)) << no.dump();
  }
}

TEST(PairingPolicy, ValidStateTable) {
  const auto doc_with = [](const json &client) {
    json d = {{"root", {{"uniqueid", host_uuid}, {"named_devices", json::array({client})}}}};
    return d;
  };
  const json base = {{"uuid", uuid_n(1)}, {"cert", "c1"}, {"name", "n"}};
  const auto with = [&base](const char *key, json value) {
    json c = base;
    c[key] = std::move(value);
    return c;
  };
  struct case_t {
    const char *what;
    json doc;
    bool ok;
  };
  const std::vector<case_t> cases {
    {"minimal client", doc_with(base), true},
    {"not an object", json::array(), false},
    {"no identity", json {{"root", json::object()}}, false},
    {"identity lower case", json {{"root", {{"uniqueid", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}}}}, true},
    {"layout a number", json {{"root", {{"uniqueid", host_uuid}, {"remote_display_layout", 1}}}}, false},
    {"perm max", doc_with(with("perm", 4294967295ULL)), true},
    {"perm too large", doc_with(with("perm", 4294967296ULL)), false},
    {"perm negative", doc_with(with("perm", -1)), false},
    {"perm text", doc_with(with("perm", "42")), true},
    {"perm text with sign", doc_with(with("perm", "+42")), false},
    {"enabled null", doc_with(with("enabled", nullptr)), false},
    {"switch null", doc_with(with("allow_client_commands", nullptr)), true},
    {"switch 2", doc_with(with("prefer_10bit_sdr", 2)), false},
    {"name a number", doc_with(with("name", 5)), false},
    {"do without cmd", doc_with(with("do", json::array({json {{"elevated", true}}}))), false},
    {"do with elevated null", doc_with(with("do", json::array({json {{"cmd", "x"}, {"elevated", nullptr}}}))), false},
    {"overrides non-string", doc_with(with("config_overrides", json {{"a", 1}})), false},
    {"overrides empty name any value", doc_with(with("config_overrides", json {{"", 1}})), true},
    {"uuid not in form", doc_with(with("uuid", "x")), false},
  };
  for (const auto &c : cases) {
    json doc = c.doc;
    EXPECT_EQ(nvhttp::pairing_policy::is_valid_state(doc), c.ok) << c.what;
  }
}

TEST(PairingPolicy, ValidStateNormalisesInPlace) {
  json doc = {{"root",
               {{"uniqueid", host_uuid},
                {"named_devices",
                 json::array({json {{"uuid", uuid_n(1)},
                                    {"cert", "c1"},
                                    {"enabled", 1},
                                    {"last_seen", "77"},
                                    {"do", ""},
                                    {"undo", json::array({json {{"cmd", "x"}, {"elevated", 0}}})},
                                    {"config_overrides", ""}}})},
                {"devices", ""}}}};
  ASSERT_TRUE(nvhttp::pairing_policy::is_valid_state(doc));
  const json &client = doc["root"]["named_devices"][0];
  EXPECT_EQ(client["enabled"], true);
  EXPECT_EQ(client["last_seen"], 77);
  EXPECT_EQ(client["do"], json::array());
  EXPECT_EQ(client["undo"][0]["elevated"], false);
  EXPECT_EQ(client["config_overrides"], json::object());
  EXPECT_EQ(doc["root"]["devices"], json::array());
}

TEST(PairingPolicy, CertificatesAndCountSpanLegacyDevices) {
  json doc = {{"root",
               {{"uniqueid", host_uuid},
                {"named_devices", json::array({json {{"uuid", uuid_n(1)}, {"cert", "same"}}})},
                {"devices", json::array({json {{"certs", json::array({"same"})}}})}}}};
  EXPECT_FALSE(nvhttp::pairing_policy::is_valid_state(doc));

  json many = {{"root", {{"uniqueid", host_uuid}, {"devices", json::array()}}}};
  json certs = json::array();
  for (int i = 0; i < 257; ++i) {
    certs.push_back("c" + std::to_string(i));
  }
  many["root"]["devices"].push_back({{"certs", certs}});
  EXPECT_FALSE(nvhttp::pairing_policy::is_valid_state(many));
  many["root"]["devices"][0]["certs"].erase(256);
  EXPECT_TRUE(nvhttp::pairing_policy::is_valid_state(many));
}
