// Cover-art cache: the choice between broker art, local art and the store
// portrait, the side files, the failure marker and the atomic writes.
#include "platform/linux/catalog/cover_cache.h"

#include <fstream>

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "image_fixtures.h"
#include "platform/linux/catalog/provider_scan.h"

namespace {

  namespace fs = std::filesystem;
  namespace art = platf::steam::artwork;
  using catalog_test::bytes_t;
  using catalog_test::put_bytes;

  std::string file_text(const fs::path &path) {
    std::ifstream in {path, std::ios::binary};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A fetcher that answers from a queue and counts its calls.
  struct stub_fetcher_t {
    std::vector<std::string> urls;
    std::optional<bytes_t> answer;

    art::fetcher_t fetcher() {
      return [this](const std::string &url) {
        urls.push_back(url);
        return answer;
      };
    }
  };

  struct cover_fixture_t {
    catalog_test::temp_dir_t tmp {"covers"};
    fs::path data = tmp.path() / "data";
    fs::path library = tmp.path() / "library";

    platf::steam::game_t game(std::uint32_t id, const fs::path &art = {}) {
      platf::steam::game_t g;
      g.app_id = id;
      g.artwork_path = art;
      return g;
    }

    fs::path ensure(platf::steam::game_t g, stub_fetcher_t &stub) {
      std::vector<platf::steam::game_t> games {std::move(g)};
      art::ensure_cover(games, data, stub.fetcher());
      return games[0].artwork_client_path;
    }
  };

  TEST(CoverCache, SmallLibraryArtGivesWayToThePortrait) {
    cover_fixture_t f;
    put_bytes(f.library / "440_header.jpg", catalog_test::make_jpeg(460, 215));
    stub_fetcher_t stub;
    stub.answer = catalog_test::make_jpeg(600, 900);
    auto cover = f.ensure(f.game(440, f.library / "440_header.jpg"), stub);
    ASSERT_EQ(stub.urls.size(), 1u);
    EXPECT_EQ(stub.urls[0], art::store_base_url() + "/store_item_assets/steam/apps/440/library_600x900_2x.jpg");
    EXPECT_EQ(cover, art::cover_path(f.data, 440));
    EXPECT_EQ(art::png_dimensions(art::read_file_bytes(cover)), (art::dimensions_t {600, 900}));
    EXPECT_TRUE(fs::exists(f.data / "covers/steam_440_600x900_2x.jpg"));
    EXPECT_NE(file_text(art::meta_path(cover)).find("version=1\npath="), std::string::npos);
    // A stored portrait is never downloaded again.
    f.ensure(f.game(440, f.library / "440_header.jpg"), stub);
    EXPECT_EQ(stub.urls.size(), 1u);
  }

  TEST(CoverCache, FailedDownloadsMarkAndHoldBack) {
    struct case_t {
      const char *name;
      std::optional<bytes_t> answer;
    } cases[] {
      {"no answer", std::nullopt},
      {"too large", bytes_t(art::fetch_limit + 1, 0)},
      {"portrait too small", catalog_test::make_jpeg(300, 450)},
      {"not an image", bytes_t {'<', 'h', 't', 'm', 'l', '>'}},
    };
    for (const auto &c : cases) {
      cover_fixture_t f;
      put_bytes(f.library / "small.jpg", catalog_test::make_jpeg(460, 215));
      stub_fetcher_t stub;
      stub.answer = c.answer;
      auto cover = f.ensure(f.game(440, f.library / "small.jpg"), stub);
      EXPECT_EQ(stub.urls.size(), 1u) << c.name;
      const fs::path marker = f.data / "covers/steam_440_600x900_2x.jpg.failed";
      EXPECT_EQ(file_text(marker), "1") << c.name;
      EXPECT_FALSE(fs::exists(f.data / "covers/steam_440_600x900_2x.jpg")) << c.name;
      for (const auto &entry : fs::directory_iterator(f.data / "covers")) {
        EXPECT_EQ(entry.path().filename().string().find(".download."), std::string::npos) << c.name << ": staging file left";
      }
      // The small art is converted after all.
      EXPECT_EQ(art::png_dimensions(art::read_file_bytes(cover)), (art::dimensions_t {460, 215})) << c.name;
      // Within the retry window nothing is requested.
      f.ensure(f.game(440, f.library / "small.jpg"), stub);
      EXPECT_EQ(stub.urls.size(), 1u) << c.name;
      // An old marker lets the next run try again.
      fs::last_write_time(marker, fs::file_time_type::clock::now() - std::chrono::seconds {601});
      f.ensure(f.game(440, f.library / "small.jpg"), stub);
      EXPECT_EQ(stub.urls.size(), 2u) << c.name;
    }
  }

  TEST(CoverCache, SourcesWithoutSizeAndAppZero) {
    cover_fixture_t f;
    put_bytes(f.library / "art.webp", catalog_test::make_webp(700, 1000));
    stub_fetcher_t stub;
    stub.answer = catalog_test::make_png(600, 900);  // a PNG under the .jpg name is fine
    auto cover = f.ensure(f.game(10, f.library / "art.webp"), stub);
    EXPECT_EQ(stub.urls.size(), 1u) << "a WebP without VP8X has no known size";
    EXPECT_EQ(art::png_dimensions(art::read_file_bytes(cover)), (art::dimensions_t {600, 900}));

    stub_fetcher_t none;
    put_bytes(f.library / "zero.jpg", catalog_test::make_jpeg(10, 10));
    auto zero = f.ensure(f.game(0, f.library / "zero.jpg"), none);
    EXPECT_TRUE(none.urls.empty()) << "app 0 never downloads";
    EXPECT_FALSE(zero.empty());
  }

  TEST(CoverCache, FingerprintReuseAndRebuild) {
    cover_fixture_t f;
    const fs::path source = f.library / "portrait.jpg";
    const fs::path cover = f.data / "covers/steam_1.png";
    put_bytes(source, catalog_test::make_jpeg(600, 900));
    auto first = art::read_source_fingerprint(source, cover);
    EXPECT_TRUE(first.converted);
    auto second = art::read_source_fingerprint(source, cover);
    EXPECT_TRUE(second.reused);
    EXPECT_FALSE(second.converted);

    // Same content, new time: rebuilt.
    fs::last_write_time(source, fs::last_write_time(source) + std::chrono::seconds {5});
    EXPECT_TRUE(art::read_source_fingerprint(source, cover).converted);

    // A ".meta" whose size is no number: converted again, meta rewritten.
    catalog_test::write_file(art::meta_path(cover), "version=1\npath=" + first.fingerprint.path + "\nsize=abc\nmtime=1\n");
    EXPECT_TRUE(art::read_source_fingerprint(source, cover).converted);
    EXPECT_EQ(file_text(art::meta_path(cover)).find("size=abc"), std::string::npos);

    // The source vanished and no portrait: meta gone, the old cover in use.
    fs::remove(source);
    stub_fetcher_t stub;
    auto kept = f.ensure(f.game(1, source), stub);
    EXPECT_EQ(kept, cover);
    EXPECT_FALSE(fs::exists(art::meta_path(cover)));
  }

  struct broker_fixture_t : cover_fixture_t {
    fs::path image = tmp.path() / "broker.png";
    fs::path calls = tmp.path() / "calls";

    broker_fixture_t() {
      catalog_test::write_script(tmp.path() / "session-exec", "echo \"$1\" >> '" + calls.string() + "'\ncat '" + image.string() + "'\n");
      platf::provider_scan::set_session_exec_program((tmp.path() / "session-exec").string());
    }
    ~broker_fixture_t() {
      platf::provider_scan::set_session_exec_program("");
    }
    std::size_t spawns() {
      std::string text = file_text(calls);
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }
  };

  TEST(CoverCache, BrokerArtwork) {
    broker_fixture_t f;
    const fs::path local = f.data / "covers/steam_440_local.png";
    put_bytes(f.image, catalog_test::make_png(600, 900));
    auto g = f.game(440);
    g.artwork_revision = "17";
    stub_fetcher_t stub;
    EXPECT_EQ(f.ensure(g, stub), local);
    EXPECT_EQ(file_text(f.calls), "provider-steam-artwork:440\n");
    EXPECT_EQ(file_text(local.string() + ".session-meta"), "17");
    EXPECT_FALSE(fs::exists(art::cover_path(f.data, 440))) << "broker art is used directly";
    EXPECT_TRUE(stub.urls.empty());

    // Same revision: no spawn.
    EXPECT_EQ(f.ensure(g, stub), local);
    EXPECT_EQ(f.spawns(), 1u);

    // New revisions with bad images: refused, the earlier file kept.
    const bytes_t before = art::read_file_bytes(local);
    bytes_t trailing = catalog_test::make_png(600, 900);
    trailing.push_back(0);
    for (const auto &bad : {catalog_test::png_declaring(4097, 900), catalog_test::png_declaring(600, 4097), trailing}) {
      put_bytes(f.image, bad);
      g.artwork_revision += "x";
      EXPECT_EQ(f.ensure(g, stub), local);
      EXPECT_EQ(art::read_file_bytes(local), before);
    }
    EXPECT_EQ(f.spawns(), 4u);
  }

  TEST(CoverCache, AtomicWriteAndSuffix) {
    catalog_test::temp_dir_t tmp {"atomic"};
    EXPECT_TRUE(art::write_file_atomically(tmp.path() / "a", bytes_t {'x'}));
    EXPECT_EQ(file_text(tmp.path() / "a"), "x");
    EXPECT_FALSE(art::write_file_atomically(tmp.path() / "missing/a", bytes_t {'x'}));
    EXPECT_NE(art::unique_suffix(), art::unique_suffix());
    EXPECT_EQ(art::cover_path("/d", 440), fs::path {"/d/covers/steam_440.png"});
    EXPECT_FALSE(art::regular_file_exists(tmp.path()));
  }

}  // namespace
