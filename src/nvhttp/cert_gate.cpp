// The post-handshake client check of the HTTPS server, its chain of paired
// certificates, the hand-over queue and the per-connection identity record.
#include "nvhttp/cert_gate.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <set>

#include "foundation/logging.h"
#include "nvhttp/client_identity.h"

namespace nvhttp {

  std::vector<std::pair<crypto::p_named_cert_t, x509_store_t>> client_cert_chain;
  safe::queue_t<crypto::x509_t> cert_handover_queue {30};
  peer_identity_cache_t peer_identity_cache;

  namespace {

    constexpr std::size_t max_records = 256;
    constexpr std::size_t max_name_bytes = 1024;
    constexpr std::size_t max_cert_bytes = 65536;

    std::string der_of(X509 *cert) {
      unsigned char *der = nullptr;
      int n = i2d_X509(cert, &der);
      if (n <= 0 || !der) {
        return {};
      }
      std::string out(reinterpret_cast<const char *>(der), static_cast<std::size_t>(n));
      OPENSSL_free(der);
      return out;
    }

    // Lives in the connection's attachment: when the connection (and every
    // request made on it) is gone, so is its identity.
    class connection_identity_t {
    public:
      explicit connection_identity_t(std::string key): key_ {std::move(key)} {}

      connection_identity_t(const connection_identity_t &) = delete;
      connection_identity_t &operator=(const connection_identity_t &) = delete;

      ~connection_identity_t() { peer_identity_cache.erase(key_); }

    private:
      std::string key_;
    };

    // Expired and not-yet-valid certificates still match: a paired client
    // is recognised by its exact certificate, not by its dates.
    int ignore_dates(int ok, X509_STORE_CTX *ctx) {
      if (!ok) {
        int error = X509_STORE_CTX_get_error(ctx);
        if (error == X509_V_ERR_CERT_NOT_YET_VALID || error == X509_V_ERR_CERT_HAS_EXPIRED) {
          X509_STORE_CTX_set_error(ctx, X509_V_OK);
          return 1;
        }
      }
      return ok;
    }

    // Whether some chain entry vouches for the certificate; otherwise the
    // last error code seen (X509_V_OK for an empty chain). Caller holds
    // client_store_mutex.
    bool chain_verifies(X509 *cert, int &last_error) {
      last_error = X509_V_OK;
      util::safe_ptr<X509_STORE_CTX, X509_STORE_CTX_free> ctx {X509_STORE_CTX_new()};
      if (!ctx) {
        last_error = X509_V_ERR_OUT_OF_MEM;
        return false;
      }
      for (const auto &[record, store] : client_cert_chain) {
        if (X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
          last_error = X509_V_ERR_UNSPECIFIED;
          continue;
        }
        X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
        X509_STORE_CTX_set_verify_cb(ctx.get(), ignore_dates);
        int ok = X509_verify_cert(ctx.get());
        int error = X509_STORE_CTX_get_error(ctx.get());
        X509_STORE_CTX_cleanup(ctx.get());
        if (ok == 1) {
          return true;
        }
        // Keep looking whatever the error: one odd entry must not hide the
        // entry of the client that is connecting.
        last_error = error;
      }
      ERR_clear_error();
      return false;
    }

    // Moves the certificates of clients that paired since the last check
    // into the chain. Caller holds client_store_mutex.
    void adopt_handed_over_certificates() {
      for (std::size_t i = 0; i < 64; ++i) {
        auto cert = cert_handover_queue.try_pop();
        if (!cert) {
          return;
        }
        const auto subject = certificate_subject_text(cert.get());
        QM_LOG(verbose) << "Added cert [" << subject << "]";
        const auto pem = crypto::x509_to_pem(cert.get());
        crypto::p_named_cert_t found;
        for (const auto &record : client_store.named_devices) {
          if (record && record->cert == pem) {
            found = record;
            break;
          }
        }
        if (found) {
          add_to_cert_chain(found);
        } else {
          QM_LOG(warning) << "Pending certificate not found in client registry: " << subject;
        }
      }
    }

  }  // namespace

