// Shared pieces of the catalog tests: environment variables set for one
// test, a private temporary folder, and small file writers.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace catalog_test {

  // Sets (or unsets, for nothing) variables and restores them at the end.
  class scoped_env_t {
  public:
    scoped_env_t(std::initializer_list<std::pair<const char *, std::optional<std::string>>> values) {
      for (const auto &[name, value] : values) {
        const char *old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string> {old} : std::nullopt);
        if (value) {
          ::setenv(name, value->c_str(), 1);
        } else {
          ::unsetenv(name);
        }
      }
    }
    ~scoped_env_t() {
      for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) {
          ::setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
          ::unsetenv(it->first.c_str());
        }
      }
    }
    scoped_env_t(const scoped_env_t &) = delete;
    scoped_env_t &operator=(const scoped_env_t &) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  };

  // A fresh folder under the system's temporary folder, removed at the end.
  class temp_dir_t {
  public:
    explicit temp_dir_t(std::string_view tag) {
      std::string pattern = (std::filesystem::temp_directory_path() / ("qm-catalog-" + std::string {tag} + "-XXXXXX")).string();
      if (::mkdtemp(pattern.data())) {
        path_ = pattern;
      }
    }
    ~temp_dir_t() {
      std::error_code ec;
      std::filesystem::remove_all(path_, ec);
    }
    temp_dir_t(const temp_dir_t &) = delete;
    temp_dir_t &operator=(const temp_dir_t &) = delete;
    const std::filesystem::path &path() const {
      return path_;
    }

  private:
    std::filesystem::path path_;
  };

  inline void write_file(const std::filesystem::path &path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out {path, std::ios::binary | std::ios::trunc};
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  inline void put_bytes(const std::filesystem::path &path, const std::vector<std::uint8_t> &bytes) {
    write_file(path, std::string_view {reinterpret_cast<const char *>(bytes.data()), bytes.size()});
  }

  // A shell script with the given body, executable.
  inline void write_script(const std::filesystem::path &path, std::string_view body) {
    write_file(path, "#!/bin/sh\n" + std::string {body});
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }

}  // namespace catalog_test
