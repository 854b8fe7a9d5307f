// Where the application list file is: the setting, read under the
// configuration lock (which comes before the list's own lock).
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

#include "config/records/config.h"

namespace confighttp::detail {

  inline std::string apps_file_path() {
    std::shared_lock lock {config::config_lock};
    return config::stream.file_apps;
  }

}  // namespace confighttp::detail
