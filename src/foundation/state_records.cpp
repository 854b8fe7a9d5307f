// Validators and conversion of the state files' records.
#include "foundation/state_records.h"

#include "foundation/crypto.h"
#include "foundation/pairing_policy.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <set>
#include <sstream>
#include <string_view>

namespace statefile {

  namespace {

    using json = nlohmann::json;

    constexpr std::size_t max_clients = 256;
    constexpr std::size_t max_cert_chars = 65536;
    constexpr std::size_t max_uniqueid_chars = 128;
    constexpr std::size_t max_name_chars = 1024;

    const tree_t *child(const tree_t &node, const char *key) {
      const auto it = node.find(key);
      return it == node.not_found() ? nullptr : &it->second;
    }

    bool is_leaf(const tree_t &node) {
      return node.empty();
    }

    bool is_nonempty_leaf(const tree_t &node) {
      return node.empty() && !node.data().empty();
    }

    // No value of its own; children with non-empty, distinct keys.
    bool is_object_node(const tree_t &node) {
      if (!node.data().empty()) {
        return false;
      }
      std::set<std::string_view> keys;
      for (const auto &[key, value] : node) {
        if (key.empty() || !keys.insert(key).second) {
          return false;
        }
      }
      return true;
    }

    bool is_space(char c) {
      return c == ' ' || (c >= '\t' && c <= '\r');
    }

