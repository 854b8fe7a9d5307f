// /applist and /appasset over HTTPS with paired clients' certificates: the
// permission entry, the virtual entries by ownership and running state,
// legacy ordering, input-only filtering and the box art files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include <nlohmann/json.hpp>

#include "nvhttp/client_identity.h"
#include "nvhttp/virtual_apps.h"
#include "session/remote_ownership.h"
#include "nvhttp_fixture.h"
#include "proc/detail/images.h"
#include "proc/proc.h"
#include "session/launch_session.h"
#include "video/video.h"

namespace {

  using nlohmann::json;
  using nvhttp_test::make_record;
  using nvhttp_test::uuid_for;

  const std::string png_signature {"\x89PNG\r\n\x1a\n", 8};

  // One listed entry as the client sees it.
  struct entry_t {
    std::string title;
    std::string uuid;
    std::string idx;
    std::string id;
    std::string art;

    bool operator==(const entry_t &) const = default;
  };

  std::ostream &operator<<(std::ostream &out, const entry_t &e) {
    return out << "{" << e.title << "|" << e.uuid << "|" << e.idx << "|" << e.id << "|" << e.art << "}";
  }

  void write_file(const std::filesystem::path &path, const std::string &content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out {path, std::ios::binary};
    out << content;
  }

  class applist: public testing::Test {
  protected:
    static void SetUpTestSuite() {
      owner_ = new test_support::tls_identity_t {test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"})};
      other_ = new test_support::tls_identity_t {test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"})};
      denied_ = new test_support::tls_identity_t {test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"})};
      config_ = new nvhttp_test::server_config_t {"nvhttp-applist"};
      nvhttp_test::install_clients({make_record(uuid_for(1), "owner", owner_->cert_pem()),
                                    make_record(uuid_for(2), "other", other_->cert_pem(), nvhttp::perm_list),
                                    make_record(uuid_for(3), "denied", denied_->cert_pem(), nvhttp::perm_all & ~nvhttp::perm_list_any)});
      server_ = new nvhttp_test::running_gamestream_t {*config_};
    }

    static void TearDownTestSuite() {
      delete server_;
      nvhttp_test::clear_clients();
      delete config_;
      delete denied_;
      delete other_;
      delete owner_;
    }

    void SetUp() override {
      ASSERT_TRUE(server_->ready());
      data_dir_ = config_->dir() + "/share";
      proc::detail::set_shared_data_dir(data_dir_);
      write_file(data_dir_ + "/box.png", png_signature + "default box");
      write_file(data_dir_ + "/game.png", png_signature + "game art");
      write_file(data_dir_ + "/remote-session/terminate.png", png_signature + "terminate art");
      std::unique_lock lock {config::config_lock};
      config::stream.file_apps = config_->dir() + "/apps.json";
      config::input.enable_input_only_mode = false;
      config::marrowby.legacy_ordering = false;
    }

    void TearDown() override {
      proc::proc.terminate(false, false, false, false);
      nvhttp::remote_ownership_clear_client(uuid_for(1));
      nvhttp::remote_ownership_clear_client(uuid_for(2));
      proc::detail::set_shared_data_dir({});
      std::unique_lock lock {config::config_lock};
      config::input.enable_input_only_mode = false;
      config::marrowby.legacy_ordering = false;
    }

    static void load_apps(const json &apps, bool input_only_mode = false) {
      write_file(config_->dir() + "/apps.json", json {{"version", 2}, {"apps", apps}}.dump());
      {
        std::unique_lock lock {config::config_lock};
        config::input.enable_input_only_mode = input_only_mode;
      }
      proc::refresh(false);
    }

    static std::string uuid_n(int n) {
      return "A0000000-0000-4000-8000-00000000000" + std::to_string(n);
    }

    // Three ordinary applications, two that only look like built-in entries
    // and one whose title merely starts like one.
    static void load_default_apps(bool input_only_mode = false) {
      load_apps(json::array({{{"uuid", uuid_n(1)}, {"name", "Game"}, {"image-path", "game.png"}},
                             {{"uuid", uuid_n(2)}, {"name", "  remote monitor"}},
                             {{"uuid", uuid_n(3)}, {"name", "Remote Monitor 2"}},
                             {{"uuid", nvhttp::virtual_app_uuid(6)}, {"name", "Input lookalike"}},
                             {{"uuid", uuid_n(4)}, {"name", "Desktop"}}}),
                input_only_mode);
    }

    static proc::ctx_t app_with_uuid(const std::string &uuid) {
      auto app = proc::find_app_by_uuid("0", uuid);
      EXPECT_TRUE(app) << uuid;
      return app.value_or(proc::ctx_t {});
    }

    // Starts the entry (no command: it runs until terminated) for a client.
    static void run_app(const std::string &uuid, const std::string &client_uuid) {
      auto session = std::make_shared<rtsp_stream::launch_session_t>();
      session->unique_id = client_uuid;
      ASSERT_EQ(proc::proc.launch_app(app_with_uuid(uuid), session), 0);
    }

    static std::vector<entry_t> fetch(const test_support::tls_identity_t *who, std::string *hdr = nullptr) {
      auto reply = test_support::gamestream_get(config_->https_port(), true, who, "/applist");
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.header("Cache-Control"), "no-store, no-cache, must-revalidate");
      auto doc = test_support::parse_xml(reply.body);
      EXPECT_TRUE(doc.ok) << reply.body;
      EXPECT_EQ(*doc.root.attribute("status_code"), "200");
      std::vector<entry_t> entries;
      for (const auto &app : doc.root.children) {
        EXPECT_EQ(app.name, "App");
        std::vector<std::string> names;
        for (const auto &field : app.children) {
          names.push_back(field.name);
        }
        auto text = [&](const char *name) {
          auto field = app.child(name);
          return field ? field->text : std::string {"<missing>"};
        };
        if (hdr) {
          *hdr = text("IsHdrSupported");
        }
        entries.push_back({text("AppTitle"), text("UUID"), text("IDX"), text("ID"), text("ArtVersion")});
      }
      return entries;
    }

    static std::vector<std::string> titles(const std::vector<entry_t> &entries) {
      std::vector<std::string> out;
      for (const auto &e : entries) {
        out.push_back(e.title);
      }
      return out;
    }

    static test_support::http_reply_t asset(const test_support::tls_identity_t *who, const test_support::fields_t &query) {
      return test_support::gamestream_get(config_->https_port(), true, who, "/appasset", query);
    }

    std::string data_dir_;
    static test_support::tls_identity_t *owner_;
    static test_support::tls_identity_t *other_;
    static test_support::tls_identity_t *denied_;
    static nvhttp_test::server_config_t *config_;
    static nvhttp_test::running_gamestream_t *server_;
  };

  test_support::tls_identity_t *applist::owner_ = nullptr;
  test_support::tls_identity_t *applist::other_ = nullptr;
  test_support::tls_identity_t *applist::denied_ = nullptr;
  nvhttp_test::server_config_t *applist::config_ = nullptr;
  nvhttp_test::running_gamestream_t *applist::server_ = nullptr;

  TEST_F(applist, a_client_without_the_permission_gets_one_explaining_entry) {
    load_default_apps();
    auto reply = test_support::gamestream_get(config_->https_port(), true, denied_, "/applist");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\"><App><IsHdrSupported>0</IsHdrSupported>"
                          "<AppTitle>Permission denied - enable &quot;List applications&quot; for this device in the host&apos;s Web UI</AppTitle>"
                          "<UUID/><IDX>0</IDX><ID>114514</ID></App></root>");
  }

