// The pairing content of the primary state file: the host's GameStream
// identity and the paired clients, loaded once at start-up and saved after
// every change of the store.
#pragma once

#include <atomic>
#include <string>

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

}  // namespace nvhttp
