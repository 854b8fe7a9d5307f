// The console's launch, cover, host-control and log endpoints over real
// TLS: gate order per route, the launch body and cover index tables, token
// revocation, the fixed gamepad-driver answers, the quit reply thread, the
// log tail and the choice of files for the log export.
#include "confighttp/host_control_endpoints.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "confighttp/tokens.h"
#include "console_fixture.h"
#include "foundation/host_records.h"
#include "foundation/log_file.h"
#include "platform/linux/display/private_display.h"

namespace {

  using namespace console_test;

  const std::string png_signature {"\x89PNG\r\n\x1a\n", 8};

  class host_control: public testing::Test {
  protected:
    void SetUp() override {
      config_ = std::make_unique<console_config_t>("console-control");
      apps_ = config_->dir + "/apps.json";
      {
        std::unique_lock lock {config::config_lock};
        config::stream.file_apps = apps_;
      }
      store_credentials(*config_, "admin", "pw");
      console_ = std::make_unique<running_console_t>(*config_);
      ASSERT_TRUE(console_->ready());
      cookie_ = session_cookie(port(), "admin", "pw");
      ASSERT_FALSE(cookie_.empty());
    }

    void TearDown() override {
      console_.reset();
      config_.reset();
    }

    std::uint16_t port() const { return config_->console_port(); }

    test_support::http_reply_t call(std::string_view method, std::string_view target, std::string_view body = {}, fields_t extra = {}) {
      auto headers = cookie_;
      headers.insert(headers.end(), extra.begin(), extra.end());
      return request(port(), method, target, body, headers);
    }

    void write_apps(const std::string &text) { std::ofstream {apps_, std::ios::trunc} << text; }

    std::unique_ptr<console_config_t> config_;
    std::unique_ptr<running_console_t> console_;
    std::string apps_;
    fields_t cookie_;
  };

  // The content type is looked at before the credentials where a route
  // checks it at all; quit, the token delete and the GETs only authenticate.
  TEST_F(host_control, gate_order_per_route) {
    struct case_t {
      const char *method;
      const char *target;
      bool content_type_first;
    } const cases[] {
      {"POST", "/api/apps/launch", true},
      {"POST", "/api/restart", true},
      {"POST", "/api/vigembus/install", true},
      {"POST", "/api/quit", false},
      {"DELETE", "/api/token/ABCDEF", false},
      {"GET", "/api/covers/0", false},
      {"GET", "/api/vigembus/status", false},
      // On the pool the handler makes its own checks, in its own order.
      {"POST", "/api/reset-display-device-persistence", true},
    };
    for (const auto &c : cases) {
      auto wrong_type = request(port(), c.method, c.target, "{}", {{"Content-Type", "text/plain"}});
      if (c.content_type_first) {
        EXPECT_EQ(wrong_type.status, 400) << c.target;
        EXPECT_EQ(json_of(wrong_type)["error"], "Content type mismatch") << c.target;
        // Letter case and parameters do not matter; the credentials come next.
        EXPECT_EQ(request(port(), c.method, c.target, "{}", {{"Content-Type", "Application/JSON; charset=utf-8"}}).status, 401) << c.target;
      } else {
        EXPECT_EQ(wrong_type.status, 401) << c.target;
      }
    }
  }

  TEST_F(host_control, launch_body_table) {
    struct case_t {
      const char *body;
      std::string error;
    } const cases[] {
      {R"({"uuid": 5})", "Missing or invalid uuid in request body"},
      {"[]", "Missing or invalid uuid in request body"},
      {"{}", "Missing or invalid uuid in request body"},
      {R"({"uuid": null})", "Missing or invalid uuid in request body"},
      {R"({"uuid": "00000000-0000-0000-0000-000000000000"})", "Cannot find requested application"},
    };
    for (const auto &c : cases) {
      auto reply = call("POST", "/api/apps/launch", c.body);
      EXPECT_EQ(reply.status, 400) << c.body;
      EXPECT_EQ(json_of(reply)["error"], c.error) << c.body;
    }
    auto not_json = call("POST", "/api/apps/launch", "{uuid");
    EXPECT_EQ(not_json.status, 400);
    EXPECT_TRUE(json_of(not_json)["error"].get<std::string>().starts_with("[json.exception.parse_error")) << not_json.body;
  }

