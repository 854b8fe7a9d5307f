// What the registry and the sampler share inside the module.
#pragma once

#include <cstddef>
#include <string>

#include "session_history/sampler.h"

namespace session_history::detail {

  sampler_sources_t current_sources();
  std::size_t registered_count();
  void clear_registry();

  // Drops one session's sampler state (its end) or all of them (a stop).
  void forget_sampler_state(const std::string &uuid);
  void clear_sampler_states();

}  // namespace session_history::detail
