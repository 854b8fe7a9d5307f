// The console in words, in a real Chromium against the real host: finding a
// setting by what it is called and what it does, its words offered as a
// list, the options that do nothing here kept folded apart, and the Home and
// one-time-code lines that name things instead of leaving blanks.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "page_fixture.h"
#include "support/process.h"
#include "support/skip.h"

namespace {

  using web::json;

  class console_words: public web::page_test_t {
  protected:
    std::string text(const std::string &target) { return on("text", target).get<std::string>(); }
    int count(const std::string &target) { return on("count", target).get<int>(); }
  };

  TEST_F(console_words, settings_are_found_by_their_plain_names_and_descriptions) {
    web::web_host_t host {"web-settings-words"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    log_in(host, "#/settings");
    visible("settings-save");

    // Nothing searched: the options that do nothing here are folded away.
    visible("setting-group-options-that-do-nothing-on-this-host");
    browser_->ok({{"op", "screenshot"}, {"path", web::artefact_dir() + "/settings-words.png"}});
    EXPECT_EQ(text("setting-group-options-that-do-nothing-on-this-host").find("RivaTuner folder"), std::string::npos);

    struct search_t {
      const char *query;
      const char *row;  // the one option found
    };
    const search_t searches[] {
      {"Software encoder speed", "sw_preset"},  // its plain name
      {"lost packets rebuilt", "fec_percentage"},  // words of its description
      {"key repeat delay", "key_repeat_delay"},  // its key with spaces
      {"nvenc_force_split_encode", "nvenc_split_encode"},  // an earlier key
    };
    for (const auto &s : searches) {
      fill("settings-filter", s.query);
      visible(std::string {"setting-row-"} + s.row);
      EXPECT_EQ(count("setting-row-*"), 1) << s.query;
    }
    fill("settings-filter", "no option says this");
    visible("settings-none");
    EXPECT_EQ(count("setting-row-*"), 0);

    // Found, the options that do nothing here open under their own heading,
    // each saying why.
    fill("settings-filter", "RivaTuner");
    visible("setting-row-rtss_install_path");
    const auto group = text("setting-group-options-that-do-nothing-on-this-host");
    EXPECT_NE(group.find("RivaTuner folder"), std::string::npos) << group;
    EXPECT_NE(group.find("nothing on Linux reads"), std::string::npos) << group;
    // It says that first, and no word of when a change would take effect.
    const auto inert = text("setting-description-rtss_install_path");
    EXPECT_NE(inert.find("nothing on Linux reads"), std::string::npos) << inert;
    EXPECT_EQ(inert.find("Takes effect"), std::string::npos) << inert;

    // The language option tells what it changes on this host.
    fill("settings-filter", "Language");
    const auto language = text("setting-description-locale");
    EXPECT_NE(language.find("/api/configLocale"), std::string::npos) << language;
    EXPECT_NE(language.find("pages are in English"), std::string::npos) << language;

    // A refused value is named as the page names the option.
    fill("settings-filter", "Host figures interval");
    fill("setting-realtime_stats_poll_interval_ms", "1");
    on("click", "settings-save");
    const auto refusal = wait_text("settings-error", "Host figures interval");
    EXPECT_EQ(refusal.find("realtime_stats_poll_interval_ms"), std::string::npos) << refusal;
    fill("setting-realtime_stats_poll_interval_ms", "");

    // A word option offers its words; the one chosen is what the file gets.
    fill("settings-filter", "Software encoder speed");
    browser_->ok({{"op", "screenshot"}, {"path", web::artefact_dir() + "/settings-found.png"}});
    const auto description = text("setting-description-sw_preset");
    EXPECT_NE(description.find("Takes effect from the next stream."), std::string::npos) << description;
    on("select", "setting-sw_preset", {{"value", "ultrafast"}});
    on("click", "settings-save");
    wait_text("settings-result", ".");
    // Read back from the host once the page has loaded the options again.
    wait_text("setting-in-force-sw_preset", "^ultrafast$");
    const auto file = test_support::slurp(host.config_path("quillmere.conf"));
    EXPECT_TRUE(std::regex_search(file, std::regex {"(^|\n)sw_preset *= *ultrafast\n"})) << file;
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

  TEST_F(console_words, home_and_the_one_time_code_name_things) {
    web::web_host_t host {"web-otp-words"};
    ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
    ASSERT_TRUE(host.set_up_credentials());
    log_in(host, "#/");
    // The page's title says which page it is; the host's name follows.
    wait_text("home-host", "^This host is \\S");
    browser_->ok({{"op", "route"}, {"hash", "#/pairing"}});
    fill("otp-passphrase", "open sesame");
    on("click", "otp-submit");
    const auto line = wait_text("otp-value", "^One-time code [0-9]{4}\\. ");
    EXPECT_EQ(line.find("()"), std::string::npos) << line;
    EXPECT_EQ(line.find("OTP"), std::string::npos) << line;
    EXPECT_NE(line.find("within 3 minutes"), std::string::npos) << line;
    EXPECT_EQ(host.stop(*browser_), 0) << host.err();
  }

}  // namespace
