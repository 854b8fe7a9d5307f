// Request identity, the authorization test and the permission denial texts.
#include "nvhttp/client_identity.h"

#include <gtest/gtest.h>

#include "foundation/log_capture.h"
#include "nvhttp_fixture.h"

namespace {

  using nvhttp_test::make_record;
  using nvhttp_test::uuid_for;

  TEST(client_identity, uuid_text) {
    struct {
      std::string text;
      bool ok;
    } const cases[] {
      {"0123ABCD-4567-89ab-cdef-0123456789AB", true},
      {"0123abcd-4567-89ab-cdef-0123456789ab", true},
      {"0123ABCD-4567-89ab-cdef-0123456789A", false},
      {"0123ABCD-4567-89ab-cdef-0123456789ABC", false},
      {"0123ABCD4-567-89ab-cdef-0123456789AB", false},
      {"0123ABCD-4567-89ab-cdef-0123456789AG", false},
      {"", false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(nvhttp::is_uuid_text(c.text), c.ok) << c.text;
    }
  }

  TEST(client_identity, connection_key) {
    struct {
      std::string address;
      std::uint16_t port;
      std::uint64_t id;
      std::string key;
    } const cases[] {
      {"192.168.1.20", 50000, 7, "192.168.1.20:50000#7"},
      {"fe80::1%eth0", 443, 9, "fe80::1%eth0:443#9"},
      {"::ffff:10.0.0.2", 1, 3, "::ffff:10.0.0.2:1#3"},
      {"0.0.0.0", 50000, 7, ""},
      {"::", 50000, 7, ""},
      {"::ffff:0.0.0.0", 50000, 7, ""},
      {"10.0.0.2", 0, 7, ""},
      {"10.0.0.2", 5, 0, ""},
      {"", 5, 1, ""},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(nvhttp::connection_key({c.address, c.port}, c.id), c.key) << c.address << ' ' << c.port;
    }
  }

  class authorization: public testing::Test {
  protected:
    void TearDown() override { nvhttp_test::clear_clients(); }

    static void set_store(std::vector<crypto::p_named_cert_t> records) {
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::client_store.named_devices = std::move(records);
    }

    static bool authorized(const std::string &uuid) {
      std::lock_guard lock {nvhttp::client_store_mutex};
      return nvhttp::client_authorized_locked(uuid);
    }
  };

  TEST_F(authorization, store_rules) {
    const std::string good = uuid_for(1);
    struct case_t {
      const char *what;
      std::vector<crypto::p_named_cert_t> records;
      std::string asked;
      bool ok;
    };
    std::vector<crypto::p_named_cert_t> many;
    for (int i = 0; i < 257; ++i) {
      many.push_back(make_record(uuid_for(i + 1), "c", "PEM"));
    }
    std::vector<crypto::p_named_cert_t> full(many.begin(), many.begin() + 256);
    const case_t cases[] {
      {"enabled client", {make_record(good, "a", "PEM")}, good, true},
      {"uuids compare case-sensitively", {make_record("ABCDEF01-0000-4000-8000-00000000000A", "a", "PEM")}, "abcdef01-0000-4000-8000-00000000000a", false},
      {"disabled client", {make_record(good, "a", "PEM", 0)}, good, false},
      {"unknown uuid", {make_record(good, "a", "PEM")}, uuid_for(2), false},
      {"malformed uuid asked", {make_record(good, "a", "PEM")}, "nope", false},
      {"256 records", full, good, true},
      {"257 records", many, good, false},
      {"two records, one uuid", {make_record(good, "a", "PEM"), make_record(good, "b", "PEM2")}, good, false},
      {"a name over 1024 bytes anywhere", {make_record(good, "a", "PEM"), make_record(uuid_for(2), std::string(1025, 'n'), "P")}, good, false},
      {"an empty certificate anywhere", {make_record(good, "a", "PEM"), make_record(uuid_for(2), "b", "")}, good, false},
      {"a null record anywhere", {make_record(good, "a", "PEM"), nullptr}, good, false},
      {"a malformed uuid in the store", {make_record(good, "a", "PEM"), make_record("x", "b", "P")}, good, false},
    };
    for (const auto &c : cases) {
      set_store(c.records);
      EXPECT_EQ(authorized(c.asked), c.ok) << c.what;
    }
  }

  TEST_F(authorization, current_mask) {
    auto record = make_record(uuid_for(3), "a", "PEM", nvhttp::perm_launch);
    set_store({record});
    EXPECT_TRUE(nvhttp::client_authorization_current(uuid_for(3), nvhttp::perm_launch));
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      record->perm = nvhttp::perm_all;  // wider, but changed
    }
    EXPECT_FALSE(nvhttp::client_authorization_current(uuid_for(3), nvhttp::perm_launch));
    EXPECT_FALSE(nvhttp::client_authorization_current(uuid_for(4), nvhttp::perm_all));
  }

