#include "support/environment.h"

#include <cstdlib>

namespace test_support {

  void environment_restore_t::set(const std::string &name, const std::string &value) {
    keep(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  void environment_restore_t::unset(const std::string &name) {
    keep(name);
    ::unsetenv(name.c_str());
  }

  void environment_restore_t::restore() {
    for (const auto &[name, value] : earlier_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    earlier_.clear();
  }

  void environment_restore_t::keep(const std::string &name) {
    if (earlier_.contains(name)) {
      return;
    }
    const char *value = std::getenv(name.c_str());
    earlier_.emplace(name, value ? std::optional<std::string> {value} : std::nullopt);
  }

}  // namespace test_support
