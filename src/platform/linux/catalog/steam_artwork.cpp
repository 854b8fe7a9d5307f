// Steam artwork file search, in a fixed order of preference.
#include "platform/linux/catalog/steam_artwork.h"

#include <algorithm>
#include <fstream>

#include "foundation/file_handler.h"
#include "platform/linux/catalog/detail/catalog_files.h"

namespace platf::steam {

  namespace {

    using detail::is_regular_file_quiet;

    std::string extension_text(const std::filesystem::path &path) {
      const auto ext = path.extension().string();
      return ext.empty() ? ext : ext.substr(1);
    }

  }  // namespace

  void artwork_dirs(artwork_dirs_t &dirs, const std::filesystem::path &root) {
    if (root.empty()) {
      return;
    }
    dirs.library_cache.push_back(root / "appcache" / "librarycache");
    dirs.library_cache.push_back(root / "librarycache");
    const auto userdata = root / "userdata";
    if (detail::is_directory_quiet(userdata)) {
      detail::for_each_entry(userdata, detail::entry_kind_e::directory, [&](const std::filesystem::path &user) {
        dirs.grid.push_back(user / "config" / "grid");
      });
    }
  }

  artwork_dirs_t artwork_dirs_of(const std::filesystem::path &library_path, const std::vector<std::filesystem::path> &roots) {
    artwork_dirs_t dirs;
    artwork_dirs(dirs, library_path);
    for (const auto &root : roots) {
      artwork_dirs(dirs, root);
    }
    return dirs;
  }

  std::filesystem::path find_artwork_file(const std::vector<std::filesystem::path> &folders, std::uint32_t app_id, std::initializer_list<std::string_view> suffixes) {
    const auto id = std::to_string(app_id);
    for (const auto &folder : folders) {
      for (const auto suffix : suffixes) {
        auto candidate = folder / (id + std::string {suffix});
        if (is_regular_file_quiet(candidate)) {
          return candidate;
        }
      }
    }
    return {};
  }

  std::filesystem::path find_artwork_file_in_app_dir(const std::vector<std::filesystem::path> &folders, std::uint32_t app_id, std::initializer_list<std::string_view> names) {
    const auto id = std::to_string(app_id);
    for (const auto &folder : folders) {
      for (const auto name : names) {
        auto candidate = folder / id / name;
        if (is_regular_file_quiet(candidate)) {
          return candidate;
        }
      }
    }
    return {};
  }

  std::filesystem::path find_artwork_file_in_subdirs(const std::vector<std::filesystem::path> &folders, std::uint32_t app_id, std::initializer_list<std::string_view> names) {
    const auto id = std::to_string(app_id);
    for (const auto &folder : folders) {
      const auto app_dir = folder / id;
      if (!detail::is_directory_quiet(app_dir)) {
        continue;
      }
      std::vector<std::filesystem::path> subdirs;
      detail::for_each_entry(app_dir, detail::entry_kind_e::directory, [&](const std::filesystem::path &sub) {
        subdirs.push_back(sub);
      });
      std::sort(subdirs.begin(), subdirs.end());
      for (const auto &sub : subdirs) {
        for (const auto name : names) {
          auto candidate = sub / name;
          if (is_regular_file_quiet(candidate)) {
            return candidate;
          }
        }
      }
    }
    return {};
  }

  artwork_candidates_t artwork_candidates(std::uint32_t id, const artwork_dirs_t &dirs) {
    enum class search_e { flat, app_dir, subdirs };
    struct step_t {
      std::filesystem::path artwork_candidates_t::*kind;
      search_e search;
      bool grid;
      std::initializer_list<std::string_view> names;
    };
    // Per kind in order of preference; the first step that finds a file wins.
    static const step_t steps[] = {
      {&artwork_candidates_t::portrait_path, search_e::flat, false, {"_library_600x900_2x.jpg", "_library_600x900_2x.png", "_library_600x900_2x.webp"}},
      {&artwork_candidates_t::portrait_path, search_e::app_dir, false, {"library_600x900_2x.jpg", "library_600x900_2x.png", "library_600x900_2x.webp"}},
      {&artwork_candidates_t::portrait_path, search_e::flat, false, {"_library_600x900.jpg", "_library_600x900.png", "_library_600x900.webp"}},
      {&artwork_candidates_t::portrait_path, search_e::app_dir, false, {"library_600x900.jpg", "library_600x900.png", "library_600x900.webp"}},
      {&artwork_candidates_t::portrait_path, search_e::subdirs, false, {"library_capsule.jpg", "library_capsule.png", "library_capsule.webp"}},
      {&artwork_candidates_t::portrait_path, search_e::flat, true, {"p.png", "p.jpg", "_p.png", "_p.jpg"}},
      {&artwork_candidates_t::header_path, search_e::flat, false, {"_header.jpg", "_header.png", "_header.webp"}},
      {&artwork_candidates_t::header_path, search_e::app_dir, false, {"header.jpg", "header.png", "header.webp"}},
      {&artwork_candidates_t::header_path, search_e::subdirs, false, {"library_header.jpg", "library_header.png", "library_header.webp"}},
      {&artwork_candidates_t::header_path, search_e::flat, true, {"_hero.png", "_hero.jpg"}},
      {&artwork_candidates_t::icon_path, search_e::flat, false, {"_icon.jpg", "_icon.png", "_icon.webp"}},
      {&artwork_candidates_t::icon_path, search_e::app_dir, false, {"icon.jpg", "icon.png", "icon.webp"}},
      {&artwork_candidates_t::icon_path, search_e::flat, true, {"_icon.png", "_icon.jpg", ".png"}},
    };
    artwork_candidates_t found;
    for (const auto &step : steps) {
      auto &path = found.*step.kind;
      if (!path.empty()) {
        continue;
      }
      const auto &folders = step.grid ? dirs.grid : dirs.library_cache;
      switch (step.search) {
        case search_e::flat:
          path = find_artwork_file(folders, id, step.names);
          break;
        case search_e::app_dir:
          path = find_artwork_file_in_app_dir(folders, id, step.names);
          break;
        case search_e::subdirs:
          path = find_artwork_file_in_subdirs(folders, id, step.names);
          break;
      }
    }
    const auto &first = !found.portrait_path.empty() ? found.portrait_path : !found.header_path.empty() ? found.header_path : found.icon_path;
    found.artwork_format = extension_text(first);
    return found;
  }

  artwork_candidates_t artwork_candidates(std::uint32_t app_id, const std::filesystem::path &library_path, const std::vector<std::filesystem::path> &roots) {
    return artwork_candidates(app_id, artwork_dirs_of(library_path, roots));
  }

  void set_game_artwork(game_t &game, const artwork_candidates_t &found) {
    game.portrait_path = found.portrait_path;
    game.boxart_path = found.portrait_path;
    game.header_path = found.header_path;
    game.icon_path = found.icon_path;
    game.artwork_path = !found.portrait_path.empty() ? found.portrait_path : !found.header_path.empty() ? found.header_path : found.icon_path;
    game.artwork_format = found.artwork_format;
  }

  namespace artwork {

    std::string read_file_head(const std::filesystem::path &path) {
      return file_handler::read_regular_file_head(path, file_head_limit).value_or(std::string {});
    }

  }  // namespace artwork

}  // namespace platf::steam
