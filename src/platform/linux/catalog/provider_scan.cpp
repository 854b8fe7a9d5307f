// Provider catalogs through the session broker: the runner, the readers and
// the fetchers.
#include "platform/linux/catalog/provider_scan.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

extern char **environ;

namespace platf::provider_scan {

  namespace {

    using json = nlohmann::json;
    using steady = std::chrono::steady_clock;

    bool machine_host_mode() {
      const char *value = std::getenv("QUILLMERE_MACHINE_HOST");
      return value && *value;
    }

    std::mutex program_mutex;
    std::string program_override;  // guarded by program_mutex

    std::string exec_program() {
      std::lock_guard lock {program_mutex};
      return program_override.empty() ? std::string {session_exec_path} : program_override;
    }

    std::function<steady::time_point()> cache_clock;  // guarded by program_mutex

    steady::time_point cache_now() {
      std::lock_guard lock {program_mutex};
      return cache_clock ? cache_clock() : steady::now();
    }

    template<class catalog_t>
    struct catalog_cache_t {
      std::mutex mutex;
      std::shared_ptr<const catalog_t> entry;  // guarded by mutex
      steady::time_point fetched_at;  // guarded by mutex
      bool fetched = false;  // guarded by mutex
    };

    catalog_cache_t<steam_catalog_t> &steam_cache() {
      static catalog_cache_t<steam_catalog_t> cache;
      return cache;
    }

    catalog_cache_t<lutris_catalog_t> &lutris_cache() {
      static catalog_cache_t<lutris_catalog_t> cache;
      return cache;
    }

    template<class catalog_t, class reader_t>
    std::shared_ptr<const catalog_t> fetch_cached(catalog_cache_t<catalog_t> &cache, const char *word, reader_t read) {
      const auto t = cache_now();
      std::lock_guard lock {cache.mutex};
      if (!cache.fetched || t - cache.fetched_at > std::chrono::nanoseconds {1999999999}) {
        std::shared_ptr<const catalog_t> fresh;
        if (auto output = run_session_exec(exec_program(), word, catalog_deadline_ms, catalog_output_cap)) {
          if (auto catalog = read(*output)) {
            fresh = std::make_shared<const catalog_t>(std::move(*catalog));
          }
        }
        cache.entry = std::move(fresh);
        cache.fetched_at = t;
        cache.fetched = true;
      }
      return cache.entry;
    }

    // Collects a child that was killed or must be: SIGKILL when it still runs,
    // then waits for it for at most a second.
    void kill_and_collect(pid_t pid) {
      int status = 0;
      const auto start = steady::now();
      pid_t got;
      do {
        got = ::waitpid(pid, &status, WNOHANG);
      } while (got < 0 && errno == EINTR);
      if (got != 0) {
        return;  // collected, or no such child
      }
      ::kill(pid, SIGKILL);
      const auto limit = start + std::chrono::seconds {1};
      while (true) {
        got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid || (got < 0 && errno == ECHILD)) {
          return;
        }
        const auto now = steady::now();
        if (now >= limit) {
          return;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now);
        std::this_thread::sleep_for(std::clamp(left, std::chrono::milliseconds {1}, std::chrono::milliseconds {10}));
      }
    }

    bool unsigned_within(const json &value, std::uint64_t max, std::uint64_t &out) {
      if (!value.is_number_unsigned()) {
        return false;
      }
      out = value.get<std::uint64_t>();
      return out <= max;
    }

    bool all_digits(std::string_view text) {
      for (char c : text) {
        if (c < '0' || c > '9') {
          return false;
        }
      }
      return true;
    }

