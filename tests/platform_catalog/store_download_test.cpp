// The store portrait over real TLS: a loopback HTTPS server with a
// certificate from a test CA, named to the cache by the store settings
// (verification stays on). What it answers decides what the cache keeps;
// a failure leaves its marker and no further request within the window.
#include <gtest/gtest.h>

#include <fstream>

#include "catalog_fixture.h"
#include "image_fixtures.h"
#include "platform/linux/catalog/cover_cache.h"
#include "support/gamestream_client.h"
#include "support/https_server.h"

namespace {

  namespace fs = std::filesystem;
  namespace art = platf::steam::artwork;
  using catalog_test::put_bytes;
  using namespace std::chrono_literals;

  // Serves the files of its folder by app id: <id>.status holds the status
  // (a 302 points at app 440's portrait), <id>.body the body. Each request
  // is logged, with its User-Agent, before it is answered.
  constexpr const char *store_handler = R"PY(
root = sys.argv[3]
class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        with open(os.path.join(root, 'requests.log'), 'a') as log:
            log.write(self.path + ' ' + str(self.headers.get('User-Agent')) + '\n')
        m = re.fullmatch(r'/store_item_assets/steam/apps/([0-9]+)/library_600x900_2x\.jpg', self.path)
        status = 404
        if m and os.path.exists(os.path.join(root, m.group(1) + '.status')):
            status = int(open(os.path.join(root, m.group(1) + '.status')).read())
        if status == 302:
            self.send_response(302)
            self.send_header('Location', '/store_item_assets/steam/apps/440/library_600x900_2x.jpg')
            self.send_header('Content-Length', '0'); self.end_headers(); return
        if status != 200:
            self.send_response(status); self.send_header('Content-Length', '0'); self.end_headers(); return
        body = open(os.path.join(root, m.group(1) + '.body'), 'rb').read()
        self.send_response(200); self.send_header('Content-Length', str(len(body))); self.end_headers()
        try:
            self.wfile.write(body)
        except OSError:
            pass
)PY";

  std::string text_of(const fs::path &path) {
    std::ifstream in {path, std::ios::binary};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::vector<std::string> lines_of(const fs::path &path) {
    std::vector<std::string> lines;
    std::ifstream in {path};
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

  TEST(StoreDownload, PortraitsFromALoopbackStoreWithATestCa) {
    catalog_test::temp_dir_t tmp {"store"};
    const fs::path served = tmp.path() / "served";
    const fs::path data = tmp.path() / "data";
    const fs::path library = tmp.path() / "library";
    fs::create_directories(served);
    const auto ca = test_support::make_tls_identity({.common_name = "Quillmere store test CA", .ca = true});
    const auto leaf = test_support::make_tls_identity({.common_name = "localhost", .issuer = &ca});
    test_support::write_identity_files(ca, (tmp.path() / "ca.pem").string(), (tmp.path() / "ca.key").string());

    struct case_t {
      std::uint32_t id;
      int status;
      catalog_test::bytes_t body;
      bool kept;  // the portrait becomes the cover
    };
    const std::vector<case_t> cases {
      {440, 200, catalog_test::make_jpeg(600, 900), true},
      {441, 404, {}, false},
      {442, 302, {}, false},
      {443, 200, catalog_test::bytes_t(art::fetch_limit + 1, 0xFF), false},
      {444, 200, catalog_test::make_jpeg(300, 450), false},
    };
    for (const auto &c : cases) {
      catalog_test::write_file(served / (std::to_string(c.id) + ".status"), std::to_string(c.status));
      put_bytes(served / (std::to_string(c.id) + ".body"), c.body);
    }
    test_support::https_server_t server {tmp.path().string(), leaf, store_handler, {served.string()}};
    ASSERT_TRUE(server.wait_ready()) << server.error();
    const auto port = server.port();
    art::set_store_source("https://localhost:" + std::to_string(port), (tmp.path() / "ca.pem").string());
    struct restore_t {
      ~restore_t() { art::set_store_source(art::default_store_base_url, ""); }
    } restore;

    // Each game has only library art too small for a cover.
    auto ensure = [&](std::uint32_t id) {
      put_bytes(library / (std::to_string(id) + "_header.jpg"), catalog_test::make_jpeg(460, 215));
      platf::steam::game_t g;
      g.app_id = id;
      g.artwork_path = library / (std::to_string(id) + "_header.jpg");
      std::vector<platf::steam::game_t> games {g};
      art::ensure_cover(games, data, {});
      return games[0].artwork_client_path;
    };
    const fs::path log = served / "requests.log";
    for (const auto &c : cases) {
      const auto cover = ensure(c.id);
      const fs::path portrait = data / "covers" / ("steam_" + std::to_string(c.id) + "_600x900_2x.jpg");
      const auto size = art::png_dimensions(art::read_file_bytes(cover));
      if (c.kept) {
        EXPECT_TRUE(fs::exists(portrait)) << c.id;
        EXPECT_EQ(size, (art::dimensions_t {600, 900})) << c.id;
      } else {
        EXPECT_FALSE(fs::exists(portrait)) << c.id;
        EXPECT_EQ(text_of(portrait.string() + ".failed"), "1") << c.id;
        EXPECT_EQ(size, (art::dimensions_t {460, 215})) << c.id << ": the small art is used after all";
      }
    }
    for (const auto &entry : fs::directory_iterator(data / "covers")) {
      EXPECT_EQ(entry.path().filename().string().find(".download."), std::string::npos) << "staging file left: " << entry.path();
    }
    auto requests = lines_of(log);
    ASSERT_EQ(requests.size(), cases.size()) << "one request each; the redirect is not followed";
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(requests[i], "/store_item_assets/steam/apps/" + std::to_string(cases[i].id) + "/library_600x900_2x.jpg Quillmere-Steam-Artwork/1.0");
    }

    // Within the retry window neither a kept portrait nor a failure asks again.
    for (const auto &c : cases) {
      ensure(c.id);
    }
    EXPECT_EQ(lines_of(log).size(), cases.size());

    // A CA that did not issue the server's certificate: verification refuses it.
    const auto other_ca = test_support::make_tls_identity({.common_name = "Another CA", .ca = true});
    test_support::write_identity_files(other_ca, (tmp.path() / "other.pem").string(), (tmp.path() / "other.key").string());
    art::set_store_source("https://localhost:" + std::to_string(port), (tmp.path() / "other.pem").string());
    EXPECT_FALSE(art::download("https://localhost:" + std::to_string(port) + "/store_item_assets/steam/apps/440/library_600x900_2x.jpg"));
    EXPECT_EQ(lines_of(log).size(), cases.size()) << "no request passes a failed handshake";
  }

}  // namespace
