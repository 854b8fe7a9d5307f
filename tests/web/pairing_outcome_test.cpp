// The pairing page in a real Chromium against the real host: what it says
// once the client has answered the PIN typed there (refused for a PIN that
// did not match, paired with a link to the client), and the permissions a
// client paired after the first gets, said at the PIN step and on its row
// in Clients with the switch that grants the rest; two requests of one name
// told apart by where they came from, a PIN given to the wrong one ending
// in words while the right one waits, and pairing turned off; two clients
// of one name told apart on their cards by where and when they paired, the
// linked card's top in view on a phone and "last seen" kept current; the
// choice's error gone with a choice, a hold said as what it bars, the ended
// requests with the outcome just shown and a paired one under the name
// Clients gives it, and two requests on a phone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "page_fixture.h"
#include "support/gamestream_client.h"
#include "support/pairing_client.h"
#include "support/skip.h"

namespace {

  using namespace std::chrono_literals;
  using web::json;

  const test_support::tls_identity_t &tablet_identity() {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    return identity;
  }

  const test_support::tls_identity_t &phone_identity() {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    return identity;
  }

  const test_support::tls_identity_t &stranger_identity() {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    return identity;
  }

  // A tablet (127.0.0.2) and a stranger (127.0.0.3) ask under the fixed
  // uniqueid some clients send and read alike; both wait for their PIN,
  // the tablet through the stranger's bound, as a client does.
  struct two_waiting_t {
    explicit two_waiting_t(const web::web_host_t &host):
        tablet {host.base(), tablet_identity(), "0123456789ABCDEF", "roth", "5555"},
        stranger {host.base(), stranger_identity(), "0123456789ABCDEF", "roth", "0000"} {
      tablet.set_source_address("127.0.0.2");
      tablet.set_pin_wait(90s);
      stranger.set_source_address("127.0.0.3");
      tablet_held = std::async(std::launch::async, [this] { return tablet.getservercert(); });
      stranger_held = std::async(std::launch::async, [this] { return stranger.getservercert(); });
    }
    two_waiting_t(const two_waiting_t &) = delete;
    two_waiting_t &operator=(const two_waiting_t &) = delete;

    test_support::pairing_client_t tablet;
    test_support::pairing_client_t stranger;
    std::future<decltype(std::declval<test_support::pairing_client_t &>().getservercert())> tablet_held;
    decltype(tablet_held) stranger_held;
    std::string tablet_id;  // their request ids, once both wait
    std::string stranger_id;
  };

  class pairing_page: public web::page_test_t {
  protected:
    // The host's pairing phases take a moment: a longer wait than others.
    void visible(const std::string &target, int ms = 15000) { page_test_t::visible(target, ms); }
    std::string wait_text(const std::string &target, const std::string &pattern, int ms = 15000) {
      return page_test_t::wait_text(target, pattern, ms);
    }

    void open_pairing(const web::web_host_t &host) {
      log_in(host, "#/pairing");
      visible("pair-pin");
    }

    // Types the PIN for the waiting client on the page; the client's
    // getservercert is answered with it.
    void type_pin(test_support::pairing_client_t &client, const std::string &pin, const std::string &name) {
      auto held = std::async(std::launch::async, [&] { return client.getservercert(); });
      visible("pair-choose-*");
      fill("pair-pin", pin);
      fill("pair-name", name);
      click("pair-submit");
      const auto reply = held.get();
      ASSERT_EQ(reply.status_code, 200) << reply.http.raw;
    }

    // The ids of the requests waiting for their PIN, by address, once two
    // wait (bounded).
    std::map<std::string, std::string> waiting_ids(const web::web_host_t &host) {
      std::map<std::string, std::string> id_of;
      for (int i = 0; i < 200 && id_of.size() < 2; ++i) {
        id_of.clear();
        const auto state = host.admin_json("/api/pin");
        for (const auto &entry : state["pending"]) {
          if (entry["waiting_for_pin"] == true) {
            id_of[entry["address"].get<std::string>()] = std::to_string(entry["id"].get<std::uint64_t>());
          }
        }
        std::this_thread::sleep_for(50ms);
      }
      return id_of;
    }