  TEST_F(host_control, cover_index_table) {
    const std::string png = config_->dir + "/cover.png";
    std::ofstream {png, std::ios::binary} << png_signature << "picture";
    // A PNG beyond the 16 MiB the reader takes: found, then unreadable.
    const std::string huge = config_->dir + "/huge.png";
    {
      std::ofstream {huge, std::ios::binary} << png_signature;
      ASSERT_EQ(::truncate(huge.c_str(), 17 * 1024 * 1024), 0);
    }
    struct case_t {
      std::string apps;
      std::string target;
      int status;
      std::string error;  // empty: the picture
    } const cases[] {
      {R"({"version": 2})", "/api/covers/0", 400, "No applications found"},
      {R"({"apps": null})", "/api/covers/0", 400, "No applications found"},
      {R"({"apps": [{}, {}, {}]})", "/api/covers/3", 400, "'index' 3 out of range, max index is 2"},
      {R"({"apps": [{}]})", "/api/covers/12345678901", 400, "stoi"},
      {R"({"apps": [{}]})", "/api/covers/0", 404, "Cover image not found"},
      {R"({"apps": [{"image-path": ""}]})", "/api/covers/0", 404, "Cover image not found"},
      {R"({"apps": [{"image-path": null}]})", "/api/covers/0", 404, "Cover image not found"},
      {R"({"apps": [{"image-path": ")" + config_->dir + R"(/cover.jpg"}]})", "/api/covers/0", 404, "Cover image not found"},
      {R"({"apps": [{"image-path": ")" + huge + R"("}]})", "/api/covers/0", 400, "Unable to read cover image file"},
      {R"({"apps": {"a": 1}})", "/api/covers/0", 400, "[json.exception.type_error.304] cannot use at() with object"},
      {R"({"apps": [{}, {"image-path": ")" + png + R"("}]})", "/api/covers/1", 200, ""},
      {R"({"apps": [{"image-path": ")" + config_->dir + R"(/COVER.PNG"}]})", "/api/covers/0", 404, "Cover image not found"},
    };
    for (const auto &c : cases) {
      write_apps(c.apps);
      auto reply = call("GET", c.target);
      EXPECT_EQ(reply.status, c.status) << c.apps << ' ' << c.target << ": " << reply.body;
      if (c.status == 404) {
        EXPECT_EQ(json_of(reply), (nlohmann::json {{"status_code", 404}, {"error", c.error}})) << c.apps;
      } else if (!c.error.empty()) {
        EXPECT_EQ(json_of(reply)["error"], c.error) << c.apps;
      } else {
        EXPECT_EQ(reply.body, png_signature + "picture");
        EXPECT_EQ(header_values(reply, "Content-Type"), std::vector<std::string> {"image/png"});
        EXPECT_EQ(header_values(reply, "X-Frame-Options"), std::vector<std::string> {"DENY"});
        EXPECT_TRUE(header_values(reply, "Access-Control-Allow-Origin").empty());
      }
    }
    std::filesystem::remove(apps_);
    EXPECT_EQ(call("GET", "/api/covers/0").status, 400) << "a missing list is the parser's error";
  }

