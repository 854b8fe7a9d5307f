// How the catalogs reach the application list, which lives above them: the
// list's lock, its file and its save, installed by the program's entry.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace platf::catalog {

  struct app_list_hook_t {
    std::recursive_mutex *mutex = nullptr;  // the list's lock (proc::apps_file_mutex)
    std::function<std::filesystem::path()> file;  // the list's file; asked before the lock is taken
    std::function<bool(nlohmann::json &)> save;  // sorts, writes and reloads; taken under the lock
    std::function<std::filesystem::path()> data_dir;  // the folder that holds "covers"
  };

  void set_app_list_hook(app_list_hook_t hook);
  app_list_hook_t app_list_hook();

  // The whole file; empty when it is missing or unreadable.
  std::string read_text_file(const std::filesystem::path &path);

}  // namespace platf::catalog
