// The console's application, cover, configuration and layout endpoints on
// the real program over HTTPS: what the files hold afterwards, what is
// refused, and that nothing but images leaves through the cover routes.
#include <openssl/evp.h>
#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sys/types.h>

#include "confighttp/cover_endpoints.h"
#include <zlib.h>

#include "console_fixture.h"
#include "nvhttp/virtual_apps.h"
#include "support/account_reach.h"
#include "support/host_process.h"
#include "support/https_server.h"
#include "support/kwin_session.h"
#include "support/pairing_client.h"
#include "support/skip.h"
#include "support/xvfb.h"

namespace {

  using namespace console_test;

  const std::string png_bytes = std::string {"\x89PNG\r\n\x1a\n", 8} + "rest of a picture";
  const std::string jpeg_bytes = std::string {"\xff\xd8\xff\xe0", 4} + "JFIF";
  // A whole 1x1 PNG: an upload is decoded before it is stored.
  const std::string complete_png = [] {
    const char hex_text[] =
      "89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000b49444154789c6360000200000500017a5eab3f0000000049454e44ae426082";
    std::string bytes;
    for (std::size_t i = 0; i + 1 < sizeof hex_text - 1; i += 2) {
      bytes += static_cast<char>(std::stoi(std::string {hex_text + i, 2}, nullptr, 16));
    }
    return bytes;
  }();

