// File helpers of the Steam readers: whole small files, and folder walks
// that skip an entry whose type cannot be determined (a dangling link)
// instead of ending the listing there.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platf::steam::detail {

  enum class entry_kind_e {
    regular,
    directory,
  };

  // The whole file, or nothing when it cannot be opened or read.
  std::optional<std::string> read_whole_file(const std::filesystem::path &path);

  // Calls `visit` for each entry of `folder` of the given kind, following
  // links, in the order the file system lists them. A folder that cannot be
  // opened has no entries; an error while stepping to the next entry throws
  // std::filesystem::filesystem_error after the entries visited so far.
  void for_each_entry(const std::filesystem::path &folder, entry_kind_e kind, const std::function<void(const std::filesystem::path &)> &visit);

  // Status checks that count any error as "no".
  bool is_directory_quiet(const std::filesystem::path &path);
  bool is_regular_file_quiet(const std::filesystem::path &path);

  // The weakly canonical form's text, nothing when it cannot be had.
  std::optional<std::string> canonical_text(const std::filesystem::path &path);

  // True when QUILLMERE_MACHINE_HOST is set and non-empty.
  bool machine_host_mode();

}  // namespace platf::steam::detail
