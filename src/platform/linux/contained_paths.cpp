// Path tests for readers that must stay inside a trusted folder.
#include "platform/linux/contained_paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

namespace platf {

  bool path_is_within(const std::filesystem::path &path, const std::filesystem::path &base) {
    auto p = path.lexically_normal();
    auto b = base.lexically_normal();
    if (!p.is_absolute() || !b.is_absolute()) {
      return false;
    }
    // "/a/b/" normalises to "/a/b/" with an empty last component; drop it.
    auto components = [](const std::filesystem::path &x) {
      std::vector<std::filesystem::path> parts;
      for (const auto &part : x) {
        if (!part.empty()) {
          parts.push_back(part);
        }
      }
      return parts;
    };
    auto pp = components(p);
    auto bp = components(b);
    if (pp.size() <= bp.size()) {
      return false;
    }
    return std::equal(bp.begin(), bp.end(), pp.begin());
  }

  std::optional<std::filesystem::path> relative_path_within(const std::filesystem::path &path, const std::filesystem::path &root) {
    auto relative = path.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || relative.is_absolute()) {
      return std::nullopt;
    }
    for (const auto &part : relative) {
      if (part == "." || part == "..") {
        return std::nullopt;
      }
    }
    return relative;
  }

  std::string join_path_string(const std::string &base, const std::string &leaf) {
    return (std::filesystem::path {base} / leaf).string();
  }

  std::optional<std::uint64_t> mount_id_of(int fd) {
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) != 0 || !(stx.stx_mask & STATX_MNT_ID)) {
      return std::nullopt;
    }
    return stx.stx_mnt_id;
  }

}  // namespace platf
