// The host's TLS identity (made on first start, checked on later ones) and
// the start-up check of the web console's credentials file.
#include "nvhttp/host_identity.h"

#include <curl/curl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "config/config.h"
#include "config/records/config.h"
#include "http/credentials.h"
#include "foundation/crypto.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"
#include "foundation/net.h"
#include "nvhttp/pairing_state.h"

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace http {

  bool new_identity_created = false;

  namespace {

    using pkey_t = util::safe_ptr<EVP_PKEY, EVP_PKEY_free>;
    using bio_t = util::safe_ptr<BIO, BIO_free>;
    using bignum_t = util::safe_ptr<BIGNUM, BN_free>;

    constexpr long validity_seconds = 630720000;  // 7300 days

    std::string openssl_error() {
      unsigned long code = ERR_get_error();
      ERR_clear_error();
      if (code == 0) {
        return "unknown OpenSSL error";
      }
      char text[256];
      ERR_error_string_n(code, text, sizeof(text));
      return text;
    }

    std::string errno_text(int error) {
      return std::error_code {error, std::generic_category()}.message();
    }

    bool exists(const std::string &path) {
      struct stat st {};
      return ::stat(path.c_str(), &st) == 0;
    }

    // A fresh folder only this user can enter, for the identity of a -1 run:
    // a fixed name in the shared temporary folder could be prepared by
    // anybody.
    std::string make_private_temp_dir() {
      std::error_code ec;
      auto base = fs::temp_directory_path(ec);
      if (ec) {
        base = "/tmp";
      }
      std::string pattern = (base / "Marrowby-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) {
        QM_LOG(error) << "Couldn't create directory [" << (base / "Marrowby-XXXXXX").string() << "] :" << errno_text(errno);
        return {};
      }
      return pattern;
    }

    bool create_parent(const std::string &path) {
      auto parent = fs::path {path}.parent_path();
      if (parent.empty()) {
        return true;
      }
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) {
        QM_LOG(error) << "Couldn't create directory [" << parent.string() << "] :" << ec.message();
        return false;
      }
      return true;
    }

    bool set_private_mode(const std::string &path) {
      std::error_code ec;
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
      if (ec) {
        QM_LOG(error) << "Couldn't change permissions of [" << path << "] :" << ec.message();
        return false;
      }
      return true;
    }

    int create_identity(const std::string &cert_path, const std::string &key_path, bool existed) {
      std::string cert_pem;
      std::string key_pem;
      if (!make_host_identity(cert_pem, key_pem)) {
        return -1;
      }
      if (!create_parent(key_path) || !create_parent(cert_path)) {
        return -1;
      }
      if (file_handler::write_file_atomic(key_path, key_pem) != 0) {
        QM_LOG(error) << "Couldn't open [" << key_path << "]";
        return -1;
      }
      if (file_handler::write_file_atomic(cert_path, cert_pem) != 0) {
        QM_LOG(error) << "Couldn't open [" << cert_path << "]";
        return -1;
      }
      if (!set_private_mode(key_path) || !set_private_mode(cert_path)) {
        return -1;
      }
      new_identity_created = !existed;
      return 0;
    }

    // An identity from an earlier start must still be usable, and its key
    // must not be readable by others.
    int check_existing_identity(const std::string &cert_path, const std::string &key_path) {
      struct stat st {};
      if (::stat(key_path.c_str(), &st) != 0) {
        QM_LOG(fatal) << "Host private key [" << key_path << "] cannot be inspected: " << errno_text(errno);
        return -1;
      }
      if (!S_ISREG(st.st_mode)) {
        QM_LOG(fatal) << "Host private key [" << key_path << "] is not a regular file";
        return -1;
      }
      if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        if (!set_private_mode(key_path)) {
          return -1;
        }
        QM_LOG(warning) << "Host private key [" << key_path << "] was open to other users; its permissions are now 0600";
      }

      auto cert = crypto::x509_from_pem(file_handler::read_file(cert_path));
      if (!cert) {
        QM_LOG(fatal) << "Host certificate [" << cert_path << "] cannot be read as a PEM certificate";
        return -1;
      }
      const auto key_text = file_handler::read_file(key_path);
      bio_t bio {BIO_new_mem_buf(key_text.data(), static_cast<int>(key_text.size()))};
      pkey_t key {bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr};
      if (!key) {
        ERR_clear_error();
        QM_LOG(fatal) << "Host private key [" << key_path << "] cannot be read as a PEM private key";
        return -1;
      }
      if (X509_check_private_key(cert.get(), key.get()) != 1) {
        ERR_clear_error();
        QM_LOG(fatal) << "Host private key [" << key_path << "] does not belong to the certificate [" << cert_path << "]";
        return -1;
      }
      return 0;
    }

    bool unique_nonempty_names(const pt::ptree &tree) {
      std::set<std::string> names;
      for (const auto &[name, child] : tree) {
        if (name.empty() || !names.insert(name).second) {
          return false;
        }
      }
      return true;
    }

    // The credentials file as found now; state_mutex held on entry, released
    // before the credentials are loaded.
    int validate_credentials(const std::string &path, std::unique_lock<std::mutex> &lock) {
      auto refuse = [&]() {
        lock.unlock();
        QM_LOG(error) << "Credential file cannot be used; refusing to start configuration API credential setup from " << path;
        return -1;
      };

      std::error_code ec;
      const bool present = fs::exists(path, ec);
      if (ec) {
        QM_LOG(error) << "validating user credentials: unable to inspect " << path << ": " << ec.message();
        return refuse();
      }
      if (!present) {
        lock.unlock();
        QM_LOG(info) << "Use the configuration API to set your new username and password before getting started";
        return 0;
      }
      const bool regular = fs::is_regular_file(path, ec);
      if (ec) {
        QM_LOG(error) << "validating user credentials: unable to inspect " << path << ": " << ec.message();
        return refuse();
      }
      if (!regular) {
        QM_LOG(error) << "validating user credentials: " << path << " is not a regular file";
        return refuse();
      }
      std::ifstream in {path, std::ios::binary};
      if (!in) {
        QM_LOG(error) << "validating user credentials: unable to open " << path;
        return refuse();
      }
      pt::ptree tree;
      try {
        pt::read_json(in, tree);
      } catch (const pt::json_parser_error &e) {
        QM_LOG(error) << "validating user credentials: malformed JSON in " << path << ": " << e.message();
        return refuse();
      } catch (const std::exception &e) {
        QM_LOG(error) << "validating user credentials: unable to read " << path << ": " << e.what();
        return refuse();
      }
      for (const char *key : {"username", "password", "salt"}) {
        if (tree.find(key) == tree.not_found()) {
          lock.unlock();
          QM_LOG(warning) << "Credential file is missing required fields; use the configuration API to set your username and password: " << path;
          return 0;
        }
      }
      lock.unlock();
      return load_user_credentials() == 0 ? 0 : -1;
    }

  }  // namespace

  bool make_host_identity(std::string &cert_pem, std::string &key_pem) {
    pkey_t key {EVP_RSA_gen(2048)};
    util::safe_ptr<X509, X509_free> cert {X509_new()};
    bignum_t serial {BN_new()};
    bio_t bio {BIO_new(BIO_s_mem())};
    bool ok = key && cert && serial && bio;
    ok = ok && X509_set_version(cert.get(), 2) == 1;
    ok = ok && BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) == 1;
    ok = ok && BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) != nullptr;
    ok = ok && X509_gmtime_adj(X509_getm_notAfter(cert.get()), validity_seconds) != nullptr;
    ok = ok && X509_set_pubkey(cert.get(), key.get()) == 1;
    if (ok) {
      X509_NAME *name = X509_get_subject_name(cert.get());
      static constexpr char common_name[] = "Marrowby Gamestream Host";
      ok = X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0) == 1 &&
           X509_set_issuer_name(cert.get(), name) == 1;
    }
    ok = ok && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    ok = ok && PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (!ok) {
      QM_LOG(error) << "Couldn't create the host certificate: " << openssl_error();
      return false;
    }
    char *data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    key_pem.assign(data, static_cast<std::size_t>(size > 0 ? size : 0));
    cert_pem = crypto::x509_to_pem(cert.get());
    return !cert_pem.empty() && !key_pem.empty();
  }

  int check_credentials_text(const statefile::policy::read_result_t &read) {
    if (read.status != 0) {
      return -1;
    }
    std::string_view text = read.text;
    if (text.starts_with("\xEF\xBB\xBF")) {
      text.remove_prefix(3);
    }
    auto first = text.find_first_not_of("\t\n\r ");
    if (first == std::string_view::npos || text[first] != '{') {
      return -1;
    }
    pt::ptree tree;
    try {
      std::istringstream in {std::string {text}};
      pt::read_json(in, tree);
    } catch (const std::exception &) {
      return -1;
    }
    if (!unique_nonempty_names(tree)) {
      return -1;
    }
    if (auto root = tree.find("root"); root != tree.not_found()) {
      if (!root->second.data().empty() || !unique_nonempty_names(root->second)) {
        return -1;
      }
    }
    int count = 0;
    for (const char *key : {"username", "password", "salt"}) {
      auto it = tree.find(key);
      if (it == tree.not_found()) {
        continue;
      }
      if (!it->second.empty() || it->second.data().empty()) {
        return -1;
      }
      ++count;
    }
    return count == 0 || count == 3 ? count : -1;
  }

  int init() {
    static std::once_flag curl_once;
    std::call_once(curl_once, [] {
      curl_global_init(CURL_GLOBAL_ALL);
      std::atexit(curl_global_cleanup);
    });

    const bool fresh = nvhttp::fresh_state_mode();
    std::string cert_path;
    std::string key_path;
    {
      std::shared_lock lock {config::config_lock};
      origin_web_ui_scope.store(net::origin_scope_from_string(config::nvhttp.origin_web_ui_allowed));
      cert_path = config::nvhttp.cert;
      key_path = config::nvhttp.pkey;
    }

    if (fresh) {
      nvhttp::host_uniqueid = uuid::uuid_t::generate().to_string();
      const auto dir = make_private_temp_dir();
      if (dir.empty()) {
        return -1;
      }
      cert_path = dir + "/cert-" + nvhttp::host_uniqueid;
      key_path = dir + "/pkey-" + nvhttp::host_uniqueid;
      std::unique_lock lock {config::config_lock};
      config::nvhttp.cert = cert_path;
      config::nvhttp.pkey = key_path;
    }

    const bool key_exists = exists(key_path);
    const bool cert_exists = exists(cert_path);
    if (!key_exists || !cert_exists) {
      if (create_identity(cert_path, key_path, key_exists || cert_exists) != 0) {
        return -1;
      }
    } else if (check_existing_identity(cert_path, key_path) != 0) {
      return -1;
    }

    statefile::state_lock_t state;
    const auto paths = state.paths();
    auto &lock = state.lock();
    if (!fresh && statefile::recover_credentials(paths, paths.credentials) > 1) {
      lock.unlock();
      QM_LOG(error) << "Credential state and its recovery copy are unavailable; refusing credential setup.";
      return -1;
    }
    return validate_credentials(paths.credentials, lock);
  }

}  // namespace http

namespace statefile {

  int recover_credentials(const state_paths_t &paths, const std::string &path) {
    const std::string &shared_with = paths.auxiliary.empty() ? paths.primary : paths.auxiliary;
    const bool separate = !is_primary_state_path(paths, path) && path != shared_with;
    if (path.empty()) {
      return 3;
    }
    const auto current = read_state_file(path);
    if (current.status == 2) {
      return 3;
    }
    const std::string copy_path = path + ".bak";
    if (http::check_credentials_text(current) != -1) {
      if (separate) {
        const auto copy = read_state_file(copy_path);
        if (copy.status != 2 && copy.text != current.text) {
          // The copy only follows the file; a failed refresh changes nothing.
          file_handler::write_file_atomic(copy_path, current.text);
        }
      }
      return 0;
    }
    const auto copy = read_state_file(copy_path);
    if (current.status == 1 && copy.status == 1) {
      return 1;
    }
    if (http::check_credentials_text(copy) != 3) {
      return 3;
    }
    if (file_handler::write_file_atomic(path, copy.text) != 0) {
      return 3;
    }
    const auto again = read_state_file(path);
    return again.status == 0 && again.text == copy.text ? 0 : 3;
  }

}  // namespace statefile
