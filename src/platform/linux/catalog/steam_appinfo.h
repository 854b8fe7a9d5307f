// The Steam client's binary application cache (appcache/appinfo.vdf): names,
// types and the launch entry of the games a scan has found.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/catalog/keyvalues.h"
#include "platform/linux/catalog/steam_game.h"

namespace platf::steam {

  inline constexpr std::uint32_t appinfo_magic = 0x07564429;

  // Binary objects nested deeper than this fail their entry.
  inline constexpr int appinfo_max_depth = 64;

  // Updates the records of `games` whose ids the file holds; adds none. A
  // key table without its terminator throws std::out_of_range ("Steam
  // appinfo string") before any record changes; nothing else leaves it.
  void read_appinfo(const std::filesystem::path &path, std::map<std::uint32_t, game_t> &games);

  // The same over the file's bytes.
  void read_appinfo_bytes(std::string_view bytes, std::map<std::uint32_t, game_t> &games);

  // One binary KeyValues object from `cursor` (left after its end marker),
  // bounded by `end`. Throws std::out_of_range or std::runtime_error.
  vdf_node read_appinfo_value(std::string_view bytes, std::size_t &cursor, std::size_t end, const std::vector<std::string_view> &keys, int depth = 0);

  // "linux", "windows" or empty, from the entry's config/oslist.
  std::string read_oslist(const vdf_node &entry);

  // Little-endian reads that throw std::out_of_range when the value does not
  // lie within the bytes.
  std::uint32_t appinfo_u32(std::string_view bytes, std::size_t offset);
  std::uint64_t appinfo_u64(std::string_view bytes, std::size_t offset);

  // Up to the next NUL before `limit`; the cursor moves past it.
  std::string_view appinfo_string(std::string_view bytes, std::size_t &cursor, std::size_t limit);

}  // namespace platf::steam
