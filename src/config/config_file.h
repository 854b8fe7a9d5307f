// The configuration folder (with the one-time move of an older per-user
// folder) and the line syntax of quillmere.conf.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace config {

  // Option name -> value text, both raw bytes.
  using vars_t = std::unordered_map<std::string, std::string>;

  // The text `vars` gives `name`; empty when it names none.
  inline std::string text_of(const vars_t &vars, const std::string &name) {
    const auto it = vars.find(name);
    return it == vars.end() ? std::string {} : it->second;
  }

  // Result of reading one logical line: where parsing goes on, and the
  // (name, value) pair when the line held an option.
  struct option_line_t {
    const char *next;
    std::optional<std::pair<std::string, std::string>> option;
  };

  // Whole text of a configuration file -> map; the first occurrence of a
  // name wins.
  vars_t parse_config_text(std::string_view text);

  // Reads one option starting at `begin`; a list value ("[ ... ]") may run
  // over several lines up to `end`.
  option_line_t parse_option_line(const char *begin, const char *end);

  // Why the line "name = value" would not read back as exactly this value
  // (with the lines after it unchanged); empty when it would. The file has
  // no quoting: such a value cannot be written.
  std::string value_syntax_problem(std::string_view value);

  // Copy of the range without "#" comments (each up to its line end).
  std::string strip_comments(std::string_view range);

  // Line space of the syntax: blank, tab, line feed, carriage return.
  bool is_whitespace(char c) noexcept;

}  // namespace config

namespace platf {

  // The configuration folder, computed once per process (thread-safe).
  std::filesystem::path application_data_dir();

  // Works the folder out from the environment and moves a legacy per-user
  // folder when asked to. Messages go to the standard streams because this
  // runs before logging starts.
  std::filesystem::path resolve_config_dir();

}  // namespace platf
