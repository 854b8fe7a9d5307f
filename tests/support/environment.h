// Changes to the test process's environment that are put back: each name's
// value before its first change is kept, and restore() (or the end of the
// object) sets it again or unsets it. A fixture or helper that points the
// process at something of its own (a daemon, a bus, a driver) holds one, so
// the tests after it find the environment as the run began. Header only:
// the benchmarks share the tests' fixtures without the support library.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace test_support {

  class environment_restore_t {
  public:
    environment_restore_t() = default;
    ~environment_restore_t() { restore(); }
    environment_restore_t(const environment_restore_t &) = delete;
    environment_restore_t &operator=(const environment_restore_t &) = delete;

    void set(const std::string &name, const std::string &value) {
      keep(name);
      ::setenv(name.c_str(), value.c_str(), 1);
    }

    void unset(const std::string &name) {
      keep(name);
      ::unsetenv(name.c_str());
    }

    // Puts back every variable changed since the last restore.
    void restore() {
      for (const auto &[name, value] : earlier_) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
      earlier_.clear();
    }

  private:
    void keep(const std::string &name) {
      if (earlier_.contains(name)) {
        return;
      }
      const char *value = std::getenv(name.c_str());
      earlier_.emplace(name, value ? std::optional<std::string> {value} : std::nullopt);
    }

    std::map<std::string, std::optional<std::string>> earlier_;
  };

}  // namespace test_support
