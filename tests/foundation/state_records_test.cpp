// What a state file may hold: the validators accept and refuse by the record
// rules, and the primary tree converts to a typed JSON document.
#include "foundation/state_records.h"

#include "foundation/crypto.h"
#include "statefile_support.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

using namespace statefile_test;
using statefile::tree_t;
using json = nlohmann::json;

namespace {

  // A primary document with a host identifier and the given clients.
  std::string primary_json(const std::string &named_devices, const std::string &uniqueid = host_uuid) {
    return R"({"root":{"uniqueid":")" + uniqueid + R"(","named_devices":[)" + named_devices + "]}}";
  }

  std::string device(unsigned n, const std::string &extra = {}, const std::string &cert = {}) {
    json d = {{"uuid", uuid_n(n)}, {"cert", cert.empty() ? "cert-" + std::to_string(n) : cert}, {"name", "dev"}};
    std::string text = d.dump();
    if (!extra.empty()) {
      text.insert(text.size() - 1, "," + extra);
    }
    return text;
  }

  std::string devices(unsigned count) {
    std::string out;
    for (unsigned i = 0; i < count; ++i) {
      out += (i ? "," : "") + device(i);
    }
    return out;
  }

  std::string legacy(unsigned first, unsigned count) {
    std::string certs;
    for (unsigned i = 0; i < count; ++i) {
      certs += (i ? ",\"legacy-" : "\"legacy-") + std::to_string(first + i) + "\"";
    }
    return R"("devices":[{"certs":[)" + certs + "]}]";
  }

  struct paired_case_t {
    const char *what;
    std::string json_text;
    bool partial_allowed;
    bool expected;
  };

}  // namespace

