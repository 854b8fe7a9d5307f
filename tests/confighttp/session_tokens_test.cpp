// The login-session store on an injected clock with a real state file:
// lifetimes, refresh arithmetic and rotation, the consumed refresh token,
// the request check, the purge, load repairs, and the cookie texts.
#include <gtest/gtest.h>

#include "console_fixture.h"

namespace {

  using namespace std::chrono_literals;
  using confighttp::SessionTokenManager;
  using confighttp::system_time_t;

  constexpr std::int64_t t0 = 1700000000;

  struct clocked_store_t {
    explicit clocked_store_t(const std::string &tag):
        config {tag} {
      auto deps = confighttp::make_default_dependencies();
      deps.now = [this] {
        return now;
      };
      store = std::make_unique<SessionTokenManager>(deps);
    }

    void advance(std::chrono::seconds s) { now += s; }

    nlohmann::json state() const {
      return nlohmann::json::parse(console_test::slurp(config.dir + "/kestrabel_state.json"), nullptr, false);
    }

    console_test::console_config_t config;
    system_time_t now = confighttp::from_unix_seconds(t0);
    std::unique_ptr<SessionTokenManager> store;
  };

  void set_lifetimes(std::int64_t ttl, std::int64_t remember) {
    std::unique_lock lock {config::config_lock};
    config::marrowby.session_token_ttl_seconds = ttl;
    config::marrowby.remember_me_refresh_token_ttl_seconds = remember;
  }

  TEST(session_tokens, lifetimes_by_remember_me_and_ttl) {
    clocked_store_t s {"sessions-life"};
    struct {
      std::int64_t ttl;
      bool remember;
      std::int64_t expires_in;
      std::int64_t refresh_expires_in;
    } const cases[] {
      {7200, false, 7200, 86400},
      {7200, true, 7200, 604800},
      {100000, false, 100000, 100000},
      {100000, true, 100000, 604800},
    };
    for (const auto &c : cases) {
      set_lifetimes(c.ttl, 604800);
      const auto bundle = s.store->create_session("admin", c.remember, "", "127.0.0.1");
      EXPECT_EQ(bundle.expires_in, c.expires_in);
      EXPECT_EQ(bundle.refresh_expires_in, c.refresh_expires_in);
      EXPECT_EQ(bundle.token.size(), 64u);
      EXPECT_EQ(bundle.refresh_token.size(), 64u);
    }
    set_lifetimes(7200, 604800);
  }

  TEST(session_tokens, refresh_keeps_the_chain_end_and_consumes_its_token) {
    clocked_store_t s {"sessions-refresh"};
    set_lifetimes(7200, 604800);
    const auto login = s.store->create_session("admin", true, "curl/8", "10.0.0.2");
    s.advance(90000s);
    const auto first = s.store->refresh_session(login.refresh_token, "curl/8", "10.0.0.3");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->expires_in, 7200);
    EXPECT_EQ(first->refresh_expires_in, 514800);
    EXPECT_TRUE(first->remember_me);
    // The old session and the old refresh token are gone; the new pair works.
    EXPECT_FALSE(s.store->validate_session_token(login.token));
    EXPECT_FALSE(s.store->refresh_session(login.refresh_token, "", ""));
    EXPECT_TRUE(s.store->validate_session_token(first->token));

