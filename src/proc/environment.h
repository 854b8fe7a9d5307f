// The environment handed to every command of an application: ordered name
// and value pairs, names compared exactly.
#pragma once

#include <string>
#include <vector>

#include "platform/linux/services.h"

namespace boost_process_shim {

  // The entry with that exact name; appended with an empty value when absent.
  env_entry<char> &env_at(std::vector<env_entry<char>> &env, const std::string &name);

}  // namespace boost_process_shim

namespace proc {

  using environment_t = std::vector<boost_process_shim::env_entry<char>>;

}  // namespace proc
