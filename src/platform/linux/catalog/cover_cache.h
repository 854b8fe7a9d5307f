// The cover-art cache: one validated PNG per game in "covers" of the data
// folder, made from broker artwork, local library art or the store portrait,
// with side files that let later runs reuse it. Keeps no state in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/catalog/artwork_codecs.h"
#include "platform/linux/catalog/steam_game.h"

namespace platf::steam::artwork {

  inline constexpr std::size_t fetch_limit = 16777216;
  inline constexpr std::int32_t broker_max_side = 4096;
  inline constexpr std::int32_t min_cover_width = 600;
  inline constexpr std::int32_t min_cover_height = 900;
  inline constexpr int failed_retry_seconds = 600;
  inline constexpr const char *default_store_base_url = "https://shared.steamstatic.com";

  struct source_fingerprint_t {
    std::string path;
    std::uint64_t size = 0;
    std::int64_t mtime = 0;  // file-clock nanoseconds
  };

  struct cover_refresh_t {
    std::filesystem::path cover;
    source_fingerprint_t fingerprint;
    bool converted = false;
    bool reused = false;
  };

  // A URL or broker command word in, the bytes out; empty: the built-in way.
  using fetcher_t = std::function<std::optional<bytes_t>(const std::string &)>;

  // Where the store portraits come from, and the CA bundle that verifies it
  // (empty: the system's). Set from the Steam settings.
  void set_store_source(const std::string &base_url, const std::string &ca_file);
  std::string store_base_url();

  std::filesystem::path cover_path(const std::filesystem::path &data_dir, std::uint32_t app_id);
  std::filesystem::path meta_path(const std::filesystem::path &path);
  std::string unique_suffix();
  bool write_file_atomically(const std::filesystem::path &target, const bytes_t &bytes);
  void mark_failed(const std::filesystem::path &marker);
  bool regular_file_exists(const std::filesystem::path &path);

  // HTTPS GET with verification on, no redirects, bounded in size and time.
  std::optional<bytes_t> download(const std::string &url);

  // Artwork handed over by the desktop session, kept while its source key
  // stays the same. The output path when it holds a usable PNG afterwards.
  std::filesystem::path fetch_session_artwork(const std::string &provider, std::uint64_t id, const std::string &source_key,
                                              const std::filesystem::path &output, const fetcher_t &fetcher);

  // The cover converted from a local source, reused while the source's path,
  // size and time match the ".meta" side file.
  cover_refresh_t read_source_fingerprint(const std::filesystem::path &source, const std::filesystem::path &cover);

  // Sets each game's artwork_client_path.
  void ensure_cover(std::vector<game_t> &games, const std::filesystem::path &data_dir, const fetcher_t &fetcher);

}  // namespace platf::steam::artwork
