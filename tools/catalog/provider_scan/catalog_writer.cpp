// Provider catalog documents and covers as the scanner hands them out.
#include "catalog_writer.h"

#include <sys/stat.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/linux/catalog/artwork_codecs.h"

namespace platf::provider_scan {

  namespace {

    using json = nlohmann::json;

    json catalog_head(const char *provider) {
      json document = json::object();
      document["schema"] = catalog_schema();
      document["version"] = std::uint64_t {1};
      document["provider"] = provider;
      document["games"] = json::array();
      return document;
    }

    void append_decimal(std::string &text, std::uint64_t value) {
      text += std::to_string(value);
    }

  }  // namespace

  const char *catalog_schema() {
    return "kestrabel.provider-catalog";
  }

  std::string artwork_revision(const std::vector<std::filesystem::path> &sources) {
    std::uint64_t h = 0x14650fb0739d0383ULL;
    bool any = false;
    std::string text;
    for (const auto &source : sources) {
      if (source.empty()) {
        continue;
      }
      // stat follows links; its nanosecond time is the file-time clock here.
      struct stat info {};
      if (::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        continue;
      }
      const __int128 nanoseconds = static_cast<__int128>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
      text = source.native();
      text += ':';
      append_decimal(text, static_cast<std::uint64_t>(info.st_size));
      text += ':';
      text += std::to_string(static_cast<long long>(nanoseconds));
      for (const char c : text) {
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
      }
      any = true;
    }
    return any ? std::to_string(h) : std::string {};
  }

  std::optional<std::string> dump_catalog(const json &document) {
    std::string text;
    try {
      text = document.dump();
    } catch (const json::exception &) {
      return std::nullopt;  // a string that is not UTF-8
    }
    if (text.size() >= catalog_output_cap) {
      return std::nullopt;
    }
    text.push_back('\n');
    return text;
  }

  std::optional<std::string> write_steam_catalog(const steam_catalog_t &catalog) {
    if (catalog.games.size() > catalog_max_games) {
      return std::nullopt;
    }
    json document = catalog_head("steam");
    document["available"] = catalog.available;
    auto &games = document["games"];
    for (const auto &game : catalog.games) {
      json entry = json::object();
      entry["app_id"] = std::uint64_t {game.app_id};
      entry["name"] = game.name;
      entry["app_type"] = game.app_type;
      entry["installed"] = game.installed;
      entry["last_played"] = game.last_played;
      entry["playtime_minutes"] = game.playtime_minutes;
      entry["state_flags"] = std::uint64_t {game.state_flags};
      entry["last_updated"] = game.last_updated;
      entry["artwork_revision"] = artwork_revision({game.artwork_path, game.boxart_path, game.icon_path});
      games.push_back(std::move(entry));
    }
    auto text = dump_catalog(document);
    if (!text || !read_steam_catalog(*text)) {
      return std::nullopt;
    }
    return text;
  }

  std::optional<std::string> write_lutris_catalog(const lutris_catalog_t &catalog) {
    if (catalog.games.size() > catalog_max_games) {
      return std::nullopt;
    }
    json document = catalog_head("lutris");
    document["database_available"] = catalog.database_available;
    document["executable_available"] = catalog.executable_available;
    auto &games = document["games"];
    for (const auto &game : catalog.games) {
      json entry = json::object();
      entry["id"] = game.id;
      entry["name"] = game.name;
      entry["slug"] = game.slug;
      entry["runner"] = game.runner;
      entry["platform"] = game.platform;
      entry["service"] = game.service;
      entry["service_id"] = game.service_id;
      entry["last_played"] = game.last_played;
      entry["playtime_seconds"] = game.playtime_seconds;
      entry["artwork_revision"] = artwork_revision({game.artwork_path, game.icon_path});
      games.push_back(std::move(entry));
    }
    auto text = dump_catalog(document);
    if (!text || !read_lutris_catalog(*text)) {
      return std::nullopt;
    }
    return text;
  }

  std::optional<std::vector<std::uint8_t>> load_cover_png(const std::filesystem::path &path) {
    if (path.empty()) {
      return std::nullopt;
    }
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || static_cast<std::uintmax_t>(info.st_size) > cover_max_bytes) {
      return std::nullopt;
    }
    auto png = steam::artwork::convert_to_png(path);
    if (!png || png->size() > cover_max_bytes) {
      return std::nullopt;
    }
    return png;
  }

}  // namespace platf::provider_scan
