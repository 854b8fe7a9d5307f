// Request identity from the TLS connection, the authorization test and the
// permission denial texts.
#include "nvhttp/client_identity.h"

#include <arpa/inet.h>

#include <cstring>
#include <set>
#include <sstream>

#include "foundation/logging.h"
#include "foundation/pairing_policy.h"
#include "nvhttp/cert_gate.h"

namespace nvhttp {

  namespace {

    // True for "0.0.0.0", "::", "::ffff:0.0.0.0" and text that is no address
    // at all: none of them names a real peer.
    bool is_unusable_address(std::string_view text) {
      std::string address {text.substr(0, text.find('%'))};
      unsigned char bytes[16] {};
      std::size_t size = 0;
      if (inet_pton(AF_INET, address.c_str(), bytes) == 1) {
        size = 4;
      } else if (inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
        size = 16;
        static constexpr unsigned char mapped_prefix[12] {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
        if (std::memcmp(bytes, mapped_prefix, sizeof(mapped_prefix)) == 0) {
          return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
        }
      } else {
        return true;
      }
      for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != 0) {
          return false;
        }
      }
      return true;
    }

    std::string hex_mask(std::uint32_t mask) {
      std::ostringstream out;
      out << std::hex << mask;
      return out.str();
    }

  }  // namespace

  std::string connection_key(const http::server::endpoint_t &remote, std::uint64_t connection_id) {
    if (remote.port == 0 || connection_id == 0 || is_unusable_address(remote.address)) {
      return {};
    }
    return remote.address + ':' + std::to_string(remote.port) + '#' + std::to_string(connection_id);
  }

  std::string connection_key(const http::server::request_t &request) {
    return connection_key(request.remote, request.connection_id);
  }

  bool is_uuid_text(std::string_view text) {
    return pairing_policy::is_uuid_text(text);
  }

  bool client_authorized_locked(std::string_view uuid) {
    if (!is_uuid_text(uuid)) {
      return false;
    }
    const auto &records = client_store.named_devices;
    if (records.size() > 256) {
      return false;
    }
    std::set<std::string_view> seen;
    for (const auto &record : records) {
      if (!record || !is_uuid_text(record->uuid) || record->name.size() > 1024 || record->cert.empty() ||
          record->cert.size() > 65536 || !seen.insert(record->uuid).second) {
        return false;
      }
    }
    for (const auto &record : records) {
      if (record->uuid == uuid) {
        return record->perm != 0;
      }
    }
    return false;
  }

  bool client_authorization_current(std::string_view uuid, std::uint32_t perm) {
    std::lock_guard lock {client_store_mutex};
    if (!client_authorized_locked(uuid)) {
      return false;
    }
    for (const auto &record : client_store.named_devices) {
      if (record->uuid == uuid) {
        return record->perm == perm;
      }
    }
    return false;
  }

  std::optional<resolved_client_identity_t> resolve_tls_identity(const http::server::request_t &request) {
    const auto key = connection_key(request);
    if (key.empty()) {
      return std::nullopt;
    }
    std::lock_guard lock {client_store_mutex};
    auto entry = peer_identity_cache.find(key);
    if (!entry) {
      return std::nullopt;
    }
    if (client_authorized_locked(entry->uuid)) {
      return resolved_client_identity_t {entry->uuid, entry->name};
    }
    // The connection stays unidentified from now on.
    peer_identity_cache.erase(key);
    return std::nullopt;
  }

  std::optional<crypto::named_cert_t> paired_client_for_request(const http::server::request_t &request) {
    auto identity = resolve_tls_identity(request);
    if (!identity) {
      return std::nullopt;
    }
    std::lock_guard lock {client_store_mutex};
    for (const auto &record : client_store.named_devices) {
      if (record && record->perm != 0 && record->uuid == identity->uuid) {
        return *record;
      }
    }
    return std::nullopt;
  }

  std::pair<std::string, std::string> request_client_identity(const http::server::request_t &request,
                                                              const std::optional<crypto::named_cert_t> &record) {
    if (auto identity = resolve_tls_identity(request)) {
      return {std::move(identity->uuid), std::move(identity->name)};
    }
    if (record) {
      return {record->uuid, record->name};
    }
    return {};
  }

  void log_permission_denied(std::string_view operation, std::string_view permission,
                             const std::optional<crypto::named_cert_t> &record, bool debug_level) {
    std::string line = "Permission ";
    line += operation;
    if (record) {
      line += " denied for client [";
      line += record->name;
      line += "]: it lacks the \"";
      line += permission;
      line += "\" permission (current permission mask 0x";
      line += hex_mask(record->perm);
      line += "). Grant it on the Clients page of the Web UI.";
    } else {
      line += " denied: HTTPS client certificate not recognized. The device may need to be re-paired.";
    }
    if (debug_level) {
      QM_LOG(debug) << line;
    } else {
      QM_LOG(warning) << line;
    }
  }

  std::string permission_denied_text(const std::optional<crypto::named_cert_t> &record, std::string_view permission) {
    if (!record) {
      return "Permission denied: this device's certificate is not recognized by the host. Unpair and pair this device again.";
    }
    std::string text = "Permission denied: this device lacks the \"";
    text += permission;
    text += "\" permission. Enable it on the host on the Clients page of the Quillmere Web UI.";
    return text;
  }

}  // namespace nvhttp