  // The cover download's image host: /cover.png, /photo.jpg, /redirect (to
  // /cover.png), /slow (answers after a minute), a PNG one byte over 16 MiB
  // with its length declared (/big-declared) or not (/big-streamed), a
  // whole PNG declaring 30000x30000 (/huge) and its first 20 bytes
  // (/truncated).
  constexpr const char *image_handler = R"PY(
import struct, zlib
png = bytes.fromhex(sys.argv[3]); jpg = bytes.fromhex(sys.argv[4])
big = png + bytes(16 * 1024 * 1024 + 1 - len(png))
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
huge = png[:8] + chunk(b'IHDR', struct.pack('>IIBBBBB', 30000, 30000, 8, 6, 0, 0, 0)) + chunk(b'IDAT', zlib.compress(bytes(64))) + chunk(b'IEND', b'')
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        if self.path.startswith('/slow'):
            time.sleep(60)
        if self.path.startswith('/big'):
            self.send_response(200)
            if self.path.startswith('/big-declared'):
                self.send_header('Content-Length', str(len(big)))
            self.end_headers()
            try:
                self.wfile.write(big)
            except OSError:
                pass
            return
        if self.path.startswith('/redirect'):
            self.send_response(302); self.send_header('Location', '/cover.png'); self.end_headers(); return
        body = png if self.path.startswith('/cover') else jpg if self.path.startswith('/photo') else None
        if self.path.startswith('/huge'):
            body = huge
        if self.path.startswith('/truncated'):
            body = huge[:20]
        if body is None:
            self.send_response(404); self.end_headers(); return
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers(); self.wfile.write(body)
)PY";

  std::string hex(const std::string &bytes) {
    std::string out;
    for (unsigned char c : bytes) {
      out += "0123456789abcdef"[c >> 4];
      out += "0123456789abcdef"[c & 15];
    }
    return out;
  }

  std::string base64(const std::string &bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  ino_t inode_of(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  class console_api: public testing::Test {
  protected:
    void SetUp() override {
      dir_ = test_support::make_temp_dir("console-api");
      config_ = dir_ + "/quillmere";
      fs::create_directories(config_);
      std::ofstream {config_ + "/apps.json"} << R"({"version": 2, "apps": []})";
      base_ = test_support::free_base_port();
    }

    void TearDown() override {
      std::error_code ec;
      fs::remove_all(dir_, ec);
    }

    void start(const std::vector<std::string> &extra = {}, const test_support::host_process_options_t &options = {}) {
      std::vector<std::string> args {"port=" + std::to_string(base_), "bind_address=127.0.0.1", "system_tray=false", "min_log_level=1"};
      args.insert(args.end(), extra.begin(), extra.end());
      host_ = std::make_unique<test_support::host_process_t>(host_argv_(args), dir_, options);
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      bool serving = false;
      while (!serving && std::chrono::steady_clock::now() < deadline && host_->alive()) {
        // The GameStream server loads the pairing state the client routes change.
        serving = test_support::tcp_port_listening(console()) && test_support::tcp_port_listening(base_);
        if (!serving) {
          std::this_thread::sleep_for(50ms);
        }
      }
      ASSERT_TRUE(serving) << host_->report();
      if (!credentials_set_) {
        ASSERT_EQ(call("POST", "/api/password", R"({"newUsername":"admin","newPassword":"pw-12345","confirmNewPassword":"pw-12345"})").status, 200);
        credentials_set_ = true;
      }
      auto login = call("POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})");
      ASSERT_EQ(login.status, 200) << login.raw;
      cookie_ = {{"Cookie", "__Host-veltra_session=" + set_cookie_value(login, "__Host-veltra_session")}};
    }

    std::uint16_t console() const { return static_cast<std::uint16_t>(base_ + 1); }

    test_support::http_reply_t call(std::string_view method, std::string_view target, std::string_view body = {}, fields_t extra = {}) {
      auto headers = cookie_;
      headers.insert(headers.end(), extra.begin(), extra.end());
      return request(console(), method, target, body, headers);
    }

    nlohmann::json apps_file() const { return nlohmann::json::parse(slurp(config_ + "/apps.json")); }

    void check_layout_beside(const std::string &output, const test_support::host_process_options_t &options,
                             const std::vector<std::string> &host_args = {});

    // Pairs a GameStream client with a one-time PIN made on the console.
    void pair(const test_support::tls_identity_t &identity) { pair_with_pin(base_, cookie_, identity, "console-api-client"); }

    std::string dir_;
    std::string config_;
    std::uint16_t base_ = 0;
    std::unique_ptr<test_support::host_process_t> host_;
    fields_t cookie_;
    bool credentials_set_ = false;  // kept in the folder across starts
    // How the host is started from its arguments.
    std::function<std::vector<std::string>(const std::vector<std::string> &)> host_argv_ = test_support::quillmere_argv;
  };

  TEST_F(console_api, application_list_save_and_edits) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto input_uuid = nvhttp::virtual_app_uuid(6);
    const auto monitor_uuid = nvhttp::virtual_app_uuid(5);

    auto listed = call("GET", "/api/apps");
    ASSERT_EQ(listed.status, 200) << listed.body;
    auto apps = json_of(listed)["apps"];
    ASSERT_EQ(apps.size(), 2u) << listed.body;
    EXPECT_EQ(apps[0]["name"], "Remote Input");
    EXPECT_EQ(apps[0]["image-path"], "remote-session/remote-input.png");
    EXPECT_EQ(apps[0]["remote-session"], "input");
    EXPECT_EQ(apps[1]["name"], "Remote Monitor");
    EXPECT_EQ(apps[1]["image-path"], "remote-session/remote-monitor.png");
    EXPECT_EQ(apps[1]["remote-session"], "monitor");
    EXPECT_EQ(apps_file()["apps"].size(), 2u) << "the two entries are stored";

    // A clean list is listed without being written again.
    const auto inode = inode_of(config_ + "/apps.json");
    ASSERT_EQ(call("GET", "/api/apps").status, 200);
    EXPECT_EQ(inode_of(config_ + "/apps.json"), inode);

    auto saved = call("POST", "/api/apps", R"({"name":"Test App","cmd":"sleep 600"})");
    ASSERT_EQ(saved.status, 200) << saved.body;
    EXPECT_EQ(saved.body, R"({"status":true})");
    auto stored = apps_file()["apps"];
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[2]["name"], "Test App");
    const auto test_uuid = stored[2]["uuid"].get<std::string>();
    EXPECT_EQ(test_uuid.size(), 36u);
    auto numbered = json_of(call("GET", "/api/apps"))["apps"];
    EXPECT_EQ(numbered[2]["index"], 2);
    EXPECT_TRUE(numbered[2]["id"].is_string());

    // Refused saves leave the file as it was, byte for byte.
    const auto before = slurp(config_ + "/apps.json");
    auto refused = call("POST", "/api/apps", R"({"name":"X","gen2-framegen-fix":true})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused)["error"], "Frame generation capture fixes are only supported on Windows hosts.");
    EXPECT_EQ(call("POST", "/api/apps", R"({"name":"X","index":"1"})").status, 400);
    EXPECT_EQ(slurp(config_ + "/apps.json"), before);
    auto typed = request(console(), "POST", "/api/apps", "{}", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(typed.status, 400) << "the content type is checked before the credentials";

    // A listing that cannot convert a stored value leaves that entry out
    // and as it is stored.
    auto doc = apps_file();
    doc["apps"][2]["exit-timeout"] = "9999999999";
    std::ofstream {config_ + "/apps.json", std::ios::trunc} << doc.dump(4);
    const auto unconvertible = slurp(config_ + "/apps.json");
    const auto without = call("GET", "/api/apps");
    EXPECT_EQ(without.status, 200);
    const auto without_list = json_of(without);
    for (const auto &app : without_list["apps"]) {
      EXPECT_NE(app.value("uuid", ""), test_uuid);
    }
    EXPECT_EQ(slurp(config_ + "/apps.json"), unconvertible);
    doc["apps"][2]["exit-timeout"] = " 12abc";
    std::ofstream {config_ + "/apps.json", std::ios::trunc} << doc.dump(4);
    ASSERT_EQ(call("GET", "/api/apps").status, 200);
    EXPECT_EQ(apps_file()["apps"][2]["exit-timeout"], 12);

    // Reorder, then delete by uuid and by position.
    ASSERT_EQ(call("POST", "/api/apps/reorder", nlohmann::json {{"order", {test_uuid, monitor_uuid}}}.dump()).status, 200);
    stored = apps_file()["apps"];
    EXPECT_EQ(stored[0]["uuid"], test_uuid);
    EXPECT_EQ(stored[1]["uuid"], monitor_uuid);
    EXPECT_EQ(stored[2]["uuid"], input_uuid);
    EXPECT_EQ(json_of(call("POST", "/api/apps/reorder", R"({"order":"x"})"))["error"], "Missing or invalid 'order' array in request body");
    EXPECT_EQ(json_of(call("DELETE", "/api/apps/" + input_uuid))["error"], "Remote session applications cannot be deleted");
    EXPECT_EQ(json_of(call("DELETE", "/api/apps/7"))["error"], "Application '7' not found");
    EXPECT_EQ(json_of(call("POST", "/api/apps/delete", ""))["error"], "Missing request body");
    EXPECT_EQ(json_of(call("POST", "/api/apps/delete", R"({"uuid":""})"))["error"], "App to delete not found");
    ASSERT_EQ(call("DELETE", "/api/apps/0").status, 200);
    EXPECT_EQ(apps_file()["apps"].size(), 2u);

    doc = apps_file();
    doc["apps"].push_back({{"name", "Synced"}, {"uuid", "S"}, {"playnite-managed", "auto"}});
    std::ofstream {config_ + "/apps.json", std::ios::trunc} << doc.dump(4);
    EXPECT_EQ(call("POST", "/api/apps/purge_autosync").body, R"({"removed":1,"status":true})");
    EXPECT_EQ(call("POST", "/api/apps/purge_autosync").body, R"({"removed":0,"status":true})");
    EXPECT_EQ(call("POST", "/api/apps/close", "{}").body, R"({"status":true})") << "nothing runs: still done";

    // A cover is a file on the host: a web address or a path to nothing is
    // refused in words and changes nothing.
    const auto unrefused = slurp(config_ + "/apps.json");
    const struct {
      const char *what;
      std::string path;
      std::string words;
    } refusals[] {
      {"a web address", "https://127.0.0.1/cover.png", "is a web address, which the host does not download"},
      {"a path to nothing", config_ + "/gone.png", "is not on the host: no such file"},
      {"a covers folder name of nothing", "covers/gone.png", "is not on the host: no such file"},
    };
    for (const auto &r : refusals) {
      SCOPED_TRACE(r.what);
      const auto reply = call("POST", "/api/apps", nlohmann::json {{"name", "Covered"}, {"image-path", r.path}}.dump());
      EXPECT_EQ(reply.status, 400);
      const auto said = json_of(reply).value("error", std::string {});
      EXPECT_NE(said.find("'" + r.path + "' " + r.words), std::string::npos) << said;
    }
    EXPECT_EQ(slurp(config_ + "/apps.json"), unrefused);

    // An uploaded cover's path ("covers/<key>.png") is listed with the time
    // of the file it names, so a replaced picture is a new version.
    fs::create_directories(config_ + "/covers");
    const auto uploaded = config_ + "/covers/up.png";
    std::ofstream {uploaded, std::ios::binary} << png_bytes;
    ASSERT_EQ(call("POST", "/api/apps", R"({"name":"Covered","image-path":"covers/up.png"})").status, 200);
    const auto version_of_covered = [&] {
      const auto listing = json_of(call("GET", "/api/apps"));
      for (const auto &app : listing["apps"]) {
        if (app.value("name", std::string {}) == "Covered") {
          return app.value("image-version", std::int64_t {0});
        }
      }
      return std::int64_t {0};
    };
    const auto file_version = [&] {
      return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(fs::last_write_time(uploaded).time_since_epoch()).count());
    };
    const auto first = version_of_covered();
    EXPECT_EQ(first, file_version());
    fs::last_write_time(uploaded, fs::last_write_time(uploaded) + 10s);
    EXPECT_EQ(version_of_covered(), file_version());
    EXPECT_NE(version_of_covered(), first);

    // A working folder must be a folder on the host; a relative one is
    // taken from the folder the host runs in (this test's), which the
    // listing names for the editor.
    const auto runs_in = fs::canonical(dir_).string();
    EXPECT_EQ(json_of(call("GET", "/api/apps"))["working_dir_base"], runs_in);
    const struct {
      const char *what;
      std::string folder;
      std::string refusal;  // the start of the answer's error; empty: saved
    } folders[] {
      {"a relative folder that is there", "quillmere", ""},
      {"a relative folder that is not there", "relative-no-such-dir",
       "The working folder " + runs_in + "/relative-no-such-dir does not exist (a relative folder is taken from " + runs_in +
         ", the folder the host runs in)"},
      {"an absolute folder that is not there", config_ + "/no-such-dir", "The working folder " + config_ + "/no-such-dir does not exist."},
    };
    for (const auto &f : folders) {
      SCOPED_TRACE(f.what);
      const auto before_save = slurp(config_ + "/apps.json");
      const auto reply = call("POST", "/api/apps", nlohmann::json {{"name", "Folder"}, {"working-dir", f.folder}}.dump());
      if (f.refusal.empty()) {
        EXPECT_EQ(reply.status, 200) << reply.body;
        continue;
      }
      EXPECT_EQ(reply.status, 400);
      EXPECT_TRUE(json_of(reply).value("error", std::string {}).starts_with(f.refusal)) << reply.body;
      EXPECT_EQ(slurp(config_ + "/apps.json"), before_save);
    }
  }

  TEST_F(console_api, covers_are_found_in_order_and_only_images_are_served) {
    fs::create_directories(config_ + "/covers");
    fs::create_directories(dir_ + "/elsewhere");
    std::ofstream {dir_ + "/elsewhere/abs.png", std::ios::binary} << png_bytes;
    std::ofstream {config_ + "/covers/CC000000-0000-0000-0000-000000000003.webp", std::ios::binary} << std::string {"RIFF\x10\0\0\0WEBPVP8 ", 16};
    std::ofstream {config_ + "/covers/found.png", std::ios::binary} << png_bytes;
    // Order: ".png" before ".jpg" in the covers folder, the configured path
    // before the covers folder.
    std::ofstream {config_ + "/covers/CC000000-0000-0000-0000-00000000000C.jpg", std::ios::binary} << jpeg_bytes;
    std::ofstream {config_ + "/covers/CC000000-0000-0000-0000-00000000000C.png", std::ios::binary} << png_bytes;
    std::ofstream {config_ + "/covers/CC000000-0000-0000-0000-00000000000D.jpg", std::ios::binary} << jpeg_bytes;
    std::ofstream {config_ + "/listed.png", std::ios::binary} << png_bytes;
    std::ofstream {config_ + "/odd.xyz", std::ios::binary} << png_bytes;
    std::ofstream {config_ + "/not-image.png"} << "-----BEGIN PRIVATE KEY-----\n";
    fs::create_directories(config_ + "/dir.png");
    ASSERT_EQ(::mkfifo((config_ + "/fifo.png").c_str(), 0600), 0);
    ASSERT_NO_FATAL_FAILURE(start());
    // The host's TLS private key, wherever the host keeps it.
    std::string key_file;
    for (const auto &entry : fs::recursive_directory_iterator(config_)) {
      const auto name = entry.path().filename().string();
      if (entry.is_regular_file() && (name.find("pkey") != std::string::npos || name.find("cakey") != std::string::npos)) {
        key_file = entry.path().string();
      }
    }
    ASSERT_FALSE(key_file.empty());
    ASSERT_NE(slurp(key_file).find("PRIVATE KEY"), std::string::npos);
    const std::vector<std::pair<std::string, std::string>> entries {
      {"CC000000-0000-0000-0000-000000000001", dir_ + "/elsewhere/abs.png"},
      {"CC000000-0000-0000-0000-000000000002", ".\\covers\\found.png"},
      {"CC000000-0000-0000-0000-000000000003", ""},
      {"CC000000-0000-0000-0000-000000000004", "listed.png"},
      {"CC000000-0000-0000-0000-000000000005", "odd.xyz"},
      {"CC000000-0000-0000-0000-000000000006", key_file},
      {"CC000000-0000-0000-0000-000000000007", "/dev/zero"},
      {"CC000000-0000-0000-0000-000000000008", "fifo.png"},
      {"CC000000-0000-0000-0000-000000000009", "not-image.png"},
      {"CC000000-0000-0000-0000-00000000000A", "dir.png"},
      {"CC000000-0000-0000-0000-00000000000B", "marrowby_state.json"},
      {"CC000000-0000-0000-0000-00000000000C", ""},
      {"CC000000-0000-0000-0000-00000000000D", "listed.png"},
    };
    auto doc = nlohmann::json {{"version", 2}, {"apps", nlohmann::json::array()}};
    for (const auto &[uuid, path] : entries) {
      doc["apps"].push_back({{"name", uuid}, {"uuid", uuid}, {"image-path", path}});
    }
    doc["apps"].push_back({{"name", "icon"}, {"uuid", "CC000000-0000-0000-0000-0000000000FF"}, {"playnite-icon-path", config_ + "/listed.png"}});
    std::ofstream {config_ + "/apps.json", std::ios::trunc} << doc.dump();

    struct case_t {
      std::string uuid;
      int status;
      std::string type;
    };
    const case_t cases[] {
      {"CC000000-0000-0000-0000-000000000001", 200, "image/png"},
      {"CC000000-0000-0000-0000-000000000002", 200, "image/png"},
      {"CC000000-0000-0000-0000-000000000003", 200, "image/webp"},
      {"CC000000-0000-0000-0000-000000000004", 200, "image/png"},
      {"CC000000-0000-0000-0000-000000000005", 200, "image/png"},
      {"CC000000-0000-0000-0000-000000000006", 404, ""},
      {"CC000000-0000-0000-0000-000000000007", 404, ""},
      {"CC000000-0000-0000-0000-000000000008", 404, ""},
      {"CC000000-0000-0000-0000-000000000009", 404, ""},
      {"CC000000-0000-0000-0000-00000000000A", 404, ""},
      {"CC000000-0000-0000-0000-00000000000B", 404, ""},
      {"CC000000-0000-0000-0000-00000000000C", 200, "image/png"},
      {"CC000000-0000-0000-0000-00000000000D", 200, "image/png"},
      {"DD000000-0000-0000-0000-000000000001", 404, ""},
    };
    for (const auto &c : cases) {
      auto reply = call("GET", "/api/apps/" + c.uuid + "/cover");
      EXPECT_EQ(reply.status, c.status) << c.uuid << " " << reply.body.substr(0, 80);
      if (c.status == 200) {
        EXPECT_EQ(reply.header("Content-Type").value_or(""), c.type) << c.uuid;
        EXPECT_EQ(reply.header("Cache-Control").value_or(""), "private, max-age=300");
        EXPECT_EQ(reply.header("X-Frame-Options").value_or(""), "DENY");
        EXPECT_TRUE(reply.body.starts_with("\x89PNG") || reply.body.starts_with("RIFF")) << c.uuid;
      } else {
        EXPECT_EQ(reply.body.find("PRIVATE"), std::string::npos);
      }
    }
    auto icon = call("GET", "/api/apps/CC000000-0000-0000-0000-0000000000FF/icon");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.header("Content-Type").value_or(""), "image/png");
    EXPECT_FALSE(icon.header("Cache-Control"));
    EXPECT_EQ(call("GET", "/api/apps/CC000000-0000-0000-0000-000000000001/icon").status, 404);
    EXPECT_EQ(call("GET", "/api/apps/" + entries[0].first + "/cover", {}, {}).status, 200) << "the server still answers";
  }

  TEST_F(console_api, cover_upload_from_the_image_host_only) {
    const auto server_identity = test_support::make_tls_identity({.common_name = "localhost", .ca = true});
    const auto server_dir = dir_ + "/image-host";
    fs::create_directories(server_dir);
    test_support::https_server_t server {server_dir, server_identity, image_handler, {hex(complete_png), hex(jpeg_bytes)}};
    ASSERT_TRUE(server.wait_ready()) << server.error();
    const auto port = server.port();
    ASSERT_NO_FATAL_FAILURE(start({"cover_image_host=localhost", "cover_ca_file=" + server_dir + "/server-cert.pem", "cover_download_timeout_seconds=8"}));
    const auto host = "https://localhost:" + std::to_string(port);
    const auto covers = config_ + "/covers/";

    auto upload = [&](const nlohmann::json &body) {
      return call("POST", "/api/covers/upload", body.dump());
    };
    auto ok = upload({{"key", "a/../b"}, {"url", host + "/cover.png?size=big"}});
    ASSERT_EQ(ok.status, 200) << ok.body << host_->out();
    // Named as the application list takes it, not where the host keeps it.
    EXPECT_EQ(json_of(ok)["path"], "covers/a%2F..%2Fb.png");
    EXPECT_EQ(slurp(covers + "a%2F..%2Fb.png"), complete_png);
    EXPECT_EQ(std::distance(fs::directory_iterator {covers}, fs::directory_iterator {}), 1) << "no staged download left";

    struct case_t {
      nlohmann::json body;
      std::string error;
    };
    const case_t cases[] {
      {{{"url", host + "/cover.png"}}, "Cover key is required"},
      {{{"key", "k1"}, {"url", "https://example.com/cover.png"}}, "Only localhost is allowed"},
      {{{"key", "k2"}, {"url", "http://localhost:" + std::to_string(port) + "/cover.png"}}, "Only https cover downloads are allowed"},
      {{{"key", "k3"}, {"url", host + "/photo.JPG?x=1"}}, "Cover must be PNG on this platform"},
      {{{"key", "k4"}, {"url", host + "/redirect"}}, "Failed to download cover"},
      {{{"key", "k5"}, {"url", host + "/slow.png"}}, "Failed to download cover"},
      {{{"key", "k6"}}, "Cover must be PNG on this platform"},
      {{{"key", "k8"}, {"url", host + "/big-declared.png"}}, "Failed to download cover"},
      {{{"key", "k9"}, {"url", host + "/big-streamed.png"}}, "Failed to download cover"},
      {{{"key", "k10"}, {"url", host + "/huge.png"}}, "Cover image is damaged or larger than 8192 pixels a side"},
      {{{"key", "k11"}, {"url", host + "/truncated.png"}}, "Cover image is damaged or larger than 8192 pixels a side"},
      {{{"key", "k12"}, {"data", "not base64!"}}, "Invalid cover data"},
      {{{"key", "k13"}, {"data", base64(jpeg_bytes)}}, "Cover must be PNG on this platform"},
      {{{"key", "k14"}, {"data", base64(complete_png.substr(0, 20))}}, "Cover image is damaged or larger than 8192 pixels a side"},
    };
    for (const auto &c : cases) {
      const auto started = std::chrono::steady_clock::now();
      auto reply = upload(c.body);
      EXPECT_EQ(reply.status, 400) << c.body;
      EXPECT_EQ(json_of(reply)["error"], c.error) << c.body;
      EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << "bounded by the download time limit";
    }
    // Whatever was refused left nothing behind: neither a stored cover nor
    // the download.
    std::vector<std::string> left;
    for (const auto &entry : fs::directory_iterator {covers}) {
      left.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::vector<std::string> {"a%2F..%2Fb.png"});

    // A picture the browser sends itself, not from the image host.
    auto sent = upload({{"key", "mine"}, {"data", base64(complete_png)}});
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(json_of(sent)["path"], "covers/mine.png");
    EXPECT_EQ(slurp(covers + "mine.png"), complete_png);
    EXPECT_EQ(std::distance(fs::directory_iterator {covers}, fs::directory_iterator {}), 2) << "no staged picture left";

    // A download that hangs holds no other request up: it runs on the
    // console's pool, not on the thread that serves requests.
    std::atomic<bool> uploaded {false};
    std::thread slow {[&] {
      upload({{"key", "k7"}, {"url", host + "/slow.png"}});
      uploaded = true;
    }};
    const auto slow_deadline = std::chrono::steady_clock::now() + 5s;
    const auto staged = [&] {
      for (const auto &entry : fs::directory_iterator {covers}) {
        if (entry.path().filename().string().starts_with("k7_src")) {
          return true;
        }
      }
      return false;
    };
    while (!staged() && std::chrono::steady_clock::now() < slow_deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const auto meanwhile = call("GET", "/api/apps");
    EXPECT_EQ(meanwhile.status, 200);
    EXPECT_FALSE(uploaded.load()) << "the listing waited for the download";
    slow.join();
    server.stop();
  }


  // A whole 1x1 PNG of one colour.
  std::string png_of_colour(std::uint32_t rgba) {
    const auto be32 = [](std::uint32_t v) {
      return std::string {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    const auto chunk = [&](const std::string &type, const std::string &data) {
      const std::string typed = type + data;
      const auto crc = ::crc32(0, reinterpret_cast<const Bytef *>(typed.data()), static_cast<uInt>(typed.size()));
      return be32(static_cast<std::uint32_t>(data.size())) + typed + be32(static_cast<std::uint32_t>(crc));
    };
    const std::string raw = std::string {'\0'} + be32(rgba);
    uLongf size = compressBound(raw.size());
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(raw.data()), raw.size());
    packed.resize(size);
    return std::string {"\x89PNG\r\n\x1a\n", 8} + chunk("IHDR", be32(1) + be32(1) + std::string {8, 6, 0, 0, 0}) + chunk("IDAT", packed) +
           chunk("IEND", "");
  }

  // Uploads of one key at once each check and store their own picture: all
  // are taken, the stored cover is one of them whole, nothing staged is left.
  TEST_F(console_api, same_key_cover_uploads_from_eight_threads) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto covers = config_ + "/covers/";
    constexpr int threads = 8;
    for (int round = 0; round < 6; ++round) {
      std::vector<std::string> pictures;
      for (int i = 0; i < threads; ++i) {
        pictures.push_back(png_of_colour(static_cast<std::uint32_t>(round * 100 + i + 1)));
      }
      std::vector<int> statuses(threads, 0);
      std::vector<std::thread> uploads;
      for (int i = 0; i < threads; ++i) {
        uploads.emplace_back([&, i] {
          statuses[i] = call("POST", "/api/covers/upload", nlohmann::json {{"key", "same"}, {"data", base64(pictures[i])}}.dump()).status;
        });
      }
      for (auto &upload : uploads) {
        upload.join();
      }
      EXPECT_EQ(statuses, std::vector<int>(threads, 200)) << "round " << round;
      const auto stored = slurp(covers + "same.png");
      EXPECT_NE(std::find(pictures.begin(), pictures.end(), stored), pictures.end()) << "round " << round;
      EXPECT_EQ(std::distance(fs::directory_iterator {covers}, fs::directory_iterator {}), 1) << "round " << round;
    }
  }

  TEST_F(console_api, configuration_locale_metadata_and_layout) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto conf = config_ + "/quillmere.conf";

    auto locale = request(console(), "GET", "/api/configLocale");
    EXPECT_EQ(locale.status, 200);
    EXPECT_EQ(locale.body, R"({"locale":"en","status":true})");

    auto patched = call("PATCH", "/api/config", R"({"steam_x":"1"})");
    ASSERT_EQ(patched.status, 200) << patched.body;
    EXPECT_EQ(patched.body, R"({"appliedNow":true,"deferred":false,"inForce":false,"restartRequired":false,"status":true})");
    // An option read only at start owes a restart while its next start
    // would take another value than this one took, as the host reads it;
    // put back, typed as the value in use, or under the command line's
    // value, nothing waits. A state file is put in force by the save.
    const struct {
      const char *what;
      std::string patch;
      bool restart;
      bool in_force;
    } start_options[] {
      {"a start-time option changed", R"({"enable_discovery":"false"})", true, false},
      {"put back to the value in use", R"({"enable_discovery":null})", false, true},
      {"with another option", R"({"enable_discovery":"false","steam_x":"2"})", true, false},
      {"put back beside another option", R"({"enable_discovery":null,"steam_x":"1"})", false, false},
      {"under the command line's value", R"({"port":"48000"})", false, true},
      {"an unset start-time option typed as its default", R"({"enable_discovery":"true"})", false, true},
      {"a start-time path typed as its default", R"({"pkey":"credentials/cakey.pem"})", false, true},
      {"the state file typed as its default", R"({"file_state":"marrowby_state.json"})", false, true},
      {"the state file typed as the path in force", nlohmann::json {{"file_state", config_ + "/marrowby_state.json"}}.dump(), false, true},
      {"the state file saved at a new path", nlohmann::json {{"file_state", config_ + "/moved_state.json"}}.dump(), false, true},
      {"a state file moved beside another option", nlohmann::json {{"kestrabel_file_state", config_ + "/moved_console.json"}, {"steam_x", "1"}}.dump(),
       false, false},
    };
    for (const auto &c : start_options) {
      const auto answer = json_of(call("PATCH", "/api/config", c.patch));
      EXPECT_EQ(answer["restartRequired"], c.restart) << c.what;
      EXPECT_EQ(answer["inForce"], c.in_force) << c.what;
      EXPECT_EQ(answer["appliedNow"], !c.restart && !c.in_force) << c.what;
      const auto running = json_of(call("GET", "/api/config/running"));
      EXPECT_EQ(running["restartPending"], c.restart) << c.what << ": " << running.dump();
      for (const char *state : {"file_state", "kestrabel_file_state"}) {
        EXPECT_FALSE(running["running"].contains(state)) << c.what << ": the saved " << state << " is the one in use: " << running.dump();
      }
    }
    // A file of certificates must be there: the update check and the cover
    // downloads would fail on it without a word.
    const auto ca = config_ + "/ca.pem";
    std::ofstream {ca} << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const struct {
      const char *option;
      std::string path;
      std::string error;  // empty: saved
    } ca_files[] {
      {"update_ca_file", config_ + "/none.pem",
       "Option 'update_ca_file': " + config_ + "/none.pem names no file; leave it empty to use the system's certificates"},
      {"cover_ca_file", config_, "Option 'cover_ca_file': " + config_ + " must name a file of PEM certificates, not a folder; leave it empty to use the system's certificates"},
      {"steam_store_ca_file", conf, "Option 'steam_store_ca_file': " + conf + " must name a file of PEM certificates; leave it empty to use the system's certificates"},
      {"update_ca_file", ca, ""},
      {"update_ca_file", "", ""},
    };
    for (const auto &c : ca_files) {
      const auto before = slurp(conf);
      const auto answer = call("PATCH", "/api/config", nlohmann::json {{c.option, c.path}}.dump());
      if (c.error.empty()) {
        EXPECT_EQ(answer.status, 200) << answer.body;
      } else {
        EXPECT_EQ(answer.status, 400) << c.path;
        EXPECT_EQ(json_of(answer)["error"], c.error);
        EXPECT_EQ(slurp(conf), before);
      }
    }
    const auto text = slurp(conf);
    EXPECT_NE(text.find("port = 48000\n"), std::string::npos) << text;
    EXPECT_NE(text.find("steam_x = 1\n"), std::string::npos) << text;

    // A value that would smuggle a second line in is refused; nothing is written.
    auto smuggled = call("PATCH", "/api/config", nlohmann::json {{"steam_x", "1\nport = 1"}}.dump());
    EXPECT_EQ(smuggled.status, 400);
    EXPECT_EQ(call("POST", "/api/config", R"({"bad name":"1"})").status, 400);
    EXPECT_EQ(slurp(conf), text);
    EXPECT_EQ(json_of(call("PATCH", "/api/config", "[1]"))["error"], "PATCH body must be a JSON object");
    // A saved body that is not an object names no options: refused, the file untouched.
    for (const char *body : {"[1,2]", "[]", R"("word")", "null", "5"}) {
      const auto refused = call("POST", "/api/config", body);
      EXPECT_EQ(refused.status, 400) << body;
      EXPECT_EQ(json_of(refused)["error"], "configuration body must be a JSON object") << body;
    }
    EXPECT_EQ(slurp(conf), text);

    auto config = json_of(call("GET", "/api/config"));
    EXPECT_EQ(config["port"], "48000");
    EXPECT_EQ(config["platform"], "linux");
    EXPECT_EQ(config["version"], "2.0.0");

    // The host's files the whole save leaves out keep their stored paths,
    // and the answer names them.
    auto saved = json_of(call("POST", "/api/config", R"({"a":"x","b":"","c":null,"d":5,"e":[1,2]})"));
    EXPECT_EQ(saved["appliedNow"], true);
    EXPECT_EQ(saved["keptOptions"], (nlohmann::json {{"file_state", config_ + "/moved_state.json"},
                                                     {"kestrabel_file_state", config_ + "/moved_console.json"},
                                                     {"pkey", "credentials/cakey.pem"}}))
      << saved.dump();
    EXPECT_EQ(slurp(conf), "a = x\nd = 5\ne = [1,2]\nfile_state = " + config_ + "/moved_state.json\nkestrabel_file_state = " + config_ +
                             "/moved_console.json\npkey = credentials/cakey.pem\n");

    auto metadata = json_of(call("GET", "/api/metadata"));
    EXPECT_EQ(metadata["version"], "2.0.0");
    EXPECT_EQ(metadata["commit"].get<std::string>().size(), 40u);
    EXPECT_TRUE(metadata["release_date"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(metadata["linux"]["session_role"], "unknown");
    EXPECT_EQ(metadata["virtual_display"]["backend"], "kscreen-vkms");
    EXPECT_EQ(metadata["virtual_display"]["reason"], "driver_or_outputs_unavailable");
    EXPECT_TRUE(metadata["encoder_status"]["h264"].is_boolean());
    auto info = json_of(call("GET", "/api/host/info"));
    EXPECT_TRUE(info["cpu_model"].is_string());
    EXPECT_TRUE(info["ram_total_bytes"].is_number_unsigned());
    EXPECT_EQ(json_of(call("GET", "/api/clients/hdr-profiles")), (nlohmann::json {{"profiles", nlohmann::json::array()}, {"status", true}}));
    auto clients = call("GET", "/api/clients/list");
    EXPECT_EQ(clients.header("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(json_of(clients)["named_certs"], nlohmann::json::array());

    auto layout = call("PUT", "/api/clients/display-layout", R"({"version":1,"placements":{}})");
    ASSERT_EQ(layout.status, 200) << layout.body;
    EXPECT_EQ(layout.header("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(json_of(layout)["applies_on_next_activation"], true);
    EXPECT_EQ(json_of(layout)["capacity"]["max"], 4);
    EXPECT_EQ(json_of(layout)["layout"], (nlohmann::json {{"version", 1}, {"placements", nlohmann::json::object()}}));
    auto unpaired = call("PUT", "/api/clients/display-layout",
                         R"({"version":1,"placements":{"AB":{"anchor_kind":"physical","anchor_id":"x","edge":"left","alignment":"start","gap_px":0}}})");
    EXPECT_EQ(json_of(unpaired)["error"], "Every placement must name a paired client.");
    auto devices = call("GET", "/api/display-devices?detail=FULL");
    EXPECT_EQ(devices.status, 200);
    // This host has no desktop whose displays it could read: an empty list
    // (layout_beside_the_kwin_desktop_output reads a real one).
    EXPECT_EQ(json_of(devices), nlohmann::json::array()) << devices.body;
    EXPECT_EQ(json_of(call("POST", "/api/clients/unpair-all", "{}"))["status"], true) << host_->out();
  }

  // A session bus of the test's own, which KScreen's backend needs; ended
  // with its process group (the activated backend goes with the bus). The
  // services it starts get the desktop's environment from it.
  class session_bus_t {
  public:
    session_bus_t(const std::string &dir, const test_support::process_options_t &desktop): socket_ {dir + "/session-bus"} {
      std::vector<std::string> argv {"env"};
      for (const auto &name : desktop.unset_env) {
        argv.insert(argv.end(), {"-u", name});
      }
      for (const auto &[name, value] : desktop.env) {
        argv.push_back(name + "=" + value);
      }
      argv.insert(argv.end(), {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + socket_});
      pid_ = test_support::spawn_logged(argv, dir + "/session-bus.log", {.own_group = true});
    }

    ~session_bus_t() {
      if (pid_ > 0) {
        ::kill(-pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
      }
    }

    session_bus_t(const session_bus_t &) = delete;
    session_bus_t &operator=(const session_bus_t &) = delete;

    bool wait_ready() const {
      const auto deadline = std::chrono::steady_clock::now() + 30s;
      while (pid_ > 0 && !fs::exists(socket_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      return pid_ > 0 && fs::exists(socket_);
    }

    std::string address() const { return "unix:path=" + socket_; }

  private:
    std::string socket_;
    pid_t pid_ = -1;
  };

  // The desktop's output, read through the real kscreen-doctor: the device
  // list shows it, a placement beside it is stored for the next activation,
  // and once the output is configured as one of the host's private displays
  // it is no anchor any more. The host runs with `options` on that desktop.
  void console_api::check_layout_beside(const std::string &output, const test_support::host_process_options_t &options,
                                        const std::vector<std::string> &host_args) {
    ASSERT_NO_FATAL_FAILURE(start(host_args, options));

    // A paired client for the placement to name.
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    ASSERT_NO_FATAL_FAILURE(pair(identity));
    const auto paired = json_of(call("GET", "/api/clients/list"))["named_certs"];
    ASSERT_EQ(paired.size(), 1u) << paired.dump();
    const auto uuid = paired[0]["uuid"].get<std::string>();

    auto listed = [&](const std::string &target) {
      const auto devices = json_of(call("GET", target));
      for (const auto &device : devices.is_array() ? devices : nlohmann::json::array()) {
        if (device.value("device_id", "") == output) {
          return device;
        }
      }
      ADD_FAILURE() << target << " does not list " << output << ": " << devices.dump() << "\n" << host_->report();
      return nlohmann::json::object();
    };
    EXPECT_EQ(listed("/api/display-devices")["display_name"], output);
    const auto detailed = listed("/api/display-devices?detail=full");
    EXPECT_EQ(detailed["info"]["resolution"], (nlohmann::json {{"width", 1280}, {"height", 720}})) << detailed.dump();
    EXPECT_EQ(detailed["info"]["primary"], true) << detailed.dump();

    auto placement = [&](const std::string &anchor) {
      return nlohmann::json {{"version", 1},
                             {"placements",
                              {{uuid, {{"anchor_kind", "physical"}, {"anchor_id", anchor}, {"edge", "right"}, {"alignment", "center"}, {"gap_px", 10}}}}}};
    };
    const auto beside = placement(output);
    auto saved = call("PUT", "/api/clients/display-layout", beside.dump());
    ASSERT_EQ(saved.status, 200) << saved.body << host_->err();
    const auto answer = json_of(saved);
    EXPECT_EQ(answer["applies_on_next_activation"], true);
    EXPECT_EQ(answer["capacity"]["max"], 4);
    EXPECT_EQ(answer["layout"], beside);
    bool monitor_known = false;
    for (const auto &node : answer["nodes"]) {
      monitor_known = monitor_known || (node["id"] == output && node["kind"] == "physical");
    }
    EXPECT_TRUE(monitor_known) << answer["nodes"].dump();
    const auto elsewhere = call("PUT", "/api/clients/display-layout", placement("HDMI-A-1").dump());
    EXPECT_EQ(elsewhere.status, 400);
    EXPECT_EQ(json_of(elsewhere)["error"], "A physical placement must anchor to a currently known monitor device path.");
    EXPECT_EQ(json_of(call("GET", "/api/clients/display-layout"))["layout"], beside);

    // The same output named as a private display of the host.
    ASSERT_EQ(host_->stop(), 0) << host_->err();
    auto private_args = host_args;
    private_args.push_back("virtual_display_outputs=" + output);
    ASSERT_NO_FATAL_FAILURE(start(private_args, options));
    const auto refused = call("PUT", "/api/clients/display-layout", beside.dump());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(json_of(refused)["error"], "A physical placement must anchor to a currently known monitor device path.");
    EXPECT_EQ(json_of(call("GET", "/api/clients/display-layout"))["layout"], beside) << "the stored layout outlives the restart";
    EXPECT_EQ(listed("/api/display-devices")["display_name"], output);
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

  // An X desktop: Xvfb's single output "screen", on a session bus for
  // KScreen's backend.
  TEST_F(console_api, layout_beside_the_x_desktop_output) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    for (const char *program : {"kscreen-doctor", "dbus-daemon"}) {
      if (test_support::run_process({"sh", "-c", std::string {"command -v "} + program}).exit_code != 0) {
        QM_SKIP_MISSING() << program << " is not installed (scripts/install-deps)";
      }
    }
    test_support::xvfb_t xvfb;
    ASSERT_TRUE(xvfb.start("1280x720x24", {})) << xvfb.error();
    const auto desktop = xvfb.child_options(30s);
    session_bus_t bus {dir_, desktop};
    ASSERT_TRUE(bus.wait_ready()) << slurp(dir_ + "/session-bus.log");
    test_support::host_process_options_t options {.env = desktop.env, .unset_env = desktop.unset_env};
    options.env["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    options.unset_env.push_back("QUILLMERE_MACHINE_HOST");
    check_layout_beside("screen", options);
  }

  // A KWin Wayland desktop with one virtual output; the host runs as the
  // session's user, as it would on that desktop, with its folder handed over.
  TEST_F(console_api, layout_beside_the_kwin_desktop_output) {
    if (const auto why = test_support::kwin_session_t::unavailable(); !why.empty()) {
      QM_SKIP_MISSING() << why;
    }
    test_support::kwin_session_t kwin;
    test_support::kwin_session_t::options_t session;
    session.output_count = 1;
    session.width = 1280;
    session.height = 720;
    ASSERT_TRUE(kwin.start(session)) << kwin.error();
    struct stat owner {};
    ASSERT_EQ(::stat(kwin.runtime_dir().c_str(), &owner), 0);
    for (const auto &entry : fs::recursive_directory_iterator {dir_}) {
      ASSERT_EQ(::lchown(entry.path().c_str(), owner.st_uid, owner.st_gid), 0) << entry.path();
    }
    ASSERT_EQ(::chown(dir_.c_str(), owner.st_uid, owner.st_gid), 0);
    // The host program, or a copy the session's user can run when the
    // checkout is out of its reach (under a home folder of mode 0700).
    std::string why;
    const auto program = test_support::reachable_copy(owner.st_uid, owner.st_gid, test_support::quillmere_binary(), &why);
    ASSERT_FALSE(program.empty()) << why;
    host_argv_ = [this, &kwin, program](const std::vector<std::string> &args) {
      std::vector<std::string> argv {"env", "CONFIGURATION_DIRECTORY=" + dir_};
      auto command = test_support::quillmere_command(args);
      command.front() = program;
      argv.insert(argv.end(), command.begin(), command.end());
      return kwin.as_user(argv);
    };
    // The layout and the devices come from KScreen, not from capture, so the
    // host captures nothing here (X11 capture finds no X server). This
    // session has no PipeWire: KWin's screen casts fail, the start-up probe
    // tries each encoder twice over new Wayland connections, and KWin reads
    // and hashes the whole connecting program (tens of MB) for each, about a
    // CPU-second a connection (25 of this test's 27 CPU-seconds).
    check_layout_beside("Virtual-0", {}, {"capture=x11"});
    host_argv_ = test_support::quillmere_argv;
  }

  // With a desktop to capture, the start-up probe finds the software
  // encoders and the metadata says so.
  TEST_F(console_api, encoder_status_after_the_start_up_probe) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    test_support::xvfb_t xvfb;
    ASSERT_TRUE(xvfb.start("640x480x24", {})) << xvfb.error();
    test_support::host_process_options_t options;
    options.env = {{"DISPLAY", xvfb.display()}};
    ASSERT_NO_FATAL_FAILURE(start({"encoder=software"}, options));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    nlohmann::json status;
    while (std::chrono::steady_clock::now() < deadline && host_->alive()) {
      status = json_of(call("GET", "/api/metadata"))["encoder_status"];
      if (status["state"] == "ready") {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status["state"], "ready") << status.dump() << "\n" << host_->out();
    EXPECT_EQ(status["h264"], true) << status.dump();
    EXPECT_TRUE(status["hevc"].is_boolean());
    EXPECT_TRUE(status["av1"].is_boolean());
  }

}  // namespace

namespace {

  using namespace console_test;

  // Children of `parent` whose command line is `argv`, the program by its
  // file name (the host runs it by its full path).
  std::vector<pid_t> children_running(pid_t parent, const std::vector<std::string> &argv) {
    std::vector<pid_t> found;
    std::string wanted;
    for (std::size_t i = 1; i < argv.size(); ++i) {
      wanted += argv[i] + '\0';
    }
    for (const auto &entry : fs::directory_iterator {"/proc"}) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      const auto stat = slurp(entry.path() / "stat");
      const auto close = stat.rfind(')');
      if (close == std::string::npos) {
        continue;
      }
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != parent || state == 'Z') {
        continue;
      }
      const auto cmdline = slurp(entry.path() / "cmdline");
      const auto program_end = cmdline.find('\0');
      if (program_end != std::string::npos && fs::path {cmdline.substr(0, program_end)}.filename() == argv[0] &&
          cmdline.substr(program_end + 1) == wanted) {
        found.push_back(static_cast<pid_t>(std::stoi(name)));
      }
    }
    return found;
  }

  std::size_t occurrences(const std::string &text, const std::string &needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }

  TEST_F(console_api, launch_outside_a_stream_and_cover_by_position) {
    const std::string picture = std::string {"\x89PNG\r\n\x1a\n", 8} + "the sleeper's cover";
    std::ofstream {config_ + "/sleeper.png", std::ios::binary} << picture;
    nlohmann::json doc {{"version", 2},
                        {"apps",
                         {{{"name", "Sleeper"}, {"cmd", "sleep 600"}, {"image-path", config_ + "/sleeper.png"}},
                          {{"name", "Missing"}, {"cmd", "/nonexistent/quillmere-game --secret-flag"}},
                          {{"name", "Unprepared"}, {"cmd", "sleep 600"}, {"prep-cmd", {{{"do", "false --secret-flag"}, {"undo", ""}}}}}}}};
    std::ofstream {config_ + "/apps.json", std::ios::trunc} << doc.dump();
    ASSERT_NO_FATAL_FAILURE(start());

    std::map<std::string, std::string> uuids;
    const auto listed = call("GET", "/api/apps");
    const auto listed_apps = json_of(listed)["apps"];
    for (const auto &app : listed_apps) {
      uuids[app["name"].get<std::string>()] = app["uuid"].get<std::string>();
    }
    const auto uuid = uuids["Sleeper"];
    ASSERT_FALSE(uuid.empty()) << listed.body;

    // A launch that fails says why, as the log does; the program only,
    // never the rest of its command line.
    const struct {
      const char *name;
      std::string reason;
    } failures[] {
      {"Missing", "The command /nonexistent/quillmere-game could not run: No such file or directory"},
      {"Unprepared", "The prepare command false ended with exit code 1"},
    };
    for (const auto &f : failures) {
      SCOPED_TRACE(f.name);
      const auto failed = call("POST", "/api/apps/launch", nlohmann::json {{"uuid", uuids[f.name]}}.dump());
      EXPECT_EQ(failed.status, 400) << failed.body;
      const auto said = json_of(failed);
      EXPECT_EQ(said.value("error", std::string {}), "Failed to start the specified application");
      EXPECT_EQ(said.value("reason", std::string {}), f.reason);
    }
    auto launched = call("POST", "/api/apps/launch", nlohmann::json {{"uuid", uuid}}.dump());
    ASSERT_EQ(launched.status, 200) << launched.body << host_->err();
    EXPECT_EQ(launched.body, R"({"status":true})");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (children_running(host_->pid(), {"sleep", "600"}).empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(children_running(host_->pid(), {"sleep", "600"}).size(), 1u);
    EXPECT_TRUE(host_->wait_output("Launching app [Sleeper] from web UI", 10s)) << host_->out();

    std::size_t position = 0;
    const auto stored = apps_file()["apps"];
    while (position < stored.size() && stored[position]["name"] != "Sleeper") {
      ++position;
    }
    ASSERT_LT(position, stored.size());
    auto cover = call("GET", "/api/covers/" + std::to_string(position));
    EXPECT_EQ(cover.status, 200) << cover.body;
    EXPECT_EQ(cover.body, picture);
    EXPECT_EQ(json_of(call("GET", "/api/covers/" + std::to_string(stored.size())))["error"],
              "'index' " + std::to_string(stored.size()) + " out of range, max index is " + std::to_string(stored.size() - 1));

    // Stopping the host ends what it started.
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

  // A state file's path saved anew is the one the running host writes from
  // the answer on: what changes between the save and the next start is
  // there after the restart, and the file it left stays as it was.
  TEST_F(console_api, changes_after_a_saved_state_path_outlive_the_restart) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    struct case_t {
      const char *what;
      const char *option;
      const char *left;  // the file the save moves away from
      std::function<void()> before;  // ahead of the save
      std::function<std::string()> change;  // after the save: what the check needs
      std::function<void(const std::string &)> check;  // after the restart
    };
    const auto nothing = [] {};
    const auto first_client = [this] {
      const auto clients = json_of(call("GET", "/api/clients/list"))["named_certs"];
      return clients.size() == 1 ? clients[0] : nlohmann::json::object();
    };
    const case_t cases[] {
      {"a client paired after a file_state save", "file_state", "marrowby_state.json", nothing,
       [this] {
         pair(identity);
         return std::string {};
       },
       [&](const std::string &) {
         EXPECT_EQ(first_client()["name"], "Tablet");
       }},
      {"a client renamed after a file_state save", "file_state", "marrowby_state.json",
       [this] {
         pair(identity);
       },
       [&] {
         const auto uuid = first_client().value("uuid", "");
         const auto renamed = call("POST", "/api/clients/update", nlohmann::json {{"uuid", uuid}, {"name", "Renamed"}}.dump());
         EXPECT_EQ(json_of(renamed)["status"], true) << renamed.body;
         return std::string {};
       },
       [&](const std::string &) {
         EXPECT_EQ(first_client()["name"], "Renamed");
       }},
      {"an API token made after a kestrabel_file_state save", "kestrabel_file_state", "kestrabel_state.json", nothing,
       [this] {
         const auto made = call("POST", "/api/token", R"({"scopes":[{"path":"/api/logs","methods":["GET"]}]})");
         EXPECT_EQ(made.status, 200) << made.body;
         return json_of(made).value("token", "");
       },
       [this](const std::string &token) {
         EXPECT_EQ(request(console(), "GET", "/api/logs", {}, {{"Authorization", "Bearer " + token}}).status, 200);
       }},
      {"a login after a kestrabel_file_state save", "kestrabel_file_state", "kestrabel_state.json", nothing,
       [this] {
         const auto login = call("POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})");
         EXPECT_EQ(login.status, 200) << login.body;
         return set_cookie_value(login, "__Host-veltra_session");
       },
       [this](const std::string &session) {
         EXPECT_EQ(request(console(), "GET", "/api/clients/list", {}, {{"Cookie", "__Host-veltra_session=" + session}}).status, 200);
       }},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      fs::remove_all(config_);
      fs::create_directories(config_);
      std::ofstream {config_ + "/apps.json"} << R"({"version": 2, "apps": []})";
      credentials_set_ = false;
      ASSERT_NO_FATAL_FAILURE(start());
      ASSERT_NO_FATAL_FAILURE(c.before());
      const auto saved = call("PATCH", "/api/config", nlohmann::json {{c.option, config_ + "/moved.json"}}.dump());
      ASSERT_EQ(saved.status, 200) << saved.body;
      const auto left = slurp(config_ + "/" + c.left);
      const auto made = c.change();
      ASSERT_EQ(host_->stop(), 0) << host_->err();
      ASSERT_NO_FATAL_FAILURE(start());
      c.check(made);
      EXPECT_EQ(slurp(config_ + "/" + c.left), left) << "the file the state left is kept as it was";
      EXPECT_EQ(host_->stop(), 0) << host_->err();
    }
  }

  // A save never leaves the host without what it serves: a moved
  // credentials file keeps the owner's password, and a whole save (a
  // script's, a restored backup's) that leaves out the path of the
  // applications, the pairing state or the credentials keeps it, both after
  // the save's reload and after a restart. One host and one client, the
  // rows in turn.
  TEST_F(console_api, saves_keep_the_password_the_applications_and_the_paired_client) {
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(pair(identity));
    // The user's own list, and the pairing state moved to a file of its own.
    std::ofstream {dir_ + "/own-apps.json"} << R"({"version": 2, "apps": [{"name": "Own game", "cmd": "true"}]})";
    const auto own = call("PATCH", "/api/config", nlohmann::json {{"file_apps", dir_ + "/own-apps.json"}, {"file_state", dir_ + "/own-state.json"}}.dump());
    ASSERT_EQ(own.status, 200) << own.body;

    // The stored file as a script sends it back, without one option.
    const auto whole_without = [this](const std::string &left_out) {
      auto body = json_of(call("GET", "/api/config"));
      for (const auto *member : {"status", "platform", "version"}) {
        body.erase(member);
      }
      body.erase(left_out);
      return body;
    };
    const auto served = [&](const char *when) {
      SCOPED_TRACE(when);
      const auto login = call("POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})");
      EXPECT_EQ(login.status, 200) << "the owner's password: " << login.body;
      EXPECT_EQ(json_of(call("GET", "/api/auth/status")).value("credentials_configured", false), true);
      const auto listed = call("GET", "/api/apps");
      EXPECT_EQ(listed.status, 200) << listed.body;
      EXPECT_NE(listed.body.find("Own game"), std::string::npos) << listed.body;
      EXPECT_EQ(json_of(call("GET", "/api/clients/list"))["named_certs"].size(), 1u);
      const auto applist = test_support::gamestream_get(static_cast<std::uint16_t>(base_ - 5), true, &identity, "/applist");
      EXPECT_EQ(applist.status, 200) << "the client is still paired: " << applist.raw;
      EXPECT_NE(applist.body.find("<AppTitle>Own game</AppTitle>"), std::string::npos) << applist.body;
    };
    struct case_t {
      const char *what;
      const char *method;
      std::function<nlohmann::json()> body;
      nlohmann::json kept;  // the answer's keptOptions
      std::string credentials;  // the file that holds them afterwards
    };
    const case_t cases[] {
      {"the credentials file moved", "PATCH", [&] { return nlohmann::json {{"credentials_file", dir_ + "/creds2.json"}}; }, nullptr,
       dir_ + "/creds2.json"},
      {"a whole save without the application list", "POST", [&] { return whole_without("file_apps"); },
       {{"file_apps", dir_ + "/own-apps.json"}}, dir_ + "/creds2.json"},
      {"a whole save without the pairing state", "POST", [&] { return whole_without("file_state"); },
       {{"file_state", dir_ + "/own-state.json"}}, dir_ + "/creds2.json"},
      {"a whole save without the credentials file", "POST", [&] { return whole_without("credentials_file"); },
       {{"credentials_file", dir_ + "/creds2.json"}}, dir_ + "/creds2.json"},
      {"the credentials file set back to the pairing state's", "PATCH", [] { return nlohmann::json {{"credentials_file", nullptr}}; }, nullptr,
       dir_ + "/own-state.json"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      const auto saved = call(c.method, "/api/config", c.body().dump());
      ASSERT_EQ(saved.status, 200) << saved.body;
      const auto answer = json_of(saved);
      EXPECT_EQ(answer.value("restartRequired", true), false) << answer.dump();
      EXPECT_EQ(answer.contains("keptOptions") ? answer["keptOptions"] : nullptr, c.kept) << answer.dump();
      const auto held = nlohmann::json::parse(slurp(c.credentials));
      EXPECT_EQ(held.value("username", ""), "admin");
      EXPECT_EQ(fs::status(c.credentials).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none) << "a secret";
      EXPECT_EQ(host_->out().find(held.value("password", "(none)")), std::string::npos) << "the hash is never logged";
      served("after the save");
      ASSERT_EQ(host_->stop(), 0) << host_->err();
      ASSERT_NO_FATAL_FAILURE(start());
      served("after a restart");
    }
    // A list gone from the path in force is said so in words.
    fs::remove(dir_ + "/own-apps.json");
    const auto gone = call("GET", "/api/apps");
    EXPECT_EQ(gone.status, 400);
    EXPECT_EQ(json_of(gone).value("error", ""), "no application list at " + dir_ + "/own-apps.json") << gone.body;
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

  TEST_F(console_api, quit_ends_the_host_cleanly) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::thread client {[this] {
      call("POST", "/api/quit", "", {{"Content-Type", "text/plain"}});
    }};
    EXPECT_EQ(host_->wait_exit(30s), 0) << host_->report();
    client.join();
    const auto all = host_->out() + host_->err();
    EXPECT_EQ(occurrences(all, "Requested quit from config page!"), 1u) << all;
    EXPECT_EQ(all.find("Forcing shutdown"), std::string::npos) << all;
  }

  // A restart runs the program again in the same process; in machine-host
  // mode ("1" exactly) it only stops. An option read at start and saved
  // anew waits for it: the host says so, with the value it still uses,
  // until the restart.
  TEST_F(console_api, restart_comes_back_in_the_same_process) {
    ASSERT_NO_FATAL_FAILURE(start());
    const auto pid = host_->pid();
    const auto fresh = json_of(call("GET", "/api/config/running"));
    EXPECT_EQ(fresh["restartPending"], false) << fresh.dump();
    // The command line's value is what runs, whatever the file says.
    EXPECT_EQ(fresh["running"]["bind_address"], "127.0.0.1") << fresh.dump();
    ASSERT_EQ(json_of(call("PATCH", "/api/config", R"({"enable_discovery":"false","bind_address":"127.0.0.2"})"))["restartRequired"], true);
    const auto waiting = json_of(call("GET", "/api/config/running"));
    EXPECT_EQ(waiting["restartPending"], true) << waiting.dump();
    EXPECT_EQ(waiting["restartPendingOptions"], nlohmann::json::array({"enable_discovery"})) << waiting.dump();
    EXPECT_EQ(waiting["running"]["enable_discovery"], "") << waiting.dump();
    EXPECT_EQ(waiting["running"]["bind_address"], "127.0.0.1") << waiting.dump();
    EXPECT_EQ(waiting["instance"], fresh["instance"]);
    EXPECT_EQ(call("POST", "/api/restart", "{}", {{"Content-Type", "text/plain"}}).status, 400) << "the content type comes first";
    std::thread client {[this] {
      call("POST", "/api/restart", "{}");
    }};
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (occurrences(host_->out() + host_->err(), "Configuration UI available at") < 2 && host_->alive() &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    client.join();
    EXPECT_EQ(occurrences(host_->out() + host_->err(), "Configuration UI available at"), 2u) << host_->report();
    EXPECT_TRUE(host_->alive());
    EXPECT_EQ(host_->pid(), pid);
    const auto restarted = json_of(call("GET", "/api/config/running"));
    EXPECT_EQ(restarted["restartPending"], false) << restarted.dump();
    EXPECT_FALSE(restarted["running"].contains("enable_discovery")) << restarted.dump();
    EXPECT_TRUE(restarted["instance"].is_string());
    EXPECT_NE(restarted["instance"], fresh["instance"]) << "another run of the host";
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

  TEST_F(console_api, restart_in_machine_host_mode_only_stops) {
    ASSERT_NO_FATAL_FAILURE(start({}, {.env = {{"QUILLMERE_MACHINE_HOST", "1"}}, .unset_env = {}}));
    std::thread client {[this] {
      call("POST", "/api/restart", "{}");
    }};
    EXPECT_EQ(host_->wait_exit(30s), 0) << host_->report();
    client.join();
    EXPECT_EQ(occurrences(host_->out() + host_->err(), "Configuration UI available at"), 1u);
  }

}  // namespace

namespace {

  using namespace console_test;

  // The auto-syncs of the real host against a fake Steam installation (a
  // recently played game with a 600x900 portrait, so nothing is downloaded)
  // and a Lutris database made with sqlite3 (game 42, and 43 backed by
  // Steam), with a recording `lutris` on PATH: the imported entries launch
  // and reach a GameStream client with their covers, and reloads of the
  // Steam settings rebuild, remove and fail as they should.
  TEST_F(console_api, auto_sync_imports_both_libraries_and_follows_reloads) {
    const std::string home = dir_ + "/home";
    const std::string bin = dir_ + "/bin";
    const fs::path steam = home + "/.local/share/Steam";
    const fs::path lutris = home + "/.local/share/lutris";
    fs::create_directories(steam / "steamapps/common/tf");
    fs::create_directories(steam / "appcache/librarycache");
    fs::create_directories(steam / "userdata/1/config");
    fs::create_directories(lutris / "coverart");
    fs::create_directories(bin);
    std::ofstream {steam / "steamapps/libraryfolders.vdf"} << "\"libraryfolders\" { \"0\" { \"path\" \"" << steam.string() << "\" } }\n";
    std::ofstream {steam / "steamapps/appmanifest_440.acf"}
      << "\"AppState\" { \"appid\" \"440\" \"name\" \"Team Fortress 2\" \"installdir\" \"tf\" \"StateFlags\" \"4\" }\n";
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    std::ofstream {steam / "userdata/1/config/localconfig.vdf"}
      << "\"UserLocalConfigStore\" { \"Software\" { \"Valve\" { \"Steam\" { \"apps\" { \"440\" { \"LastPlayed\" \"" << now - 60
      << "\" \"Playtime\" \"10\" } } } } } }\n";
    auto picture = [](const fs::path &path, const char *size) {
      auto made = test_support::run_process({"ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", std::string {"color=c=teal:s="} + size,
                                             "-frames:v", "1", path.string()});
      ASSERT_EQ(made.exit_code, 0) << made.err;
    };
    ASSERT_NO_FATAL_FAILURE(picture(steam / "appcache/librarycache/440_library_600x900_2x.jpg", "600x900"));
    ASSERT_NO_FATAL_FAILURE(picture(lutris / "coverart/quake.jpg", "264x352"));
    auto db = test_support::run_process(
      {"sqlite3", (lutris / "pga.db").string(),
       "CREATE TABLE games (id INTEGER PRIMARY KEY, name TEXT, slug TEXT, runner TEXT, platform TEXT, directory TEXT, configpath TEXT,"
       " service TEXT, service_id TEXT, lastplayed INTEGER, playtime REAL, installed INTEGER);"
       "INSERT INTO games VALUES (42, 'Quake', 'quake', 'linux', 'Linux', '/g', 'c', '', '', 1, 1, 1);"
       "INSERT INTO games VALUES (43, 'HL', 'hl', 'steam', 'Linux', '/g', 'c', 'steam', '70', 1, 1, 1);"});
    ASSERT_EQ(db.exit_code, 0) << db.err;
    std::ofstream {bin + "/lutris"} << "#!/bin/sh\necho \"$@\" >> '" << dir_ << "/lutris.calls'\n";
    fs::permissions(bin + "/lutris", fs::perms::owner_all);
    // A user-made entry with a Steam id, which no exclusion removes.
    std::ofstream {config_ + "/apps.json", std::ios::trunc} << R"({"apps": [{"name": "Mine", "steam-id": "570", "cmd": "sleep 600"}]})";

    const std::string path = bin + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    ASSERT_NO_FATAL_FAILURE(start({"steam_enabled=true", "steam_auto_sync=true", "lutris_enabled=true", "lutris_auto_sync=true",
                                   "steam_store_asset_url=https://127.0.0.1:9"},
                                  {.env = {{"HOME", home}, {"PATH", path}}, .unset_env = {"XDG_DATA_HOME", "QUILLMERE_MACHINE_HOST"}}));

    auto find = [](const nlohmann::json &apps, const char *key, const char *value) -> nlohmann::json {
      for (const auto &app : apps) {
        if (app.value(key, "") == value) {
          return app;
        }
      }
      return nullptr;
    };
    nlohmann::json apps;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      apps = nlohmann::json::parse(slurp(config_ + "/apps.json"), nullptr, false).value("apps", nlohmann::json::array());
      if (!find(apps, "steam-id", "440").is_null() && !find(apps, "lutris-managed", "auto").is_null()) {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    const auto tf2 = find(apps, "steam-id", "440");
    ASSERT_FALSE(tf2.is_null()) << apps.dump() << host_->err();
    EXPECT_EQ(tf2["uuid"], "53544541-4d00-5000-8000-0000000001b8");
    EXPECT_EQ(tf2["steam-managed"], "auto");
    EXPECT_EQ(tf2["steam-source"], "recent");
    EXPECT_EQ(tf2["auto-detach"], true);
    EXPECT_EQ(tf2["wait-all"], false);
    EXPECT_EQ(tf2["image-path"], config_ + "/covers/steam_440.png");
    const auto quake = find(apps, "lutris-managed", "auto");
    ASSERT_FALSE(quake.is_null()) << apps.dump();
    EXPECT_EQ(quake["uuid"], "4c555452-4953-5000-8000-00000000002a");
    EXPECT_EQ(quake["cmd"], "lutris lutris:rungameid/42");
    for (const auto &app : apps) {
      EXPECT_NE(app.value("cmd", ""), "lutris lutris:rungameid/43") << "a Steam-backed Lutris game stays out";
    }
    const auto source = steam / "appcache/librarycache/440_library_600x900_2x.jpg";
    auto meta_of = [&] {
      const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(fs::last_write_time(source).time_since_epoch()).count();
      return "version=1\npath=" + source.string() + "\nsize=" + std::to_string(fs::file_size(source)) + "\nmtime=" + std::to_string(ticks) + "\n";
    };
    EXPECT_EQ(slurp(config_ + "/covers/steam_440.png.meta"), meta_of());
    for (const auto &[cover, size] : {std::pair {"steam_440.png", "600x900"}, std::pair {"lutris_42.png", "264x352"}}) {
      auto probe = test_support::run_process({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                                              "csv=s=x:p=0", config_ + "/covers/" + cover});
      EXPECT_EQ(probe.exit_code, 0) << cover << probe.err;
      EXPECT_EQ(probe.out, std::string {size} + "\n") << cover;
    }

    // The imported Lutris entry starts the recording launcher.
    std::string uuid;
    const auto listed = json_of(call("GET", "/api/apps"))["apps"];
    for (const auto &app : listed) {
      if (app.value("lutris-managed", "") == "auto") {
        uuid = app["uuid"].get<std::string>();
      }
    }
    ASSERT_FALSE(uuid.empty());
    auto launched = call("POST", "/api/apps/launch", nlohmann::json {{"uuid", uuid}}.dump());
    EXPECT_EQ(launched.status, 200) << launched.body;
    const auto launch_deadline = std::chrono::steady_clock::now() + 30s;
    while (slurp(dir_ + "/lutris.calls").empty() && std::chrono::steady_clock::now() < launch_deadline) {
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(slurp(dir_ + "/lutris.calls"), "lutris:rungameid/42\n");

    // A paired GameStream client is offered both, with their covers.
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    ASSERT_NO_FATAL_FAILURE(pair(identity));
    const auto https = static_cast<std::uint16_t>(base_ - 5);
    const auto applist = test_support::gamestream_get(https, true, &identity, "/applist");
    ASSERT_EQ(applist.status, 200) << applist.raw;
    const auto offered = test_support::parse_xml(applist.body);
    ASSERT_TRUE(offered.ok) << offered.error;
    std::map<std::string, std::string> ids;
    for (const auto &app : offered.root.children) {
      if (const auto *title = app.child("AppTitle"), *id = app.child("ID"); title && id) {
        ids[title->text] = id->text;
      }
    }
    for (const auto &[title, cover] : {std::pair {"Team Fortress 2", "steam_440.png"}, std::pair {"Quake", "lutris_42.png"}}) {
      ASSERT_TRUE(ids.contains(title)) << title << " is not offered: " << applist.body;
      const auto art = test_support::gamestream_get(https, true, &identity, "/appasset", {{"appid", ids[title]}});
      EXPECT_EQ(art.status, 200) << title;
      EXPECT_EQ(art.body, slurp(config_ + "/covers/" + cover)) << title;
    }

    // Reloads of the Steam settings, each waking the worker at once. Every
    // save of the list renames a new file into place, which the watch sees.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, config_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE), 0);
    auto list_writes = [&] {
      int writes = 0;
      alignas(inotify_event) char buffer[4096];
      for (ssize_t n; (n = ::read(watch, buffer, sizeof(buffer))) > 0;) {
        for (ssize_t at = 0; at < n;) {
          const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
          writes += event->len > 0 && std::string {event->name} == "apps.json";
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
      return writes;
    };
    auto reload = [&](const nlohmann::json &settings) {
      const auto answer = json_of(call("PATCH", "/api/config", settings.dump()));
      EXPECT_EQ(answer["appliedNow"], true) << settings << answer;
    };
    auto wait_for = [&](const std::function<bool()> &done) {
      const auto limit = std::chrono::steady_clock::now() + 60s;
      while (!done() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(50ms);
      }
      return done();
    };
    const auto listed_before = slurp(config_ + "/apps.json");

    // Touched source art: the cover is made again, the list stays as it is.
    fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds {10});
    reload({{"steam_include_tools", "false"}});
    EXPECT_TRUE(wait_for([&] { return slurp(config_ + "/covers/steam_440.png.meta") == meta_of(); })) << "the cover was not made again";

    // Excluded: the managed entry goes, the user's entry of an excluded id stays.
    reload({{"steam_exclude_games", "440, 570"}});
    auto names = [&] {
      std::set<std::string> found;
      const auto doc = nlohmann::json::parse(slurp(config_ + "/apps.json"), nullptr, false);
      for (const auto &app : doc.is_object() ? doc.value("apps", nlohmann::json::array()) : nlohmann::json::array()) {
        found.insert(app.value("name", ""));
      }
      return found;
    };
    EXPECT_TRUE(wait_for([&] { return !names().contains("Team Fortress 2"); })) << slurp(config_ + "/apps.json");
    EXPECT_TRUE(names().contains("Mine"));
    EXPECT_TRUE(names().contains("Quake"));
    // One save in all: the pass after the touch, done before the exclusion's
    // (one worker), wrote nothing.
    EXPECT_EQ(list_writes(), 1) << listed_before;
    ::close(watch);

    // A list that is not JSON: the pass fails, says so and leaves it.
    std::ofstream {config_ + "/apps.json", std::ios::trunc} << "[broken";
    reload({{"steam_exclude_games", ""}});
    EXPECT_TRUE(host_->wait_output("Steam auto-sync failed: ", 60s)) << host_->out();
    EXPECT_EQ(slurp(config_ + "/apps.json"), "[broken");
    EXPECT_EQ(host_->stop(), 0) << host_->err();
  }

}  // namespace
