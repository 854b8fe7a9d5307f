// A save that moves the host's state files or its application list to
// another path: what may be found there, and the current content carried
// over, so that the host finds at the new path what it has now, both at once
// and at its next start.
#pragma once

#include <set>
#include <string>

#include "config/config_file.h"

namespace confighttp {

  // For each of file_state, kestrabel_file_state and file_apps among `keys`
  // whose saved path (the default when the option is left out) is not the
  // file in force: the path must be free, an empty file, or hold the host's
  // own kind of file (its own pairing identity, its own auxiliary records,
  // an application list). The refusal's text, or empty once every such file
  // is in place: the state files hold the current content, a free list path
  // the current list (or an empty one when the host has none). Nothing is
  // written when one is refused. Takes the configuration lock, then the
  // state or list lock; the caller holds none.
  std::string carry_saved_paths(const config::vars_t &saved, const std::set<std::string> &keys);

}  // namespace confighttp
