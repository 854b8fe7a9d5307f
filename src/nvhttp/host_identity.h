// Start-up of what both HTTPS servers need: the host's self-signed TLS
// certificate and key (made on first start), and a usable credentials file
// for the web console.
//
//   if (http::init() != 0) { ... fatal, exit -1 ... }
#pragma once

#include <string>

#include "foundation/statefile.h"

namespace http {

  // This start made the certificate and key while neither file existed.
  extern bool new_identity_created;

  // Once, before the servers start: 0 on success, -1 on failure (logged).
  // An existing certificate and key must be readable, parse and belong
  // together; a key file open to others is narrowed to 0600. Under the -1
  // flag a new identity is made in a private temporary folder and the
  // configured paths point to it. Ends by loading the web console's
  // credentials when the credentials file holds them.
  int init();

  // The host certificate and key as PEM: RSA 2048, SHA-256, self-signed,
  // CN "Marrowby Gamestream Host", valid for 7300 days from now. False when
  // OpenSSL fails.
  bool make_host_identity(std::string &cert_pem, std::string &key_pem);

  // Whether a credentials file text may be used: -1 no, 0 yes without
  // credentials, 3 yes with "username", "password" and "salt".
  int check_credentials_text(const statefile::policy::read_result_t &read);

}  // namespace http

namespace statefile {

  // Makes the credentials file usable, from its ".bak" copy if need be:
  // 0 usable, 1 neither file exists, 3 unavailable. Caller holds state_mutex.
  int recover_credentials(const state_paths_t &paths, const std::string &path);

}  // namespace statefile
