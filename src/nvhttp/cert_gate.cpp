// The post-handshake client check of the HTTPS server, its chain of paired
// certificates, the hand-over queue and the per-connection identity record.
#include "nvhttp/cert_gate.h"

#include <algorithm>
#include <atomic>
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

    // The paired clients' DER forms with a hash index over them, made from
    // the store once and reused until the store's records change, so a
    // connection costs one lookup however many clients are paired.
    // Guarded by client_store_mutex.
    struct paired_index_t {
      // The store's records it was made from; holding them keeps their
      // addresses from being reused by records added later.
      std::vector<crypto::p_named_cert_t> records;
      std::vector<std::string> ders;
      std::unordered_map<std::string_view, std::size_t> positions;  // DER -> store position
      bool sound = false;
      bool built = false;
    };

    paired_index_t paired_index;
    std::atomic<std::size_t> parse_count {0};

    // A record's uuid and certificate never change once it is in the store
    // (an edit replaces or adds a record), so the same records in the same
    // order mean the same certificates; names and permissions are read live.
    bool index_matches_store(const paired_index_t &index, const client_store_t &store) {
      return index.built && index.records.size() == store.named_devices.size() &&
             std::equal(index.records.begin(), index.records.end(), store.named_devices.begin());
    }

    // Names are edited in place, so their bound is checked at every use.
    bool names_within_bounds(const client_store_t &store) {
      return std::all_of(store.named_devices.begin(), store.named_devices.end(), [](const crypto::p_named_cert_t &record) {
        return record && record->name.size() <= max_name_bytes;
      });
    }

    // Caller holds client_store_mutex.
    const paired_index_t &current_paired_index() {
      if (index_matches_store(paired_index, client_store)) {
        return paired_index;
      }
      paired_index_t fresh;
      fresh.records = client_store.named_devices;
      fresh.built = true;
      std::vector<pairing_policy::paired_client_record_view_t> views;
      fresh.sound = pairing_policy::snapshot_record_views(client_store, fresh.ders, views);
      if (fresh.sound) {
        fresh.positions.reserve(fresh.ders.size());
        for (std::size_t i = 0; i < fresh.ders.size(); ++i) {
          // The views point into the DER strings; a moved vector keeps its
          // buffer, and so its strings, where they are.
          fresh.positions.emplace(fresh.ders[i], i);
        }
      }
      paired_index = std::move(fresh);
      return paired_index;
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

    // The exact certificate decides; no chain is walked for it.
    const std::string &der = client.certificate->der();
    if (der.empty() || der.size() > max_cert_bytes) {
      QM_LOG(debug) << "No valid client certificate identity available";
      return reject(lock);
    }

    const auto &index = current_paired_index();
    if (!index.sound || !names_within_bounds(client_store)) {
      QM_LOG(error) << "Refusing client authentication because pairing state is invalid or ambiguous.";
      return reject(lock);
    }

    auto found = index.positions.find(der);
    if (found == index.positions.end()) {
      QM_LOG(debug) << "No exact paired client certificate found";
      return reject(lock);
    }
    const std::size_t position = found->second;
    if (client_store.named_devices[position]->perm == 0) {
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

  std::size_t paired_certificate_parses() {
    return parse_count.load(std::memory_order_relaxed);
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
        parse_count.fetch_add(1, std::memory_order_relaxed);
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
