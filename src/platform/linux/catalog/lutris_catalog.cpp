// Lutris catalog: database and executable lookup, the games query, filter,
// launch URI and covers.
#include "platform/linux/catalog/lutris_catalog.h"

#include <cstdlib>
#include <memory>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/catalog/cover_cache.h"
#include "platform/linux/catalog/provider_scan.h"
#include "platform/linux/catalog/steam_selection.h"

namespace platf::lutris {

  namespace fs = std::filesystem;

  namespace {

    constexpr const char *games_query =
      "SELECT id, name, slug, runner, platform, directory, configpath, service, service_id, lastplayed, playtime FROM games "
      "WHERE installed = 1 AND configpath IS NOT NULL AND configpath <> '' ORDER BY id";

    bool machine_host_mode() {
      const char *value = std::getenv("QUILLMERE_MACHINE_HOST");
      return value && *value;
    }

    std::string env_text(const char *name) {
      const char *value = std::getenv(name);
      return value ? std::string {value} : std::string {};
    }

    bool regular_file(const fs::path &path) {
      std::error_code ec;
      return fs::is_regular_file(path, ec) && !ec;
    }

    std::string column_text(sqlite3_stmt *statement, int column) {
      const unsigned char *text = sqlite3_column_text(statement, column);
      return text ? std::string {reinterpret_cast<const char *>(text)} : std::string {};
    }

    struct db_closer_t {
      void operator()(sqlite3 *db) const {
        sqlite3_close(db);
      }
    };

    struct statement_finalizer_t {
      void operator()(sqlite3_stmt *statement) const {
        sqlite3_finalize(statement);
      }
    };

    void find_artwork(game_t &game, const fs::path &data_dir) {
      if (game.slug.empty()) {
        return;
      }
      game.artwork_path = find_first_file(data_dir / "coverart", game.slug, {".png", ".jpg", ".jpeg", ".webp"});
      for (const char *size : {"256x256", "128x128", "64x64", "48x48"}) {
        fs::path icon = find_first_file(data_dir.parent_path() / "icons/hicolor" / size / "apps", "lutris_" + game.slug, {".png"});
        if (!icon.empty()) {
          game.icon_path = icon;
          break;
        }
      }
    }

  }  // namespace

  fs::path find_database() {
    if (machine_host_mode()) {
      return {};
    }
    std::string xdg = env_text("XDG_DATA_HOME");
    if (!xdg.empty() && regular_file(fs::path {xdg} / "lutris/pga.db")) {
      return fs::path {xdg} / "lutris/pga.db";
    }
    std::string home = env_text("HOME");
    if (!home.empty()) {
      for (const char *relative : {".local/share/lutris/pga.db", ".var/app/net.lutris.Lutris/data/lutris/pga.db"}) {
        if (regular_file(fs::path {home} / relative)) {
          return fs::path {home} / relative;
        }
      }
    }
    return {};
  }

  fs::path find_executable() {
    return find_on_path("lutris");
  }

  fs::path find_on_path(std::string_view name) {
    std::string path = env_text("PATH");
    std::size_t start = 0;
    while (!path.empty() && start <= path.size()) {
      std::size_t colon = path.find(':', start);
      std::string element = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // An empty or relative element would search the working folder, which
      // is whatever folder the host happens to run in: skipped.
      if (!element.empty() && element.front() == '/') {
        fs::path candidate = fs::path {element} / name;
        struct stat info {};
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
      }
      if (colon == std::string::npos) {
        break;
      }
      start = colon + 1;
    }
    return {};
  }

  bool database_available() {
    if (machine_host_mode()) {
      auto catalog = provider_scan::fetch_lutris_catalog();
      return catalog && catalog->database_available;
    }
    return !find_database().empty();
  }

  bool executable_available() {
    if (machine_host_mode()) {
      auto catalog = provider_scan::fetch_lutris_catalog();
      return catalog && catalog->executable_available;
    }
    return !find_executable().empty();
  }

