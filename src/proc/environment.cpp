// The launch environment's entries.
#include "proc/environment.h"

namespace boost_process_shim {

  env_entry<char> &env_at(std::vector<env_entry<char>> &env, const std::string &name) {
    for (auto &entry : env) {
      if (entry.name == name) {
        return entry;
      }
    }
    env.push_back({name, {}});
    return env.back();
  }

}  // namespace boost_process_shim
