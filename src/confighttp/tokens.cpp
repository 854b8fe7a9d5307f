// Token text, token hash and the authentication-state file access.
#include "confighttp/tokens.h"

#include <charconv>
#include <filesystem>
#include <stdexcept>

#include "http/credentials.h"
#include "foundation/crypto.h"

namespace confighttp {

  std::string generate_token(std::size_t n) {
    if (n == 0) {
      return {};
    }
    return crypto::random_string_from_alphabet(n, token_alphabet);
  }

  std::string hash_token(std::string_view text) {
    return http::reversed_hex_sha256(text);
  }

  token_dependencies_t make_default_dependencies() {
    token_dependencies_t deps;
    deps.now = [] {
      return std::chrono::system_clock::now();
    };
    deps.generate_token = [](std::size_t n) {
      return generate_token(n);
    };
    deps.hash_token = [](std::string_view text) {
      return hash_token(text);
    };
    deps.state_exists = [](const std::string &path) {
      // Only "not found" counts as absent; other errors throw.
      return std::filesystem::exists(path) || std::filesystem::exists(path + ".bak");
    };
    deps.read_state = [](const statefile::state_paths_t &paths, const std::string &path, statefile::tree_t &tree) {
      if (statefile::load_tree(paths, path, tree) != 0) {
        throw std::runtime_error {"authentication state is unavailable"};
      }
    };
    deps.write_state = [](const statefile::state_paths_t &paths, const std::string &path, const statefile::tree_t &tree) {
      statefile::write_json_atomic(paths, path, tree);
    };
    return deps;
  }

  std::string auth_state_path(const statefile::state_paths_t &paths) {
    return paths.auxiliary.empty() ? paths.primary : paths.auxiliary;
  }

  std::int64_t to_unix_seconds(system_time_t time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count() / 1000000000;
  }

  system_time_t from_unix_seconds(std::int64_t seconds) {
    return system_time_t {std::chrono::duration_cast<system_time_t::duration>(std::chrono::seconds {seconds})};
  }

  bool parse_int64(std::string_view text, std::int64_t &out) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
      return false;
    }
    text = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
    if (!text.empty() && text.front() == '+') {
      text.remove_prefix(1);
    }
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc {} || end != text.data() + text.size()) {
      return false;
    }
    // Seconds beyond this overflow the nanosecond clock.
    if (value > 9000000000LL || value < -9000000000LL) {
      return false;
    }
    out = value;
    return true;
  }

}  // namespace confighttp