    std::string_view trimmed(std::string_view text) {
      while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
      }
      while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
      }
      return text;
    }

    bool is_boolean_text(std::string_view text) {
      text = trimmed(text);
      return text == "0" || text == "1" || text == "true" || text == "false";
    }

    bool is_integer_text(std::string_view text) {
      text = trimmed(text);
      std::int64_t value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      return !text.empty() && ec == std::errc {} && end == text.data() + text.size();
    }

    bool valid_uniqueid(const std::string &text) {
      if (text.empty() || text.size() > max_uniqueid_chars) {
        return false;
      }
      for (const char c : text) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                             c == '.' || c == '_';
        if (!allowed) {
          return false;
        }
      }
      return true;
    }

    bool valid_cert_leaf(const tree_t &node) {
      return is_leaf(node) && !node.data().empty() && node.data().size() <= max_cert_chars;
    }

    bool valid_named_device(const tree_t &device, std::set<std::string> &uuids) {
      const tree_t *uuid = child(device, "uuid");
      const tree_t *cert = child(device, "cert");
      const tree_t *name = child(device, "name");
      if (!uuid || !cert || !name) {
        return false;
      }
      if (!is_leaf(*uuid) || uuid->data().size() != 36 || !uuids.insert(uuid->data()).second) {
        return false;
      }
      if (!valid_cert_leaf(*cert)) {
        return false;
      }
      if (!is_leaf(*name) || name->data().size() > max_name_chars) {
        return false;
      }
      if (!nvhttp::pairing_policy::is_uuid_text(uuid->data())) {
        return false;
      }
      for (const char *key : {"enabled", "always_use_virtual_display", "prefer_10bit_sdr"}) {
        const tree_t *flag = child(device, key);
        if (flag && (!is_leaf(*flag) || !is_boolean_text(flag->data()))) {
          return false;
        }
      }
      return true;
    }

    bool validate_paired_state_unguarded(const tree_t &tree, bool partial_allowed) {
      if (!is_object_node(tree)) {
        return false;
      }
      int credentials = 0;
      for (const char *key : {"username", "password", "salt"}) {
        if (const tree_t *member = child(tree, key)) {
          if (!is_nonempty_leaf(*member)) {
            return false;
          }
          ++credentials;
        }
      }
      if (credentials != 0 && credentials != 3) {
        return false;
      }

      const tree_t *root = child(tree, "root");
      if (root && !is_object_node(*root)) {
        return false;
      }
      const tree_t *uniqueid = root ? child(*root, "uniqueid") : nullptr;
      if (!uniqueid) {
        if (!partial_allowed) {
          return false;
        }
        // A snapshot without the host identifier never carries paired clients.
        return !root || (!child(*root, "named_devices") && !child(*root, "devices"));
      }
      if (!is_leaf(*uniqueid) || !valid_uniqueid(uniqueid->data())) {
        return false;
      }

      std::size_t clients = 0;
      if (const tree_t *named = child(*root, "named_devices")) {
        if (!named->data().empty()) {
          return false;
        }
        std::set<std::string> uuids;
        for (const auto &[key, device] : *named) {
          if (++clients > max_clients) {
            return false;
          }
          if (!key.empty() || !is_object_node(device) || !valid_named_device(device, uuids)) {
            return false;
          }
        }
      }

      if (const tree_t *devices = child(*root, "devices")) {
        if (!devices->data().empty()) {
          return false;
        }
        for (const auto &[key, device] : *devices) {
          if (!key.empty() || !is_object_node(device)) {
            return false;
          }
          const tree_t *certs = child(device, "certs");
          if (!certs) {
            continue;
          }
          if (!certs->data().empty()) {
            return false;
          }
          for (const auto &[cert_key, cert] : *certs) {
            if (!cert_key.empty() || !valid_cert_leaf(cert)) {
              return false;
            }
            if (++clients > max_clients) {
              return false;
            }
          }
        }
      }
      return true;
    }

    // Every certificate parses, and no two are the same certificate however
    // their PEM text is laid out.
    bool certificates_parse_and_differ(const tree_t &tree) {
      const tree_t *root = child(tree, "root");
      if (!root) {
        return true;
      }
      std::set<std::string> seen;
      auto check = [&seen](const std::string &pem) {
        const auto cert = crypto::x509_from_pem(pem);
        if (!cert) {
          return false;
        }
        return seen.insert(crypto::x509_to_pem(cert.get())).second;
      };
      if (const tree_t *named = child(*root, "named_devices")) {
        for (const auto &[key, device] : *named) {
          const tree_t *cert = child(device, "cert");
          if (cert && !check(cert->data())) {
            return false;
          }
        }
      }
      if (const tree_t *devices = child(*root, "devices")) {
        for (const auto &[key, device] : *devices) {
          const tree_t *certs = child(device, "certs");
          if (!certs) {
            continue;
          }
          for (const auto &[cert_key, cert] : *certs) {
            if (!check(cert.data())) {
              return false;
            }
          }
        }
      }
      return true;
    }

    bool valid_scope(const tree_t &scope) {
      if (!is_object_node(scope)) {
        return false;
      }
      const tree_t *path = child(scope, "path");
      if (!path || !is_nonempty_leaf(*path)) {
        return false;
      }
      const tree_t *methods = child(scope, "methods");
      if (!methods || !methods->data().empty()) {
        return false;
      }
      for (const auto &[key, method] : *methods) {
        if (!key.empty() || !is_nonempty_leaf(method)) {
          return false;
        }
      }
      return true;
    }

    bool valid_token(const tree_t &token) {
      if (!is_object_node(token)) {
        return false;
      }
      const tree_t *hash = child(token, "hash");
      if (!hash || !is_nonempty_leaf(*hash)) {
        return false;
      }
      static constexpr std::array text_members {
        "username", "refresh_token_hash", "rotation_id", "user_agent", "remote_address", "device_label"
      };
      for (const char *key : text_members) {
        const tree_t *member = child(token, key);
        if (member && !is_leaf(*member)) {
          return false;
        }
      }
      for (const char *key : {"created_at", "expires_at", "refresh_expires_at", "last_seen"}) {
        const tree_t *member = child(token, key);
        if (member && (!is_leaf(*member) || !is_integer_text(member->data()))) {
          return false;
        }
      }
      if (const tree_t *remember = child(token, "remember_me")) {
        if (!is_leaf(*remember) || !is_boolean_text(remember->data())) {
          return false;
        }
      }
      if (const tree_t *scopes = child(token, "scopes")) {
        if (!scopes->data().empty()) {
          return false;
        }
        for (const auto &[key, scope] : *scopes) {
          if (!key.empty() || !valid_scope(scope)) {
            return false;
          }
        }
      }
      return true;
    }

  }  // namespace

  bool validate_paired_state(const tree_t &tree, bool partial_allowed) {
    try {
      return validate_paired_state_unguarded(tree, partial_allowed);
    } catch (...) {
      return false;
    }
  }

  bool validate_primary_state(const tree_t &tree, bool partial_allowed) {
    try {
      if (!validate_paired_state_unguarded(tree, partial_allowed)) {
        return false;
      }
      if (validate_paired_state_unguarded(tree, false)) {
        json doc;
        if (!primary_tree_to_json(tree, doc) || !nvhttp::pairing_policy::is_valid_state(doc)) {
          return false;
        }
      }
      return certificates_parse_and_differ(tree);
    } catch (...) {
      return false;
    }
  }

  bool check_primary_state_text(const std::string &text) {
    try {
      json doc = json::parse(text, nullptr, false);
      if (doc.is_discarded() || !doc.is_object()) {
        return false;
      }
      const auto root = doc.find("root");
      if (root == doc.end() || !root->is_object() || !root->contains("uniqueid")) {
        return true;
      }
      return nvhttp::pairing_policy::is_valid_state(doc);
    } catch (...) {
      return false;
    }
  }

  bool primary_tree_to_json(const tree_t &tree, json &doc) {
    try {
      std::ostringstream out;
      boost::property_tree::write_json(out, tree, true);
      doc = json::parse(out.str());
      if (!doc.is_object()) {
        return true;
      }
      const auto root = doc.find("root");
      if (root == doc.end() || !root->is_object()) {
        return true;
      }
      const auto named = root->find("named_devices");
      if (named == root->end() || !named->is_array()) {
        return true;
      }
      for (auto &device : *named) {
        if (!device.is_object()) {
          continue;
        }
        for (const char *key : {"last_seen", "paired_at"}) {
          const auto stamp = device.find(key);
          if (stamp == device.end()) {
            continue;
          }
          // Trees hold every value as text; "null" is how a null was stored.
          if (stamp->is_string() && stamp->get_ref<const std::string &>() == "null") {
            *stamp = nullptr;
          }
          if (!nvhttp::pairing_policy::normalize_last_seen(*stamp)) {
            return false;
          }
        }
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  bool validate_auxiliary_state(const tree_t &tree) {
    try {
      if (!is_object_node(tree)) {
        return false;
      }
      const tree_t *root = child(tree, "root");
      if (!root || !is_object_node(*root)) {
        return false;
      }
      for (const char *list : {"api_tokens", "session_tokens"}) {
        const tree_t *tokens = child(*root, list);
        if (!tokens) {
          continue;
        }
        if (!tokens->data().empty()) {
          return false;
        }
        for (const auto &[key, token] : *tokens) {
          if (!key.empty() || !valid_token(token)) {
            return false;
          }
        }
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  tree_t &ensure_root(tree_t &tree) {
    const auto it = tree.find("root");
    if (it != tree.not_found()) {
      return it->second;
    }
    return tree.push_back({"root", tree_t {}})->second;
  }

}  // namespace statefile
