// Where the application list file is: the setting, read under the
// configuration lock (which comes before the list's own lock).
#pragma once

#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "foundation/file_handler.h"

namespace confighttp::detail {

  inline std::string apps_file_path() {
    std::shared_lock lock {config::config_lock};
    return config::stream.file_apps;
  }

  // The list at `path` as a document; throws std::runtime_error in words
  // when no file is there, and the JSON library's error when it is no JSON.
  inline nlohmann::json read_apps_document(const std::string &path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      throw std::runtime_error {"no application list at " + path};
    }
    return nlohmann::json::parse(file_handler::read_file(path));
  }

}  // namespace confighttp::detail
