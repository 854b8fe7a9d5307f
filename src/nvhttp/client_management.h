// Managing paired clients: the web console's client list and layout, and
// the ways a client is removed (unpair) or loses its runtime presence
// (revoke). The /unpair handler itself is declared in handlers.h.
//
//   auto clients = nvhttp::get_all_clients();  // JSON array, store order
//   if (!nvhttp::unpair_client(uuid)) { ... still paired, or nothing to do ... }
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nvhttp/client_store.h"

namespace nvhttp {

  // One JSON object per paired client, in store order, each marked
  // "connected" while a stream session of the client is active.
  nlohmann::json get_all_clients();

  // The clients of `store` as get_all_clients lists them; `session_client_ids`
  // holds the client uuid of every stream session, one entry per session.
  nlohmann::json client_list_json(const client_store_t &store, std::vector<std::string> session_client_ids);

  // The stored client display layout; the empty layout when the stored text
  // is not JSON or not a valid layout.
  nlohmann::json load_client_display_layout();

  // Ends what the client has running without touching the store: its TLS
  // identities, pending launches and stream sessions, Remote Input and
  // Remote Monitor ownership, and an idle private display.
  void revoke_client_runtime(const std::string &uuid);

  // Removes the client with this uuid and everything it still runs: its
  // launch under way ends at once, the running application when no client
  // is left. Waits for no application's end (it runs apart; what needs the
  // stream lifecycle gate follows an end under way). True when a record was
  // removed and the state was saved. A failed save puts the record back, so
  // the client stays paired both here and in the state file. `held`, when
  // given, is let go once the state is saved.
  bool unpair_client(const std::string &uuid, std::unique_lock<std::mutex> *held = nullptr);

}  // namespace nvhttp
