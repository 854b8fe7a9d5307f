// The applications page in a real Chromium against the real host: the order
// a person sets survives the next save (and the client's /applist follows
// it) and the moved row keeps the focus, a cover that is no PNG, no file or
// a web address is refused in words, an uploaded one shows as its picture
// in the editor and a replaced one at once, the
// default pictures are served, the editor is used from the keyboard alone
// (Escape asks before it drops typing, a failed launch says why), Back asks
// as Escape does, and it fits a phone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <thread>

#include "page_fixture.h"
#include "support/gamestream_client.h"
#include "support/process.h"
#include "support/skip.h"

namespace web_apps {

  using namespace std::chrono_literals;
  using web::json;

  // The first bytes of a JPEG: a picture, but not one the clients take.
  constexpr const char *jpeg_base64 = "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJCQgKDBQNDAsLDBkSEw8U";
  // A whole PNG of one pixel: a cover that differs from box.png (600 wide)
  // by its size.
  constexpr const char *one_pixel_png_base64 = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAAC0lEQVR4nGNgAAIAAAUAAXpeqz8AAAAASUVORK5CYII=";

  std::string base64_of(const std::string &bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
      const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
      out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
    }
    if (i + 1 == bytes.size()) {
      const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
      out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
      const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
      out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
    }
    return out;
  }

  const std::string assets_dir = std::string {QUILLMERE_TEST_SOURCE_DIR} + "/../assets";

  class app_editor: public web::page_test_t {
  protected:
    void gone(const std::string &target) { on("gone", target); }
    std::string wait_text(const std::string &target, const std::string &pattern, int ms = 10000) {
      const auto value = on("wait_text", target, {{"pattern", pattern}, {"timeout_ms", ms}});
      return value.is_string() ? value.get<std::string>() : std::string {};
    }
    void key(const std::string &name) { ok({{"op", "key"}, {"key", name}}); }
    void type(const std::string &text) { ok({{"op", "type"}, {"text", text}}); }
    json focused() { return ok({{"op", "focused"}}); }
    std::string focused_testid() { return focused().value("testid", std::string {}); }
    // Until the cover image has loaded a picture `width` wide (bounded);
    // what the page then shows.
    json wait_image(const std::string &testid, int width) {
      json image;
      for (int i = 0; i < 100; ++i) {
        image = on("image", testid);
        if (image.value("width", 0) == width && image.value("src", std::string {}).find("no-cover") == std::string::npos) {
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
      return image;
    }
    json dialogs() { return ok({{"op", "dialogs"}}); }
    void screenshot(const std::string &name) { ok({{"op", "screenshot"}, {"path", web::artefact_dir() + "/" + name + ".png"}}); }

    void log_in(const web::web_host_t &host) { page_test_t::log_in(host, "#/"); }

    // The host with the test's credentials, the page logged in on the
    // applications.
    std::unique_ptr<web::web_host_t> start(const std::string &tag, const std::map<std::string, std::string> &env = {}) {
      auto host = std::make_unique<web::web_host_t>(tag, env);
      EXPECT_TRUE(host->wait_serving()) << host->out() << host->err();
      EXPECT_TRUE(host->set_up_credentials());
      return host;
    }

    // The same, on a phone's screen.
    std::unique_ptr<web::web_host_t> start_on_phone(const std::string &tag) {
      auto host = start(tag);
      log_in(*host);
      ok({{"op", "viewport"}, {"width", 390}, {"height", 844}});
      ok({{"op", "route"}, {"hash", "#/apps"}});
      EXPECT_NE(wait_text("app-list", "Desktop"), "");
      return host;
    }
  };

  // The names of the listed applications, in the list's order.
  std::vector<std::string> listed_names(const web::web_host_t &host) {
    std::vector<std::string> names;
    const auto listing = host.admin_json("/api/apps");
    for (const auto &app : listing["apps"]) {
      names.push_back(app.value("name", std::string {}));
    }
    return names;
  }

  std::string uuid_of(const web::web_host_t &host, const std::string &name) {
    const auto listing = host.admin_json("/api/apps");
    for (const auto &app : listing["apps"]) {
      if (app.value("name", std::string {}) == name) {
        return app.value("uuid", std::string {});
      }
    }
    return {};
  }

  // The titles a paired client is offered, in order.
  std::vector<std::string> applist_titles(const web::web_host_t &host, const std::string &uniqueid) {
    const auto reply = test_support::gamestream_get(host.https_port(), true, &web::client_identity(), "/applist", {{"uniqueid", uniqueid}});
    EXPECT_EQ(reply.status, 200) << reply.raw;
    std::vector<std::string> titles;
    for (const auto &app : test_support::parse_xml(reply.body).root.children) {
      for (const auto &field : app.children) {
        if (field.name == "AppTitle") {
          titles.push_back(field.text);
        }
      }
    }
    return titles;
  }

  // Only the names the test made, in the order they appear.
  std::vector<std::string> only(const std::vector<std::string> &names, const std::vector<std::string> &wanted) {
    std::vector<std::string> out;
    std::copy_if(names.begin(), names.end(), std::back_inserter(out), [&](const std::string &name) {
      return std::find(wanted.begin(), wanted.end(), name) != wanted.end();
    });
    return out;
  }

  // Until the host lists the applications in this order (bounded).
  bool wait_order(const web::web_host_t &host, const std::vector<std::string> &wanted, std::vector<std::string> &last) {
    for (int i = 0; i < 100; ++i) {
      last = only(listed_names(host), wanted);
      if (last == wanted) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  TEST_F(app_editor, the_order_set_in_the_page_survives_adding_and_editing_and_the_client_follows) {
    auto host = start("web-app-order");
    ASSERT_FALSE(HasFailure());
    ASSERT_NO_FATAL_FAILURE(web::pair_through_api(*host, "WEBORDER00000001"));
    for (const char *name : {"Beta", "Alpha"}) {
      ASSERT_EQ(host->admin("POST", "/api/apps", json {{"name", name}, {"cmd", "/bin/true"}}.dump()).status, 200);
    }
    const std::vector<std::string> ours {"Aardvark", "Alpha", "Beta", "Beta renamed", "Desktop"};
    std::vector<std::string> last;
    // Never ordered: sorted by name.
    ASSERT_TRUE(wait_order(*host, {"Alpha", "Beta", "Desktop"}, last)) << ::testing::PrintToString(last);

    log_in(*host);
    ok({{"op", "route"}, {"hash", "#/apps"}});
    EXPECT_NE(wait_text("app-list", "Desktop"), "");
    // Desktop to the top, with Enter on its ↑ button twice: the focus stays
    // on the moved row's ↑, also at the top, where a third Enter (one too
    // many) moves nothing.
    const auto desktop = uuid_of(*host, "Desktop");
    on("press", "app-up-" + desktop, {{"key", "Enter"}});
    ASSERT_TRUE(wait_order(*host, {"Alpha", "Desktop", "Beta"}, last)) << ::testing::PrintToString(last);
    EXPECT_EQ(focused_testid(), "app-up-" + desktop);
    key("Enter");
    ASSERT_TRUE(wait_order(*host, {"Desktop", "Alpha", "Beta"}, last)) << ::testing::PrintToString(last);
    EXPECT_EQ(focused_testid(), "app-up-" + desktop);
    key("Enter");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(only(listed_names(*host), {"Alpha", "Beta", "Desktop"}), (std::vector<std::string> {"Desktop", "Alpha", "Beta"}));
    EXPECT_EQ(focused_testid(), "app-up-" + desktop);

    // A new application goes to the end, not to where its name sorts.
    click("app-add");
    // The editor says where a relative working folder is.
    EXPECT_EQ(on("text", "app-working-dir-base"),
              "A relative folder is taken from " + std::filesystem::canonical(host->folder()).string() + ", the folder the host runs in.");
    fill("app-field-name", "Aardvark");
    fill("app-field-cmd", "/bin/true");
    click("app-save");
    gone("app-form");
    EXPECT_TRUE(wait_order(*host, {"Desktop", "Alpha", "Beta", "Aardvark"}, last)) << ::testing::PrintToString(last);
    // An edit keeps the entry where it is.
    click("app-edit-" + uuid_of(*host, "Beta"));
    fill("app-field-name", "Beta renamed");
    click("app-save");
    gone("app-form");
    EXPECT_TRUE(wait_order(*host, {"Desktop", "Alpha", "Beta renamed", "Aardvark"}, last)) << ::testing::PrintToString(last);

    // The page, after a reload, and the client show that order.
    ok({{"op", "reload"}});
    EXPECT_NE(wait_text("app-list", "Aardvark"), "");
    std::vector<std::string> rows;
    for (const auto &text : on("texts", "app-row-*")) {
      for (const auto &name : ours) {
        if (text.get<std::string>().starts_with(name + "\n") && std::find(rows.begin(), rows.end(), name) == rows.end()) {
          rows.push_back(name);
        }
      }
    }
    EXPECT_EQ(rows, (std::vector<std::string> {"Desktop", "Alpha", "Beta renamed", "Aardvark"}));
    EXPECT_EQ(only(applist_titles(*host, "WEBORDER00000001"), ours), (std::vector<std::string> {"Desktop", "Alpha", "Beta renamed", "Aardvark"}));
    screenshot("apps-ordered");
    EXPECT_EQ(host->stop(*browser_), 0) << host->err();
  }

  TEST_F(app_editor, a_cover_that_is_no_png_is_refused_in_words_and_a_replaced_one_shows_at_once) {
    auto host = start("web-app-cover");
    ASSERT_FALSE(HasFailure());
    // Pictures on the host the cover path may name.
    const auto jpeg_named_png = host->config_path("looks-like.png");
    const auto jpeg_file = host->config_path("photo.jpg");
    for (const auto &path : {jpeg_named_png, jpeg_file}) {
      std::ofstream {path, std::ios::binary} << std::string {"\xFF\xD8\xFF\xE0", 4} << "JFIF";
    }
    log_in(*host);
    ok({{"op", "route"}, {"hash", "#/apps"}});
    EXPECT_NE(wait_text("app-list", "Desktop"), "");

    const auto missing = host->config_path("gone.png");
    const struct {
      const char *what;
      const char *file_name;  // a picked file, else the typed path
      std::string path;
      std::string words;
    } cases[] {
      {"a picked JPEG", "photo.jpg", {}, "The cover must be a PNG picture: photo.jpg is not one"},
      {"a path to a JPEG under a PNG's name", nullptr, jpeg_named_png, "The cover must be a PNG picture: '" + jpeg_named_png + "' is not one"},
      {"a path to a JPEG", nullptr, jpeg_file, "The cover must be a PNG picture: '" + jpeg_file + "' is not one"},
      {"a path to nothing", nullptr, missing, "The cover '" + missing + "' is not on the host: no such file."},
      {"a web address", nullptr, "https://127.0.0.1/cover.png",
       "'https://127.0.0.1/cover.png' is a web address, which the host does not download."},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      click("app-add");
      fill("app-field-name", "Cover test");
      if (c.file_name) {
        on("set_files", "app-cover-file", {{"name", c.file_name}, {"mime", "image/jpeg"}, {"base64", jpeg_base64}});
        // Said at once beside the field...
        EXPECT_NE(wait_text("app-cover-error", "PNG"), "");
      } else {
        fill("app-field-image-path", c.path);
      }
      click("app-save");
      // ...and again when Save is pressed, which then saves nothing.
      const auto said = wait_text("app-error", "PNG");
      EXPECT_NE(said.find(c.words), std::string::npos) << said;
      visible("app-form");
      const auto names = listed_names(*host);
      EXPECT_EQ(std::count(names.begin(), names.end(), "Cover test"), 0);
      click("app-cancel");
      gone("app-form");
    }

    // A PNG is taken, and its cover is served.
    click("app-add");
    fill("app-field-name", "Cover test");
    on("set_files", "app-cover-file", {{"name", "box.png"}, {"mime", "image/png"}, {"base64", base64_of(test_support::slurp(assets_dir + "/box.png"))}});
    click("app-save");
    gone("app-form");
    const auto uuid = uuid_of(*host, "Cover test");
    ASSERT_FALSE(uuid.empty());
    const auto cover = host->admin("GET", "/api/apps/" + uuid + "/cover");
    EXPECT_EQ(cover.status, 200);
    EXPECT_TRUE(cover.body.starts_with("\x89PNG"));
    const auto first = wait_image("app-cover-" + uuid, 600);
    EXPECT_EQ(first.value("width", 0), 600) << first.dump();

    // The editor shows that picture, not the name it is stored under.
    click("app-edit-" + uuid);
    const auto in_editor = wait_image("app-form-cover", 600);
    EXPECT_EQ(in_editor.value("width", 0), 600) << in_editor.dump();
    const auto form_text = on("text", "app-form").get<std::string>();
    EXPECT_EQ(form_text.find("covers/"), std::string::npos) << form_text;
    EXPECT_NE(form_text.find("the picture uploaded from a device"), std::string::npos) << form_text;

    // Replaced by another PNG: the page shows the new picture at once and
    // after a reload, from a URL of its own (the answer may be cached).
    on("set_files", "app-cover-file", {{"name", "dot.png"}, {"mime", "image/png"}, {"base64", one_pixel_png_base64}});
    click("app-save");
    gone("app-form");
    const auto replaced = wait_image("app-cover-" + uuid, 1);
    EXPECT_EQ(replaced.value("width", 0), 1) << replaced.dump();
    EXPECT_NE(replaced.value("src", std::string {}), first.value("src", std::string {}));
    ok({{"op", "reload"}});
    const auto reloaded = wait_image("app-cover-" + uuid, 1);
    EXPECT_EQ(reloaded.value("width", 0), 1) << reloaded.dump();
    EXPECT_EQ(host->stop(*browser_), 0) << host->err();
  }

  // The pictures the default list names (desktop.png, the remote-session
  // ones) are found in the assets folder the host is pointed at, as
  // `make run` points it at the repository's.
  TEST_F(app_editor, the_default_pictures_are_served) {
    auto host = start("web-app-pictures", {{"QUILLMERE_ASSETS_DIR", assets_dir}});
    ASSERT_FALSE(HasFailure());
    std::ofstream {host->config_path("apps.json")} << test_support::slurp(assets_dir + "/apps.json");
    log_in(*host);
    ok({{"op", "route"}, {"hash", "#/apps"}});
    EXPECT_NE(wait_text("app-list", "Desktop"), "");
    const auto apps = host->admin_json("/api/apps")["apps"];
    ASSERT_GE(apps.size(), 3u) << apps.dump();
    for (const auto &app : apps) {
      const std::string uuid = app["uuid"];
      SCOPED_TRACE(app.value("name", std::string {}));
      const auto cover = host->admin("GET", "/api/apps/" + uuid + "/cover");
      EXPECT_EQ(cover.status, 200);
      // The page shows the picture itself, not its stand-in.
      const auto image = wait_image("app-cover-" + uuid, 600);
      EXPECT_EQ(image.value("width", 0), 600) << image.dump();
    }
    screenshot("apps-default-pictures");
    EXPECT_EQ(host->stop(*browser_), 0) << host->err();
  }

  TEST_F(app_editor, the_dialog_is_used_from_the_keyboard_alone) {
    auto host = start("web-app-keyboard");
    ASSERT_FALSE(HasFailure());
    log_in(*host);
    ok({{"op", "route"}, {"hash", "#/apps"}});
    EXPECT_NE(wait_text("app-list", "Desktop"), "");

    // Opened with Enter on "Add application": focus is in the dialog, on Name.
    on("press", "app-add", {{"key", "Enter"}});
    visible("app-form");
    EXPECT_EQ(focused_testid(), "app-field-name");
    type("Keyboard Game");
    // Save is two Shift+Tabs away.
    key("Shift+Tab");
    EXPECT_EQ(focused_testid(), "app-cancel");
    key("Shift+Tab");
    EXPECT_EQ(focused_testid(), "app-save");
    // Tab never leaves the dialog, forwards or back, and comes round again.
    bool back_at_save = false;
    for (int i = 0; i < 200 && !back_at_save; ++i) {
      key("Tab");
      const auto now = focused();
      ASSERT_TRUE(now.value("in_dialog", false)) << "Tab " << i + 1 << " left the dialog: " << now.dump();
      back_at_save = now.value("testid", std::string {}) == "app-save";
    }
    EXPECT_TRUE(back_at_save) << "Tab did not come round to Save";
    key("Shift+Tab");
    EXPECT_TRUE(focused().value("in_dialog", false)) << "Shift+Tab from the first control left the dialog";
    key("Tab");
    EXPECT_EQ(focused_testid(), "app-save");

    // Escape asks before it drops what was typed (the test answers yes),
    // closes and gives the focus back to "Add application"; nothing was
    // saved.
    EXPECT_EQ(dialogs(), json::array());
    key("Escape");
    gone("app-form");
    const auto asked = dialogs();
    ASSERT_EQ(asked.size(), 1u) << asked.dump();
    EXPECT_NE(asked[0].get<std::string>().find("Discard your changes to Keyboard Game?"), std::string::npos) << asked.dump();
    EXPECT_EQ(focused_testid(), "app-add");
    {
      const auto names = listed_names(*host);
      EXPECT_EQ(std::count(names.begin(), names.end(), "Keyboard Game"), 0);
    }

    // Opened again, filled and saved with Enter on Save: focus goes to the
    // new application's row.
    key("Enter");
    visible("app-form");
    EXPECT_EQ(focused_testid(), "app-field-name");
    type("Keyboard Game");
    key("Tab");
    EXPECT_EQ(focused_testid(), "app-field-cmd");
    type("/bin/true");
    key("Shift+Tab");
    key("Shift+Tab");
    key("Shift+Tab");
    EXPECT_EQ(focused_testid(), "app-save");
    key("Enter");
    gone("app-form");
    const auto uuid = uuid_of(*host, "Keyboard Game");
    ASSERT_FALSE(uuid.empty());
    EXPECT_EQ(focused_testid(), "app-edit-" + uuid);

    // Edit with Enter, closed with Cancel: back on the same Edit button.
    key("Enter");
    visible("app-form");
    EXPECT_EQ(focused_testid(), "app-field-name");
    key("Shift+Tab");
    EXPECT_EQ(focused_testid(), "app-cancel");
    key("Enter");
    gone("app-form");
    EXPECT_EQ(focused_testid(), "app-edit-" + uuid);
    // Untouched, Escape closes it without a question.
    key("Enter");
    visible("app-form");
    key("Escape");
    gone("app-form");
    EXPECT_EQ(dialogs(), json::array());
    EXPECT_EQ(focused_testid(), "app-edit-" + uuid);


    // Delete (the next control of the row) with Enter: focus goes to a row
    // that is still there, or to "Add application", never to nothing.
    key("Tab");
    EXPECT_EQ(focused_testid(), "app-delete-" + uuid);
    key("Enter");
    on("gone", "app-row-" + uuid);
    const auto after = focused_testid();
    EXPECT_TRUE(after.starts_with("app-edit-") || after == "app-add") << after;
    EXPECT_EQ(uuid_of(*host, "Keyboard Game"), "");

    // Launched with Enter, a program that is not there: the message says
    // why, as the host's log does.
    ASSERT_EQ(host->admin("POST", "/api/apps", json {{"name", "Missing Game"}, {"cmd", "/nonexistent/quillmere-game"}}.dump()).status, 200);
    ok({{"op", "reload"}});
    const auto missing = uuid_of(*host, "Missing Game");
    on("press", "app-launch-" + missing, {{"key", "Enter"}});
    const auto toast = wait_text("toast", "did not start");
    EXPECT_NE(toast.find("Missing Game did not start: The command /nonexistent/quillmere-game could not run: No such file or directory"),
              std::string::npos)
      << toast;
    EXPECT_EQ(host->stop(*browser_), 0) << host->err();
  }

  // A phone's Back in the editor is its Escape: it closes the dialog (asking
  // first when something was typed) and the page stays.
  TEST_F(app_editor, back_in_the_editor_asks_as_escape_does_and_stays_on_the_page) {
    auto host = start_on_phone("web-app-back");
    ASSERT_FALSE(HasFailure());
    const auto desktop = uuid_of(*host, "Desktop");

    // Untouched: Back closes it without a question.
    click("app-edit-" + desktop);
    visible("app-form");
    ok({{"op", "back"}});
    gone("app-form");
    EXPECT_EQ(dialogs(), json::array());

    // Typed into, Back, and "no": still open with the typing.
    click("app-edit-" + desktop);
    visible("app-form");
    fill("app-field-name", "Desktop typed");
    ok({{"op", "answer_dialogs"}, {"accept", false}});
    ok({{"op", "back"}});
    json asked = json::array();
    for (int i = 0; i < 100 && asked.empty(); ++i) {
      asked = dialogs();
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(asked.size(), 1u) << asked.dump();
    EXPECT_NE(asked[0].get<std::string>().find("Discard your changes to Desktop typed?"), std::string::npos) << asked.dump();
    std::this_thread::sleep_for(300ms);
    visible("app-form");
    EXPECT_EQ(on("value", "app-field-name").get<std::string>(), "Desktop typed");

    // Back again, "yes": closed, on the applications, nothing saved.
    ok({{"op", "answer_dialogs"}, {"accept", true}});
    ok({{"op", "back"}});
    gone("app-form");
    EXPECT_EQ(dialogs().size(), 1u);
    EXPECT_NE(ok({{"op", "url"}}).get<std::string>().find("#/apps"), std::string::npos);
    visible("app-list");
    EXPECT_EQ(uuid_of(*host, "Desktop typed"), "");
    EXPECT_EQ(host->stop(*browser_), 0) << host->err();
  }

  TEST_F(app_editor, the_editor_fits_a_phone_screen) {
    auto host = start_on_phone("web-app-phone");
    ASSERT_FALSE(HasFailure());
    for (const auto &opener : std::vector<std::string> {"app-add", "app-edit-" + uuid_of(*host, "Desktop")}) {
      SCOPED_TRACE(opener);
      click(opener);
      visible("app-form");
      const auto measured = ok({{"op", "overflow"}, {"within", "app-form"}});
      EXPECT_EQ(measured["wide"], json::array()) << measured.dump();
      EXPECT_LE(measured.value("scroll_width", 0), 390) << measured.dump();
      screenshot("apps-editor-phone");
      click("app-cancel");
      gone("app-form");
    }
    EXPECT_EQ(host->stop(*browser_), 0) << host->err();
  }

}  // namespace web_apps