    bool is_steam_word(std::string_view text) {
      if (text.size() != 5) {
        return false;
      }
      constexpr std::string_view steam = "steam";
      for (std::size_t i = 0; i < 5; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
          c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != steam[i]) {
          return false;
        }
      }
      return true;
    }

    // Reads the artwork revision and drops it from the copy.
    bool take_artwork_revision(json &copy, std::string &revision) {
      if (!read_artwork_revision(copy, revision)) {
        return false;
      }
      copy.erase("artwork_revision");
      return true;
    }

  }  // namespace

  std::string session_exec_program() {
    return exec_program();
  }

  void set_session_exec_program(const std::string &path) {
    std::lock_guard lock {program_mutex};
    program_override = path;
  }

  void set_cache_clock(std::function<steady::time_point()> now) {
    std::lock_guard lock {program_mutex};
    cache_clock = std::move(now);
  }

  void forget_cached_catalogs() {
    {
      auto &cache = steam_cache();
      std::lock_guard lock {cache.mutex};
      cache.entry.reset();
      cache.fetched = false;
    }
    auto &cache = lutris_cache();
    std::lock_guard lock {cache.mutex};
    cache.entry.reset();
    cache.fetched = false;
  }

  bool valid_command_text(std::string_view text, std::size_t max, bool empty_allowed) {
    if (text.empty()) {
      return empty_allowed;
    }
    if (text.size() > max) {
      return false;
    }
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7F) {
        return false;
      }
    }
    return true;
  }

  std::optional<std::string> run_session_exec(const std::string &program, const std::string &command, int deadline_ms, std::size_t cap) {
    if (machine_host_mode()) {
      const char *role = std::getenv("QUILLMERE_SESSION_ROLE");
      if (!role || std::string_view {role} != "desktop") {
        return std::nullopt;
      }
    }
    if (!std::filesystem::path {program}.has_root_directory() || !valid_command_text(command, 64, false)) {
      return std::nullopt;
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      return std::nullopt;
    }
    const int flags = ::fcntl(fds[0], F_GETFL);
    if (flags < 0 || ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK) != 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    bool prepared = posix_spawn_file_actions_init(&actions) == 0;
    const bool actions_made = prepared;
    prepared = prepared && posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO) == 0 &&
               posix_spawn_file_actions_addclose(&actions, fds[0]) == 0 &&
               (fds[1] == STDOUT_FILENO || posix_spawn_file_actions_addclose(&actions, fds[1]) == 0);
    pid_t pid = -1;
    bool started = false;
    if (prepared) {
      std::string arg0 = program;
      std::string arg1 = command;
      char *argv[] {arg0.data(), arg1.data(), nullptr};
      started = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
    }
    if (actions_made) {
      posix_spawn_file_actions_destroy(&actions);
    }
    ::close(fds[1]);
    if (!started) {
      ::close(fds[0]);
      return std::nullopt;
    }

    const auto deadline = steady::now() + std::chrono::milliseconds {deadline_ms};
    std::string output;
    output.reserve(65536);
    bool pipe_open = true;
    bool collected = false;
    bool failed = false;
    int status = 0;
    char buffer[8192];
    while (true) {
      while (pipe_open) {
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got > 0) {
          if (output.size() + static_cast<std::size_t>(got) > cap) {
            failed = true;
            break;
          }
          output.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
          pipe_open = false;
        } else if (errno == EINTR) {
          continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
          break;
        } else {
          failed = true;
          break;
        }
      }
      if (failed) {
        break;
      }
      if (!collected) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
          collected = true;
        } else if (got < 0 && errno != EINTR) {
          failed = true;
          break;
        }
      }
      if (!pipe_open && collected) {
        break;
      }
      const auto now = steady::now();
      if (now >= deadline) {
        failed = true;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
      const int wait_ms = static_cast<int>(std::clamp<long long>(left, 1, 100));
      if (pipe_open) {
        pollfd watch {fds[0], POLLIN, 0};
        if (::poll(&watch, 1, wait_ms) < 0 && errno != EINTR) {
          failed = true;
          break;
        }
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds {wait_ms});
      }
    }
    ::close(fds[0]);
    if (failed) {
      if (!collected) {
        kill_and_collect(pid);
      }
      return std::nullopt;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::nullopt;
    }
    return output;
  }

  std::optional<json> parse_json_bounded(std::string_view text) {
    if (text.empty() || text.size() > catalog_output_cap) {
      return std::nullopt;
    }
    auto document = json::parse(text.begin(), text.end(), nullptr, false);
    if (document.is_discarded()) {
      return std::nullopt;
    }
    return document;
  }

  bool json_has_exact_keys(const json &value, std::initializer_list<std::string_view> keys) {
    if (!value.is_object() || value.size() != keys.size()) {
      return false;
    }
    for (const auto key : keys) {
      if (!value.contains(key)) {
        return false;
      }
    }
    return true;
  }

  bool valid_catalog_header(const json &document, std::string_view provider) {
    const auto schema = document.find("schema");
    if (schema == document.end() || !schema->is_string() || schema->get_ref<const std::string &>() != "kestrabel.provider-catalog") {
      return false;
    }
    const auto version = document.find("version");
    if (version == document.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() != 1) {
      return false;
    }
    const auto name = document.find("provider");
    if (name == document.end() || !name->is_string() || name->get_ref<const std::string &>() != provider) {
      return false;
    }
    const auto games = document.find("games");
    return games != document.end() && games->is_array() && games->size() <= catalog_max_games;
  }

  bool json_get_int64(const json &value, std::int64_t &out) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
      out = value.get<std::int64_t>();
      return true;
    }
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
      }
      out = static_cast<std::int64_t>(number);
      return true;
    }
    return false;
  }

  bool read_bounded_string(const json &object, std::string_view key, std::string &out, std::size_t max) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) {
      return false;
    }
    out = found->get<std::string>();
    return valid_command_text(out, max, true);
  }

  bool read_artwork_revision(const json &object, std::string &out) {
    if (!object.is_object()) {
      return false;
    }
    if (!object.contains("artwork_revision")) {
      out.clear();
      return true;
    }
    return read_bounded_string(object, "artwork_revision", out, 20) && all_digits(out);
  }

  std::optional<steam_catalog_t> read_steam_catalog(std::string_view text) {
    const auto document = parse_json_bounded(text);
    if (!document || !json_has_exact_keys(*document, {"schema", "version", "provider", "available", "games"}) ||
        !valid_catalog_header(*document, "steam") || !(*document)["available"].is_boolean()) {
      return std::nullopt;
    }
    steam_catalog_t catalog;
    catalog.available = (*document)["available"].get<bool>();
    const auto &games = (*document)["games"];
    if (!catalog.available && !games.empty()) {
      return std::nullopt;
    }
    std::set<std::uint64_t> seen;
    for (const auto &element : games) {
      json copy = element;
      steam::game_t game;
      if (!take_artwork_revision(copy, game.artwork_revision) ||
          !json_has_exact_keys(copy, {"app_id", "name", "app_type", "installed", "last_played", "playtime_minutes", "state_flags", "last_updated"})) {
        return std::nullopt;
      }
      std::uint64_t id = 0;
      if (!unsigned_within(copy["app_id"], 4294967295ULL, id) || id == 0 || !seen.insert(id).second) {
        return std::nullopt;
      }
      game.app_id = static_cast<std::uint32_t>(id);
      game.stable_id = "steam:" + std::to_string(id);
      if (!read_bounded_string(copy, "name", game.name, 512) || !read_bounded_string(copy, "app_type", game.app_type, 128) ||
          !copy["installed"].is_boolean()) {
        return std::nullopt;
      }
      game.installed = copy["installed"].get<bool>();
      std::uint64_t flags = 0;
      if (!unsigned_within(copy["last_played"], UINT64_MAX, game.last_played) ||
          !unsigned_within(copy["playtime_minutes"], UINT64_MAX, game.playtime_minutes) ||
          !unsigned_within(copy["state_flags"], 4294967295ULL, flags) || !unsigned_within(copy["last_updated"], UINT64_MAX, game.last_updated)) {
        return std::nullopt;
      }
      game.state_flags = static_cast<std::uint32_t>(flags);
      catalog.games.push_back(std::move(game));
    }
    return catalog;
  }

  std::optional<lutris_catalog_t> read_lutris_catalog(std::string_view text) {
    const auto document = parse_json_bounded(text);
    if (!document || !json_has_exact_keys(*document, {"schema", "version", "provider", "database_available", "executable_available", "games"}) ||
        !valid_catalog_header(*document, "lutris") || !(*document)["database_available"].is_boolean() ||
        !(*document)["executable_available"].is_boolean()) {
      return std::nullopt;
    }
    lutris_catalog_t catalog;
    catalog.database_available = (*document)["database_available"].get<bool>();
    catalog.executable_available = (*document)["executable_available"].get<bool>();
    const auto &games = (*document)["games"];
    if (!catalog.database_available && !games.empty()) {
      return std::nullopt;
    }
    std::set<std::int64_t> seen;
    for (const auto &element : games) {
      json copy = element;
      lutris::game_t game;
      if (!take_artwork_revision(copy, game.artwork_revision) ||
          !json_has_exact_keys(copy, {"id", "name", "slug", "runner", "platform", "service", "service_id", "last_played", "playtime_seconds"})) {
        return std::nullopt;
      }
      if (!json_get_int64(copy["id"], game.id) || game.id < 1 || !seen.insert(game.id).second) {
        return std::nullopt;
      }
      if (!read_bounded_string(copy, "name", game.name, 512) || !read_bounded_string(copy, "slug", game.slug, 128) ||
          !read_bounded_string(copy, "runner", game.runner, 128) || !read_bounded_string(copy, "platform", game.platform, 128) ||
          !read_bounded_string(copy, "service", game.service, 128) || !read_bounded_string(copy, "service_id", game.service_id, 128)) {
        return std::nullopt;
      }
      if (!json_get_int64(copy["last_played"], game.last_played) || game.last_played < 0) {
        return std::nullopt;
      }
      const auto &playtime = copy["playtime_seconds"];
      if (!playtime.is_number()) {
        return std::nullopt;
      }
      game.playtime_seconds = playtime.get<double>();
      if (!std::isfinite(game.playtime_seconds) || game.playtime_seconds < 0 || game.playtime_seconds > 1e12) {
        return std::nullopt;
      }
      if (is_steam_word(game.runner) || is_steam_word(game.service)) {
        if (game.service_id.empty() || !all_digits(game.service_id)) {
          return std::nullopt;
        }
        game.stable_id = "steam:" + game.service_id;
      } else {
        game.stable_id = "lutris:" + std::to_string(game.id);
      }
      catalog.games.push_back(std::move(game));
    }
    return catalog;
  }

  std::shared_ptr<const steam_catalog_t> fetch_steam_catalog() {
    return fetch_cached(steam_cache(), "provider-steam-scan", read_steam_catalog);
  }

  std::shared_ptr<const lutris_catalog_t> fetch_lutris_catalog() {
    return fetch_cached(lutris_cache(), "provider-lutris-scan", read_lutris_catalog);
  }

}  // namespace platf::provider_scan