  std::optional<std::vector<game_t>> load_games_checked(const fs::path &database) {
    if (machine_host_mode()) {
      auto catalog = provider_scan::fetch_lutris_catalog();
      if (!catalog) {
        return std::nullopt;
      }
      return catalog->database_available ? catalog->games : std::vector<game_t> {};
    }
    fs::path path = database.empty() ? find_database() : database;
    if (path.empty()) {
      return std::vector<game_t> {};
    }
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_FULLMUTEX, nullptr);
    std::unique_ptr<sqlite3, db_closer_t> db {raw};
    if (rc != SQLITE_OK) {
      return std::nullopt;
    }
    sqlite3_busy_timeout(db.get(), 1000);
    sqlite3_stmt *raw_statement = nullptr;
    if (sqlite3_prepare_v2(db.get(), games_query, -1, &raw_statement, nullptr) != SQLITE_OK) {
      sqlite3_finalize(raw_statement);
      return std::nullopt;
    }
    std::unique_ptr<sqlite3_stmt, statement_finalizer_t> statement {raw_statement};
    const fs::path data_dir = path.parent_path();
    std::vector<game_t> games;
    while ((rc = sqlite3_step(statement.get())) == SQLITE_ROW) {
      game_t game;
      game.id = sqlite3_column_int64(statement.get(), 0);
      if (game.id <= 0) {
        continue;
      }
      game.name = column_text(statement.get(), 1);
      game.slug = column_text(statement.get(), 2);
      game.runner = column_text(statement.get(), 3);
      game.platform = column_text(statement.get(), 4);
      game.directory = column_text(statement.get(), 5);
      game.config_path = column_text(statement.get(), 6);
      game.service = column_text(statement.get(), 7);
      game.service_id = column_text(statement.get(), 8);
      game.last_played = sqlite3_column_int64(statement.get(), 9);
      game.playtime_seconds = sqlite3_column_double(statement.get(), 10);
      find_artwork(game, data_dir);
      game.stable_id = is_steam_game(game) && !game.service_id.empty() ? "steam:" + game.service_id : "lutris:" + std::to_string(game.id);
      games.push_back(std::move(game));
    }
    if (rc != SQLITE_DONE) {
      // Busy past the timeout or damaged: a partial list would read as
      // uninstalled games.
      return std::nullopt;
    }
    return games;
  }

  std::vector<game_t> load_games(const fs::path &database) {
    auto games = load_games_checked(database);
    return games ? std::move(*games) : std::vector<game_t> {};
  }

  bool is_steam_game(const game_t &game) {
    return steam::ascii_lower(game.runner) == "steam" || steam::ascii_lower(game.service) == "steam";
  }

  std::vector<game_t> filter_games(const std::vector<game_t> &games, const std::vector<config::id_name_t> &exclusions, bool include_steam) {
    std::vector<game_t> out;
    for (const auto &game : games) {
      if (game.id <= 0 || (!include_steam && is_steam_game(game))) {
        continue;
      }
      const std::string id = std::to_string(game.id);
      const std::string name = steam::ascii_lower(game.name);
      bool excluded = false;
      for (const auto &e : exclusions) {
        if ((!e.id.empty() && e.id == id) || (!e.name.empty() && steam::ascii_lower(e.name) == name)) {
          excluded = true;
          break;
        }
      }
      if (!excluded) {
        out.push_back(game);
      }
    }
    return out;
  }

  std::string rungameid_uri(std::int64_t id) {
    return id > 0 ? "lutris:rungameid/" + std::to_string(id) : std::string {};
  }

  void prepare_covers(std::vector<game_t> &games, const fs::path &base) {
    for (auto &game : games) {
      game.image_path.clear();
      if (game.id <= 0) {
        continue;
      }
      fs::path cover = base / "covers" / ("lutris_" + std::to_string(game.id) + ".png");
      if (!game.artwork_revision.empty()) {
        game.image_path = steam::artwork::fetch_session_artwork("lutris", static_cast<std::uint64_t>(game.id), game.artwork_revision, cover, {});
        continue;
      }
      if (!game.artwork_path.empty()) {
        if (auto refreshed = steam::artwork::read_source_fingerprint(game.artwork_path, cover); !refreshed.cover.empty()) {
          game.image_path = refreshed.cover;
        }
      }
      if (game.image_path.empty() && !game.icon_path.empty()) {
        if (auto refreshed = steam::artwork::read_source_fingerprint(game.icon_path, cover); !refreshed.cover.empty()) {
          game.image_path = refreshed.cover;
        }
      }
    }
  }

  fs::path find_first_file(const fs::path &base, const std::string &stem, std::initializer_list<std::string_view> suffixes) {
    for (auto suffix : suffixes) {
      fs::path candidate = base / (stem + std::string {suffix});
      if (regular_file(candidate)) {
        return candidate;
      }
    }
    return {};
  }

}  // namespace platf::lutris
