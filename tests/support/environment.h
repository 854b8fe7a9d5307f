// Changes to the test process's environment that are put back: each name's
// value before its first change is kept, and restore() (or the end of the
// object) sets it again or unsets it. A fixture or helper that points the
// process at something of its own (a daemon, a bus, a driver) holds one, so
// the tests after it find the environment as the run began.
#pragma once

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

    void set(const std::string &name, const std::string &value);
    void unset(const std::string &name);

    // Puts back every variable changed since the last restore.
    void restore();

  private:
    void keep(const std::string &name);

    std::map<std::string, std::optional<std::string>> earlier_;
  };

}  // namespace test_support
