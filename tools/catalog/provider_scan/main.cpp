// quillmere-provider-scan: prints the desktop user's Steam or Lutris catalog
// as one checked document, or one game's cover as PNG. The session broker
// runs it as the desktop user; it writes no messages and no files, and says
// how it went by its exit status alone.
//   quillmere-provider-scan steam | lutris
//   quillmere-provider-scan steam-artwork APPID | lutris-artwork ID
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog_writer.h"
#include "platform/linux/catalog/lutris_catalog.h"
#include "platform/linux/catalog/steam_library.h"

namespace {

  namespace ps = platf::provider_scan;

  constexpr int status_ok = 0;
  constexpr int status_failed = 1;
  constexpr int status_usage = 2;

  // Steam's metadata and the cover images come from the user's files; a
  // damaged one must not make the scan grow or spin without end.
  bool limit_resources() {
    const rlimit memory {536870912, 536870912};
    const rlimit cpu {10, 10};
#if defined(QUILLMERE_SANITIZE_ADDRESS)
    // AddressSanitizer has mapped terabytes of shadow memory by now: under
    // an address-space limit every later mapping fails and the scan ends
    // with nothing printed. A sanitizer build bounds the CPU time alone.
    (void) memory;
    return ::setrlimit(RLIMIT_CPU, &cpu) == 0;
#else
    return ::setrlimit(RLIMIT_AS, &memory) == 0 && ::setrlimit(RLIMIT_CPU, &cpu) == 0;
#endif
  }

  // Digits only, not 0, at most `max`.
  std::optional<std::uint64_t> parse_id(std::string_view text, std::uint64_t max) {
    if (text.empty()) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
      if (c < '0' || c > '9') {
        return std::nullopt;
      }
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (max - digit) / 10) {
        return std::nullopt;
      }
      value = value * 10 + digit;
    }
    if (value == 0) {
      return std::nullopt;
    }
    return value;
  }

  bool write_all(const void *data, std::size_t size) {
    const auto *bytes = static_cast<const char *>(data);
    while (size > 0) {
      const ssize_t wrote = ::write(STDOUT_FILENO, bytes, size);
      if (wrote < 0 && errno == EINTR) {
        continue;
      }
      if (wrote <= 0) {
        return false;
      }
      bytes += wrote;
      size -= static_cast<std::size_t>(wrote);
    }
    return true;
  }

  int print(const std::optional<std::string> &text) {
    if (!text) {
      return status_failed;
    }
    return write_all(text->data(), text->size()) ? status_ok : status_failed;
  }

  int print_first_cover(const std::vector<std::filesystem::path> &sources) {
    for (const auto &source : sources) {
      if (auto png = ps::load_cover_png(source)) {
        return write_all(png->data(), png->size()) ? status_ok : status_failed;
      }
    }
    return status_failed;
  }

  std::vector<platf::steam::game_t> steam_games(bool &available) {
    const auto roots = platf::steam::candidate_roots();
    available = !roots.empty();
    if (!available) {
      return {};
    }
    return platf::steam::scan_installed_games(roots);
  }

  int steam_catalog() {
    ps::steam_catalog_t catalog;
    catalog.games = steam_games(catalog.available);
    if (catalog.games.size() > ps::catalog_max_games) {
      return status_failed;
    }
    return print(ps::write_steam_catalog(catalog));
  }

  int lutris_catalog() {
    ps::lutris_catalog_t catalog;
    const auto database = platf::lutris::find_database();
    catalog.database_available = !database.empty();
    catalog.executable_available = !platf::lutris::find_executable().empty();
    if (catalog.database_available) {
      catalog.games = platf::lutris::load_games(database);
    }
    return print(ps::write_lutris_catalog(catalog));
  }

  int steam_artwork(std::uint64_t app_id) {
    bool available = false;
    for (const auto &game : steam_games(available)) {
      if (game.app_id == app_id) {
        return print_first_cover({game.artwork_path, game.boxart_path, game.icon_path});
      }
    }
    return status_failed;
  }

  int lutris_artwork(std::uint64_t id) {
    const auto database = platf::lutris::find_database();
    if (database.empty()) {
      return status_failed;
    }
    for (const auto &game : platf::lutris::load_games(database)) {
      if (game.id > 0 && static_cast<std::uint64_t>(game.id) == id) {
        return print_first_cover({game.artwork_path, game.icon_path});
      }
    }
    return status_failed;
  }

  int run(int argc, char **argv) {
    if (argc != 2 && argc != 3) {
      return status_usage;
    }
    // The catalog code asks the broker when this is set; the scanner is what
    // the broker runs, so it reads the files itself.
    ::unsetenv("QUILLMERE_MACHINE_HOST");
    // Every mode parses the user's files, so every mode runs bounded; the
    // limits come before the arguments are judged.
    if (!limit_resources()) {
      return status_failed;
    }
    const std::string_view mode {argv[1]};
    if (argc == 3) {
      if (mode == "steam-artwork") {
        const auto id = parse_id(argv[2], 4294967295ULL);
        return id ? steam_artwork(*id) : status_usage;
      }
      if (mode == "lutris-artwork") {
        const auto id = parse_id(argv[2], 9223372036854775807ULL);
        return id ? lutris_artwork(*id) : status_usage;
      }
      return status_usage;
    }
    if (mode == "steam") {
      return steam_catalog();
    }
    if (mode == "lutris") {
      return lutris_catalog();
    }
    return status_usage;
  }

}  // namespace

int main(int argc, char **argv) {
  // The image libraries warn on standard error about damaged files; the
  // scanner's caller reads only its status and standard output.
  if (const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, STDERR_FILENO);
    if (null != STDERR_FILENO) {
      ::close(null);
    }
  }
  try {
    return run(argc, argv);
  } catch (...) {
    // Damaged metadata or memory exhausted under the limit: nothing printed.
    return status_failed;
  }
}
