// File helpers of the Steam readers.
#include "platform/linux/catalog/detail/catalog_files.h"

#include <cstdlib>

#include "foundation/file_handler.h"

namespace platf::steam::detail {

  std::optional<std::string> read_whole_file(const std::filesystem::path &path, std::size_t max_bytes) {
    return file_handler::read_regular_file(path, max_bytes);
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
