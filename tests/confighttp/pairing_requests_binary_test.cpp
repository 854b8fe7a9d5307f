// Pairing requests as the console sees them, against the real program over
// loopback: a stranger's getservercert (a made-up uniqueid, sent from a bare
// socket) beside real clients of the tests' pairing client; the waiting
// requests listed with their ids, a PIN given to one by id or to the only
// one, a request dismissed and its address held, pairing turned off, and
// how each pairing that was given a PIN ended.
#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>
#include <memory>

#include "console_fixture.h"
#include "support/host_process.h"
#include "support/netns.h"
#include "support/pairing_client.h"
#include "support/session_records.h"
#include "support/skip.h"

namespace {

  using namespace console_test;

  const test_support::tls_identity_t &phone_identity() {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    return identity;
  }

  const test_support::tls_identity_t &tablet_identity() {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    return identity;
  }

  // A getservercert from a bare socket on another machine (a loopback
  // address of its own): what anyone who reaches the port can send. The
  // request waits for a PIN as long as the socket stays open.
  std::unique_ptr<test_support::gamestream_connection_t> stranger_request(std::uint16_t port, const std::string &uniqueid,
                                                                          const std::string &source = "127.0.0.3") {
    auto connection = std::make_unique<test_support::gamestream_connection_t>(port, false, nullptr, "127.0.0.1", source);
    const auto query = test_support::make_query({{"uniqueid", uniqueid},
                                                 {"devicename", "Stranger"},
                                                 {"phrase", "getservercert"},
                                                 {"salt", std::string(32, 'a')},
                                                 {"clientcert", "00ff00ff"}});
    EXPECT_TRUE(connection->connected()) << connection->error();
    EXPECT_TRUE(connection->send_bytes("GET /pair?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    return connection;
  }

  class pairing_requests: public testing::Test {
  protected:
    void SetUp() override {
      dir_ = test_support::make_temp_dir("pairing-requests");
      fs::create_directories(dir_ + "/quillmere");
      std::ofstream {dir_ + "/quillmere/apps.json"} << R"({"version": 2, "apps": []})";
      base_ = test_support::free_base_port();
      host_ = std::make_unique<test_support::host_process_t>(
        test_support::quillmere_argv({"port=" + std::to_string(base_), "bind_address=127.0.0.1", "system_tray=false"}), dir_);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline && host_->alive() &&
             !(test_support::tcp_port_listening(console()) && test_support::tcp_port_listening(base_))) {
        std::this_thread::sleep_for(50ms);
      }
      ASSERT_TRUE(test_support::tcp_port_listening(console())) << host_->report();
      ASSERT_EQ(post("/api/password", {{"newUsername", "admin"}, {"newPassword", "pw-12345"}, {"confirmNewPassword", "pw-12345"}}, {}).status, 200);
      cookie_ = session_cookie(console(), "admin", "pw-12345");
      ASSERT_FALSE(cookie_.empty());
    }

    void TearDown() override {
      if (host_) {
        EXPECT_EQ(host_->stop(), 0) << host_->report();
      }
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }

    std::uint16_t console() const { return static_cast<std::uint16_t>(base_ + 1); }

    test_support::http_reply_t post(const std::string &target, const nlohmann::json &body, std::optional<fields_t> headers = std::nullopt) {
      return request(console(), "POST", target, body.dump(), headers.value_or(cookie_));
    }

    nlohmann::json pairing_state() { return json_of(request(console(), "GET", "/api/pin", "", cookie_)); }

    // The listed request named so, once `ready` holds for it (bounded).
    nlohmann::json wait_listed(const std::string &name, const std::function<bool(const nlohmann::json &)> &ready) {
      for (int i = 0; i < 200; ++i) {
        const auto state = pairing_state();
        for (const auto &entry : state["pending"]) {
          if (entry["name"] == name && ready(entry)) {
            return entry;
          }
        }
        std::this_thread::sleep_for(50ms);
      }
      ADD_FAILURE() << name << " not listed as expected: " << pairing_state().dump();
      return nlohmann::json::object();
    }

    nlohmann::json wait_waiting(const std::string &name) {
      return wait_listed(name, [](const nlohmann::json &entry) { return entry["waiting_for_pin"] == true; });
    }

    // How the request `id` ended, once the host knows (bounded).
    nlohmann::json wait_outcome(std::uint64_t id) {
      for (int i = 0; i < 200; ++i) {
        const auto state = pairing_state();
        for (const auto &entry : state["finished"]) {
          if (entry["id"] == id) {
            return entry;
          }
        }
        std::this_thread::sleep_for(50ms);
      }
      ADD_FAILURE() << "no outcome for " << id << ": " << pairing_state().dump();
      return nlohmann::json::object();
    }

    std::string dir_;
    std::uint16_t base_ = 0;
    std::unique_ptr<test_support::host_process_t> host_;
    fields_t cookie_;
  };

  TEST_F(pairing_requests, a_stranger_who_left_gives_way_to_a_client_paired_from_the_console) {
    auto stranger = stranger_request(base_, "MADEUP0000000001");
    wait_waiting("Stranger");
    stranger.reset();
    // Its connection has gone: no longer waiting, though still listed.
    wait_listed("Stranger", [](const nlohmann::json &entry) { return entry["waiting_for_pin"] == false; });

    test_support::pairing_client_t phone {base_, phone_identity(), "real-phone", "Phone", "4711"};
    auto held = std::async(std::launch::async, [&] { return phone.getservercert(); });
    // The phone waits for its PIN instead of "Too many pending pairing sessions".
    ASSERT_EQ(held.wait_for(1s), std::future_status::timeout) << held.get().http.raw;
    const auto waiting = wait_waiting("Phone");
    EXPECT_EQ(pairing_state()["pending"].size(), 1u) << "the stranger's request gave way";

    // The only waiting request needs no id.
    EXPECT_EQ(post("/api/pin", {{"pin", "4711"}, {"name", "Living Room"}}).body, R"({"status":true})");
    const auto reply = held.get();
    ASSERT_EQ(reply.status_code, 200) << reply.http.raw;
    ASSERT_TRUE(phone.finish());
    const auto ended = wait_outcome(waiting["id"].get<std::uint64_t>());
    EXPECT_EQ(ended["outcome"], "paired");
    EXPECT_EQ(ended["name"], "Living Room");
    const auto clients = json_of(request(console(), "GET", "/api/clients/list", "", cookie_))["named_certs"];
    ASSERT_EQ(clients.size(), 1u) << clients.dump();
    EXPECT_EQ(ended["client_uuid"], clients[0]["uuid"]);
    EXPECT_EQ(pairing_state()["paired_clients"], 1);
    EXPECT_TRUE(host_->wait_output("gave way: its client left before a PIN was entered", 5s)) << host_->report();
  }

  TEST_F(pairing_requests, waiting_requests_are_named_by_id_given_a_pin_by_id_and_dismissed) {
    test_support::pairing_client_t phone {base_, phone_identity(), "real-phone", "Phone", "4711"};
    auto held = std::async(std::launch::async, [&] { return phone.getservercert(); });
    const auto phone_entry = wait_waiting("Phone");
    // A stranger that stays connected waits beside it, newer.
    auto stranger = stranger_request(base_, "MADEUP0000000002");
    const auto stranger_entry = wait_waiting("Stranger");
    ASSERT_NE(phone_entry["id"], stranger_entry["id"]);
    EXPECT_EQ(pairing_state()["pending"].size(), 2u);

    // The PIN typed for the phone reaches the phone, not the newer stranger.
    EXPECT_EQ(post("/api/pin", {{"pin", "4711"}, {"id", phone_entry["id"]}}).body, R"({"status":true})");
    ASSERT_EQ(held.get().status_code, 200);
    ASSERT_TRUE(phone.finish());
    EXPECT_EQ(wait_outcome(phone_entry["id"].get<std::uint64_t>())["outcome"], "paired");
    wait_waiting("Stranger");

    struct refusal_t {
      const char *what;
      nlohmann::json body;
      int status;
      std::string answer;  // empty: an error object
    };
    const refusal_t refusals[] {
      {"unknown id", {{"id", 999999}}, 200, R"({"status":false})"},
      {"no id", nlohmann::json::object(), 400, ""},
      {"id as text", {{"id", "1"}}, 400, ""},
      {"not an object", nlohmann::json::array(), 400, ""},
    };
    for (const auto &c : refusals) {
      const auto reply = post("/api/pin/dismiss", c.body);
      EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.raw;
      if (c.answer.empty()) {
        EXPECT_TRUE(json_of(reply).contains("error")) << c.what;
      } else {
        EXPECT_EQ(reply.body, c.answer) << c.what;
      }
    }
    // Auth and CSRF as the routes beside it.
    const nlohmann::json dismiss {{"id", stranger_entry["id"]}};
    EXPECT_EQ(post("/api/pin/dismiss", dismiss, fields_t {}).status, 401);
    fields_t foreign = cookie_;
    foreign.emplace_back("Origin", "https://evil.example");
    EXPECT_NE(post("/api/pin/dismiss", dismiss, foreign).status, 200);
    EXPECT_EQ(pairing_state()["pending"].size(), 1u);

    const auto dismissed = json_of(post("/api/pin/dismiss", dismiss));
    EXPECT_EQ(dismissed["status"], true) << dismissed.dump();
    EXPECT_EQ(dismissed["held"]["scope"], "127.0.0.3") << dismissed.dump();
    std::string said;
    EXPECT_TRUE(stranger->closed_by_peer(5s, &said));
    EXPECT_NE(said.find("Pairing request cancelled"), std::string::npos) << said;
    EXPECT_EQ(pairing_state()["pending"], nlohmann::json::array());

    // Sent again at once from there, it is refused for a while.
    auto again = stranger_request(base_, "MADEUP0000000002");
    std::string refused;
    EXPECT_TRUE(again->closed_by_peer(5s, &refused));
    EXPECT_NE(refused.find("Pairing request dismissed on the host; try again in "), std::string::npos) << refused;
    EXPECT_EQ(pairing_state()["pending"], nlohmann::json::array());

    // A PIN for a request whose client has gone is not used; the console
    // learns that the client gave up.
    auto leaving = stranger_request(base_, "MADEUP0000000003", "127.0.0.4");
    const auto left = wait_waiting("Stranger");
    leaving.reset();
    wait_listed("Stranger", [](const nlohmann::json &entry) { return entry["waiting_for_pin"] == false; });
    EXPECT_EQ(post("/api/pin", {{"pin", "1234"}, {"id", left["id"]}}).body, R"({"status":false})");
    EXPECT_EQ(wait_outcome(left["id"].get<std::uint64_t>())["outcome"], "gave_up");
    EXPECT_EQ(json_of(post("/api/pin", {{"pin", "1234"}, {"id", "x"}})).contains("error"), true);
  }

  // A wrong PIN: the client notices (its check of the host's proof) and
  // unpairs, or sends its secret anyway and the host's check fails; either
  // way the console says refused, and nothing is stored.
  TEST_F(pairing_requests, a_wrong_pin_is_reported_as_refused) {
    struct case_t {
      const char *what;
      bool client_unpairs;
    };
    const case_t cases[] {{"the client unpairs", true}, {"the client sends its secret", false}};
    for (const auto &c : cases) {
      test_support::pairing_client_t tablet {base_, tablet_identity(), "real-tablet", "Tablet", "1111"};
      auto held = std::async(std::launch::async, [&] { return tablet.getservercert(); });
      const auto waiting = wait_waiting("Tablet");
      EXPECT_EQ(post("/api/pin", {{"pin", "2222"}, {"id", waiting["id"]}}).body, R"({"status":true})") << c.what;
      ASSERT_EQ(held.get().status_code, 200) << c.what;
      ASSERT_EQ(tablet.clientchallenge().paired(), 1) << c.what;
      ASSERT_EQ(tablet.serverchallengeresp().paired(), 1) << c.what;
      EXPECT_FALSE(tablet.host_proof_ok()) << c.what;
      if (c.client_unpairs) {
        EXPECT_EQ(tablet.unpair().status, 200) << c.what;
      } else {
        EXPECT_EQ(tablet.clientpairingsecret().paired(), 0) << c.what;
      }
      const auto ended = wait_outcome(waiting["id"].get<std::uint64_t>());
      EXPECT_EQ(ended["outcome"], "refused") << c.what << ": " << ended.dump();
      EXPECT_EQ(pairing_state()["pending"], nlohmann::json::array()) << c.what;
    }
    EXPECT_EQ(json_of(request(console(), "GET", "/api/clients/list", "", cookie_))["named_certs"], nlohmann::json::array());
    EXPECT_EQ(pairing_state()["paired_clients"], 0);
  }

  // A PIN sent without an id while two clients wait is refused in words
  // that ask which (the page names the request by its id); both go on
  // waiting, and the PIN with the id pairs the one it names.
  TEST_F(pairing_requests, a_pin_without_an_id_with_two_waiting_asks_which) {
    test_support::pairing_client_t phone {base_, phone_identity(), "real-phone", "Phone", "4711"};
    auto held = std::async(std::launch::async, [&] { return phone.getservercert(); });
    const auto phone_entry = wait_waiting("Phone");
    auto stranger = stranger_request(base_, "MADEUP0000000004");
    wait_waiting("Stranger");

    const auto refused = json_of(post("/api/pin", {{"pin", "4711"}}));
    EXPECT_EQ(refused["status"], false) << refused.dump();
    EXPECT_EQ(refused["message"], "More than one client is waiting for a PIN: choose which one the PIN is for (by its address and time).");
    EXPECT_EQ(held.wait_for(500ms), std::future_status::timeout);
    const auto state = pairing_state();
    ASSERT_EQ(state["pending"].size(), 2u) << state.dump();
    EXPECT_GT(state["pending"][0]["id"], state["pending"][1]["id"]) << "newest first";

    EXPECT_EQ(post("/api/pin", {{"pin", "4711"}, {"id", phone_entry["id"]}}).body, R"({"status":true})");
    ASSERT_EQ(held.get().status_code, 200);
    EXPECT_TRUE(phone.finish());
  }

  // A dismissal says what it holds and until when; the hold is listed, the
  // client sent again from there is told how long to wait, the dismissed
  // request is listed as ended (also to a page loaded afterwards), and the
  // console may lift the hold at once.
  TEST_F(pairing_requests, a_dismissal_hold_is_listed_told_to_the_client_and_lifted) {
    auto stranger = stranger_request(base_, "MADEUP0000000005");
    const auto entry = wait_waiting("Stranger");
    EXPECT_EQ(entry["hold_scope"], "127.0.0.3");
    EXPECT_EQ(entry["network_scope"], "127.0.0.0/24");
    const auto dismissed = json_of(post("/api/pin/dismiss", {{"id", entry["id"]}, {"hold", "network"}}));
    ASSERT_EQ(dismissed["status"], true) << dismissed.dump();
    EXPECT_EQ(dismissed["held"]["scope"], "127.0.0.0/24");
    EXPECT_LE(dismissed["held"]["seconds_left"].get<int>(), 60);
    EXPECT_GT(dismissed["held"]["until"].get<std::int64_t>(), 0);

    const auto state = pairing_state();
    ASSERT_EQ(state["held"].size(), 1u) << state.dump();
    EXPECT_EQ(state["held"][0]["scope"], "127.0.0.0/24");
    ASSERT_EQ(state["finished"].size(), 1u) << state.dump();
    EXPECT_EQ(state["finished"][0]["id"], entry["id"]);
    EXPECT_EQ(state["finished"][0]["outcome"], "dismissed");
    EXPECT_EQ(state["finished"][0]["address"], "127.0.0.3");

    // A neighbour in the held /24 is told to wait, in seconds.
    auto again = stranger_request(base_, "MADEUP0000000006", "127.0.0.4");
    std::string refused;
    EXPECT_TRUE(again->closed_by_peer(5s, &refused));
    EXPECT_NE(refused.find("Pairing request dismissed on the host; try again in "), std::string::npos) << refused;

    EXPECT_EQ(post("/api/pin/lift", {{"scope", "127.0.0.0/24"}}).body, R"({"status":true})");
    EXPECT_EQ(pairing_state()["held"], nlohmann::json::array());
    EXPECT_EQ(post("/api/pin/lift", {{"scope", "127.0.0.0/24"}}).body, R"({"status":false})");
    EXPECT_EQ(post("/api/pin/lift", nlohmann::json::object()).status, 400);
    auto allowed = stranger_request(base_, "MADEUP0000000006", "127.0.0.4");
    wait_waiting("Stranger");
  }

  // The request the owner chose in the console stays while a stranger on
  // the phone's /24 places a request from a new address for every place
  // (before a PIN they tie with the phone's on every count but age); a
  // stranger's gives way instead, once it had its time to be chosen (until
  // then the newcomer is told the host is busy), and the pairing state says
  // how many gave way in the last minute and from which network. The
  // choice's refusals, and its withdrawal.
  TEST_F(pairing_requests, the_chosen_request_stays_and_requests_that_gave_way_are_said) {
    test_support::pairing_client_t phone {base_, phone_identity(), "real-phone", "Phone", "4711"};
    // It waits while the strangers' requests age.
    phone.set_pin_wait(60s);
    auto held = std::async(std::launch::async, [&] { return phone.getservercert(); });
    const auto phone_id = wait_waiting("Phone")["id"];
    EXPECT_EQ(pairing_state()["giving_way"], nlohmann::json::parse(R"({"last_minute":0,"networks":[]})"));

    const struct {
      const char *what;
      nlohmann::json body;
      std::optional<fields_t> headers;
      int status;
      std::string answer;  // empty: an error object
    } refusals[] {
      {"unknown id", {{"id", 999999}}, std::nullopt, 200, R"({"status":false})"},
      {"no id", nlohmann::json::object(), std::nullopt, 400, ""},
      {"id as text", {{"id", "1"}}, std::nullopt, 400, ""},
      {"without credentials", {{"id", phone_id}}, fields_t {}, 401, ""},
    };
    for (const auto &c : refusals) {
      const auto reply = post("/api/pin/choose", c.body, c.headers);
      EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.raw;
      if (c.answer.empty()) {
        EXPECT_TRUE(json_of(reply).contains("error")) << c.what << ": " << reply.raw;
      } else {
        EXPECT_EQ(reply.body, c.answer) << c.what;
      }
    }
    EXPECT_EQ(wait_waiting("Phone")["chosen"], false);
    EXPECT_EQ(post("/api/pin/choose", {{"id", phone_id}}).body, R"({"status":true})");
    EXPECT_EQ(wait_waiting("Phone")["chosen"], true);

    std::vector<std::unique_ptr<test_support::gamestream_connection_t>> strangers;
    for (int i = 0; i < 7; ++i) {
      const auto source = "127.0.0." + std::to_string(10 + i);
      strangers.push_back(stranger_request(base_, "MADEUP00000001" + std::to_string(10 + i), source));
      wait_listed("Stranger", [&](const nlohmann::json &entry) { return entry["address"] == source; });
    }
    // Every place holds a request still in its time to be chosen: the next
    // is told at once that the host is busy, and when to try again.
    std::string busy;
    EXPECT_TRUE(stranger_request(base_, "MADEUP0000000117", "127.0.0.17")->closed_by_peer(5s, &busy));
    EXPECT_NE(busy.find("status_code=\"503\""), std::string::npos) << busy;
    EXPECT_NE(busy.find("The host is busy pairing: every place holds a request placed less than 10 s ago; try again in "), std::string::npos)
      << busy;
    // Once the oldest stranger's request had its time, it gives way.
    EXPECT_TRUE(test_support::wait_until(
      [&] {
        // Held by name: a loop over a member of the temporary reads it freed.
        const auto state = pairing_state();
        for (const auto &entry : state["pending"]) {
          if (entry["address"] == "127.0.0.10" && entry["age_seconds"].get<int>() >= 10) {
            return true;
          }
        }
        return false;
      },
      30s))
      << "the oldest stranger's request was not 10 s old within 30 s";
    strangers.push_back(stranger_request(base_, "MADEUP0000000117", "127.0.0.17"));
    wait_listed("Stranger", [&](const nlohmann::json &entry) { return entry["address"] == "127.0.0.17"; });
    std::string said;
    EXPECT_TRUE(strangers.front()->closed_by_peer(5s, &said)) << "the oldest stranger's request gave way";
    EXPECT_NE(said.find("Pairing request gave way to a newer request; try again"), std::string::npos) << said;
    EXPECT_EQ(held.wait_for(0s), std::future_status::timeout) << "the phone's request stays";
    const auto giving_way = pairing_state()["giving_way"];
    EXPECT_EQ(giving_way["last_minute"], 1) << giving_way.dump();
    EXPECT_EQ(giving_way["networks"], nlohmann::json::parse(R"([{"count":1,"network":"127.0.0.0/24"}])")) << giving_way.dump();
    EXPECT_LE(giving_way.value("seconds_ago", 99), 10) << giving_way.dump();

    EXPECT_EQ(post("/api/pin", {{"pin", "4711"}, {"id", phone_id}}).body, R"({"status":true})");
    ASSERT_EQ(held.get().status_code, 200);
    ASSERT_TRUE(phone.finish());
    EXPECT_EQ(wait_outcome(phone_id.get<std::uint64_t>())["outcome"], "paired");
    EXPECT_EQ(post("/api/pin/choose", {{"id", nullptr}}).body, R"({"status":true})") << "a pick withdrawn";
  }

  // Pairing turned off in Settings ends the waiting requests (the client is
  // told pairing is off) and no one-time code is made meanwhile, in words.
  TEST_F(pairing_requests, pairing_turned_off_ends_waiting_requests_and_makes_no_one_time_code) {
    test_support::pairing_client_t phone {base_, phone_identity(), "real-phone", "Phone", "4711"};
    auto held = std::async(std::launch::async, [&] { return phone.getservercert(); });
    wait_waiting("Phone");
    ASSERT_EQ(request(console(), "PATCH", "/api/config", R"({"enable_pairing": "false"})", cookie_).status, 200);
    ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
    const auto reply = held.get();
    EXPECT_EQ(reply.status_code, 403) << reply.http.raw;
    EXPECT_EQ(reply.status_message, "Pairing is disabled for this instance");
    const auto state = pairing_state();
    EXPECT_EQ(state["pending"], nlohmann::json::array()) << state.dump();
    EXPECT_EQ(state["pairing_enabled"], false);

    const auto otp = post("/api/otp", {{"passphrase", "swordfish"}, {"deviceName", "Tablet"}});
    EXPECT_EQ(otp.status, 400) << otp.raw;
    EXPECT_EQ(json_of(otp)["error"], "Pairing is off: no client may pair now. Turn on \u201cAllow pairing\u201d in Settings first.");

    ASSERT_EQ(request(console(), "PATCH", "/api/config", R"({"enable_pairing": "true"})", cookie_).status, 200);
    EXPECT_EQ(post("/api/otp", {{"passphrase", "swordfish"}, {"deviceName", "Tablet"}}).status, 200);
  }

  // A stranger re-sends getservercert from ever new addresses of one IPv6
  // /64 as soon as one of its requests ends, to a host in a network
  // namespace that routes the /64 (and the owner's) to its loopback: the
  // /64 holds a few places only, the owner's client from another address
  // places its request, the console lists it by its address, and the PIN
  // given by its id pairs it.
  TEST(pairing_floods, the_owners_client_pairs_while_one_ipv6_64_refills_its_places) {
    test_support::netns_t ns {"pairing"};
    if (!ns.ok()) {
      QM_SKIP_MACHINE() << "the /64 needs a network namespace: " << ns.error();
    }
    const std::string attack_prefix = "fd51:7e3a:1c2b:9d00:";
    const std::string owner = "fd51:7e3a:1c2b:9e00::2";
    for (const auto *prefix : {"fd51:7e3a:1c2b:9d00::/64", "fd51:7e3a:1c2b:9e00::/64"}) {
      if (const auto why = ns.add_local_route(prefix); !why.empty()) {
        QM_SKIP_MACHINE() << "cannot route a /64 to the namespace's loopback: " << why;
      }
    }
    const auto dir = test_support::make_temp_dir("pairing-floods");
    fs::create_directories(dir + "/quillmere");
    std::ofstream {dir + "/quillmere/apps.json"} << R"({"version": 2, "apps": []})";
    const auto base = test_support::free_base_port();
    const auto console = static_cast<std::uint16_t>(base + 1);
    std::unique_ptr<test_support::host_process_t> host;
    ASSERT_TRUE(ns.run([&] {
      // Started from the namespace, the host is in it.
      host = std::make_unique<test_support::host_process_t>(
        test_support::quillmere_argv({"port=" + std::to_string(base), "bind_address=::1", "address_family=both", "system_tray=false"}), dir);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      while (std::chrono::steady_clock::now() < deadline && host->alive() && request_at("::1", console, "GET", "/api/csrf-token").status == 0) {
        std::this_thread::sleep_for(100ms);
      }
      ASSERT_EQ(request_at("::1", console, "POST", "/api/password",
                           R"({"newUsername":"admin","newPassword":"pw-12345","confirmNewPassword":"pw-12345"})")
                  .status,
                200)
        << host->report();
      const auto login = request_at("::1", console, "POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})");
      const fields_t cookie {{"Cookie", "__Host-veltra_session=" + set_cookie_value(login, "__Host-veltra_session")}};
      // The GameStream servers come up after the console.
      for (int i = 0; i < 600 && test_support::gamestream_get(base, false, nullptr, "/serverinfo", {}, owner).status != 200; ++i) {
        std::this_thread::sleep_for(100ms);
      }
      auto pairing_state = [&] {
        return json_of(request_at("::1", console, "GET", "/api/pin", "", cookie));
      };

      std::atomic<bool> stop {false};
      std::atomic<int> sent {0};
      auto flood = [&] {
        std::mt19937_64 random {std::random_device {}()};
        while (!stop) {
          ++sent;
          const auto bits = random();
          char tail[40];
          std::snprintf(tail, sizeof tail, "%x:%x:%x:%x", static_cast<unsigned>(bits >> 48), static_cast<unsigned>(bits >> 32 & 0xffff),
                        static_cast<unsigned>(bits >> 16 & 0xffff), static_cast<unsigned>(bits & 0xffff));
          test_support::gamestream_connection_t connection {base, false, nullptr, "::1", attack_prefix + tail};
          const auto query = test_support::make_query({{"uniqueid", "MADEUP" + std::to_string(bits % 100000)},
                                                       {"devicename", "Stranger"},
                                                       {"phrase", "getservercert"},
                                                       {"salt", std::string(32, 'a')},
                                                       {"clientcert", "00ff00ff"}});
          if (!connection.connected() || !connection.send_bytes("GET /pair?" + query + " HTTP/1.1\r\nHost: [::1]\r\n\r\n")) {
            std::this_thread::sleep_for(10ms);
            continue;
          }
          while (!stop && !connection.closed_by_peer(200ms)) {
          }
          // Again at once, as a script would (a few hundred a second).
          std::this_thread::sleep_for(20ms);
        }
      };
      {
        std::vector<std::jthread> strangers;
        struct stop_t {
          std::atomic<bool> &stop;
          ~stop_t() { stop = true; }
        } stop_at_end {stop};
        for (int i = 0; i < 8; ++i) {
          strangers.emplace_back(flood);
        }
        std::this_thread::sleep_for(1s);
        test_support::pairing_client_t phone {base, phone_identity(), "0123456789ABCDEF", "roth", "4711"};
        phone.set_source_address(owner);
        auto held = std::async(std::launch::async, [&] { return phone.getservercert(); });
        std::optional<std::uint64_t> id;
        std::size_t most_from_the_64 = 0;
        for (int i = 0; i < 200 && !id; ++i) {
          std::size_t from_the_64 = 0;
          const auto state = pairing_state();
          for (const auto &entry : state["pending"]) {
            const auto address = entry["address"].get<std::string>();
            from_the_64 += address.starts_with(attack_prefix) ? 1 : 0;
            if (address == owner && entry["waiting_for_pin"] == true) {
              id = entry["id"].get<std::uint64_t>();
            }
          }
          most_from_the_64 = std::max(most_from_the_64, from_the_64);
          std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(id) << pairing_state().dump() << (held.wait_for(0s) == std::future_status::ready ? held.get().http.raw : "") << host->report();
        EXPECT_LE(most_from_the_64, 3u);
        EXPECT_GT(sent.load(), 8) << "the stranger kept sending";
        EXPECT_EQ(request_at("::1", console, "POST", "/api/pin", nlohmann::json {{"pin", "4711"}, {"id", *id}}.dump(), cookie).body,
                  R"({"status":true})");
        const auto reply = held.get();
        ASSERT_EQ(reply.status_code, 200) << reply.http.raw;
        EXPECT_TRUE(phone.finish());
      }
      EXPECT_EQ(json_of(request_at("::1", console, "GET", "/api/clients/list", "", cookie))["named_certs"].size(), 1u);
    }));
    ASSERT_TRUE(host);
    EXPECT_EQ(host->stop(), 0) << host->report();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

}  // namespace
