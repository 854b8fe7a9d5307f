// Steam game selection, application entries and document edits.
#include "platform/linux/catalog/steam_selection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "platform/linux/catalog/steam_commands.h"

namespace platf::steam {

  namespace {

    using json = nlohmann::json;

    constexpr std::string_view uuid_prefix = "53544541-4d00-5000-8000-";

    const std::unordered_set<std::uint32_t> &non_game_ids() {
      // Runtimes and redistributables that Steam lists as applications.
      static const std::unordered_set<std::uint32_t> ids {228980, 1070560, 1391110, 1628350, 1824220, 1493710, 4183110};
      return ids;
    }

    bool excluded(const game_t &game, const std::vector<config::id_name_t> &exclusions) {
      const std::string id = std::to_string(game.app_id);
      const std::string name = ascii_lower(game.name);
      return std::any_of(exclusions.begin(), exclusions.end(), [&](const config::id_name_t &e) {
        return (!e.id.empty() && e.id == id) || (!e.name.empty() && ascii_lower(e.name) == name);
      });
    }

    std::string string_member(const json &entry, const char *key) {
      auto it = entry.find(key);
      return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string {};
    }

  }  // namespace

  std::string ascii_lower(std::string_view text) {
    std::string out {text};
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    return out;
  }

  bool is_game(const game_t &game, bool include_tools) {
    if (include_tools) {
      return true;
    }
    static constexpr std::string_view non_game_types[] {"tool", "config", "dlc", "driver", "music", "video"};
    const std::string type = ascii_lower(game.app_type);
    if (std::find(std::begin(non_game_types), std::end(non_game_types), type) != std::end(non_game_types)) {
      return false;
    }
    if (non_game_ids().count(game.app_id)) {
      return false;
    }
    const std::string name = ascii_lower(game.name);
    if (name.starts_with("proton ") || name.starts_with("steam linux runtime") || name == "steamworks common redistributables") {
      return false;
    }
    return true;
  }

  std::vector<game_t> filter_games(const std::vector<game_t> &games, const std::vector<config::id_name_t> &exclusions, bool include_tools) {
    std::vector<game_t> out;
    for (const auto &game : games) {
      if (is_game(game, include_tools) && !excluded(game, exclusions)) {
        out.push_back(game);
      }
    }
    return out;
  }

