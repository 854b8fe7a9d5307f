// The application-list hook of the catalogs.
#include "platform/linux/catalog/app_list_hook.h"

#include <fstream>
#include <iterator>

namespace platf::catalog {

  namespace {
    std::mutex hook_mutex;
    app_list_hook_t installed;  // guarded by hook_mutex
  }  // namespace

  void set_app_list_hook(app_list_hook_t hook) {
    std::lock_guard lock {hook_mutex};
    installed = std::move(hook);
  }

  app_list_hook_t app_list_hook() {
    std::lock_guard lock {hook_mutex};
    return installed;
  }

  std::string read_text_file(const std::filesystem::path &path) {
    std::ifstream in {path, std::ios::binary};
    if (!in) {
      return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

}  // namespace platf::catalog
