// File helpers of the Steam readers: whole small files, and folder walks
// that skip an entry whose type cannot be determined (a dangling link)
// instead of ending the listing there.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace platf::steam::detail {

  enum class entry_kind_e {
    regular,
    directory,
  };

  // Caps on what one reader takes of the desktop user's files: far above
  // what Steam writes, low enough that a link to a device or a huge file
  // costs no more than that much memory.
  constexpr std::size_t max_text_file_bytes = 32u << 20;  // KeyValues text, config_info
  constexpr std::size_t max_appinfo_bytes = 256u << 20;  // the binary application cache

  // The whole regular file, or nothing when it cannot be opened or read, is
  // no regular file (a FIFO is never waited for) or is larger than max_bytes.
  std::optional<std::string> read_whole_file(const std::filesystem::path &path, std::size_t max_bytes = max_text_file_bytes);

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
