// Web console credentials file: salted password hash, atomic writes.
#include "http/credentials.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "config/records/config.h"
#include "foundation/crypto.h"
#include "foundation/host_records.h"
#include "foundation/logging.h"
#include "foundation/statefile.h"

namespace http {

  std::size_t password_length(std::string_view password) noexcept {
    std::size_t count = 0;
    for (const char c : password) {
      count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
    }
    return count;
  }

  namespace {

    // Alphabet of the console's tokens and salts.
    constexpr std::string_view token_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&()=-";
    constexpr std::size_t salt_length = 16;

    constexpr std::string_view pbkdf2_prefix = "pbkdf2-sha256$";
    // OWASP's figure for PBKDF2-HMAC-SHA256.
    constexpr unsigned pbkdf2_iterations = 600000;
    // Upper bound when reading a stored count: a forged file must not make
    // one check run for minutes.
    constexpr unsigned long max_pbkdf2_iterations = 10000000;

    std::string hex_upper(const unsigned char *bytes, std::size_t n) {
      constexpr char hex[] = "0123456789ABCDEF";
      std::string text;
      text.reserve(n * 2);
      for (std::size_t i = 0; i < n; ++i) {
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0F]);
      }
      return text;
    }

    // Empty when OpenSSL fails.
    std::string pbkdf2_hex(std::string_view password, std::string_view salt, unsigned iterations) {
      unsigned char out[32];
      if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                            reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()),
                            static_cast<int>(iterations), EVP_sha256(), sizeof(out), out) != 1) {
        return {};
      }
      return hex_upper(out, sizeof(out));
    }

    // The file's JSON as a tree; throws with the reason.
    statefile::tree_t read_tree(const std::string &path) {
      const auto read = statefile::read_state_file(path);
      if (read.status == 1) {
        throw std::runtime_error {path + " does not exist"};
      }
      if (read.status != 0) {
        throw std::runtime_error {"unable to read " + path};
      }
      std::istringstream in {read.text};
      statefile::tree_t tree;
      boost::property_tree::read_json(in, tree);
      return tree;
    }

  }  // namespace

  int save_user_credentials(const std::string &username, const std::string &password) {
    statefile::migrate_auxiliary_state_once();
    const statefile::state_lock_t state;
    const auto &paths = state.paths();
    const std::string &path = paths.credentials;

    statefile::tree_t tree;
    if (std::filesystem::exists(path)) {
      try {
        tree = read_tree(path);
      } catch (const std::exception &e) {
        QM_LOG(error) << "Couldn't read user credentials: " << e.what();
        return -1;
      }
    }

    std::string salt;
    try {
      salt = crypto::random_string_from_alphabet(salt_length, token_alphabet);
      tree.put("username", username);
      tree.put("salt", salt);
      const auto hash = password_hash(password, salt);
      if (hash.empty()) {
        throw std::runtime_error {"password hashing failed"};
      }
      tree.put("password", hash);
      statefile::write_json_atomic(paths, path, tree);
    } catch (const std::exception &e) {
      QM_LOG(error) << "error writing to the credentials file, perhaps try this again as an administrator? Details: " << e.what();
      return -1;
    }
    QM_LOG(info) << "New credentials have been created";
    return 0;
  }

  std::string reversed_hex_sha256(std::string_view text) {
    auto digest = crypto::sha256_digest(text);
    std::reverse(digest.begin(), digest.end());
    return hex_upper(digest.data(), digest.size());
  }

  std::string password_hash(std::string_view password, std::string_view salt) {
    auto hex = pbkdf2_hex(password, salt, pbkdf2_iterations);
    if (hex.empty()) {
      return {};
    }
    return std::string {pbkdf2_prefix} + std::to_string(pbkdf2_iterations) + '$' + hex;
  }

  bool constant_time_equal(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
  }

  bool is_legacy_password_hash(std::string_view stored) {
    return stored.size() == 64 && stored.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
  }

  bool verify_password(std::string_view password, std::string_view salt, std::string_view stored) {
    if (is_legacy_password_hash(stored)) {
      return constant_time_equal(reversed_hex_sha256(std::string {password} + std::string {salt}), stored);
    }
    if (!stored.starts_with(pbkdf2_prefix)) {
      return false;
    }
    auto rest = stored.substr(pbkdf2_prefix.size());
    const auto dollar = rest.find('$');
    if (dollar == std::string_view::npos || dollar == 0 || dollar > 8) {
      return false;
    }
    unsigned long iterations = 0;
    for (char c : rest.substr(0, dollar)) {
      if (c < '0' || c > '9') {
        return false;
      }
      iterations = iterations * 10 + static_cast<unsigned long>(c - '0');
    }
    if (iterations == 0 || iterations > max_pbkdf2_iterations) {
      return false;
    }
    const auto expected = rest.substr(dollar + 1);
    if (expected.size() != 64) {
      return false;
    }
    const auto computed = pbkdf2_hex(password, salt, static_cast<unsigned>(iterations));
    return !computed.empty() && constant_time_equal(computed, expected);
  }

  int load_user_credentials() {
    std::array<std::string, 3> values;  // username, password, salt
    std::size_t got = 0;
    std::string reason;
    {
      const statefile::state_lock_t state;
      try {
        const auto tree = read_tree(state.paths().credentials);
        for (const char *name : {"username", "password", "salt"}) {
          values[got] = tree.get<std::string>(name);
          ++got;
        }
      } catch (const std::exception &e) {
        reason = e.what();
      }
    }

    // The records come first in every lock order: stored after the state
    // file is let go.
    {
      std::unique_lock lk {config::config_lock};
      std::string *fields[] {&config::marrowby.username, &config::marrowby.password, &config::marrowby.salt};
      for (std::size_t i = 0; i < got; ++i) {
        *fields[i] = values[i];
      }
    }
    if (got < values.size()) {
      QM_LOG(error) << "loading user credentials: " << reason;
      return -1;
    }
    return 0;
  }

}  // namespace http
