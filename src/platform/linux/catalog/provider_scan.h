// The host's side of the provider scanner on a machine host: the
// session-exec runner under a deadline and an output cap, the strict readers
// of the catalog documents, and the catalog fetchers with their short cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/linux/catalog/lutris_game.h"
#include "platform/linux/catalog/steam_game.h"

namespace platf::provider_scan {

  inline constexpr std::string_view session_exec_path = "/usr/libexec/kestrabel/quillmere-session-exec";
  inline constexpr int catalog_deadline_ms = 15000;
  inline constexpr std::size_t catalog_output_cap = 16777216;
  inline constexpr std::size_t catalog_max_games = 4096;

  struct steam_catalog_t {
    bool available = false;
    std::vector<steam::game_t> games;
  };

  struct lutris_catalog_t {
    bool database_available = false;
    bool executable_available = false;
    std::vector<lutris::game_t> games;
  };

  // The program's complete standard output when it exited 0 within the
  // deadline and the cap; nothing otherwise (a misbehaving child is killed
  // and collected). On a machine host only the desktop role may run it.
  std::optional<std::string> run_session_exec(const std::string &program, const std::string &command, int deadline_ms, std::size_t output_cap);

  // At most `max` bytes, non-empty unless `empty_allowed`, no control byte.
  bool valid_command_text(std::string_view text, std::size_t max, bool empty_allowed);

  // The catalogs of the desktop session, fetched at most every 2 seconds;
  // null when none could be had.
  std::shared_ptr<const steam_catalog_t> fetch_steam_catalog();
  std::shared_ptr<const lutris_catalog_t> fetch_lutris_catalog();

  // Whole documents only: any broken rule refuses the document.
  std::optional<steam_catalog_t> read_steam_catalog(std::string_view text);
  std::optional<lutris_catalog_t> read_lutris_catalog(std::string_view text);

  // Building blocks of the readers.
  std::optional<nlohmann::json> parse_json_bounded(std::string_view text);
  bool valid_catalog_header(const nlohmann::json &document, std::string_view provider);
  bool json_has_exact_keys(const nlohmann::json &value, std::initializer_list<std::string_view> keys);
  bool json_get_int64(const nlohmann::json &value, std::int64_t &out);
  bool read_bounded_string(const nlohmann::json &object, std::string_view key, std::string &out, std::size_t max);
  bool read_artwork_revision(const nlohmann::json &object, std::string &out);

  // The session-exec client in use (the installed one unless a test set
  // another).
  std::string session_exec_program();

  // Tests: the session-exec client to run instead of the installed one (empty
  // restores it), a cache that forgets what it fetched, and the clock the
  // cache's age is read from (empty restores steady_clock).
  void set_session_exec_program(const std::string &path);
  void forget_cached_catalogs();
  void set_cache_clock(std::function<std::chrono::steady_clock::time_point()> now);

}  // namespace platf::provider_scan
