// Application list refresh and the application lifetime.
#include "proc/proc.h"

#include <mutex>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"

namespace proc {

  void refresh(bool) {
    std::string path;
    {
      std::shared_lock lk {config::config_lock};
      path = config::stream.file_apps;
    }
    // Only the form of the list is checked so far; nothing launches yet.
    const auto doc = nlohmann::json::parse(file_handler::read_file(path), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
      QM_LOG(warning) << "Couldn't read apps.json properly! Apps will not be loaded.";
      return;
    }
    const auto apps = doc.find("apps");
    if (apps == doc.end() || !apps->is_array()) {
      QM_LOG(warning) << "No apps were defined in apps.json!!!";
    }
  }

  deinit_t::~deinit_t() {
    // No application is ever started yet, so none is left to end.
  }

}  // namespace proc
