// A save that moves the host's state files, its console credentials or its
// application list to another path: what may be found there, and the
// current content carried over, so that the host finds at the new path what
// it has now, both at once and at its next start.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "config/config_file.h"

namespace confighttp {

  enum class saved_paths_e {
    written,  // the configuration file is saved
    refused,  // `refusal` says why; the file is not written
    not_written,  // the configuration file could not be written
  };

  struct saved_paths_result_t {
    saved_paths_e outcome;
    std::string refusal;
  };

  // Saves the configuration (`write` writes its file: true when it did)
  // and moves what it moves. For each of file_state, kestrabel_file_state
  // and file_apps among `keys` whose saved path (the default when the
  // option is left out) is not the file in force: the path must be free, an
  // empty file, or hold the host's own kind of file (its own pairing
  // identity, its own auxiliary records, an application list). Nothing is
  // written when one is refused. A free list path gets the current list (or
  // an empty one when the host has none). The state files get the current
  // content, and the running host writes the state to them from the moment
  // the file is written: the copy, the write and the switch happen in one
  // hold of config_lock (exclusive) and the state lock; the old files stay
  // as they were. The saved texts of the state files among `keys` (not on
  // the command line) count as in use from then on, moved or not
  // (`config::taken_options`): no reload is needed for them.
  // The console's credentials move the same way when their file changes
  // (credentials_file among `keys`, or the pairing state file they follow
  // while none is named): the set in force goes to the new file, or into
  // the pairing state file when they return to it; a file of their own
  // must be free, empty or hold the same set, and is written 0600 with its
  // backup. The caller holds no lock.
  saved_paths_result_t carry_saved_paths(const config::vars_t &saved, const std::set<std::string> &keys,
                                         const std::function<bool()> &write);

}  // namespace confighttp