TEST(StateRecords, PairedStateEdgeTable) {
  const std::string id128(128, 'a');
  const std::string id129(129, 'a');
  const std::string dash7 = "0000000-00000-4000-8000-000000000001";  // '-' at 7, not 8
  const std::vector<paired_case_t> cases {
    {"empty tree is partial", "{}", true, true},
    {"empty tree is not complete", "{}", false, false},
    {"three credentials, partial", R"({"username":"u","password":"p","salt":"s"})", true, true},
    {"two credentials", R"({"username":"u","password":"p"})", true, false},
    {"empty credential value", R"({"username":"u","password":"","salt":"s"})", true, false},
    {"credential with children", R"({"username":{"a":"b"},"password":"p","salt":"s"})", true, false},
    {"root without id, no clients", R"({"root":{"last_notified_version":"1"}})", true, true},
    {"root without id, empty named_devices", R"({"root":{"named_devices":""}})", true, false},
    {"root without id, legacy devices", R"({"root":{"devices":""}})", true, false},
    {"root is a value", R"({"root":"x"})", true, false},
    {"uuid id, no clients", R"({"root":{"uniqueid":")" + host_uuid + R"("}})", false, true},
    {"128-character id", R"({"root":{"uniqueid":")" + id128 + R"("}})", false, true},
    {"129-character id", R"({"root":{"uniqueid":")" + id129 + R"("}})", false, false},
    {"id with a space", R"({"root":{"uniqueid":"a b"}})", false, false},
    {"id with a slash", R"({"root":{"uniqueid":"a/b"}})", false, false},
    {"id with dot, dash, underscore", R"({"root":{"uniqueid":"a.b-c_d"}})", false, true},
    {"one client", primary_json(device(1)), false, true},
    {"duplicate uuids", primary_json(device(1) + "," + device(1, "", "other")), false, false},
    {"dash at 7", primary_json(R"({"uuid":")" + dash7 + R"(","cert":"c","name":""})"), false, false},
    {"no name", primary_json(R"({"uuid":")" + uuid_n(1) + R"(","cert":"c"})"), false, false},
    {"empty name", primary_json(R"({"uuid":")" + uuid_n(1) + R"(","cert":"c","name":""})"), false, true},
    {"1025-character name",
     primary_json(R"({"uuid":")" + uuid_n(1) + R"(","cert":"c","name":")" + std::string(1025, 'n') + R"("})"), false,
     false},
    {"no cert", primary_json(R"({"uuid":")" + uuid_n(1) + R"(","name":""})"), false, false},
    {"empty cert", primary_json(R"({"uuid":")" + uuid_n(1) + R"(","cert":"","name":""})"), false, false},
    {"65537-character cert",
     primary_json(R"({"uuid":")" + uuid_n(1) + R"(","cert":")" + std::string(65537, 'c') + R"(","name":""})"), false,
     false},
    {"enabled true", primary_json(device(1, R"("enabled":"true")")), false, true},
    {"enabled 1", primary_json(device(1, R"("enabled":"1")")), false, true},
    {"enabled ' false '", primary_json(device(1, R"("enabled":" false ")")), false, true},
    {"enabled yes", primary_json(device(1, R"("enabled":"yes")")), false, false},
    {"enabled 2", primary_json(device(1, R"("enabled":"2")")), false, false},
    {"prefer_10bit_sdr object", primary_json(device(1, R"("prefer_10bit_sdr":{"a":"1"})")), false, false},
    {"client that is not an object", primary_json(R"("x")"), false, false},
    {"256 clients", primary_json(devices(256)), false, true},
    {"257 clients", primary_json(devices(257)), false, false},
    {"200 clients and 56 legacy certs",
     R"({"root":{"uniqueid":")" + host_uuid + R"(","named_devices":[)" + devices(200) + "]," + legacy(0, 56) + "}}",
     false, true},
    {"200 clients and 57 legacy certs",
     R"({"root":{"uniqueid":")" + host_uuid + R"(","named_devices":[)" + devices(200) + "]," + legacy(0, 57) + "}}",
     false, false},
    {"legacy cert that is not a leaf",
     R"({"root":{"uniqueid":")" + host_uuid + R"(","devices":[{"certs":[{"a":"b"}]}]}})", false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(statefile::validate_paired_state(tree_from(c.json_text), c.partial_allowed), c.expected) << c.what;
  }
}

TEST(StateRecords, DuplicateKeysAreNotAnObject) {
  tree_t tree;
  tree.push_back({"root", tree_t {}});
  tree.push_back({"root", tree_t {}});
  EXPECT_FALSE(statefile::validate_paired_state(tree, true));
}

TEST(StateRecords, PrimaryStateNeedsUuidIdentityAndDistinctParsableCerts) {
  const std::string cert_a = make_cert_pem("client-a");
  const std::string cert_b = make_cert_pem("client-b");
  // The second layout must itself be readable, so only sameness can refuse it.
  ASSERT_TRUE(crypto::x509_from_pem(relayout_pem(cert_a)));
  const auto with_certs = [](const std::string &a, const std::string &b) {
    return primary_json(device(1, "", a) + "," + device(2, "", b));
  };
  struct case_t {
    const char *what;
    std::string json_text;
    bool partial_allowed;
    bool expected;
  };
  const std::vector<case_t> cases {
    {"two real clients", with_certs(cert_a, cert_b), false, true},
    {"two real clients, partial allowed", with_certs(cert_a, cert_b), true, true},
    {"same cert in two layouts", with_certs(cert_a, relayout_pem(cert_a)), false, false},
    {"cert that does not parse", with_certs(cert_a, "not a certificate"), false, false},
    {"identity not in uuid form", primary_json(device(1, "", cert_a), "host-1"), false, false},
    {"identity not in uuid form, partial allowed", primary_json(device(1, "", cert_a), "host-1"), true, false},
    {"perm as decimal text", primary_json(device(1, R"("perm":"117440512")", cert_a)), false, true},
    {"perm not a number", primary_json(device(1, R"("perm":"12x")", cert_a)), false, false},
    {"last_seen null", primary_json(device(1, R"("last_seen":"null")", cert_a)), false, true},
    {"last_seen 12x", primary_json(device(1, R"("last_seen":"12x")", cert_a)), false, false},
    {"legacy cert equal to a client's",
     R"({"root":{"uniqueid":")" + host_uuid + R"(","named_devices":[)" + device(1, "", cert_a) +
       R"(],"devices":[{"certs":[)" + json(relayout_pem(cert_a)).dump() + "]}]}}",
     false, false},
    {"empty tree, partial allowed", "{}", true, true},
    {"empty tree, complete required", "{}", false, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(statefile::validate_primary_state(tree_from(c.json_text), c.partial_allowed), c.expected) << c.what;
  }
}

TEST(StateRecords, PrimaryTextCheck) {
  const std::vector<std::pair<std::string, bool>> cases {
    {"{}", true},
    {R"({"root":{}})", true},
    {R"({"root":{"named_devices":5}})", true},  // no identity: nothing to check
    {R"({"root":"x"})", true},
    {"[]", false},
    {"not json", false},
    {R"({"root":{"uniqueid":"abc"}})", false},
    {R"({"root":{"uniqueid":")" + host_uuid + R"("}})", true},
    {R"({"root":{"uniqueid":")" + host_uuid + R"(","remote_display_layout":5}})", false},
    {R"({"root":{"uniqueid":")" + host_uuid + R"("}} /* comment */)", false},
  };
  for (const auto &[text, expected] : cases) {
    EXPECT_EQ(statefile::check_primary_state_text(text), expected) << text;
  }
}

TEST(StateRecords, TreeToJsonTypesLastSeen) {
  json doc;
  ASSERT_TRUE(statefile::primary_tree_to_json(
    tree_from(primary_json(device(1, R"("last_seen":"null")") + "," + device(2, R"("last_seen":"-42")"))), doc));
  EXPECT_TRUE(doc["root"]["named_devices"][0]["last_seen"].is_null());
  EXPECT_EQ(doc["root"]["named_devices"][1]["last_seen"], -42);
  EXPECT_EQ(doc["root"]["named_devices"][1]["name"], "dev");

  EXPECT_FALSE(statefile::primary_tree_to_json(tree_from(primary_json(device(1, R"("last_seen":"12x")"))), doc));
  EXPECT_FALSE(statefile::primary_tree_to_json(tree_from(primary_json(device(1, R"("last_seen":"1.5")"))), doc));

  // A tree JSON cannot represent is refused, not thrown.
  tree_t bad;
  bad.put_value("top-level value");
  EXPECT_FALSE(statefile::primary_tree_to_json(bad, doc));
}

TEST(StateRecords, AuxiliaryEdgeTable) {
  const auto token = [](const std::string &members) {
    return R"({"root":{"api_tokens":[{)" + members + "}]}}";
  };
  const std::vector<std::pair<std::string, bool>> cases {
    {"{}", false},
    {R"({"root":"x"})", false},
    {R"({"root":{}})", true},
    {R"({"root":{"api_tokens":""}})", true},
    {R"({"root":{"api_tokens":"x"}})", false},
    {R"({"root":{"session_tokens":["x"]}})", false},
    {token(R"("hash":"h")"), true},
    {token(R"("username":"u")"), false},
    {token(R"("hash":"")"), false},
    {token(R"("hash":"h","expires_at":"1.5")"), false},
    {token(R"("hash":"h","expires_at":" 1700000000 ","created_at":"-5")"), true},
    {token(R"("hash":"h","last_seen":"99999999999999999999")"), false},
    {token(R"("hash":"h","remember_me":"true")"), true},
    {token(R"("hash":"h","remember_me":"yes")"), false},
    {token(R"("hash":"h","user_agent":{"a":"b"})"), false},
    {token(R"("hash":"h","scopes":[{"path":"/api/apps","methods":["GET","POST"]}])"), true},
    {token(R"("hash":"h","scopes":[{"path":"/api/apps"}])"), false},
    {token(R"("hash":"h","scopes":[{"path":"","methods":["GET"]}])"), false},
    {token(R"("hash":"h","scopes":[{"path":"/","methods":[""]}])"), false},
    {R"({"root":{"api_tokens":[{"hash":"h"}],"virtual_display_scales":{"anything":"goes"}}})", true},
  };
  for (const auto &[text, expected] : cases) {
    EXPECT_EQ(statefile::validate_auxiliary_state(tree_from(text)), expected) << text;
  }
}

TEST(StateRecords, EnsureRootAddsAtTheEndOnce) {
  tree_t tree = tree_from(R"({"a":"1"})");
  statefile::ensure_root(tree).put("x", "1");
  statefile::ensure_root(tree).put("y", "2");
  ASSERT_EQ(tree.size(), 2u);
  EXPECT_EQ(std::next(tree.begin())->first, "root");
  EXPECT_EQ(tree.get<std::string>("root.x"), "1");
  EXPECT_EQ(tree.get<std::string>("root.y"), "2");
}
