// What the two token stores of the web console (login sessions, API tokens)
// reach the outside through: the clock, the random token text, the token
// hash and the authentication-state file. Tests replace any member.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <boost/property_tree/ptree.hpp>

#include "foundation/state_records.h"
#include "foundation/statefile.h"

namespace confighttp {

  // The 69 characters of tokens, refresh tokens, CSRF tokens and salts.
  inline constexpr std::string_view token_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&()=-";

  using system_time_t = std::chrono::system_clock::time_point;

  // n characters of the alphabet from OpenSSL's random source; throws when
  // the source fails.
  std::string generate_token(std::size_t n);

  // SHA-256 as 64 upper-case hex digits, last digest byte first.
  std::string hash_token(std::string_view text);

  struct token_dependencies_t {
    std::function<system_time_t()> now;
    std::function<std::string(std::size_t)> generate_token;
    std::function<std::string(std::string_view)> hash_token;
    // True when the path or path + ".bak" exists.
    std::function<bool(const std::string &path)> state_exists;
    // Fills the tree or throws std::runtime_error("authentication state is unavailable").
    std::function<void(const statefile::state_paths_t &paths, const std::string &path, statefile::tree_t &tree)> read_state;
    // Writes the tree atomically or throws.
    std::function<void(const statefile::state_paths_t &paths, const std::string &path, const statefile::tree_t &tree)> write_state;
  };

  token_dependencies_t make_default_dependencies();

  // kestrabel_file_state when set, else file_state.
  std::string auth_state_path(const statefile::state_paths_t &paths);

  // Whole seconds since the epoch (truncated) and back.
  std::int64_t to_unix_seconds(system_time_t time);
  system_time_t from_unix_seconds(std::int64_t seconds);

  // A signed decimal integer with optional blanks around it; nothing else.
  bool parse_int64(std::string_view text, std::int64_t &out);

}  // namespace confighttp