  std::optional<peer_identity_t> peer_identity_cache_t::find(const std::string &key) {
    std::lock_guard lock {mutex_};
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      return std::nullopt;
    }
    return it->second;
  }

  void peer_identity_cache_t::put(const std::string &key, peer_identity_t identity) {
    std::lock_guard lock {mutex_};
    auto it = entries_.find(key);
    if (it != entries_.end()) {
      it->second = std::move(identity);
      return;
    }
    if (entries_.size() >= max_entries) {
      entries_.erase(entries_.begin());
    }
    entries_.emplace(key, std::move(identity));
  }

  void peer_identity_cache_t::erase(const std::string &key) {
    std::lock_guard lock {mutex_};
    entries_.erase(key);
  }

  void peer_identity_cache_t::erase_client(std::string_view uuid) {
    std::lock_guard lock {mutex_};
    std::erase_if(entries_, [uuid](const auto &entry) {
      return entry.second.uuid == uuid;
    });
  }

  void peer_identity_cache_t::clear() {
    std::lock_guard lock {mutex_};
    entries_.clear();
  }

  std::size_t peer_identity_cache_t::size() {
    std::lock_guard lock {mutex_};
    return entries_.size();
  }

  void add_to_cert_chain(const crypto::p_named_cert_t &record) {
    x509_store_t store {X509_STORE_new()};
    auto cert = crypto::x509_from_pem(record->cert);
    if (store && cert) {
      X509_STORE_add_cert(store.get(), cert.get());
    }
    client_cert_chain.emplace_back(record, std::move(store));
  }

  std::string certificate_subject_text(const X509 *cert) {
    if (!cert) {
      return "unknown";
    }
    const X509_NAME *subject = X509_get_subject_name(cert);
    if (!subject) {
      return "unknown";
    }
    char buffer[256] {};
    if (!X509_NAME_oneline(subject, buffer, sizeof(buffer)) || buffer[0] == '\0') {
      return "unknown";
    }
    return buffer;
  }

  void log_verify_result(const std::string &subject, bool verified) {
    QM_LOG(verbose) << subject << " -- " << (verified ? "verified" : "denied");
  }

  bool verify_client_certificate(http::server::client_check_t &client) {
    const auto key = connection_key(client.remote, client.connection_id);
    if (!key.empty()) {
      peer_identity_cache.erase(key);
    }

    X509 *cert = client.certificate ? client.certificate->x509() : nullptr;
    if (!cert) {
      QM_LOG(info) << "unknown -- denied";
      return false;
    }
    const auto subject = certificate_subject_text(cert);

    auto reject = [&](std::unique_lock<std::mutex> &lock) {
      lock.unlock();
      QM_LOG(warning) << "SSL Verification error :: Client certificate is not one exact enabled pairing record";
      log_verify_result(subject, false);
      return false;
    };

    std::unique_lock lock {client_store_mutex};
    adopt_handed_over_certificates();

    int chain_error = X509_V_OK;
    if (!chain_verifies(cert, chain_error)) {
      // Logged, not decisive: the exact certificate below is the gate.
      QM_LOG(warning) << "SSL Verification error :: " << X509_verify_cert_error_string(chain_error);
    }

    const std::string &der = client.certificate->der();
    if (der.empty() || der.size() > max_cert_bytes) {
      QM_LOG(debug) << "No valid client certificate identity available";
      return reject(lock);
    }

    std::vector<std::string> ders;
    std::vector<pairing_policy::paired_client_record_view_t> views;
    if (!pairing_policy::snapshot_record_views(client_store, ders, views) || !pairing_policy::is_unambiguous(views)) {
      QM_LOG(error) << "Refusing client authentication because pairing state is invalid or ambiguous.";
      return reject(lock);
    }

    std::size_t position = views.size();
    for (std::size_t i = 0; i < views.size(); ++i) {
      if (views[i].certificate == der) {
        position = i;
        break;
      }
    }
    if (position == views.size()) {
      QM_LOG(debug) << "No exact paired client certificate found";
      return reject(lock);
    }
    if (!views[position].enabled) {
      QM_LOG(warning) << "Client certificate belongs to a disabled paired device.";
      return reject(lock);
    }

    const auto &record = *client_store.named_devices[position];
    QM_LOG(debug) << "Found exact enabled client UUID: " << record.uuid << " for client: " << record.name;
    if (!key.empty() && !record.uuid.empty()) {
      peer_identity_cache.put(key, {record.uuid, record.name});
      client.attachment = std::make_shared<connection_identity_t>(key);
    }
    lock.unlock();
    log_verify_result(subject, true);
    return true;
  }

  void reply_unauthorized_certificate(const response_ptr &response, const request_ptr &request) {
    pt::ptree tree;
    tree.put("root.<xmlattr>.status_code", 401);
    tree.put("root.<xmlattr>.query", request->path);
    tree.put("root.<xmlattr>.status_message", "The client is not authorized. Certificate verification failed.");
    write_xml_reply(tree, response);
  }

  namespace pairing_policy {

    bool snapshot_record_views(const client_store_t &store, std::vector<std::string> &ders,
                               std::vector<paired_client_record_view_t> &views) {
      ders.clear();
      views.clear();
      if (store.named_devices.size() > max_records) {
        return false;
      }
      ders.reserve(store.named_devices.size());
      for (const auto &record : store.named_devices) {
        if (!record || record->name.size() > max_name_bytes || record->cert.empty() || record->cert.size() > max_cert_bytes) {
          return false;
        }
        auto cert = crypto::x509_from_pem(record->cert);
        if (!cert) {
          return false;
        }
        auto der = der_of(cert.get());
        if (der.empty() || der.size() > max_cert_bytes) {
          return false;
        }
        ders.push_back(std::move(der));
      }
      // Views only once the list stops growing: they point into its strings.
      views.reserve(ders.size());
      for (std::size_t i = 0; i < ders.size(); ++i) {
        const auto &record = *store.named_devices[i];
        views.push_back({record.uuid, ders[i], record.perm != 0});
      }
      return is_unambiguous(views);
    }

    bool is_unambiguous(const std::vector<paired_client_record_view_t> &views) {
      if (views.size() > max_records) {
        return false;
      }
      std::set<std::string_view> uuids;
      std::set<std::string_view> certificates;
      for (const auto &view : views) {
        if (!is_uuid_text(view.uuid) || view.certificate.empty() || view.certificate.size() > max_cert_bytes) {
          return false;
        }
        if (!uuids.insert(view.uuid).second || !certificates.insert(view.certificate).second) {
          return false;
        }
      }
      return true;
    }

  }  // namespace pairing_policy

}  // namespace nvhttp