  TEST_F(authorization, request_identity_follows_the_store) {
    auto record = make_record(uuid_for(5), "deck", "PEM", nvhttp::perm_list);
    set_store({record});
    http::server::request_t request;
    request.remote = {"10.0.0.9", 40000};
    request.connection_id = 77;
    const auto key = nvhttp::connection_key(request);
    nvhttp::peer_identity_cache.put(key, {uuid_for(5), "deck at pairing"});

    auto identity = nvhttp::resolve_tls_identity(request);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->name, "deck at pairing");
    auto copy = nvhttp::paired_client_for_request(request);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->perm, nvhttp::perm_list) << "the mask is read fresh from the store";

    // Another connection from the same address and port has no identity.
    http::server::request_t other = request;
    other.connection_id = 78;
    EXPECT_FALSE(nvhttp::resolve_tls_identity(other));
    auto pair = nvhttp::request_client_identity(other, copy);
    EXPECT_EQ(pair.first, uuid_for(5)) << "falls back to the record given";
    EXPECT_EQ(nvhttp::request_client_identity(other, std::nullopt), (std::pair<std::string, std::string> {}));

    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      record->perm = 0;
    }
    EXPECT_FALSE(nvhttp::paired_client_for_request(request));
    EXPECT_FALSE(nvhttp::peer_identity_cache.find(key)) << "a disabled client's entry is dropped";
    {
      std::lock_guard lock {nvhttp::client_store_mutex};
      record->perm = nvhttp::perm_all;
    }
    EXPECT_FALSE(nvhttp::resolve_tls_identity(request)) << "stays unidentified until a new check";
  }

  TEST_F(authorization, denial_texts) {
    test_support::log_capture_t logs {0, "nvhttp-denial"};
    auto record = *make_record(uuid_for(6), "Living Room", "PEM", 0x00100000);
    nvhttp::log_permission_denied("LaunchApp", "Launch applications", record, false);
    nvhttp::log_permission_denied("AbrCapabilities", "View stream", std::nullopt, true);
    record.perm = 0;
    nvhttp::log_permission_denied("ListApp", "List applications", record, false);
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "Warning: Permission LaunchApp denied for client [Living Room]: it lacks the \"Launch applications\" permission "
              "(current permission mask 0x100000). Grant it on the Clients page of the Web UI.");
    EXPECT_EQ(lines[1], "Debug: Permission AbrCapabilities denied: HTTPS client certificate not recognized. The device may need to be re-paired.");
    EXPECT_NE(lines[2].find("(current permission mask 0x0)."), std::string::npos);

    EXPECT_EQ(nvhttp::permission_denied_text(record, "View stream"),
              "Permission denied: this device lacks the \"View stream\" permission. Enable it on the host on the Clients page of the Quillmere Web UI.");
    EXPECT_EQ(nvhttp::permission_denied_text(std::nullopt, "View stream"),
              "Permission denied: this device's certificate is not recognized by the host. Unpair and pair this device again.");
  }

  TEST(client_identity, permission_sets) {
    // Launching implies viewing, viewing implies listing.
    EXPECT_TRUE(nvhttp::perm_launch & nvhttp::perm_view_any);
    EXPECT_TRUE(nvhttp::perm_launch & nvhttp::perm_list_any);
    EXPECT_TRUE(nvhttp::perm_view & nvhttp::perm_list_any);
    EXPECT_FALSE(nvhttp::perm_list & nvhttp::perm_view_any);
    std::uint32_t all = 0;
    for (auto bit : {nvhttp::perm_input_controller, nvhttp::perm_input_touch, nvhttp::perm_input_pen, nvhttp::perm_input_mouse,
                     nvhttp::perm_input_kbd, nvhttp::perm_clipboard_set, nvhttp::perm_clipboard_read, nvhttp::perm_file_upload,
                     std::uint32_t {0x00080000}, nvhttp::perm_server_cmd, nvhttp::perm_list, nvhttp::perm_view, nvhttp::perm_launch}) {
      all |= bit;
    }
    EXPECT_EQ(all, nvhttp::perm_all);
  }

  TEST(client_identity, identity_cache_bound) {
    nvhttp::peer_identity_cache.clear();
    for (std::size_t i = 0; i < nvhttp::peer_identity_cache_t::max_entries; ++i) {
      nvhttp::peer_identity_cache.put("k" + std::to_string(i), {uuid_for(1), "a"});
    }
    EXPECT_EQ(nvhttp::peer_identity_cache.size(), 2048u);
    nvhttp::peer_identity_cache.put("k5", {uuid_for(2), "b"});
    EXPECT_EQ(nvhttp::peer_identity_cache.size(), 2048u) << "an existing key is replaced without eviction";
    EXPECT_EQ(nvhttp::peer_identity_cache.find("k5")->uuid, uuid_for(2));
    nvhttp::peer_identity_cache.put("new", {uuid_for(3), "c"});
    EXPECT_EQ(nvhttp::peer_identity_cache.size(), 2048u) << "a new key evicts exactly one";
    EXPECT_TRUE(nvhttp::peer_identity_cache.find("new"));
    nvhttp::peer_identity_cache.erase_client(uuid_for(1));
    EXPECT_EQ(nvhttp::peer_identity_cache.size(), 2u);
    nvhttp::peer_identity_cache.clear();
  }

}  // namespace
