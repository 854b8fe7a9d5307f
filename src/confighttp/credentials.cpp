// Web console credentials file: salted password hash, atomic writes.
#include "confighttp/credentials.h"

#include <array>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <stdexcept>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "config/records/config.h"
#include "foundation/crypto.h"
#include "foundation/host_records.h"
#include "foundation/logging.h"
#include "foundation/statefile.h"

namespace http {

  namespace {

    // Alphabet of the console's tokens and salts.
    constexpr std::string_view token_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789!%&()=-";
    constexpr std::size_t salt_length = 16;

    // SHA-256 of password + salt as 64 upper-case hex digits, last digest
    // byte first: the form the console's login check compares against.
    std::string password_hash(const std::string &password, const std::string &salt) {
      const auto digest = crypto::sha256_digest(password + salt);
      constexpr char hex[] = "0123456789ABCDEF";
      std::string text;
      text.reserve(digest.size() * 2);
      for (auto it = digest.rbegin(); it != digest.rend(); ++it) {
        text.push_back(hex[*it >> 4]);
        text.push_back(hex[*it & 0x0F]);
      }
      return text;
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
    const auto paths = statefile::current_state_paths();
    const std::string &path = paths.credentials;

    std::lock_guard lk {statefile::state_mutex};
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
      tree.put("password", password_hash(password, salt));
      statefile::write_json_atomic(paths, path, tree);
    } catch (const std::exception &e) {
      QM_LOG(error) << "error writing to the credentials file, perhaps try this again as an administrator? Details: " << e.what();
      return -1;
    }
    QM_LOG(info) << "New credentials have been created";
    return 0;
  }

  int load_user_credentials() {
    const auto paths = statefile::current_state_paths();
    std::array<std::string, 3> values;  // username, password, salt
    std::size_t got = 0;
    std::string reason;
    {
      std::lock_guard lk {statefile::state_mutex};
      try {
        const auto tree = read_tree(paths.credentials);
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
