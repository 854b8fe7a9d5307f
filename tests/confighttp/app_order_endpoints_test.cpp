// The console's side of the application order and covers: a saved new
// application goes where "index" asks and that order is kept from then on,
// a reorder is kept too, and a cover that is no PNG or a working folder
// that is not there is refused in words.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "confighttp/app_endpoints.h"
#include "proc/proc.h"
#include "support/environment.h"
#include "support/process.h"

namespace app_order_endpoints {

  using nlohmann::json;

  json three() {
    return {{"apps", {{{"name", "A"}, {"uuid", "UA"}}, {{"name", "B"}, {"uuid", "UB"}}, {{"name", "C"}, {"uuid", "UC"}}}}};
  }

  std::vector<std::string> names_of(const json &doc) {
    std::vector<std::string> names;
    for (const auto &e : doc["apps"]) {
      names.push_back(e.value("name", std::string {}));
    }
    return names;
  }

  TEST(app_save_order, a_new_application_goes_where_index_asks_a_stored_one_stays) {
    const struct {
      const char *what;
      json app;
      int index;
      std::vector<std::string> after;
      bool ordered;
    } cases[] {
      {"new, at the front", {{"name", "N"}}, 0, {"N", "A", "B", "C"}, true},
      {"new, in the middle", {{"name", "N"}, {"uuid", "UN"}}, 1, {"A", "N", "B", "C"}, true},
      {"new, without an index: at the end", {{"name", "N"}}, -1, {"A", "B", "C", "N"}, false},
      {"new, past the end: at the end", {{"name", "N"}}, 9, {"A", "B", "C", "N"}, false},
      {"stored, another index: stays", {{"name", "C2"}, {"uuid", "UC"}}, 0, {"A", "B", "C2"}, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      auto doc = three();
      confighttp::merge_saved_app(doc, c.app, c.index);
      EXPECT_EQ(names_of(doc), c.after);
      EXPECT_EQ(proc::user_ordered(doc), c.ordered);
    }
  }

  TEST(app_save_order, a_reorder_is_the_users_order) {
    auto doc = three();
    EXPECT_FALSE(proc::user_ordered(doc));
    confighttp::reorder_app_document(doc, {{"order", {"UC"}}}, "apps.json");
    EXPECT_EQ(names_of(doc), (std::vector<std::string> {"C", "A", "B"}));
    EXPECT_TRUE(proc::user_ordered(doc));
    // A later save of a new application keeps it.
    confighttp::merge_saved_app(doc, {{"name", "AA"}}, -1);
    EXPECT_EQ(names_of(doc), (std::vector<std::string> {"C", "A", "B", "AA"}));
    EXPECT_TRUE(proc::user_ordered(doc));
  }

  TEST(app_save_cover, a_cover_that_is_no_png_no_file_or_a_web_address_is_refused_in_words) {
    const std::filesystem::path dir {test_support::make_temp_dir("app-cover")};
    const auto png = (dir / "real.png").string();
    const auto jpeg_as_png = (dir / "fake.png").string();
    const auto jpeg = (dir / "photo.jpg").string();
    std::ofstream {png, std::ios::binary} << std::string {"\x89PNG\r\n\x1a\n", 8} << "rest";
    std::ofstream {jpeg_as_png, std::ios::binary} << std::string {"\xFF\xD8\xFF\xE0JFIF", 8};
    std::ofstream {jpeg, std::ios::binary} << std::string {"\xFF\xD8\xFF\xE0JFIF", 8};
    const json doc {{"apps", {{{"name", "Old"}, {"uuid", "UO"}, {"image-path", jpeg}}}}};
    const auto missing = (dir / "later.png").string();
    const auto folder = (dir / "folder.png").string();
    std::filesystem::create_directories(folder);
    // A folder named like a scheme: a path that holds "://" yet is none.
    std::filesystem::create_directories(dir / "http:");
    const auto colon_png = dir.string() + "/http://c.png";
    std::ofstream {dir / "http:" / "c.png", std::ios::binary} << std::string {"\x89PNG\r\n\x1a\n", 8} << "rest";
    const auto refusal = [](const std::string &path) {
      return "The cover must be a PNG picture: '" + path + "' is not one.";
    };
    const auto no_such_file = [](const std::string &path) {
      return "The cover '" + path + "' is not on the host: no such file. Give the path of a PNG on the host, or pick one from this device.";
    };
    const auto web_address = [](const std::string &url) {
      return "The cover path must be a file on the host: '" + url +
             "' is a web address, which the host does not download. Save the picture on the host and give its path, or pick a PNG from this "
             "device.";
    };
    const struct {
      const char *what;
      json app;
      std::string answer;
    } cases[] {
      {"a PNG", {{"name", "N"}, {"image-path", png}}, ""},
      {"no cover", {{"name", "N"}}, ""},
      {"an empty cover", {{"name", "N"}, {"image-path", ""}}, ""},
      {"a PNG's name for a file that is not there", {{"name", "N"}, {"image-path", missing}}, no_such_file(missing)},
      {"a folder under a PNG's name", {{"name", "N"}, {"image-path", folder}}, no_such_file(folder)},
      {"a web address of a PNG", {{"name", "N"}, {"image-path", "https://example.com/cover.png"}}, web_address("https://example.com/cover.png")},
      {"a web address of a JPEG", {{"name", "N"}, {"image-path", "http://example.com/c.jpg"}}, web_address("http://example.com/c.jpg")},
      {"a PNG in a folder named like a scheme", {{"name", "N"}, {"image-path", colon_png}}, ""},
      {"a JPEG under a PNG's name", {{"name", "N"}, {"image-path", jpeg_as_png}}, refusal(jpeg_as_png)},
      {"a JPEG", {{"name", "N"}, {"image-path", jpeg}}, refusal(jpeg)},
      {"a name without .png", {{"name", "N"}, {"image-path", "cover.webp"}}, refusal("cover.webp")},
      {"the cover already stored for it, unchanged", {{"name", "Old"}, {"uuid", "UO"}, {"image-path", jpeg}}, ""},
      {"another application with that cover", {{"name", "N"}, {"uuid", "UN"}, {"image-path", jpeg}}, refusal(jpeg)},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(confighttp::check_app_cover(doc, c.app), c.answer);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  TEST(app_save_working_dir, a_folder_that_is_not_on_the_host_is_refused_in_words) {
    const std::filesystem::path dir {test_support::make_temp_dir("app-working-dir")};
    const auto game = (dir / "game").string();
    std::filesystem::create_directories(game);
    const auto file = (dir / "notes.txt").string();
    std::ofstream {file} << "x";
    const auto gone = (dir / "gone").string();
    const json doc {{"apps", {{{"name", "Old"}, {"uuid", "UO"}, {"working-dir", gone}}}}};
    const auto hint = std::string {". Give the path of a folder on the host, or leave it empty to start in the command's own folder."};
    // A relative folder is taken from this process's own folder, as the
    // launch takes it from the host's.
    const auto here = std::filesystem::current_path();
    const auto relative_game = std::filesystem::relative(game, here).string();
    const auto relative_gone = std::filesystem::relative(gone, here).string();
    const auto taken_from = " (a relative folder is taken from " + here.string() + ", the folder the host runs in)";
    const struct {
      const char *what;
      json app;
      std::string answer;
    } cases[] {
      {"a folder", {{"name", "N"}, {"working-dir", game}}, ""},
      {"no folder", {{"name", "N"}}, ""},
      {"an empty folder", {{"name", "N"}, {"working-dir", ""}}, ""},
      {"a relative folder that is there", {{"name", "N"}, {"working-dir", relative_game}}, ""},
      {"a relative folder that is not there", {{"name", "N"}, {"working-dir", relative_gone}},
       "The working folder " + (here / relative_gone).string() + " does not exist" + taken_from + hint},
      {"a folder named by a variable, known only at the launch", {{"name", "N"}, {"working-dir", "$(GAMES)/gone"}}, ""},
      {"a folder that is not there", {{"name", "N"}, {"working-dir", gone}}, "The working folder " + gone + " does not exist" + hint},
      {"a file", {{"name", "N"}, {"working-dir", file}}, "The working folder " + file + " is not a folder" + hint},
      {"the folder already stored for it, unchanged", {{"name", "Old"}, {"uuid", "UO"}, {"working-dir", gone}}, ""},
      {"another application with that folder", {{"name", "N"}, {"uuid", "UN"}, {"working-dir", gone}}, "The working folder " + gone + " does not exist" + hint},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(confighttp::check_app_working_dir(doc, c.app), c.answer);
    }
    {
      // The desktop session starts the command there, not in the folder.
      test_support::environment_restore_t environment;
      environment.set("QUILLMERE_MACHINE_HOST", "1");
      EXPECT_EQ(confighttp::check_app_working_dir(doc, {{"name", "N"}, {"working-dir", gone}}), "");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A command line whose quotes the host splits otherwise than a person
  // reads them is refused at the save, naming the command and saying how to
  // write it; what is stored already for the entry stays as it is.
  TEST(app_save_commands, one_quote_kind_inside_the_other_is_refused_in_words) {
    const std::string nested = "sh -c \"printf '[%s]' x > out\"";
    const json doc {{"apps", {{{"name", "Old"}, {"uuid", "UO"}, {"cmd", nested}, {"prep-cmd", {{{"do", nested}, {"undo", ""}}}}}}}};
    const auto problem = std::string {
      " puts one kind of quote inside the other (' inside \"), and the host, which splits a command line into words without a shell, "
      "takes both kinds as one: the inner quote ends the quoted part. Use one kind of quote only (a backslash before a quote makes it part "
      "of the word), or write the command in a script file and give its path."};
    const struct {
      const char *what;
      json app;
      std::string answer;
    } cases[] {
      {"one quote kind, escaped inside", {{"name", "N"}, {"cmd", "sh -c \"printf \\\"[%s]\\\" x > out\""}}, ""},
      {"each kind on its own", {{"name", "N"}, {"cmd", "run 'a b' \"c d\""}}, ""},
      {"the command", {{"name", "N"}, {"cmd", nested}}, "The command" + problem},
      {"a detached command", {{"name", "N"}, {"detached", {"true", nested}}}, "Detached command 2" + problem},
      {"an undo half", {{"name", "N"}, {"prep-cmd", {{{"do", "true"}, {"undo", nested}}}}}, "Undo command of prepare command 1" + problem},
      {"a state command's do half", {{"name", "N"}, {"state-cmd", {{{"do", "sh -c 'echo \"x\"'"}}}}},
       "Do command of state command 1" + std::string {" puts one kind of quote inside the other (\" inside '), and"} +
         problem.substr(problem.find(", and") + 5)},
      {"what is stored for it already", {{"name", "Old"}, {"uuid", "UO"}, {"cmd", nested}, {"prep-cmd", {{{"do", nested}}}}}, ""},
      {"another application with that command", {{"name", "N"}, {"uuid", "UN"}, {"cmd", nested}}, "The command" + problem},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(confighttp::check_app_commands(doc, c.app), c.answer);
    }
  }

}  // namespace app_order_endpoints
