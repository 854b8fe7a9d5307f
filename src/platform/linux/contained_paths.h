// Path tests for readers that must stay inside a trusted folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platf {

  // True when both are absolute after lexical normalisation and `path` lies
  // strictly below `base`.
  bool path_is_within(const std::filesystem::path &path, const std::filesystem::path &base);

  // `path` relative to `root`, both lexically normalised; nothing when that
  // is empty, absolute or has a "." or ".." component.
  std::optional<std::filesystem::path> relative_path_within(const std::filesystem::path &path, const std::filesystem::path &root);

  // base / leaf as text (an absolute leaf replaces the base).
  std::string join_path_string(const std::string &base, const std::string &leaf);

  // The mount id of an open descriptor (statx); nothing when the kernel
  // does not report it.
  std::optional<std::uint64_t> mount_id_of(int fd);

}  // namespace platf