  TEST_F(applist, nothing_running_lists_the_applications_then_remote_input_and_monitor) {
    load_default_apps();
    std::string hdr;
    auto entries = fetch(other_, &hdr);
    const auto game = app_with_uuid(uuid_n(1));
    const auto desktop = app_with_uuid(uuid_n(4));
    const auto caps = video::ensure_encoder_capabilities(true);
    EXPECT_EQ(hdr, caps.hevc_mode == 3 || caps.av1_mode == 3 ? "1" : "0");
    ASSERT_TRUE(game.art_version.starts_with("sha256:"));
    const std::vector<entry_t> expected {
      {"Game", uuid_n(1), "0", game.id, game.art_version},
      {"Remote Monitor 2", uuid_n(3), "2", app_with_uuid(uuid_n(3)).id, "default"},
      {"Desktop", uuid_n(4), "4", desktop.id, "default"},
      // A host entry with the virtual entry's uuid is hidden, but lends it its art version.
      {"Remote Input", nvhttp::virtual_app_uuid(6), "2147483506", "2147483506", "default"},
      {"Remote Monitor", nvhttp::virtual_app_uuid(5), "2147483505", "2147483505", "remote-session-v6"},
    };
    EXPECT_EQ(entries, expected);
  }

  TEST_F(applist, ownership_decides_the_remote_entries) {
    load_default_apps();
    nvhttp::remote_ownership_record(uuid_for(2), nvhttp::remote_kind_input, 5);
    EXPECT_EQ(titles(fetch(other_)), (std::vector<std::string> {"Game", "Remote Monitor 2", "Desktop", "Remote Monitor"}));

    // Remote Monitor wins over everything, whatever runs.
    nvhttp::remote_ownership_record(uuid_for(2), nvhttp::remote_kind_monitor, 7);
    run_app(uuid_n(1), uuid_for(1));
    auto entries = fetch(other_);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (entry_t {"Resume", nvhttp::virtual_app_uuid(1), "2147483501", "2147483501", "remote-session-v6"}));
    EXPECT_EQ(entries[1], (entry_t {"Disconnect Monitor", nvhttp::virtual_app_uuid(2), "2147483502", "2147483502", "remote-session-v6"}));
  }

