// File helpers of the Steam readers.
#include "platform/linux/catalog/detail/catalog_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platf::steam::detail {

  std::optional<std::string> read_whole_file(const std::filesystem::path &path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return std::nullopt;
    }
    std::string out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      out.reserve(static_cast<std::size_t>(st.st_size));
    }
    char buffer[65536];
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got > 0) {
        out.append(buffer, static_cast<std::size_t>(got));
      } else if (got < 0 && errno == EINTR) {
        continue;
      } else {
        ::close(fd);
        if (got < 0) {
          return std::nullopt;
        }
        return out;
      }
    }
  }

  void for_each_entry(const std::filesystem::path &folder, entry_kind_e kind, const std::function<void(const std::filesystem::path &)> &visit) {
    std::error_code ec;
    std::filesystem::directory_iterator it {folder, ec};
    if (ec) {
      return;
    }
    for (; it != std::filesystem::directory_iterator {}; ++it) {
      std::error_code type_ec;
      const bool wanted = kind == entry_kind_e::regular ? it->is_regular_file(type_ec) : it->is_directory(type_ec);
      // A dangling link or a vanished entry is skipped; the rest of the
      // folder still counts.
      if (type_ec || !wanted) {
        continue;
      }
      visit(it->path());
    }
  }

  bool is_directory_quiet(const std::filesystem::path &path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
  }

  bool is_regular_file_quiet(const std::filesystem::path &path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
  }

  std::optional<std::string> canonical_text(const std::filesystem::path &path) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(path, ec);
    if (ec) {
      return std::nullopt;
    }
    return canonical.native();
  }

  bool machine_host_mode() {
    const char *value = std::getenv("QUILLMERE_MACHINE_HOST");
    return value && *value;
  }

}  // namespace platf::steam::detail
