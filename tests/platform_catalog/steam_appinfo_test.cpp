// The binary application cache reader, on files the test writes.
#include "platform/linux/catalog/steam_appinfo.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "appinfo_writer.h"

namespace {

  namespace st = platf::steam;
  using catalog_test::appinfo_writer_t;

  std::map<std::uint32_t, st::game_t> wanted(std::initializer_list<std::uint32_t> ids) {
    std::map<std::uint32_t, st::game_t> games;
    for (const auto id : ids) {
      auto &game = games[id];
      game.app_id = id;
      game.name = "manifest name";
      game.install_dir = "/lib/steamapps/common/g" + std::to_string(id);
    }
    return games;
  }

  TEST(SteamAppinfo, WholeFileRefusals) {
    appinfo_writer_t writer;
    writer.entry(440, writer.game("From cache", "game", {}));
    const auto good = writer.file();
    struct case_t {
      const char *name;
      std::string bytes;
    };
    std::string wrong_magic = good;
    wrong_magic[0] = 0x28;
    std::string table_past_end = good;
    table_past_end[8] = static_cast<char>(0xF0);
    table_past_end[12] = 1;
    const case_t cases[] = {
      {"19 bytes", good.substr(0, 19)},
      {"wrong magic", wrong_magic},
      {"key table past the end", table_past_end},
      {"empty", ""},
    };
    for (const auto &c : cases) {
      auto games = wanted({440});
      st::read_appinfo_bytes(c.bytes, games);
      EXPECT_EQ(games[440].name, "manifest name") << c.name;
    }
    auto games = wanted({440});
    st::read_appinfo_bytes(good, games);
    EXPECT_EQ(games[440].name, "From cache");

    // The last key name without its NUL: an error, before any change.
    std::string unterminated = good.substr(0, good.size() - 1);
    games = wanted({440});
    try {
      st::read_appinfo_bytes(unterminated, games);
      ADD_FAILURE() << "no error";
    } catch (const std::out_of_range &error) {
      EXPECT_STREQ(error.what(), "Steam appinfo string");
    }
    EXPECT_EQ(games[440].name, "manifest name");
  }

  TEST(SteamAppinfo, EntryListEndsAndBrokenEntries) {
    appinfo_writer_t writer;
    writer.entry(10, writer.game("Ten", "game", {}));
    // A member of type 9 fails its entry only.
    writer.entry(20, writer.object().raw(9, "bad", "xxxx").end());
    // Nesting beyond the bound fails its entry only.
    auto nest = writer.object().str("x", "y");
    for (int i = 0; i < st::appinfo_max_depth + 2; ++i) {
      nest = writer.object().obj("n", nest);
    }
    writer.entry(25, writer.object().obj("appinfo", writer.object().obj("common", writer.object().str("name", "too deep")).obj("n", nest)).end());
    // Strings: wide with a character above U+007F, -1 as unsigned.
    writer.entry(30, writer.object()
                       .obj("common", writer.object().wide("name", {'W', 0xE9, 'x', 0x141}).str("type", "tool"))
                       .u32("minus", 0xFFFFFFFF)
                       .end());
    writer.entry(40, writer.game("Forty", "game", {}));
    auto games = wanted({10, 20, 25, 30, 40});
    st::read_appinfo_bytes(writer.file(), games);
    EXPECT_EQ(games[10].name, "Ten");
    EXPECT_EQ(games[20].name, "manifest name");
    EXPECT_EQ(games[25].name, "manifest name");
    EXPECT_EQ(games[30].name, "W?x?");
    EXPECT_EQ(games[30].app_type, "tool");
    EXPECT_EQ(games[40].name, "Forty") << "entries after broken ones are read";

    std::size_t cursor = 0;
    const std::string minus = writer.object().u32("v", 0xFFFFFFFF).end();
    std::vector<std::string_view> keys(64, "k");
    EXPECT_EQ(st::read_appinfo_value(minus, cursor, minus.size(), keys).children.at(0).second.value, "4294967295");

    // Id 0 ends the list even with entries after it; a size of 59 or an end
    // past the key table stops the reading, earlier updates stay.
    for (const char *how : {"id 0", "size 59", "past the table"}) {
      appinfo_writer_t w;
      w.entry(10, w.game("Ten", "game", {}));
      std::string header;
      if (std::string_view {how} == "id 0") {
        catalog_test::put_u32(header, 0);
        catalog_test::put_u32(header, 100);
      } else {
        catalog_test::put_u32(header, 40);
        catalog_test::put_u32(header, std::string_view {how} == "size 59" ? 59 : 100000);
      }
      header.append(70, '\0');
      w.raw_entries(header);
      w.entry(40, w.game("Forty", "game", {}));
      auto some = wanted({10, 40});
      st::read_appinfo_bytes(w.file(), some);
      EXPECT_EQ(some[10].name, "Ten") << how;
      EXPECT_EQ(some[40].name, "manifest name") << how;
    }
  }

