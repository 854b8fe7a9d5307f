// The HTTPS server's client-certificate gate: a client is admitted only when
// its certificate is, byte for byte (DER), that of one enabled paired client
// in a sound store. The check runs once per TLS connection, right after the
// handshake; the paired client it found is recorded for that connection,
// and handlers read it back through client_identity.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include "foundation/crypto.h"
#include "foundation/mail.h"
#include "foundation/pairing_policy.h"
#include "http/server.h"
#include "nvhttp/client_store.h"
#include "nvhttp/replies.h"

namespace nvhttp {

  using x509_store_t = util::safe_ptr<X509_STORE, X509_STORE_free>;

  // One trust store per paired record, in store order; a record may appear
  // more than once. Guarded by client_store_mutex.
  extern std::vector<std::pair<crypto::p_named_cert_t, x509_store_t>> client_cert_chain;

  // Certificates of newly paired clients on their way to the chain (at most
  // 30; a push onto a full queue drops what was queued). Only the check pops.
  extern safe::queue_t<crypto::x509_t> cert_handover_queue;

  // The paired client verified on one TLS connection.
  struct peer_identity_t {
    std::string uuid;
    std::string name;
  };

  // Connection key -> verified client. Bounded; an entry also goes when its
  // connection ends. Each member function takes the cache's own mutex, which
  // comes after client_store_mutex in the lock order.
  class peer_identity_cache_t {
  public:
    static constexpr std::size_t max_entries = 2048;

    std::optional<peer_identity_t> find(const std::string &key);
    // Replaces an existing entry; a new one beyond the bound first evicts
    // the entry that comes first in iteration order.
    void put(const std::string &key, peer_identity_t identity);
    void erase(const std::string &key);
    // Every connection of that client loses its identity.
    void erase_client(std::string_view uuid);
    void clear();
    std::size_t size();

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, peer_identity_t> entries_;  // guarded by mutex_
  };

  extern peer_identity_cache_t peer_identity_cache;

  // Appends a chain entry for the record. Caller holds client_store_mutex.
  void add_to_cert_chain(const crypto::p_named_cert_t &record);

  // The subject as one line (at most 255 characters), or "unknown".
  std::string certificate_subject_text(const X509 *cert);

  // Verbose: subject + " -- " + "verified" / "denied".
  void log_verify_result(const std::string &subject, bool verified);

  // The server layer's client check of the HTTPS server; attaches the
  // connection's identity when it admits. The decision is one hash lookup of
  // the presented DER among the paired clients' certificates, which are
  // parsed again only after the store's records change.
  bool verify_client_certificate(http::server::client_check_t &client);

  // How many stored certificates have been parsed for exact matching since
  // the program started (the gate's index and every other snapshot).
  std::size_t paired_certificate_parses();

  // The reply to a refused client: XML status 401 on HTTP 200, then close.
  void reply_unauthorized_certificate(const response_ptr &response, const request_ptr &request);

  namespace pairing_policy {

    // One paired record as the exact-match gate sees it; the views point
    // into the store and the DER list they were made from.
    struct paired_client_record_view_t {
      std::string_view uuid;
      std::string_view certificate;  // DER
      bool enabled = false;
    };

    // Fills the DER list and the views, in store order; false when the store
    // breaks a rule (more than 256 records, a null record, a name over 1024
    // bytes, a PEM text empty or over 65536 bytes or not a certificate, a DER
    // form empty or over 65536 bytes) or is ambiguous. Caller holds
    // client_store_mutex.
    bool snapshot_record_views(const client_store_t &store, std::vector<std::string> &ders,
                               std::vector<paired_client_record_view_t> &views);

    // At most 256 views, each with a well-formed uuid and a 1..65536-byte
    // certificate, no uuid and no certificate twice.
    bool is_unambiguous(const std::vector<paired_client_record_view_t> &views);

  }  // namespace pairing_policy

}  // namespace nvhttp
