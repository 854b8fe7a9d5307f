// The configuration folder and the line syntax of the configuration file.
#include "config/config_file.h"

#include "foundation/logging.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <pwd.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

  bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t';
  }

  bool is_line_end(char c) noexcept {
    return c == '\r' || c == '\n';
  }

  bool is_name_start(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }

  // Set and not empty.
  const char *env_value(const char *name) {
    const char *value = std::getenv(name);
    return value && *value ? value : nullptr;
  }

  std::optional<fs::path> home_dir() {
    if (const char *home = env_value("HOME")) {
      return fs::path {home};
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry {};
    passwd *result = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir && *result->pw_dir) {
      return fs::path {result->pw_dir};
    }
    return std::nullopt;
  }

  // Errors while checking count as "does not exist".
  bool exists_quietly(const fs::path &path) {
    std::error_code ec;
    return fs::exists(path, ec) && !ec;
  }

  // Moves the legacy folder's content into `chosen`; returns the folder to use.
  fs::path migrate(const fs::path &legacy, const fs::path &chosen) {
    if (exists_quietly(chosen)) {
      std::cerr << "Config exists in both " << legacy << " and " << chosen << ". Using " << chosen << " for config" << std::endl;
      std::cerr << "It is recommended to remove " << legacy << std::endl;
      return chosen;
    }

    std::cout << "Migrating config from " << legacy << " to " << chosen << std::endl;
    try {
      fs::create_directories(chosen);
      fs::copy(legacy, chosen, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    } catch (const std::exception &e) {
      std::cerr << "Migration failed: " << e.what() << std::endl;
      return legacy;
    }
    try {
      fs::remove_all(legacy);
    } catch (const std::exception &e) {
      std::cerr << "Failed to clean up old config directory: " << e.what() << std::endl;
    }
    return chosen;
  }

}  // namespace

namespace platf {

  fs::path resolve_config_dir() {
    const char *base = env_value("CONFIGURATION_DIRECTORY");
    if (!base) {
      base = env_value("XDG_CONFIG_HOME");
    }

    auto home = home_dir();
    if (!base) {
      if (!home) {
        // Without a home there is no sensible default; stop before anything
        // is written to a made-up place.
        std::cerr << "Quillmere: cannot find the home folder; set HOME or CONFIGURATION_DIRECTORY" << std::endl;
        std::exit(1);
      }
      return *home / ".config/quillmere";
    }

    fs::path chosen = fs::path {base} / "quillmere";
    const char *migrate_flag = std::getenv("QUILLMERE_MIGRATE_CONFIG");
    if (!home || !migrate_flag || std::string_view {migrate_flag} != "1") {
      return chosen;
    }

    fs::path legacy = *home / ".config/quillmere";
    if (legacy == chosen || !exists_quietly(legacy)) {
      return chosen;
    }
    return migrate(legacy, chosen);
  }

  fs::path application_data_dir() {
    static std::once_flag once;
    static fs::path dir;
    std::call_once(once, [] { dir = resolve_config_dir(); });
    return dir;
  }

}  // namespace platf

namespace config {

  bool is_whitespace(char c) noexcept {
    return is_blank(c) || is_line_end(c);
  }

  std::string strip_comments(std::string_view range) {
    std::string out;
    out.reserve(range.size());
    bool in_comment = false;
    for (char c : range) {
      if (in_comment) {
        if (!is_line_end(c)) {
          continue;
        }
        in_comment = false;
      } else if (c == '#') {
        in_comment = true;
        continue;
      }
      out.push_back(c);
    }
    return out;
  }

  option_line_t parse_option_line(const char *begin, const char *end) {
    const char *p = std::find_if_not(begin, end, is_whitespace);
    const char *q = std::find_if(p, end, is_line_end);

    // Content ends before the comment, without the line space in front of it.
    const char *t = std::find(p, q, '#');
    while (t > p && is_whitespace(t[-1])) {
      --t;
    }

    const char *eq = std::find(p, t, '=');
    if (eq == t || eq == p) {
      return {q, std::nullopt};
    }

    const char *name_end = eq;
    while (name_end > p && is_blank(name_end[-1])) {
      --name_end;
    }
    std::string name = strip_comments({p, static_cast<std::size_t>(name_end - p)});

    const char *value_begin = std::find_if_not(eq + 1, t, is_blank);
    if (value_begin == q) {
      return {q, std::nullopt};
    }

    const char *value_end = q;
    if (*value_begin == '[') {
      if (value_begin + 1 == end) {
        QM_LOG(warning) << "config: Missing ']' in config option: " << name;
        return {end, std::nullopt};
      }
      // A list may run over lines: find the bracket that balances the first.
      int depth = 0;
      value_end = end;
      for (const char *it = value_begin; it != end; ++it) {
        if (*it == '[') {
          ++depth;
        } else if (*it == ']' && --depth == 0) {
          value_end = it + 1;
          break;
        }
      }
    }

    std::string value = strip_comments({value_begin, static_cast<std::size_t>(value_end - value_begin)});
    return {value_end, std::make_pair(std::move(name), std::move(value))};
  }

  vars_t parse_config_text(std::string_view text) {
    vars_t vars;
    const char *pos = text.data();
    const char *end = text.data() + text.size();

    while (pos < end) {
      auto [next, option] = parse_option_line(pos, end);
      if (next == end) {
        pos = end;
      } else if (*next == '\r' && next + 1 < end && next[1] == '\n') {
        pos = next + 2;
      } else {
        // A lone "\r" is one line end: the character after it starts the
        // next line.
        pos = next + 1;
      }

      if (!option) {
        continue;
      }
      auto &[name, value] = *option;
      // Drops anything in front of the first name character, e.g. a UTF-8
      // byte-order mark before the first option.
      auto first = std::find_if(name.begin(), name.end(), is_name_start);
      name.erase(name.begin(), first);
      if (name.empty()) {
        continue;
      }
      vars.try_emplace(std::move(name), std::move(value));
    }
    return vars;
  }

  std::string value_syntax_problem(std::string_view value) {
    for (const unsigned char c : value) {
      if (c < 0x20 || c == 0x7f) {
        return "must not contain line breaks or other control characters";
      }
    }
    if (!value.empty() && (is_whitespace(value.front()) || is_whitespace(value.back()))) {
      return "must not start or end with a blank";
    }
    if (value.find('#') != std::string_view::npos) {
      return "must not contain '#', which starts a comment in the configuration file";
    }
    // What is left is a list's brackets: read it back between two lines.
    const std::string text = "a = " + std::string {value} + "\nb = 1\n";
    const auto vars = parse_config_text(text);
    const auto read = vars.find("a");
    if (vars.size() != 2 || read == vars.end() || read->second != value || !vars.contains("b")) {
      return "must not start with '[' unless it ends with the ']' that balances it";
    }
    return {};
  }

}  // namespace config
