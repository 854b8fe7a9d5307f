// Who sent an HTTPS request and what that client may do. The identity comes
// only from the certificate checked on the request's TLS connection; a uuid
// named in a query never identifies anyone.
//
//   auto record = nvhttp::paired_client_for_request(*request);
//   if (!record || !(record->perm & nvhttp::perm_list_any)) {
//     nvhttp::log_permission_denied("ListApp", "List applications", record, false);
//     ...
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "http/server.h"
#include "nvhttp/client_store.h"
#include "session/client_permissions.h"

namespace nvhttp {

  // The identity of a request's TLS client.
  struct resolved_client_identity_t {
    std::string uuid;
    std::string name;
  };

  // Names one TLS connection: the peer's address and port and the server
  // layer's connection id, so a later connection from the same address and
  // port never shares it. Empty when the peer address is all zero or the
  // port is 0.
  std::string connection_key(const http::server::endpoint_t &remote, std::uint64_t connection_id);
  std::string connection_key(const http::server::request_t &request);

  // 36 characters, '-' at 8, 13, 18 and 23, hex digits (either case) elsewhere.
  bool is_uuid_text(std::string_view text);

  // The client with this uuid exists, is enabled, and the store is sound (at
  // most 256 well-formed records with distinct uuids). Caller holds
  // client_store_mutex.
  bool client_authorized_locked(std::string_view uuid);

  // client_authorized_locked, and the client's mask is still exactly `perm`.
  bool client_authorization_current(std::string_view uuid, std::uint32_t perm);

  // The paired client verified on the request's connection, if it is still
  // authorized; an entry that no longer is gets dropped.
  std::optional<resolved_client_identity_t> resolve_tls_identity(const http::server::request_t &request);

  // A copy of the request's enabled paired-client record.
  std::optional<crypto::named_cert_t> paired_client_for_request(const http::server::request_t &request);

  // uuid and name of the TLS identity, else of the record, else empty.
  std::pair<std::string, std::string> request_client_identity(const http::server::request_t &request,
                                                              const std::optional<crypto::named_cert_t> &record);

  // One denial line at warning level (debug with the flag).
  void log_permission_denied(std::string_view operation, std::string_view permission,
                             const std::optional<crypto::named_cert_t> &record, bool debug_level);

  // The status message of a denial reply.
  std::string permission_denied_text(const std::optional<crypto::named_cert_t> &record, std::string_view permission);

}  // namespace nvhttp
