// What a person typed on a page is never dropped without a question, in a
// real Chromium against the real host: every page with fields asks before a
// navigation leaves its changes (a "no" keeps the page, its values and its
// message) and before a reload; the editor's Cancel asks as Escape does; a
// client card's save keeps the Display layout box as it was typed. Enter
// saves a Settings value; Escape answers the Host page's question no.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "page_fixture.h"

namespace web_unsaved {

  using web::json;

  class unsaved_input: public web::page_test_t {
  protected:
    std::string url() { return ok({{"op", "url"}}).get<std::string>(); }
    json dialogs() { return ok({{"op", "dialogs"}}); }
    void answer(bool yes) { ok({{"op", "answer_dialogs"}, {"accept", yes}}); }
    void route(const std::string &hash) { ok({{"op", "route"}, {"hash", hash}}); }
  };

  constexpr const char *asks = "^Discard your changes to .+\\? They have not been saved\\.$";

  TEST_F(unsaved_input, every_page_with_fields_asks_before_its_changes_are_left) {
    web::web_host_t host {"web-unsaved"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    ASSERT_NO_FATAL_FAILURE(web::pair_through_api(host, "WEBUNSAVED000001"));
    const auto client = host.admin_json("/api/clients/list")["named_certs"][0]["uuid"].get<std::string>();
    log_in(host, "#/");
    visible("home-status");

    // Each page's field, with what shows it: a click (the editor's Add) or
    // a search (Settings opens the group of the options found). The open
    // editor covers the menu: it is left by a reload (or Back, Escape and
    // Cancel, which ask too).
    struct row_t {
      const char *page;
      const char *click;  // the editor's: a modal dialog, left by a reload alone
      const char *filter;
      const char *field;
      const char *value;
      bool select;
    };
    const row_t rows[] {
      {"#/settings", "", "fec_percentage", "setting-fec_percentage", "30", false},
      {"#/apps", "app-add", "", "app-field-name", "Half typed", false},
      {"#/clients", "", "", "layout-editor", "{\"typed\": true}", false},
      {"#/pairing", "", "", "pair-pin", "1234", false},
      {"#/pairing", "", "", "otp-passphrase", "swordfish", false},
      {"#/account", "", "", "account-new-username", "someone", false},
      {"#/tokens", "", "", "token-path-0", "/api/apps", true},
    };
    for (const auto &row : rows) {
      const std::string field = row.field;
      const std::string value = row.value;
      SCOPED_TRACE(std::string {row.page} + " " + field);
      const auto show = [&] {
        route(row.page);
        if (*row.filter) {
          fill("settings-filter", row.filter);
        }
        if (*row.click) {
          click(row.click);
        }
        visible(field);
      };
      show();
      if (row.select) {
        on("select", field, {{"value", value}});
      } else {
        click(field);
        fill(field, value);
      }
      dialogs();

      const bool by_menu = !*row.click;
      if (by_menu) {
        // No keeps the page and what was typed.
        answer(false);
        click("nav-logs");
        const auto asked = dialogs();
        ASSERT_EQ(asked.size(), 1u) << asked.dump();
        EXPECT_TRUE(std::regex_search(asked[0].get<std::string>(), std::regex {asks})) << asked.dump();
        EXPECT_TRUE(url().ends_with(row.page)) << url();
        EXPECT_EQ(on("value", field), value);
      }

      // A reload asks too; yes drops the value.
      answer(true);
      ok({{"op", "reload"}});
      EXPECT_EQ(dialogs(), json::array({"(beforeunload)"}));
      show();
      EXPECT_NE(on("value", field), value);
      // Left unchanged: it closes, and another page opens, without a question.
      if (!by_menu) {
        ok({{"op", "key"}, {"key", "Escape"}});
        on("gone", "app-form");
      }
      click("nav-logs");
      visible("logs-view");
      EXPECT_EQ(dialogs(), json::array());
    }

    // Enter in a Settings value box saves it: nothing is left to ask about.
    route("#/settings");
    fill("settings-filter", "fec_percentage");
    fill("setting-fec_percentage", "30");
    on("press", "setting-fec_percentage", {{"key", "Enter"}});
    EXPECT_NE(wait_text("settings-result", "^Saved"), "");
    EXPECT_EQ(host.admin_json("/api/config").value("fec_percentage", ""), "30");
    click("nav-logs");
    visible("logs-view");
    EXPECT_EQ(dialogs(), json::array());

    // Escape answers the Host page's restart question no.
    route("#/host");
    click("host-restart");
    visible("host-confirm");
    ok({{"op", "key"}, {"key", "Escape"}});
    on("gone", "host-confirm");
    EXPECT_TRUE(host.alive());

    // The editor's Cancel asks as Escape does: no keeps it open with the
    // name typed, yes closes it.
    route("#/apps");
    click("app-add");
    fill("app-field-name", "Half typed");
    answer(false);
    click("app-cancel");
    EXPECT_EQ(dialogs(), json::array({"Discard your changes to Half typed? They have not been saved."}));
    EXPECT_EQ(on("value", "app-field-name"), "Half typed");
    answer(true);
    click("app-cancel");
    on("gone", "app-form");
    EXPECT_EQ(dialogs().size(), 1u);

    // A card's save reads the page again but keeps the layout box as typed;
    // a refused card's "Not saved:" stays when leaving is answered no.
    route("#/clients");
    visible("layout-editor");
    fill("layout-editor", "{\"typed\": true}");
    fill("client-name-" + client, "Living room TV");
    on("press", "client-name-" + client, {{"key", "Enter"}});
    EXPECT_NE(wait_text("toast", "^Saved Living room TV\\.$"), "");
    EXPECT_EQ(on("value", "layout-editor"), "{\"typed\": true}");
    fill("client-field-" + client + "-display_mode", "wide");
    on("press", "client-field-" + client + "-display_mode", {{"key", "Enter"}});
    EXPECT_NE(wait_text("toast", "^Not saved: "), "");
    answer(false);
    click("nav-logs");
    const auto asked = dialogs();
    ASSERT_EQ(asked.size(), 1u) << asked.dump();
    EXPECT_EQ(asked[0], "Discard your changes to Living room TV, the display layout? They have not been saved.");
    EXPECT_NE(wait_text("toast", "^Not saved: "), "") << "a navigation answered no took the page's message";
    answer(true);
    click("nav-logs");
    visible("logs-view");
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

}  // namespace web_unsaved