  TEST_F(applist, the_client_that_started_the_application_sees_the_plain_list) {
    load_default_apps();
    run_app(uuid_n(1), uuid_for(1));
    EXPECT_EQ(titles(fetch(owner_)), (std::vector<std::string> {"Game", "Remote Monitor 2", "Desktop", "Remote Input", "Remote Monitor"}));
  }

  TEST_F(applist, another_client_sees_the_running_application_first) {
    load_default_apps();
    run_app(uuid_n(1), uuid_for(1));
    const auto game = app_with_uuid(uuid_n(1));
    const auto alias = std::to_string(nvhttp::running_app_alias_id(std::stoi(game.id)));
    auto entries = fetch(other_);
    ASSERT_EQ(entries.size(), 8u);
    EXPECT_EQ(entries[0], (entry_t {"     Game", nvhttp::virtual_app_uuid(7), alias, alias, game.art_version}));
    EXPECT_EQ(entries[1], (entry_t {"  Resume", nvhttp::virtual_app_uuid(1), "2147483511", "2147483511", "remote-session-v6"}));
    EXPECT_EQ(entries[2], (entry_t {" Terminate", nvhttp::virtual_app_uuid(4), "2147483514", "2147483514", "remote-session-v6"}));
    EXPECT_EQ(entries[3].title, "Game");
    EXPECT_EQ(entries[5].title, "Desktop");
    EXPECT_EQ(entries[6], (entry_t {"   Remote Input", nvhttp::virtual_app_uuid(6), "2147483516", "2147483516", "default"}));
    EXPECT_EQ(entries[7], (entry_t {"    Remote Monitor", nvhttp::virtual_app_uuid(5), "2147483515", "2147483515", "remote-session-v6"}));
  }

  TEST_F(applist, legacy_ordering_prefixes_each_title_with_its_position) {
    load_default_apps();
    {
      std::unique_lock lock {config::config_lock};
      config::marrowby.legacy_ordering = true;
    }
    const std::string zero = "\u200B";
    const std::string one = "\u200C";
    auto entries = fetch(other_);
    ASSERT_EQ(entries.size(), 5u);
    EXPECT_EQ(entries[0].title, zero + zero + zero + "Game");
    EXPECT_EQ(entries[1].title, zero + zero + one + "Remote Monitor 2");
    EXPECT_EQ(entries[4].title, one + zero + zero + "Remote Monitor");
  }

  TEST_F(applist, input_only_mode_shows_only_the_running_application) {
    load_default_apps(true);
    run_app(uuid_n(4), uuid_for(1));
    EXPECT_EQ(titles(fetch(owner_)), (std::vector<std::string> {"Desktop", "Remote Input", "Remote Monitor"}));
  }

  TEST_F(applist, box_art_by_application_virtual_kind_and_fallback) {
    load_default_apps();
    const auto game = app_with_uuid(uuid_n(1));
    struct asset_case_t {
      const char *what;
      test_support::fields_t query;
      std::string body;
    };
    const asset_case_t cases[] = {
      {"by id", {{"appid", game.id}}, "game art"},
      {"by uuid", {{"appid", "0"}, {"appuuid", uuid_n(1)}}, "game art"},
      {"by alias", {{"appid", game.id_aliases.at(0)}}, "game art"},
      {"terminate kind", {{"appid", "2147483504"}}, "terminate art"},
      {"kind without its file", {{"appid", "2147483505"}}, "default box"},
      {"unknown id", {{"appid", "12345"}}, "default box"},
      {"not a number", {{"appid", "x9"}}, "default box"},
      {"no query", {}, "default box"},
    };
    for (const auto &c : cases) {
      auto reply = asset(other_, c.query);
      EXPECT_EQ(reply.status, 200) << c.what;
      EXPECT_EQ(reply.header("Content-Type"), "image/png") << c.what;
      EXPECT_EQ(reply.body, png_signature + c.body) << c.what;
    }

    // The running application's alias id serves its art.
    run_app(uuid_n(1), uuid_for(1));
    auto alias = std::to_string(nvhttp::running_app_alias_id(std::stoi(game.id)));
    EXPECT_EQ(asset(other_, {{"appid", alias}}).body, png_signature + "game art");

    // No usable image and no default box art: an empty PNG reply.
    std::filesystem::remove(data_dir_ + "/box.png");
    auto reply = asset(other_, {{"appid", "12345"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "image/png");
    EXPECT_TRUE(reply.body.empty());
  }

  TEST_F(applist, box_art_needs_the_list_permission) {
    load_default_apps();
    auto reply = asset(denied_, {{"appid", "2147483504"}});
    EXPECT_EQ(reply.status, 401);
    EXPECT_TRUE(reply.body.empty());
    EXPECT_FALSE(reply.header("Content-Type"));
  }

}  // namespace
