// The clients page in a real Chromium against the real host: a typed name
// is saved by Enter and said so, leaving the page with a change not saved
// asks first, a refused field is marked and its message stays on the page
// it belongs to, after an unpair the focus goes to the next card, then to
// the heading; two cards that would read alike show their ids' starts.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "page_fixture.h"

namespace web_clients {

  using namespace std::chrono_literals;
  using web::json;

  const test_support::tls_identity_t &second_identity() {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    return identity;
  }

  class clients_page: public web::page_test_t {
  protected:
    std::string url() { return ok({{"op", "url"}}).get<std::string>(); }

    // Until `testid` has the focus (the page moves it after its list
    // renders); what had it last.
    std::string wait_focus(const std::string &testid) {
      std::string focused;
      for (const auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
        focused = ok({{"op", "focused"}}).value("testid", std::string {});
        if (focused == testid) {
          break;
        }
      }
      return focused;
    }

    // The host's name for a client.
    static std::string name_of(const web::web_host_t &host, const std::string &uuid) {
      const auto listed = host.admin_json("/api/clients/list");
      for (const auto &client : listed["named_certs"]) {
        if (client["uuid"] == uuid) {
          return client["name"].get<std::string>();
        }
      }
      return "(gone)";
    }
  };

  TEST_F(clients_page, enter_saves_a_name_leaving_asks_a_refusal_stays_on_its_page_and_the_focus_follows_an_unpair) {
    web::web_host_t host {"web-clients"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    ASSERT_NO_FATAL_FAILURE(web::pair_through_api(host, "WEBCLIENTS000001"));
    ASSERT_NO_FATAL_FAILURE(web::pair_through_api(host, "WEBCLIENTS000002", second_identity()));
    const auto listed = host.admin_json("/api/clients/list")["named_certs"];
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    const auto first = listed[0]["uuid"].get<std::string>();
    const auto second = listed[1]["uuid"].get<std::string>();

    log_in(host, "#/clients");
    visible("client-name-" + first);
    // Two cards of one name paired from one address: in one second they
    // would read the same, and their ids' starts tell them apart.
    const bool same_second = listed[0]["paired_at"] == listed[1]["paired_at"];
    for (const auto &uuid : {first, second}) {
      const auto origin = on("text", "client-origin-" + uuid).get<std::string>();
      EXPECT_EQ(origin.find(", id " + uuid.substr(0, 8)) != std::string::npos, same_second) << origin;
    }

    // Enter in the name box saves that card, and the page says so; what
    // was typed on another card stays.
    fill("client-name-" + second, "Kept typing");
    fill("client-name-" + first, "Living room TV");
    on("press", "client-name-" + first, {{"key", "Enter"}});
    EXPECT_NE(wait_text("toast", "^Saved Living room TV\\.$"), "");
    EXPECT_EQ(name_of(host, first), "Living room TV");
    EXPECT_EQ(name_of(host, second), "Test client");
    EXPECT_EQ(on("value", "client-name-" + second), "Kept typing");
    fill("client-name-" + second, "Test client");

    // A name typed and not saved: leaving asks; no keeps it, yes leaves it
    // unsaved.
    fill("client-name-" + first, "Typed only");
    ok({{"op", "dialogs"}});
    ok({{"op", "answer_dialogs"}, {"accept", false}});
    click("nav-apps");
    EXPECT_EQ(ok({{"op", "dialogs"}}), json::array({"Discard your changes to Typed only? They have not been saved."}));
    EXPECT_TRUE(url().ends_with("#/clients")) << url();
    EXPECT_EQ(on("value", "client-name-" + first), "Typed only");
    ok({{"op", "answer_dialogs"}, {"accept", true}});
    click("nav-apps");
    visible("app-list");
    EXPECT_EQ(ok({{"op", "dialogs"}}).size(), 1u);
    EXPECT_EQ(name_of(host, first), "Living room TV");

    // A refused field: the message starts "Not saved:", the field is marked
    // with the reason; on another page neither follows.
    ok({{"op", "route"}, {"hash", "#/clients"}});
    fill("client-field-" + first + "-display_mode", "wide");
    on("press", "client-field-" + first + "-display_mode", {{"key", "Enter"}});
    EXPECT_NE(wait_text("toast", "^Not saved: “Display mode” must be WIDTHxHEIGHTxFPS"), "");
    EXPECT_NE(wait_text("client-error-" + first + "-display_mode", "^must be WIDTHxHEIGHTxFPS"), "");
    EXPECT_EQ(on("count", "client-error-" + second + "-*"), 0);
    click("nav-apps");
    visible("app-list");
    EXPECT_EQ(ok({{"op", "dialogs"}}).size(), 1u) << "the refused value was not saved: leaving asks";
    EXPECT_EQ(on("count", "toast"), 0);

    // Unpair: the card in its place has the focus, then, with none left,
    // the heading.
    ok({{"op", "route"}, {"hash", "#/clients"}});
    click("client-unpair-" + first);
    on("gone", "client-row-" + first);
    EXPECT_EQ(wait_focus("client-row-" + second), "client-row-" + second);
    click("client-unpair-" + second);
    on("gone", "client-row-" + second);
    EXPECT_EQ(wait_focus("clients-heading"), "clients-heading");
    EXPECT_EQ(host.admin_json("/api/clients/list")["named_certs"], json::array());
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

}  // namespace web_clients
