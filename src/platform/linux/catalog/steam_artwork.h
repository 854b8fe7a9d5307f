// Finding a Steam game's portrait, header and icon pictures in the client's
// library cache and the users' grid folders.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/catalog/steam_game.h"

namespace platf::steam {

  struct artwork_dirs_t {
    std::vector<std::filesystem::path> library_cache;
    std::vector<std::filesystem::path> grid;
  };

  struct artwork_candidates_t {
    std::filesystem::path portrait_path;
    std::filesystem::path header_path;
    std::filesystem::path icon_path;
    std::string artwork_format;  // extension of the first found, without its dot
  };

  // Appends one root's library-cache and grid folders (nothing for an empty
  // root).
  void artwork_dirs(artwork_dirs_t &dirs, const std::filesystem::path &root);

  // The folders of a library path and the roots, in search order.
  artwork_dirs_t artwork_dirs_of(const std::filesystem::path &library_path, const std::vector<std::filesystem::path> &roots);

  artwork_candidates_t artwork_candidates(std::uint32_t app_id, const std::filesystem::path &library_path, const std::vector<std::filesystem::path> &roots);
  // The same search over folders already gathered.
  artwork_candidates_t artwork_candidates(std::uint32_t app_id, const artwork_dirs_t &dirs);

  // folder/<id><suffix>, the first that is a regular file.
  std::filesystem::path find_artwork_file(const std::vector<std::filesystem::path> &folders, std::uint32_t app_id, std::initializer_list<std::string_view> suffixes);
  // folder/<id>/<name>.
  std::filesystem::path find_artwork_file_in_app_dir(const std::vector<std::filesystem::path> &folders, std::uint32_t app_id, std::initializer_list<std::string_view> names);
  // folder/<id>/<subfolder>/<name>, subfolders in ascending order.
  std::filesystem::path find_artwork_file_in_subdirs(const std::vector<std::filesystem::path> &folders, std::uint32_t app_id, std::initializer_list<std::string_view> names);

  // Sets the game's portrait, box art, header, icon, preferred artwork and
  // format from a search.
  void set_game_artwork(game_t &game, const artwork_candidates_t &found);

  namespace artwork {
    inline constexpr std::size_t file_head_limit = 1048576;

    // At most the first MiB of a file; no bytes when it cannot be read.
    std::string read_file_head(const std::filesystem::path &path);
  }  // namespace artwork

}  // namespace platf::steam
