// The writing side of the provider catalog document: the artwork revision,
// the Steam and Lutris documents (checked by the host's own readers before
// they leave), and the cover pictures as PNG.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/linux/catalog/provider_scan.h"

namespace platf::provider_scan {

  // Covers larger than this are neither read nor handed out.
  inline constexpr std::uintmax_t cover_max_bytes = 16777216;

  const char *catalog_schema();

  // The fingerprint of a game's cover sources ("" when none exists), so the
  // host fetches a cover again only when a source changed.
  std::string artwork_revision(const std::vector<std::filesystem::path> &sources);

  // Compact text with one line feed; nothing for text that is not UTF-8 or
  // reaches 16 MiB.
  std::optional<std::string> dump_catalog(const nlohmann::json &document);

  // The whole document or nothing: one game that breaks a rule withholds it.
  std::optional<std::string> write_steam_catalog(const steam_catalog_t &catalog);
  std::optional<std::string> write_lutris_catalog(const lutris_catalog_t &catalog);

  // One cover source as PNG bytes: a regular file of at most 16 MiB whose
  // conversion stays within 16 MiB.
  std::optional<std::vector<std::uint8_t>> load_cover_png(const std::filesystem::path &path);

}  // namespace platf::provider_scan
