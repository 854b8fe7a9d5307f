// The console's option table in words: every option the host reads is on
// the settings page with a plain name and a description. The host has no
// list of its options apart from the code that reads them, so the names are
// taken from that code: the option readers' calls, the presence checks and
// the game-library catalogs' name lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

  // web/src/lib/options.json lies four folders below the source tree's top.
  fs::path option_source_top() {
    return fs::path {WEB_OPTION_TABLE}.parent_path().parent_path().parent_path().parent_path();
  }

  std::string read_option_source(const fs::path &path) {
    std::ifstream in {path};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Option names in one source text: the first argument of a reader
  // (read_*(vars, "name" ...) and take_option(vars, "name")), a presence check
  // (vars.contains("name")), and the quoted names of a catalog's name list.
  std::set<std::string> option_names_read_in(const std::string &text) {
    static const std::regex reader {R"re(\b(?:read_\w+|take_option)\(\s*vars,\s*"([a-z0-9_]+)")re"};
    static const std::regex presence {R"re(\bvars\.contains\("([a-z0-9_]+)"\))re"};
    static const std::regex catalog_list {R"re(\b(?:steam|lutris)_option_names\[\]\s*\{([^}]*)\})re"};
    static const std::regex quoted {R"re("([a-z0-9_]+)")re"};
    std::set<std::string> names;
    for (const auto *pattern : {&reader, &presence}) {
      for (std::sregex_iterator it {text.begin(), text.end(), *pattern}, end; it != end; ++it) {
        names.insert((*it)[1]);
      }
    }
    for (std::sregex_iterator it {text.begin(), text.end(), catalog_list}, end; it != end; ++it) {
      const std::string list = (*it)[1];
      for (std::sregex_iterator q {list.begin(), list.end(), quoted}; q != end; ++q) {
        names.insert((*q)[1]);
      }
    }
    return names;
  }

  std::set<std::string> option_names_the_host_reads() {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(option_source_top() / "src/config")) {
      const auto file = entry.path().filename().string();
      if (file.starts_with("option_table_") && file.ends_with(".cpp")) {
        names.merge(option_names_read_in(read_option_source(entry.path())));
      }
    }
    return names;
  }

  struct settings_page_entry_t {
    std::string key;  // the option the entry describes
    std::string label;
    std::string description;
  };

  // Each name the page knows (an option's key and its earlier keys) with
  // the entry that describes it.
  std::map<std::string, settings_page_entry_t> settings_page_entries() {
    std::ifstream in {WEB_OPTION_TABLE};
    const auto table = nlohmann::json::parse(in);
    std::map<std::string, settings_page_entry_t> entries;
    for (const auto &option : table) {
      const settings_page_entry_t entry {option.at("name"), option.value("label", ""), option.value("description", "")};
      entries[entry.key] = entry;
      for (const auto &old : option.value("oldNames", std::vector<std::string> {})) {
        entries[old] = entry;
      }
    }
    return entries;
  }

  TEST(option_descriptions, the_name_scan_finds_every_kind_of_read) {
    const std::string text = R"src(
      read_bool_option(vars, "plain_bool", r.x);
      read_int_bounded(vars, "bounded", r.y, 0, 4);
      if (auto letters = take_option(vars, "taken")) {}
      const char *n = vars.contains("new_name") ? "new_name" : "old_name";
      warn_removed_option(vars, "removed");
      vars.erase("thrown_away");
      constexpr std::string_view steam_option_names[] {
        "steam_a",
        "steam_b",
      };
      constexpr std::string_view discarded_option_names[] {"discarded"};
    )src";
    EXPECT_EQ(option_names_read_in(text), (std::set<std::string> {"bounded", "new_name", "plain_bool", "steam_a", "steam_b", "taken"}));
  }

  TEST(option_descriptions, every_option_the_host_reads_has_a_plain_name_and_a_description) {
    const auto read = option_names_the_host_reads();
    // Readers of each kind are seen in the real table.
    for (const char *known : {"port", "flags", "dd_virtual_display_permanent_count", "steam_enabled", "lutris_exclude_games"}) {
      EXPECT_TRUE(read.contains(known)) << known;
    }
    const auto entries = settings_page_entries();
    std::vector<std::string> not_listed, without_words;
    for (const auto &name : read) {
      const auto it = entries.find(name);
      if (it == entries.end()) {
        not_listed.push_back(name);
      } else if (it->second.label.empty() || it->second.description.empty()) {
        without_words.push_back(it->second.key);
      }
    }
    EXPECT_EQ(not_listed, std::vector<std::string> {}) << "options the host reads that the settings page does not list";
    EXPECT_EQ(without_words, std::vector<std::string> {}) << "options on the settings page without a plain name or a description";
  }

}  // namespace