    s.advance(510000s);  // 600000 s after the login
    const auto late = s.store->refresh_session(first->refresh_token, "", "");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->expires_in, 4800);
    EXPECT_EQ(late->refresh_expires_in, 4800);
    s.advance(4801s);
    EXPECT_FALSE(s.store->refresh_session(late->refresh_token, "", ""));
  }

  TEST(session_tokens, request_check_states_and_last_seen_saves) {
    clocked_store_t s {"sessions-check"};
    set_lifetimes(7200, 604800);
    const auto bundle = s.store->create_session("admin", false, "", "127.0.0.1");
    const auto hash = s.store->hash(bundle.token);
    auto last_seen = [&s, &hash] {
      const auto doc = s.state();
      for (const auto &row : doc["root"]["session_tokens"]) {
        if (row["hash"] == hash) {
          return static_cast<std::int64_t>(std::stoll(row["last_seen"].get<std::string>()));
        }
      }
      return std::int64_t {-1};
    };
    EXPECT_EQ(last_seen(), t0);
    s.advance(299s);
    EXPECT_TRUE(s.store->validate_session_token(bundle.token));
    EXPECT_EQ(last_seen(), t0) << "used within 300 s: not saved";
    s.advance(1s);
    EXPECT_TRUE(s.store->validate_session_token(bundle.token));
    EXPECT_EQ(last_seen(), t0 + 300);

    // Refreshable: refused but kept, still listed, not "live".
    s.advance(7200s);
    EXPECT_FALSE(s.store->validate_session_token(bundle.token));
    EXPECT_FALSE(s.store->hash_of_live_token(bundle.token));
    EXPECT_EQ(s.store->list_sessions("ADMIN").size(), 1u);
    // Past the refresh window: removed by the check itself.
    s.advance(86400s);
    EXPECT_FALSE(s.store->validate_session_token(bundle.token));
    EXPECT_EQ(s.store->size(), 0u);
  }

  TEST(session_tokens, purge_removes_only_passed_refresh_windows) {
    clocked_store_t s {"sessions-purge"};
    set_lifetimes(7200, 604800);
    s.store->create_session("admin", false, "", "");
    s.store->create_session("admin", true, "", "");
    s.advance(86400s);
    EXPECT_EQ(s.store->prune_expired(), 0u) << "a refresh expiry equal to now stays";
    s.advance(1s);
    EXPECT_EQ(s.store->prune_expired(), 1u);
    s.store->save_state();
    EXPECT_EQ(s.state()["root"]["session_tokens"].size(), 1u);
  }

  TEST(session_tokens, list_revoke_and_credential_change) {
    clocked_store_t s {"sessions-list"};
    const auto a = s.store->create_session("admin", false, "", "");
    const auto b = s.store->create_session("ADMIN", false, "", "");
    s.store->create_session("bob", false, "", "");
    EXPECT_EQ(s.store->list_sessions("Admin").size(), 2u);
    EXPECT_EQ(s.store->list_sessions("").size(), 3u);
    auto lower = s.store->hash(a.token);
    for (auto &c : lower) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    EXPECT_FALSE(s.store->revoke(lower));
    EXPECT_TRUE(s.store->revoke(s.store->hash(a.token)));
    EXPECT_EQ(s.store->revoke_all_except(s.store->hash(b.token)), 1u);
    EXPECT_TRUE(s.store->validate_session_token(b.token));
    EXPECT_EQ(s.store->size(), 1u);
  }

  TEST(session_tokens, load_repairs_and_skips) {
    clocked_store_t s {"sessions-load"};
    const auto now = std::to_string(t0);
    const auto later = std::to_string(t0 + 3600);
    const auto past = std::to_string(t0 - 10);
    nlohmann::json doc {{"root",
                         {{"session_tokens",
                           {
                             {{"hash", "AAA"}, {"username", "admin"}, {"created_at", now}, {"expires_at", later},
                              {"refresh_expires_at", later}, {"refresh_token_hash", "R1"}, {"user_agent", "curl/8.5.0"}},
                             {{"hash", "AAA"}, {"username", "second"}, {"expires_at", later}, {"refresh_expires_at", later}},
                             {{"hash", "BBB"}, {"expires_at", later}, {"refresh_expires_at", past}, {"refresh_token_hash", "R2"},
                              {"device_label", "x"}},
                             {{"hash", "CCC"}, {"expires_at", later}, {"device_label", "y"}},
                           }}}}};
    std::ofstream {s.config.dir + "/kestrabel_state.json"} << doc.dump();
    s.store->load_state();
    const auto rows = s.store->list_sessions("");
    ASSERT_EQ(rows.size(), 2u);
    for (const auto &row : rows) {
      if (row.hash == "AAA") {
        EXPECT_EQ(row.username, "admin");
        EXPECT_EQ(row.device_label, "curl/8.5.0");
      } else {
        EXPECT_EQ(row.hash, "CCC");
        EXPECT_EQ(confighttp::to_unix_seconds(row.refresh_expires_at), t0 + 3600);
      }
    }
    // The derived label was a change: the file was written back.
    const auto saved = s.state()["root"]["session_tokens"];
    ASSERT_EQ(saved.size(), 2u);
  }

  TEST(session_tokens, unreadable_state_is_never_overwritten) {
    clocked_store_t s {"sessions-unreadable"};
    const auto path = s.config.dir + "/kestrabel_state.json";
    std::ofstream {path} << "{ not json";
    std::ofstream {path + ".bak"} << "{ not json";
    s.store->load_state();
    s.store->create_session("admin", false, "", "");
    EXPECT_EQ(console_test::slurp(path), "{ not json");
  }

  TEST(session_tokens, overlapping_saves_keep_the_newest_snapshot) {
    clocked_store_t s {"sessions-race"};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&s] {
        for (int j = 0; j < 5; ++j) {
          s.store->create_session("admin", false, "", "");
        }
      });
    }
    for (auto &t : threads) {
      t.join();
    }
    EXPECT_EQ(s.state()["root"]["session_tokens"].size(), 20u);
  }

  // A device cookie passes only as this store signed it and until it
  // expires; its key is kept in the state file, so a cookie outlives a
  // restart, and another store's key (another host) refuses it.
  TEST(session_tokens, device_cookies_are_signed_expire_and_outlive_a_restart) {
    clocked_store_t s {"sessions-device"};
    const auto value = s.store->device_cookie_value("Admin.Name");
    const auto device = s.store->check_device_cookie(value);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->username, "Admin.Name");
    EXPECT_EQ(s.store->check_device_cookie(s.store->device_cookie_value("admin", device->id))->id, device->id) << "renewed, same device";

    const auto last_char_changed = [](std::string text) {
      text.back() = text.back() == 'x' ? 'y' : 'x';
      return text;
    };
    const auto signature_at = value.find('.', value.find('.') + 1) + 1;
    auto flipped_signature = value;
    flipped_signature[signature_at] = flipped_signature[signature_at] == '0' ? '1' : '0';
    const struct {
      const char *name;
      std::string value;
    } refused[] {
      {"another user name", value.substr(0, value.rfind('.') + 1) + "root"},
      {"a changed name", last_char_changed(value)},
      {"a changed signature", flipped_signature},
      {"no fields", "abc"},
      {"empty", ""},
    };
    for (const auto &row : refused) {
      EXPECT_FALSE(s.store->check_device_cookie(row.value)) << row.name;
    }

    // The next start reads the same file.
    auto deps = confighttp::make_default_dependencies();
    deps.now = [&s] {
      return s.now;
    };
    SessionTokenManager restarted {deps};
    restarted.load_state();
    EXPECT_TRUE(restarted.check_device_cookie(value)) << "after a restart";

    clocked_store_t other {"sessions-device-other"};
    EXPECT_FALSE(other.store->check_device_cookie(value)) << "another host's key";

    s.advance(confighttp::device_cookie_lifetime);
    EXPECT_FALSE(s.store->check_device_cookie(value)) << "expired";
  }

  TEST(describe_user_agent, labels) {
    using confighttp::describe_user_agent;
    EXPECT_EQ(describe_user_agent("", "192.168.1.5"), "192.168.1.5");
    EXPECT_EQ(describe_user_agent("", ""), "Unknown device");
    EXPECT_EQ(describe_user_agent("Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
                                  "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0",
                                  ""),
              "Microsoft Edge on Windows 10/11");
    EXPECT_EQ(describe_user_agent("Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0", ""), "Mozilla Firefox on Linux");
    EXPECT_EQ(describe_user_agent("Mozilla/5.0 (Linux; Android 14) Chrome/120.0 Mobile", ""), "Google Chrome on Android");
    EXPECT_EQ(describe_user_agent("Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) Version/17.0 Mobile Safari/604.1", ""),
              "Safari on macOS");
    EXPECT_EQ(describe_user_agent("curl/8.5.0", ""), "curl/8.5.0");
    const std::string long_text(81, 'z');
    EXPECT_EQ(describe_user_agent(long_text, ""), std::string(79, 'z') + "\xE2\x80\xA6");
  }

  TEST(cookies, expiry_and_forms) {
    std::string cookie;
    confighttp::append_cookie_expiry(confighttp::from_unix_seconds(t0), cookie, 604800);
    EXPECT_EQ(cookie, "; Max-Age=604800; Expires=Tue, 21 Nov 2023 22:13:20 GMT");
    EXPECT_EQ(confighttp::issue_cookie("__Host-veltra_session", "ab!", 7200, confighttp::from_unix_seconds(t0)),
              "__Host-veltra_session=ab%21; Path=/; HttpOnly; SameSite=Strict; Secure; Priority=High; Max-Age=7200; "
              "Expires=Wed, 15 Nov 2023 00:13:20 GMT");
    EXPECT_EQ(confighttp::clearing_cookie("__Host-veltra_refresh"),
              "__Host-veltra_refresh=; Path=/; HttpOnly; SameSite=Strict; Secure; Priority=High; Expires=Thu, 01 Jan 1970 00:00:00 GMT; "
              "Max-Age=0");
  }

  TEST(tokens, hash_and_text) {
    EXPECT_EQ(confighttp::hash_token("abc"), "AD1500F261FF10B49C7A1796A36103B02322AE5DDE404141EACF018FBF1678BA");
    EXPECT_EQ(confighttp::hash_token(""), "55B852781B9995A44C939B64E441AE2724B96F99C8F4FB9A141CFC9842C4B0E3");
    EXPECT_EQ(confighttp::generate_token(0), "");
    const auto token = confighttp::generate_token(64);
    ASSERT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of(confighttp::token_alphabet), std::string::npos);
  }

}  // namespace