  std::vector<game_t> select_sync_games(const std::vector<game_t> &games, bool sync_all_installed, int recent_games, int recent_max_age_days,
                                        const std::vector<config::id_name_t> &exclusions, bool include_tools) {
    std::vector<game_t> remaining = filter_games(games, exclusions, include_tools);
    std::vector<game_t> out;
    if (sync_all_installed) {
      std::copy_if(remaining.begin(), remaining.end(), std::back_inserter(out), [](const game_t &g) {
        return g.installed;
      });
      return out;
    }
    if (recent_games <= 0) {
      return out;
    }
    const auto now = static_cast<std::uint64_t>(
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
    const std::uint64_t max_age = recent_max_age_days > 0 ? static_cast<std::uint64_t>(recent_max_age_days) * 86400u : 0;
    for (auto &game : remaining) {
      if (!game.installed || game.last_played == 0) {
        continue;
      }
      if (max_age && (game.last_played > now || now - game.last_played > max_age)) {
        continue;
      }
      out.push_back(std::move(game));
    }
    std::stable_sort(out.begin(), out.end(), [](const game_t &a, const game_t &b) {
      if (a.last_played != b.last_played) {
        return a.last_played > b.last_played;
      }
      return a.app_id < b.app_id;
    });
    if (out.size() > static_cast<std::size_t>(recent_games)) {
      out.resize(static_cast<std::size_t>(recent_games));
    }
    return out;
  }

  std::string app_uuid(std::uint32_t app_id) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "%012x", app_id);
    return std::string {uuid_prefix} + hex;
  }

  void make_app_entry(json &entry, const game_t &game, const std::string &source) {
    if (!entry.is_object()) {
      entry = json::object();
    }
    const std::string id = std::to_string(game.app_id);
    entry["name"] = game.name.empty() ? "Steam " + id : game.name;
    entry["uuid"] = app_uuid(game.app_id);
    entry["steam-id"] = id;
    entry["steam-managed"] = "auto";
    entry["steam-source"] = source;
    set_string_or_erase(entry, "steam-app-type", game.app_type);
    entry["cmd"] = launch_command(game);
    entry["auto-detach"] = true;
    entry["wait-all"] = false;
    set_path_or_erase(entry, "steam-install-dir", game.install_dir);
    set_path_or_erase(entry, "steam-library-path", game.library_path);
    set_path_or_erase(entry, "working-dir", game.launch_working_dir);
    set_path_or_erase(entry, "steam-icon-path", game.icon_path);
    set_path_or_erase(entry, "steam-header-path", game.header_path);
    set_path_or_erase(entry, "steam-boxart-path", !game.boxart_path.empty() ? game.boxart_path : game.portrait_path);
    if (!game.artwork_path.empty()) {
      entry["steam-artwork-path"] = game.artwork_path.string();
      set_string_or_erase(entry, "steam-artwork-format", game.artwork_format);
    } else {
      entry.erase("steam-artwork-path");
      entry.erase("steam-artwork-format");
    }
    if (!game.artwork_client_path.empty()) {
      entry["steam-artwork-client-path"] = game.artwork_client_path.string();
      entry["image-path"] = game.artwork_client_path.string();
      entry["steam-artwork-client-compatible"] = true;
      return;
    }
    const std::string previous = string_member(entry, "steam-artwork-client-path");
    entry.erase("steam-artwork-client-path");
    entry.erase("steam-artwork-client-compatible");
    auto image = entry.find("image-path");
    if (!previous.empty() && image != entry.end() && image->is_string() && image->get<std::string>() == previous) {
      entry["image-path"] = std::string {default_steam_image};
    } else if (image != entry.end() && image->is_string() && !image->get<std::string>().empty()) {
      // A picture the user chose.
    } else {
      entry["image-path"] = std::string {default_steam_image};
    }
  }

  json &apps_array(json &document) {
    auto &apps = document["apps"];
    if (!apps.is_array()) {
      apps = json::array();
    }
    return apps;
  }

  std::optional<std::uint32_t> entry_app_id(const json &entry) {
    if (!entry.is_object()) {
      return std::nullopt;
    }
    if (auto id = entry.find("steam-id"); id != entry.end()) {
      // A number read from a file is unsigned when not negative; one set in
      // code may be a signed integer of the same value.
      if (id->is_number_integer() && id->get<std::int64_t>() >= 0 && id->get<std::uint64_t>() <= UINT32_MAX) {
        return static_cast<std::uint32_t>(id->get<std::uint64_t>());
      }
      if (id->is_string()) {
        const auto &text = id->get_ref<const std::string &>();
        if (auto value = parse_u32_base(text, 10)) {
          return value;
        }
        if (ascii_lower(text).starts_with("steam-")) {
          return parse_u32_base(std::string_view {text}.substr(6), 10);
        }
      }
    }
    if (auto uuid = entry.find("uuid"); uuid != entry.end() && uuid->is_string()) {
      const std::string text = ascii_lower(uuid->get<std::string>());
      if (text.starts_with("steam-")) {
        return parse_u32_base(std::string_view {text}.substr(6), 10);
      }
      if (text.size() == 36 && text.starts_with(uuid_prefix)) {
        return parse_u32_base(std::string_view {text}.substr(24), 16);
      }
    }
    return std::nullopt;
  }

  std::string entry_steam_id(const json &entry) {
    if (auto id = entry_app_id(entry)) {
      return std::to_string(*id);
    }
    if (entry.is_object()) {
      return string_member(entry, "steam-id");
    }
    return {};
  }

  void set_string_or_erase(json &entry, const std::string &key, const std::string &text) {
    if (!text.empty()) {
      entry[key] = text;
    } else {
      entry.erase(key);  // the JSON library's type error on a non-object
    }
  }

  void set_path_or_erase(json &entry, const std::string &key, const std::filesystem::path &path) {
    set_string_or_erase(entry, key, path.string());
  }

  std::optional<std::uint32_t> parse_u32_base(std::string_view text, int base) {
    if (text.empty()) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (char c : text) {
      int digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (base == 16 && c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (base == 16 && c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return std::nullopt;
      }
      if (digit >= base) {
        return std::nullopt;
      }
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
      if (value > UINT32_MAX) {
        return std::nullopt;
      }
    }
    return static_cast<std::uint32_t>(value);
  }

}  // namespace platf::steam
