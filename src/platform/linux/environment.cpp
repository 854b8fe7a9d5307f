// The process environment: the replaceable provider, the snapshot of the
// current environment and the environment block of a child.
#include "platform/linux/services.h"

#include <cstdlib>

extern char **environ;

namespace platf {

  namespace services {
    namespace {
      class process_environment_provider_t final: public environment_provider_t {
      public:
        int set(const std::string &name, const std::string &value) override {
          return ::setenv(name.c_str(), value.c_str(), 1);
        }

        int unset(const std::string &name) override { return ::unsetenv(name.c_str()); }

        std::optional<std::string> get(const std::string &name) override {
          const char *value = std::getenv(name.c_str());
          if (!value) {
            return std::nullopt;
          }
          return std::string {value};
        }
      };
    }  // namespace

    environment_provider_t *&process_environment() {
      static process_environment_provider_t provider;
      static environment_provider_t *pointer = &provider;
      return pointer;
    }
  }  // namespace services

  environment_block_t::environment_block_t(std::vector<std::string> strings):
      strings_ {std::move(strings)} {
    pointers_.reserve(strings_.size() + 1);
    for (auto &s : strings_) {
      pointers_.push_back(s.data());
    }
    pointers_.push_back(nullptr);
  }

  environment_block_t build_environment_block(const std::vector<boost_process_shim::env_entry<char>> &env) {
    std::vector<std::string> strings;
    strings.reserve(env.size());
    for (const auto &entry : env) {
      strings.push_back(entry.name + "=" + entry.value);
    }
    return environment_block_t {std::move(strings)};
  }

}  // namespace platf

namespace boost_process_shim {

  std::vector<env_entry<char>> environment_snapshot() {
    std::vector<env_entry<char>> result;
    for (char **e = environ; e && *e; ++e) {
      const std::string_view text {*e};
      // A leading "=" belongs to the name (some shells export such entries).
      const auto eq = text.find('=', 1);
      if (eq == std::string_view::npos) {
        result.push_back({std::string {text}, {}});
      } else {
        result.push_back({std::string {text.substr(0, eq)}, std::string {text.substr(eq + 1)}});
      }
    }
    return result;
  }

}  // namespace boost_process_shim