  TEST(SteamAppinfo, LaunchEntryChoice) {
    using launch_t = appinfo_writer_t::launch_t;
    struct case_t {
      const char *name;
      std::vector<launch_t> launches;
      std::string executable;  // relative to the install folder, empty for none
      std::string oslist;
    };
    const case_t cases[] = {
      {"linux 200 over 120", {{"0", "win.exe", "", "", "", ""}, {"1", "lin", "linux", "", "", ""}}, "lin", "linux"},
      {"220 over 210", {{"0", "zero", "linux", "", "", ""}, {"1", "one", "linux", "default", "", ""}}, "zero", "linux"},
      {"earlier wins a tie", {{"1", "one.exe", "windows", "default", "", ""}, {"2", "two.exe", "windows", "default", "", ""}}, "one.exe", "windows"},
      {"110 over 100", {{"1", "one.exe", "", "", "", ""}, {"2", "two.exe", "", "none", "", ""}}, "two.exe", "windows"},
      {"macos never qualifies", {{"0", "mac", "macos", "", "", ""}}, "", ""},
      {"both systems count as linux", {{"0", "w.exe", "windows", "", "", ""}, {"1", "both", "Windows,LINUX", "", "", ""}}, "both", "linux"},
      {"empty executable", {{"0", "", "linux", "", "", ""}}, "", ""},
      {"backslashes", {{"0", "bin\\game.exe", "", "", "", ""}}, "bin/game.exe", "windows"},
    };
    for (const auto &c : cases) {
      appinfo_writer_t writer;
      writer.entry(440, writer.game("G", "game", c.launches));
      auto games = wanted({440});
      st::read_appinfo_bytes(writer.file(), games);
      const auto &game = games[440];
      if (c.executable.empty()) {
        EXPECT_TRUE(game.launch_executable.empty()) << c.name;
      } else {
        EXPECT_EQ(game.launch_executable, game.install_dir / c.executable) << c.name;
        EXPECT_EQ(game.launch_working_dir, (game.install_dir / c.executable).parent_path()) << c.name;
      }
      EXPECT_EQ(game.launch_oslist, c.oslist) << c.name;
    }

    appinfo_writer_t writer;
    writer.entry(440, writer.game("", "", {{"0", "bin\\game.exe", "", "", "-a \"b c\"", "data\\run"}}));
    auto games = wanted({440});
    games[440].app_type = "manifest type";
    st::read_appinfo_bytes(writer.file(), games);
    EXPECT_EQ(games[440].name, "manifest name") << "an empty cache name keeps the manifest's";
    EXPECT_EQ(games[440].app_type, "manifest type");
    EXPECT_EQ(games[440].launch_arguments, "-a \"b c\"");
    EXPECT_EQ(games[440].launch_working_dir, games[440].install_dir / "data/run");
  }

  TEST(SteamAppinfo, Readers) {
    const std::string bytes {"\x01\x02\x03\x04\x05\x06\x07\x08", 8};
    EXPECT_EQ(st::appinfo_u32(bytes, 0), 0x04030201u);
    EXPECT_EQ(st::appinfo_u64(bytes, 0), 0x0807060504030201ull);
    EXPECT_THROW(st::appinfo_u32(bytes, 5), std::out_of_range);
    EXPECT_THROW(st::appinfo_u64(bytes, 1), std::out_of_range);
    EXPECT_THROW(st::appinfo_u32(bytes, SIZE_MAX - 1), std::out_of_range);
    const std::string strings {"ab\0cd", 5};
    std::size_t cursor = 0;
    EXPECT_EQ(st::appinfo_string(strings, cursor, strings.size()), "ab");
    EXPECT_EQ(cursor, 3u);
    EXPECT_THROW(st::appinfo_string(strings, cursor, strings.size()), std::out_of_range);
  }

}  // namespace
