// The desktop user's Steam libraries: the Steam roots, the library folders,
// the application manifests and the users' play statistics, and the scan
// that merges them (with the application cache) into one record per game.
// On a machine host the games come from the provider catalog instead.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/linux/catalog/steam_artwork.h"
#include "platform/linux/catalog/steam_game.h"

namespace platf::steam {

  // What one scan hands to the manifest reader.
  struct manifest_scan_t {
    std::unordered_set<std::string> visited_steamapps;  // canonical texts already read
    std::vector<std::filesystem::path> roots;  // for the artwork search
    std::map<std::uint32_t, game_t> games;
  };

  // The existing Steam installations under HOME and XDG_DATA_HOME, each once;
  // none on a machine host.
  std::vector<std::filesystem::path> candidate_roots();
  void add_root_candidate(std::vector<std::filesystem::path> &roots, const std::filesystem::path &path);

  // Whether Steam is installed (on a machine host: as the provider catalog
  // says).
  bool library_available();

  // The steamapps folder of a root or library path; empty when none.
  std::filesystem::path resolve_steamapps_dir(const std::filesystem::path &path);

  // The libraries named by the root's libraryfolders.vdf, in file order.
  std::vector<std::filesystem::path> read_library_folders(const std::filesystem::path &root);

  // Adds the installed games of one library (a steamapps folder is read once
  // per scan).
  void read_app_manifests(manifest_scan_t &scan, const std::filesystem::path &library);

  // Merges every Steam user's play statistics and launch options; with
  // `create_missing` a played game that is not in `games` gets a record.
  void read_localconfig(const std::filesystem::path &root, std::map<std::uint32_t, game_t> &games, bool create_missing);

  // The installed games of the given roots (the default roots when none are
  // given), ascending by app id (on a machine host: in catalog order).
  std::vector<game_t> scan_installed_games(const std::vector<std::filesystem::path> &roots = {});

  // The installed games and the played games that the application cache
  // names, ascending by app id (on a machine host: the whole catalog).
  std::vector<game_t> known_games(const std::vector<std::filesystem::path> &roots = {});

}  // namespace platf::steam
