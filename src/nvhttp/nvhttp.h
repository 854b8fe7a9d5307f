// The GameStream host server: plain HTTP on the base port and HTTPS with
// client certificates on the base port minus 5.
//
//   if (http::init() != 0) { ... }           // main, during start-up
//   std::thread gamestream {nvhttp::start};  // later; joined at shutdown
//
//   nvhttp.h           start(), the host key and certificate texts
//   routes.h           the route tables of both servers
//   handlers.h         the handlers behind the routes
//   replies.h          XML replies, query lookup, request dump, 404
//   client_store.h     paired-client records and their store
//   client_identity.h  request identity, permission bits and denials
//   cert_gate.h        the HTTPS client-certificate gate
//   pairing_state.h    loading and saving the pairing state
//   host_identity.h    http::init: host certificate, credentials check
#pragma once

#include <string>

#include "nvhttp/host_identity.h"

namespace nvhttp {

  // The host's private key and certificate as read at start-up; the
  // pairing exchange sends the certificate and signs with the key.
  extern std::string host_key_pem;
  extern std::string host_cert_pem;

  // Loads the pairing state, starts both servers and their pools, waits
  // for the process-wide "shutdown" event and tears everything down. When
  // the service cannot start (pairing state unavailable, a server that
  // cannot listen or run) it logs a fatal line, records exit code 1 for the
  // program and raises the shutdown event itself.
  void start();

}  // namespace nvhttp