    // Has the tablet and the stranger ask, and learns their ids once both
    // wait (empty when they did not within the bound).
    std::unique_ptr<two_waiting_t> ask_two(const web::web_host_t &host) {
      auto two = std::make_unique<two_waiting_t>(host);
      auto id_of = waiting_ids(host);
      if (id_of.contains("127.0.0.2") && id_of.contains("127.0.0.3")) {
        two->tablet_id = id_of["127.0.0.2"];
        two->stranger_id = id_of["127.0.0.3"];
      } else {
        ADD_FAILURE() << "both did not come to wait: " << host.admin_json("/api/pin").dump();
      }
      return two;
    }

  };

  TEST_F(pairing_page, a_wrong_pin_is_refused_and_the_right_one_pairs_the_client) {
    web::web_host_t host {"web-pair-outcome"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    open_pairing(host);
    EXPECT_NE(wait_text("pair-permissions", "first client paired gets every permission"), "");

    // The client shows 1111; 2222 is typed. The client finds the host's
    // proof wrong and gives up as a real one does.
    test_support::pairing_client_t wrong {host.base(), tablet_identity(), "WEBPAIR000000002", "Tablet", "1111"};
    type_pin(wrong, "2222", "Den tablet");
    ASSERT_EQ(wrong.clientchallenge().paired(), 1);
    ASSERT_EQ(wrong.serverchallengeresp().paired(), 1);
    EXPECT_FALSE(wrong.host_proof_ok());
    wrong.unpair();
    EXPECT_NE(wait_text("pair-outcome", "Pairing refused: the PIN did not match"), "");
    EXPECT_EQ(host.admin_json("/api/clients/list")["named_certs"], json::array());
    browser_->ok({{"op", "screenshot"}, {"path", web::artefact_dir() + "/pairing-refused.png"}});

    // Again with the PIN the client shows: paired, and the link leads to it.
    test_support::pairing_client_t right {host.base(), tablet_identity(), "WEBPAIR000000002", "Tablet", "3333"};
    type_pin(right, "3333", "Den tablet");
    ASSERT_TRUE(right.finish());
    EXPECT_NE(wait_text("pair-outcome", "Den tablet is paired"), "");
    browser_->ok({{"op", "screenshot"}, {"path", web::artefact_dir() + "/pairing-paired.png"}});
    const auto clients = host.admin_json("/api/clients/list")["named_certs"];
    ASSERT_EQ(clients.size(), 1u) << clients.dump();
    const auto first_uuid = clients[0]["uuid"].get<std::string>();
    click("pair-client-link");
    visible("client-row-" + first_uuid);
    EXPECT_EQ(on("count", "client-perm-note-*"), 0) << "the first client has every permission";
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

  TEST_F(pairing_page, a_client_paired_after_the_first_is_told_its_permissions_and_granted_more) {
    web::web_host_t host {"web-pair-permissions"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    open_pairing(host);
    test_support::pairing_client_t first {host.base(), tablet_identity(), "WEBPAIR000000003", "Tablet", "1357"};
    type_pin(first, "1357", "Tablet");
    ASSERT_TRUE(first.finish());
    EXPECT_NE(wait_text("pair-outcome", "Tablet is paired"), "");

    // The next client is told at the PIN step what it will get.
    EXPECT_NE(wait_text("pair-permissions", "Only the first client paired gets every permission"), "");
    test_support::pairing_client_t second {host.base(), phone_identity(), "WEBPAIR000000004", "Phone", "2468"};
    type_pin(second, "2468", "Phone");
    ASSERT_TRUE(second.finish());
    EXPECT_NE(wait_text("pair-outcome", "may list applications and view the stream only"), "");

    std::string phone_uuid;
    const auto listed = host.admin_json("/api/clients/list");
    for (const auto &client : listed["named_certs"]) {
      if (client["name"] == "Phone") {
        phone_uuid = client["uuid"].get<std::string>();
        EXPECT_EQ(client["perm"].get<std::uint32_t>() & 0x04000000u, 0u);
      }
    }
    ASSERT_FALSE(phone_uuid.empty());
    click("pair-client-link");
    EXPECT_NE(wait_text("client-perm-note-" + phone_uuid, "only the first client paired gets every permission"), "");
    EXPECT_EQ(on("count", "client-perm-note-*"), 1);
    click("client-grant-all-" + phone_uuid);
    click("client-save-" + phone_uuid);
    bool granted = false;
    for (int i = 0; i < 100 && !granted; ++i) {
      const auto now_listed = host.admin_json("/api/clients/list");
      for (const auto &client : now_listed["named_certs"]) {
        granted = granted || (client["uuid"] == phone_uuid && (client["perm"].get<std::uint32_t>() & 0x04000000u) != 0);
      }
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(granted);
    on("gone", "client-perm-note-" + phone_uuid, {{"timeout_ms", 10000}});
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

  // A stranger on another machine and the real tablet send the fixed
  // uniqueid some clients send and read alike ("Legacy GameStream Client");
  // the page shows where each came from. The PIN typed for the stranger's
  // request by mistake: its client goes no further, and after the bound the
  // page says so in words; the tablet waited meanwhile and pairs.
  TEST_F(pairing_page, two_requests_are_told_apart_and_a_pin_given_to_the_wrong_one_ends_in_words) {
    web::web_host_t host {"web-pair-apart"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    open_pairing(host);

    const auto two = ask_two(host);
    ASSERT_FALSE(two->tablet_id.empty());
    auto &[tablet, stranger, tablet_held, stranger_held, tablet_id, stranger_id] = *two;
    EXPECT_NE(wait_text("pair-request-" + tablet_id, "Legacy GameStream Client\\s+from 127\\.0\\.0\\.2, at "), "");
    EXPECT_NE(wait_text("pair-request-" + stranger_id, "Legacy GameStream Client\\s+from 127\\.0\\.0\\.3, at "), "");
    EXPECT_NE(wait_text("pair-permissions", "first client paired gets every permission"), "");
    browser_->ok({{"op", "screenshot"}, {"path", web::artefact_dir() + "/pairing-two-requests.png"}});

    click("pair-choose-" + stranger_id);
    fill("pair-pin", "5555");
    click("pair-submit");
    ASSERT_EQ(stranger_held.get().status_code, 200);
    EXPECT_NE(wait_text("pair-result", "PIN sent"), "");
    // The host's bound is 30 s; its expiry runs each second, the page polls.
    const auto ended = browser_->ok({{"op", "wait_text"},
                                     {"testid", "pair-outcome"},
                                     {"pattern", "from 127\\.0\\.0\\.3\\s+did not go on after the PIN and was ended"},
                                     {"timeout_ms", 50000}},
                                    60s);
    EXPECT_TRUE(ended.is_string()) << ended.dump();
    EXPECT_EQ(on("count", "pair-result"), 0) << "no longer said to be waiting";
    EXPECT_EQ(on("count", "pair-request-" + stranger_id), 0);
    browser_->ok({{"op", "screenshot"}, {"path", web::artefact_dir() + "/pairing-no-progress.png"}});

    ASSERT_EQ(tablet_held.wait_for(0s), std::future_status::timeout) << "the tablet still waits: " << tablet_held.get().http.raw;
    click("pair-choose-" + tablet_id);
    fill("pair-pin", "5555");
    fill("pair-name", "Den tablet");
    click("pair-submit");
    ASSERT_EQ(tablet_held.get().status_code, 200);
    ASSERT_TRUE(tablet.finish());
    EXPECT_NE(wait_text("pair-outcome", "Den tablet is paired"), "");
    // Nothing waits: the words about "this one" are gone.
    EXPECT_NE(wait_text("pair-permissions", "a client paired later may list applications"), "");

    EXPECT_EQ(on("count", "pair-disabled"), 0);
    const auto off = host.admin("PATCH", "/api/config", R"({"enable_pairing": "false"})");
    ASSERT_EQ(off.status, 200) << off.raw;
    EXPECT_NE(wait_text("pair-disabled", "Pairing is off: a client that asks to pair is refused. To pair one, turn on “Allow pairing”"), "");
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

  // Every copy of a client asks under its default name. Their cards say
  // where and when each paired; the outcome link opens the new one's card;
  // a list the client is served marks it seen.
  TEST_F(pairing_page, two_clients_of_one_name_differ_on_their_cards) {
    web::web_host_t host {"web-pair-twins"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    open_pairing(host);
    test_support::pairing_client_t first {host.base(), tablet_identity(), "WEBPAIR000000005", "Legacy GameStream Client", "1212"};
    first.set_source_address("127.0.0.2");
    type_pin(first, "1212", "Legacy GameStream Client");
    ASSERT_TRUE(first.finish());
    EXPECT_NE(wait_text("pair-outcome", "is paired"), "");
    test_support::pairing_client_t second {host.base(), phone_identity(), "WEBPAIR000000006", "Legacy GameStream Client", "3434"};
    second.set_source_address("127.0.0.3");
    type_pin(second, "3434", "Legacy GameStream Client");
    ASSERT_TRUE(second.finish());
    EXPECT_NE(wait_text("pair-outcome", "may list applications and view the stream only"), "");

    const auto rows = host.admin_json("/api/clients/list")["named_certs"];
    ASSERT_EQ(rows.size(), 2u) << rows.dump();
    EXPECT_EQ(rows[0]["name"], rows[1]["name"]);
    std::map<std::string, std::string> uuid_of;  // pairing address -> uuid
    const auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (const auto &row : rows) {
      ASSERT_TRUE(row["paired_at"].is_number_integer()) << row.dump();
      EXPECT_LE(std::abs(row["paired_at"].get<std::int64_t>() - now), 120) << row.dump();
      EXPECT_FALSE(row.contains("last_seen")) << row.dump();
      uuid_of[row.value("paired_address", "")] = row["uuid"].get<std::string>();
    }
    ASSERT_TRUE(uuid_of.contains("127.0.0.2") && uuid_of.contains("127.0.0.3")) << rows.dump();
    const auto first_uuid = uuid_of["127.0.0.2"];
    const auto second_uuid = uuid_of["127.0.0.3"];

    // On a phone, where a card is taller than the screen: the linked card's
    // top, its name box, is what shows.
    browser_->ok({{"op", "viewport"}, {"width", 390}, {"height", 844}});
    click("pair-client-link");
    EXPECT_NE(wait_text("client-origin-" + second_uuid, "^paired from 127\\.0\\.0\\.3 on "), "");
    EXPECT_NE(wait_text("client-origin-" + first_uuid, "^paired from 127\\.0\\.0\\.2 on "), "");
    // The card takes the focus just after the list renders.
    std::string focused;
    for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      focused = browser_->ok({{"op", "focused"}}).value("testid", std::string {});
      if (focused == "client-row-" + second_uuid) {
        break;
      }
    }
    EXPECT_EQ(focused, "client-row-" + second_uuid) << "the link opens the new client's card";
    const auto card = on("box", "client-row-" + second_uuid);
    const auto name_box = on("box", "client-name-" + second_uuid);
    EXPECT_GT(card["height"].get<double>(), card["viewport_height"].get<double>()) << card.dump() << " (no scroll to see)";
    EXPECT_GE(name_box["top"].get<double>(), 0) << name_box.dump();
    EXPECT_LE(name_box["bottom"].get<double>(), name_box["viewport_height"].get<double>()) << name_box.dump();
    EXPECT_NE(wait_text("client-seen-" + first_uuid, "^not seen yet$"), "");
    browser_->ok({{"op", "screenshot"}, {"path", web::artefact_dir() + "/clients-of-one-name.png"}});

    const auto list = test_support::gamestream_get(host.https_port(), true, &tablet_identity(), "/applist", {{"uniqueid", "WEBPAIR000000005"}});
    ASSERT_EQ(list.status, 200) << list.raw;
    // The open page reads the list again by itself; a reload shows the same.
    EXPECT_NE(wait_text("client-seen-" + first_uuid, "^last seen "), "");
    EXPECT_NE(wait_text("client-seen-" + second_uuid, "^not seen yet$"), "");
    browser_->ok({{"op", "reload"}});
    EXPECT_NE(wait_text("client-seen-" + first_uuid, "^last seen "), "");
    EXPECT_NE(wait_text("client-seen-" + second_uuid, "^not seen yet$"), "");
    // Held by name: a loop over a member of the returned list would read
    // it after the list is gone.
    const auto seen = host.admin_json("/api/clients/list");
    for (const auto &row : seen["named_certs"]) {
      EXPECT_EQ(row.contains("last_seen"), row["uuid"] == first_uuid) << row.dump();
    }
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

  // Two requests of one name wait: the page chooses neither and says so, a
  // PIN sent meanwhile is held back in words; the stranger's Dismiss says
  // before and after what it holds, the hold is listed; the lone request
  // left is then chosen and named above the button, and the PIN pairs it. A
  // page loaded afterwards still lists how the dismissed request ended, and
  // the hold is lifted there.
  TEST_F(pairing_page, the_pin_goes_to_the_request_the_page_names_and_a_dismissal_hold_is_shown_and_lifted) {
    web::web_host_t host {"web-pair-named"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    open_pairing(host);

    const auto two = ask_two(host);
    ASSERT_FALSE(two->tablet_id.empty());
    auto &[tablet, stranger, tablet_held, stranger_held, tablet_id, stranger_id] = *two;
    visible("pair-request-" + tablet_id);
    visible("pair-request-" + stranger_id);
    EXPECT_NE(wait_text("pair-order", "Newest first"), "");
    EXPECT_NE(wait_text("pair-target", "Choose above which client the PIN is for"), "");
    fill("pair-pin", "5555");
    click("pair-submit");
    EXPECT_NE(wait_text("pair-error", "More than one client is waiting: choose above which one the PIN is for"), "");
    EXPECT_EQ(tablet_held.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(stranger_held.wait_for(0s), std::future_status::timeout);

    // On a phone each request reads as one block, and the PIN box is on
    // the first screen below the two.
    browser_->ok({{"op", "viewport"}, {"width", 390}, {"height", 844}});
    for (const auto &id : {tablet_id, stranger_id}) {
      const auto request = on("box", "pair-request-" + id);
      const auto choice = on("box", "pair-choose-" + id);
      const auto dismiss = on("box", "pair-dismiss-" + id);
      EXPECT_LT(choice["left"].get<double>() - request["left"].get<double>(), 8) << "the radio button starts the block: " << request.dump();
      EXPECT_GT(dismiss["top"].get<double>(), choice["bottom"].get<double>()) << "what may be done comes under who asks";
      EXPECT_LT(request["height"].get<double>(), 260) << request.dump();
    }
    const auto pin_box = on("box", "pair-pin");
    EXPECT_LE(pin_box["bottom"].get<double>(), pin_box["viewport_height"].get<double>()) << pin_box.dump();
    browser_->ok({{"op", "screenshot"}, {"path", web::artefact_dir() + "/pairing-two-requests-phone.png"}});
    browser_->ok({{"op", "viewport"}, {"width", 1280}, {"height", 800}});

    // A choice made: the call for one is past.
    click("pair-choose-" + tablet_id);
    on("gone", "pair-error", {{"timeout_ms", 10000}});

    EXPECT_NE(wait_text("pair-dismiss-note-" + stranger_id, "Dismissing bars 127\\.0\\.0\\.3 from placing a new request for a minute"), "");
    click("pair-dismiss-" + stranger_id);
    EXPECT_NE(wait_text("pair-dismissed", "Dismissed\\. 127\\.0\\.0\\.3 may place no new pairing request until"), "");
    EXPECT_EQ(stranger_held.get().status_message, "Pairing request cancelled");
    EXPECT_NE(wait_text("pair-held-127.0.0.3", "127\\.0\\.0\\.3 until"), "");
    browser_->ok({{"op", "screenshot"}, {"path", web::artefact_dir() + "/pairing-held.png"}});

    EXPECT_NE(wait_text("pair-target", "The PIN goes to Legacy GameStream Client from 127\\.0\\.0\\.2, at "), "");
    fill("pair-pin", "5555");
    fill("pair-name", "Den tablet");
    click("pair-submit");
    ASSERT_EQ(tablet_held.get().status_code, 200);
    ASSERT_TRUE(tablet.finish());
    EXPECT_NE(wait_text("pair-outcome", "Den tablet is paired"), "");
    // The outcome just shown is among the ended ones at once.
    EXPECT_NE(wait_text("pair-ended-" + tablet_id, "Den tablet from 127\\.0\\.0\\.2, .*paired"), "");
    // Nothing waits and the stranger's address is held: the page says what
    // the hold bars, not only that nobody waits.
    const auto none = wait_text("pair-none", "none can come from 127\\.0\\.0\\.3");
    EXPECT_EQ(none.find("Start pairing"), std::string::npos) << none;

    // Renamed where it is paired: the ended request goes by that name.
    const auto listed = host.admin_json("/api/clients/list")["named_certs"];
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    auto renamed = listed[0];
    renamed["name"] = "Living room TV";
    ASSERT_EQ(host.admin("POST", "/api/clients/update", renamed.dump()).body, R"({"status":true})");
    browser_->ok({{"op", "reload"}});
    EXPECT_NE(wait_text("pair-ended-" + stranger_id, "from 127\\.0\\.0\\.3, .*dismissed here"), "");
    EXPECT_NE(wait_text("pair-ended-" + tablet_id, "Living room TV from 127\\.0\\.0\\.2, .*paired"), "");
    click("pair-lift-127.0.0.3");
    on("gone", "pair-held-127.0.0.3", {{"timeout_ms", 10000}});
    EXPECT_EQ(host.admin_json("/api/pin")["held"], json::array());
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

  // The owner picks the tablet's request; then a stranger on the tablet's
  // /24 places a request from a new address for every place, the last
  // three once the oldest had their time to be chosen. The page
  // says that requests are giving way, how many in the last minute and
  // from which network, with the one-time code as the way to pair
  // meanwhile; the picked request is said to be kept, stays, and pairs.
  TEST_F(pairing_page, requests_giving_way_are_said_and_the_picked_one_stays) {
    web::web_host_t host {"web-pair-giving-way"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    open_pairing(host);

    const auto two = ask_two(host);
    ASSERT_FALSE(two->tablet_id.empty());
    auto &[tablet, stranger, tablet_held, stranger_held, tablet_id, stranger_id] = *two;
    visible("pair-request-" + tablet_id);
    EXPECT_EQ(on("count", "pair-giving-way"), 0) << "nothing gave way yet";
    click("pair-choose-" + tablet_id);
    visible("pair-kept");

    std::vector<std::unique_ptr<test_support::gamestream_connection_t>> strangers;
    for (int i = 0; i < 9; ++i) {
      if (i == 6) {
        // The table is full: the last three come once the first stranger's
        // client gave up at its bound (its place is then free) and the next
        // two requests had their time to be chosen (until then a newcomer is
        // told that the host is busy).
        EXPECT_EQ(stranger_held.wait_for(40s), std::future_status::ready);
        const auto aged_by = std::chrono::steady_clock::now() + 30s;
        for (bool aged = false; !aged && std::chrono::steady_clock::now() < aged_by;) {
          for (const auto &entry : host.admin_json("/api/pin")["pending"]) {
            aged = aged || (entry["address"] == "127.0.0.11" && entry["age_seconds"].get<int>() >= 10);
          }
          if (!aged) {
            std::this_thread::sleep_for(100ms);
          }
        }
      }
      const auto source = "127.0.0." + std::to_string(10 + i);
      strangers.push_back(std::make_unique<test_support::gamestream_connection_t>(host.base(), false, nullptr, "127.0.0.1", source));
      const auto query = test_support::make_query({{"uniqueid", "MADEUP00000002" + std::to_string(10 + i)},
                                                   {"devicename", "Stranger"},
                                                   {"phrase", "getservercert"},
                                                   {"salt", std::string(32, 'a')},
                                                   {"clientcert", "00ff00ff"}});
      ASSERT_TRUE(strangers.back()->send_bytes("GET /pair?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) << i;
    }
    // Eleven requests for eight places: one left, two gave way.
    EXPECT_NE(wait_text("pair-giving-way", "Pairing requests are giving way to newer ones: 2 requests in the last minute, from 127\\.0\\.0\\.0/24 \\(2\\)"),
              "");
    EXPECT_NE(wait_text("pair-giving-way", "a client's request can be pushed out so by someone on that client's own network"), "");
    EXPECT_NE(wait_text("pair-giving-way", "pair with a one-time code \\(below\\) meanwhile"), "");
    browser_->ok({{"op", "screenshot"}, {"path", web::artefact_dir() + "/pairing-giving-way.png"}});
    EXPECT_EQ(tablet_held.wait_for(0s), std::future_status::timeout) << "the picked request stays";
    visible("pair-kept");

    fill("pair-pin", "5555");
    click("pair-submit");
    ASSERT_EQ(tablet_held.get().status_code, 200);
    ASSERT_TRUE(tablet.finish());
    EXPECT_NE(wait_text("pair-outcome", "is paired"), "");
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

}  // namespace
