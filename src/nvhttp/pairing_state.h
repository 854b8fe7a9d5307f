// The pairing content of the primary state file: the host's GameStream
// identity and the paired clients, loaded once at start-up and saved after
// every change of the store.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "nvhttp/client_store.h"

namespace nvhttp {

  // The pairing state was loaded (or created) and may be written. Set at
  // start-up before the servers accept requests.
  extern std::atomic<bool> durable_state_available;

  // The host's identity text (36 characters, upper-case hex in 8-4-4-4-12).
  // Written at start-up only.
  extern std::string host_uniqueid;

  // True under the -1 flag: state files are neither read nor written.
  bool fresh_state_mode();

  // Loads the pairing state into the store and the certificate chain; false
  // when it is unavailable or may not be replaced by a new identity.
  bool load_state();

  // Saves the current store; true without writing under the -1 flag.
  bool save_state();

  // Saves a copy of the store with `change` applied and only then applies
  // the same change to the store itself, then runs `after` (both under
  // client_store_mutex). No other save can come in between, so the file
  // and the store never disagree. False when `change` finds nothing to do
  // or the save fails (the store is then untouched). Under the -1 flag the
  // store is changed without writing.
  bool save_state_with_change(const std::function<bool(client_store_t &)> &change, const std::function<void()> &after = {});

}  // namespace nvhttp
