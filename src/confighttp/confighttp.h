// The web console: an HTTPS server of its own on the base port plus 1 with
// the console's pages and its JSON API under "/api/".
//
//   responses.h       shared answers, security headers, request log
//   routes.h          route table, CSRF and authentication gates, task pool
//   auth.h            request authentication (address gate, credentials)
//   csrf.h            CSRF tokens and the origin check
//   tokens.h          token text, hashes, authentication-state access
//   session_tokens.h  login sessions and their cookies
//   api_tokens.h      API tokens, scopes and the route registry
//   login_limiter.h   back-off after failed logins
//   static_files.h    pages and assets from the web root
//   log_export.h      sanitised ZIP of the logs
//   handlers.h        the route handlers
//   status_json.h     JSON forms of the status, history and preview answers
//   webrtc_stream.h   browser-preview registry, intake and capture stop
//
// The credentials file and the console's address sit in http/, below both
// this console and the GameStream servers that read them.
#pragma once

namespace http::server {
  struct settings_t;
}  // namespace http::server

namespace confighttp {

  // The console's connection caps on `settings`: its places in all and per
  // address, the strangers' shares, what a share is counted under (an IPv6
  // /64, an IPv4 address) and who counts as known for them.
  void set_connection_caps(http::server::settings_t &settings);

  // Thread body of the web console: loads the token stores, serves until the
  // process-wide "shutdown" event holds a value, then stops every thread it
  // started. A console that cannot listen raises the shutdown with a
  // failing exit code.
  void start();

}  // namespace confighttp