  TEST_F(host_control, token_revocation_answers) {
    auto made = call("POST", "/api/token", R"({"scopes": [{"path": "/api/logs", "methods": ["GET"]}]})");
    ASSERT_EQ(made.status, 200) << made.body;
    const auto token = json_of(made)["token"].get<std::string>();
    const auto hash = confighttp::hash_token(token);
    std::string lower = hash;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    const nlohmann::json missing {{"error", "No such token"}};
    auto reply = call("DELETE", "/api/token/" + lower);
    EXPECT_EQ(reply.status, 404);
    EXPECT_EQ(json_of(reply), missing) << "stored hashes are upper case";
    reply = call("DELETE", "/api/token/" + hash);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json_of(reply), (nlohmann::json {{"status", true}}));
    reply = call("DELETE", "/api/token/" + hash);
    EXPECT_EQ(reply.status, 404) << "a token already revoked";
    EXPECT_EQ(json_of(reply), missing);
    reply = call("DELETE", "/api/token/ABCDEF0123");
    EXPECT_EQ(reply.status, 404) << "a token never made";
    EXPECT_EQ(json_of(reply), missing);
    EXPECT_EQ(request(port(), "GET", "/api/logs", {}, {{"Authorization", "Bearer " + token}}).status, 403);
  }

  TEST_F(host_control, gamepad_driver_answers) {
    auto status = call("GET", "/api/vigembus/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(json_of(status), (nlohmann::json {{"error", "ViGEmBus is only available on Windows"},
                                                {"installed", false},
                                                {"version", ""},
                                                {"version_compatible", false},
                                                {"packaged_version", ""},
                                                {"required", false}}));
    auto install = call("POST", "/api/vigembus/install", "{}");
    EXPECT_EQ(install.status, 200);
    EXPECT_EQ(json_of(install), (nlohmann::json {{"status", false}, {"error", "ViGEmBus installation is only available on Windows"}}));
  }

  // The reset restores before it forgets: when the restore fails (a saved
  // desktop and a KScreen that answers no JSON) everything is kept and the
  // answer is false; without a saved desktop the saved scales go.
  TEST_F(host_control, display_persistence_reset_forgets_only_after_a_restore) {
    auto wrong_type = call("POST", "/api/reset-display-device-persistence", "{}", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(wrong_type.status, 400);
    EXPECT_EQ(json_of(wrong_type)["error"], "Content type mismatch");

    const fs::path bin = config_->dir + "/bin";
    fs::create_directories(bin);
    {
      std::ofstream {bin / "kscreen-doctor"} << "#!/bin/sh\necho not json\n";
    }
    fs::permissions(bin / "kscreen-doctor", fs::perms::owner_all);
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.c_str(), 1);
    struct path_restore_t {
      std::string path;
      ~path_restore_t() { ::setenv("PATH", path.c_str(), 1); }
    } restore_path {old_path};

    namespace lpd = platf::linux_private_display;
    auto &state = lpd::state();
    statefile::save_virtual_display_scale("client:a", 1.5);
    {
      std::lock_guard lock {state.mutex};
      state.saved_topology = nlohmann::json {{"outputs", nlohmann::json::array()}};
      state.remembered_scales["client:a"] = 1.5;
    }
    auto reply = call("POST", "/api/reset-display-device-persistence", "{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json_of(reply), (nlohmann::json {{"status", false}}));
    EXPECT_EQ(statefile::load_virtual_display_scale("client:a"), 1.5);
    {
      std::lock_guard lock {state.mutex};
      EXPECT_TRUE(state.saved_topology.has_value());
      EXPECT_EQ(state.remembered_scales.size(), 1u);
      state.saved_topology.reset();
    }

    reply = call("POST", "/api/reset-display-device-persistence", "{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(json_of(reply), (nlohmann::json {{"status", true}}));
    EXPECT_FALSE(statefile::load_virtual_display_scale("client:a").has_value());
    std::lock_guard lock {state.mutex};
    EXPECT_TRUE(state.remembered_scales.empty());
  }

  // Quit raises the shutdown; the console's stop then ends its reply thread
  // instead of leaving it to write into a reply after the server is gone.
  TEST_F(host_control, quit_stops_the_console_and_its_reply_thread) {
    std::thread client {[this] {
      // Without a Content-Type: quit does not check it.
      test_support::gamestream_connection_t connection {port(), true, nullptr, "127.0.0.1"};
      if (connection.connected()) {
        connection.request("POST", "/api/quit", "", cookie_);
      }
    }};
    EXPECT_TRUE(console_->wait_ended());
    EXPECT_TRUE(console_->shutdown_raised());
    EXPECT_EQ(confighttp::running_quit_replies(), 0u);
    client.join();
  }


  // Where logging keeps its per-run files, as logging::init publishes it.
  void publish_session_logs(const fs::path &folder, const fs::path &current) {
    logging::session_log_directory = folder;
    logging::session_log_prefix = "quillmere";
    logging::session_log_file = current;
    logging::session_logs_ready = true;
  }

  TEST_F(host_control, log_tail_table) {
    const fs::path folder = config_->dir + "/logs";
    fs::create_directories(folder);
    const fs::path current = folder / "quillmere-0001.log";
    publish_session_logs(folder, current);
    std::string many;
    for (int i = 0; i < 20000; ++i) {
      many += "line " + std::to_string(i) + "\n";
    }
    struct case_t {
      std::string text;
      std::string query;
      std::string expected;
    } const cases[] {
      {"a\nb\nc\nd\ne\n", "?tail=2", "d\ne\n"},
      {"a\nb\nc\nd\ne\n", "?tail=0", "a\nb\nc\nd\ne\n"},
      {"a\nb\nc\nd\ne\n", "?tail=abc", "a\nb\nc\nd\ne\n"},
      {"a\nb\nc\nd\ne\n", "?tail=9", "a\nb\nc\nd\ne\n"},
      {"a\nb\nc\nd\ne", "?tail=2", "d\ne"},
      {"\n", "?tail=1", "\n"},
      {"a\nb\nc\nd\ne\n", "", "a\nb\nc\nd\ne\n"},
      {many, "?tail=20000", many.substr(many.find("line 10000\n"))},
    };
    for (const auto &c : cases) {
      std::ofstream {current, std::ios::binary | std::ios::trunc} << c.text;
      auto reply = call("GET", "/api/logs" + c.query);
      EXPECT_EQ(reply.status, 200) << c.query;
      EXPECT_EQ(reply.body, c.expected) << c.query << " of " << c.text.substr(0, 20);
    }
  }

  // 40 runs on disk: the files of the 30 newest, at most 32, newest first;
  // a file beyond the remaining budget is left out and older ones still
  // taken; a folder with only a symbolic link gives nothing.
  TEST_F(host_control, log_export_chooses_newest_runs_within_limits) {
    const fs::path folder = config_->dir + "/logs";
    fs::create_directories(folder);
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours {1};
    auto run_name = [](int run) {
      char name[32];
      std::snprintf(name, sizeof name, "quillmere-%04d.log", run);
      return std::string {name};
    };
    for (int run = 10; run < 50; ++run) {
      const fs::path main = folder / run_name(run);
      std::ofstream {main} << "run " << run << " user=Alice\n";
      fs::last_write_time(main, base + std::chrono::seconds {2 * run});
      if (run >= 40) {
        const fs::path rotated = folder / (run_name(run) + ".1");
        std::ofstream {rotated} << "older part of run " << run << "\n";
        fs::last_write_time(rotated, base + std::chrono::seconds {2 * run - 1});
      }
    }
    // The newest file is larger than the whole budget.
    ASSERT_EQ(::truncate((folder / run_name(49)).c_str(), 64 * 1024 * 1024 + 1), 0);
    fs::last_write_time(folder / run_name(49), base + std::chrono::seconds {98});
    publish_session_logs(folder, folder / run_name(49));

    auto exported = call("GET", "/api/logs/export");
    ASSERT_EQ(exported.status, 200) << exported.body.substr(0, 200);
    EXPECT_EQ(header_values(exported, "Content-Type"), std::vector<std::string> {"application/zip"});
    const std::string zip = config_->dir + "/export.zip";
    std::ofstream {zip, std::ios::binary} << exported.body;
    auto listed = test_support::run_process({"python3", "-c",
                                             "import sys, zipfile\n"
                                             "z = zipfile.ZipFile(sys.argv[1])\n"
                                             "for i in z.infolist(): print(i.filename)\n"
                                             "print(z.read(z.infolist()[1]).decode(), end='')\n",
                                             zip});
    ASSERT_EQ(listed.exit_code, 0) << listed.err;
    std::vector<std::string> expected {run_name(49) + ".1"};
    for (int run = 48; expected.size() < 32; --run) {
      expected.push_back(run_name(run));
      if (run >= 40 && expected.size() < 32) {
        expected.push_back(run_name(run) + ".1");
      }
    }
    std::string names;
    for (const auto &name : expected) {
      names += name + "\n";
    }
    EXPECT_EQ(listed.out, names + "run 48 user=<USER_1>\n");

    const fs::path lonely = config_->dir + "/lonely";
    fs::create_directories(lonely);
    fs::create_symlink(folder / run_name(20), lonely / run_name(20));
    publish_session_logs(lonely, lonely / run_name(20));
    auto nothing = call("GET", "/api/logs/export");
    EXPECT_EQ(nothing.status, 400);
    EXPECT_EQ(json_of(nothing)["error"], "No retained log files are available");
  }

}  // namespace
