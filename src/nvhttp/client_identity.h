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

namespace nvhttp {

  // Bits of crypto::named_cert_t::perm.
  inline constexpr std::uint32_t perm_input_controller = 0x00000100;
  inline constexpr std::uint32_t perm_input_touch = 0x00000200;
  inline constexpr std::uint32_t perm_input_pen = 0x00000400;
  inline constexpr std::uint32_t perm_input_mouse = 0x00000800;
  inline constexpr std::uint32_t perm_input_kbd = 0x00001000;
  inline constexpr std::uint32_t perm_clipboard_set = 0x00010000;
  inline constexpr std::uint32_t perm_clipboard_read = 0x00020000;
  inline constexpr std::uint32_t perm_file_upload = 0x00040000;
  inline constexpr std::uint32_t perm_server_cmd = 0x00100000;
  inline constexpr std::uint32_t perm_list = 0x01000000;
  inline constexpr std::uint32_t perm_view = 0x02000000;
  inline constexpr std::uint32_t perm_launch = 0x04000000;
  inline constexpr std::uint32_t perm_all = 0x071F1F00;

  // The application bits are tested as sets: launching implies viewing,
  // viewing implies listing.
  inline constexpr std::uint32_t perm_list_any = perm_list | perm_view | perm_launch;
  inline constexpr std::uint32_t perm_view_any = perm_view | perm_launch;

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
