// Catalog settings: the shared records and the readers of their options.
#include "platform/linux/catalog/catalog_settings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include <nlohmann/json.hpp>

namespace {

  std::mutex settings_mutex;
  config::steam_t steam_record;  // guarded by settings_mutex
  config::lutris_t lutris_record;  // guarded by settings_mutex

  std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    return text;
  }

  bool is_trim_char(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  }

  void append_comma_pieces(std::vector<config::id_name_t> &out, const std::string &text) {
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t comma = text.find(',', start);
      std::size_t end = comma == std::string::npos ? text.size() : comma;
      std::size_t a = start;
      std::size_t b = end;
      while (a < b && is_trim_char(text[a])) {
        ++a;
      }
      while (b > a && is_trim_char(text[b - 1])) {
        --b;
      }
      if (b > a) {
        out.push_back({text.substr(a, b - a), {}});
      }
      if (comma == std::string::npos) {
        break;
      }
      start = comma + 1;
    }
  }

}  // namespace

namespace config {

  steam_t steam_settings() {
    std::lock_guard lock {settings_mutex};
    return steam_record;
  }

  lutris_t lutris_settings() {
    std::lock_guard lock {settings_mutex};
    return lutris_record;
  }

}  // namespace config

namespace platf::catalog_settings {

  void read_bool_setting(vars_t &vars, const std::string &key, bool &value) {
    auto it = vars.find(key);
    if (it == vars.end()) {
      return;
    }
    std::string word = lowered(it->second);
    if (word == "1" || word == "true" || word == "yes" || word == "on") {
      value = true;
    } else if (word == "0" || word == "false" || word == "no" || word == "off") {
      value = false;
    }
    vars.erase(it);
  }

  void read_count_setting(vars_t &vars, const std::string &key, std::int32_t &value) {
    auto it = vars.find(key);
    if (it == vars.end()) {
      return;
    }
    const char *text = it->second.c_str();
    char *end = nullptr;
    errno = 0;
    long long parsed = std::strtoll(text, &end, 10);
    if (end != text && errno == 0 && parsed >= 0 && parsed <= INT32_MAX) {
      value = static_cast<std::int32_t>(parsed);
    }
    vars.erase(it);
  }

  std::vector<config::id_name_t> parse_exclusions(const std::string &text) {
    std::vector<config::id_name_t> out;
    if (text.empty()) {
      return out;
    }
    auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_discarded() && document.is_array()) {
      bool failed = false;
      for (const auto &element : document) {
        config::id_name_t entry;
        if (element.is_string()) {
          entry.id = element.get<std::string>();
        } else if (element.is_object()) {
          auto id = element.find("id");
          auto name = element.find("name");
          if ((id != element.end() && !id->is_string()) || (name != element.end() && !name->is_string())) {
            failed = true;
            break;
          }
          if (id != element.end()) {
            entry.id = id->get<std::string>();
          }
          if (name != element.end()) {
            entry.name = name->get<std::string>();
          }
        } else {
          continue;
        }
        if (!entry.id.empty() || !entry.name.empty()) {
          out.push_back(std::move(entry));
        }
      }
      if (!failed) {
        return out;
      }
    }
    append_comma_pieces(out, text);
    return out;
  }

  void set_steam(const config::steam_t &settings) {
    std::lock_guard lock {settings_mutex};
    steam_record = settings;
  }

  void set_lutris(const config::lutris_t &settings) {
    std::lock_guard lock {settings_mutex};
    lutris_record = settings;
  }

}  // namespace platf::catalog_settings
