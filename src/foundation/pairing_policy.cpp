// Validation of the paired-client state document.
#include "foundation/pairing_policy.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <set>
#include <string>

namespace nvhttp::pairing_policy {

  namespace {

    using json = nlohmann::json;

    constexpr std::size_t max_clients = 256;
    constexpr std::size_t max_cert_bytes = 65536;
    constexpr std::uint64_t max_perm = 4294967295ULL;

    bool is_hex(char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    }

    // Decimal digits only (at least one), value at most `limit`.
    bool parse_digits(std::string_view text, std::uint64_t limit, std::uint64_t &out) {
      if (text.empty()) {
        return false;
      }
      std::uint64_t value = 0;
      for (const char c : text) {
        if (c < '0' || c > '9') {
          return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (limit - digit) / 10) {
          return false;
        }
        value = value * 10 + digit;
      }
      out = value;
      return true;
    }

    bool valid_perm(const json &value) {
      if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>() <= max_perm;
      }
      if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        return v >= 0 && static_cast<std::uint64_t>(v) <= max_perm;
      }
      if (value.is_string()) {
        std::uint64_t parsed = 0;
        return parse_digits(value.get_ref<const std::string &>(), max_perm, parsed);
      }
      return false;
    }

    // A bool-like value, with integer 0/1 turned into a boolean.
    bool normalize_bool_like(json &value) {
      if (!is_bool_like(value)) {
        return false;
      }
      if (value.is_number()) {
        value = value.get<std::int64_t>() == 1;
      }
      return true;
    }

    // The empty string stands for an empty container of the given kind.
    void empty_string_to(json &value, json empty) {
      if (value.is_string() && value.get_ref<const std::string &>().empty()) {
        value = std::move(empty);
      }
    }

    bool valid_commands(json &list) {
      empty_string_to(list, json::array());
      if (!list.is_array()) {
        return false;
      }
      for (auto &entry : list) {
        if (!entry.is_object()) {
          return false;
        }
        const auto cmd = entry.find("cmd");
        if (cmd == entry.end() || !cmd->is_string()) {
          return false;
        }
        const auto elevated = entry.find("elevated");
        if (elevated != entry.end() && !normalize_bool_like(*elevated)) {
          return false;
        }
      }
      return true;
    }

    bool valid_overrides(json &overrides) {
      empty_string_to(overrides, json::object());
      if (!overrides.is_object()) {
        return false;
      }
      for (const auto &[name, value] : overrides.items()) {
        if (!name.empty() && !value.is_string()) {
          return false;
        }
      }
      return true;
    }

    bool valid_client(json &client, std::set<std::string> &uuids, std::set<std::string> &certs) {
      if (!client.is_object()) {
        return false;
      }
      const auto uuid = client.find("uuid");
      if (uuid == client.end() || !uuid->is_string() || !is_uuid_text(uuid->get_ref<const std::string &>())) {
        return false;
      }
      if (!uuids.insert(uuid->get<std::string>()).second) {
        return false;
      }
      const auto cert = client.find("cert");
      if (cert == client.end() || !cert->is_string()) {
        return false;
      }
      const auto &cert_text = cert->get_ref<const std::string &>();
      if (cert_text.empty() || cert_text.size() > max_cert_bytes || !certs.insert(cert_text).second) {
        return false;
      }
      if (const auto perm = client.find("perm"); perm != client.end() && !valid_perm(*perm)) {
        return false;
      }
      if (const auto enabled = client.find("enabled"); enabled != client.end() && !normalize_bool_like(*enabled)) {
        return false;
      }
      for (const char *name : {"last_seen", "paired_at"}) {
        if (const auto it = client.find(name); it != client.end() && !normalize_last_seen(*it)) {
          return false;
        }
      }
      static constexpr std::array text_members {
        "name", "display_mode", "hdr_profile", "output_name_override", "virtual_display_mode", "virtual_display_layout", "paired_address"
      };
      for (const char *name : text_members) {
        if (const auto it = client.find(name); it != client.end() && !it->is_string()) {
          return false;
        }
      }
      static constexpr std::array switches {
        "enable_legacy_ordering", "allow_client_commands", "always_use_virtual_display", "prefer_10bit_sdr"
      };
      for (const char *name : switches) {
        if (const auto it = client.find(name); it != client.end() && !it->is_null() && !normalize_bool_like(*it)) {
          return false;
        }
      }
      for (const char *name : {"do", "undo"}) {
        if (const auto it = client.find(name); it != client.end() && !valid_commands(*it)) {
          return false;
        }
      }
      if (const auto overrides = client.find("config_overrides"); overrides != client.end() && !valid_overrides(*overrides)) {
        return false;
      }
      return true;
    }

  }  // namespace

  bool is_uuid_text(std::string_view text) {
    if (text.size() != 36) {
      return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
      const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash_position ? text[i] != '-' : !is_hex(text[i])) {
        return false;
      }
    }
    return true;
  }

  bool is_bool_like(const json &value) {
    if (value.is_boolean()) {
      return true;
    }
    if (value.is_number_unsigned()) {
      return value.get<std::uint64_t>() <= 1;
    }
    if (value.is_number_integer()) {
      const auto v = value.get<std::int64_t>();
      return v == 0 || v == 1;
    }
    if (value.is_string()) {
      const auto &text = value.get_ref<const std::string &>();
      return text == "true" || text == "false" || text == "0" || text == "1";
    }
    return false;
  }

  bool normalize_last_seen(json &value) {
    if (value.is_null() || (value.is_number_integer() && !value.is_number_unsigned())) {
      return true;
    }
    if (value.is_number_unsigned()) {
      return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    }
    if (!value.is_string()) {
      return false;
    }
    std::string_view text = value.get_ref<const std::string &>();
    const bool negative = !text.empty() && text.front() == '-';
    if (negative) {
      text.remove_prefix(1);
    }
    if (text.size() > 1 && text.front() == '0') {
      return false;
    }
    // The magnitude of the most negative value is one more than the largest.
    const std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    if (!parse_digits(text, limit, magnitude)) {
      return false;
    }
    std::int64_t result;
    if (!negative) {
      result = static_cast<std::int64_t>(magnitude);
    } else if (magnitude == limit) {
      result = std::numeric_limits<std::int64_t>::min();
    } else {
      result = -static_cast<std::int64_t>(magnitude);
    }
    value = result;
    return true;
  }

  bool is_valid_state(json &doc) {
    if (!doc.is_object()) {
      return false;
    }
    const auto root_it = doc.find("root");
    if (root_it == doc.end() || !root_it->is_object()) {
      return false;
    }
    json &root = *root_it;
    const auto uniqueid = root.find("uniqueid");
    if (uniqueid == root.end() || !uniqueid->is_string() || !is_uuid_text(uniqueid->get_ref<const std::string &>())) {
      return false;
    }
    for (const char *name : {"remote_display_layout", "last_notified_version"}) {
      if (const auto it = root.find(name); it != root.end() && !it->is_string()) {
        return false;
      }
    }

    std::set<std::string> uuids;
    std::set<std::string> certs;
    std::size_t clients = 0;
    if (const auto named = root.find("named_devices"); named != root.end()) {
      empty_string_to(*named, json::array());
      if (!named->is_array() || named->size() > max_clients) {
        return false;
      }
      for (auto &client : *named) {
        if (!valid_client(client, uuids, certs)) {
          return false;
        }
      }
      clients = named->size();
    }

    if (const auto devices = root.find("devices"); devices != root.end()) {
      empty_string_to(*devices, json::array());
      if (!devices->is_array()) {
        return false;
      }
      for (auto &device : *devices) {
        if (!device.is_object()) {
          return false;
        }
        const auto legacy = device.find("certs");
        if (legacy == device.end()) {
          continue;
        }
        empty_string_to(*legacy, json::array());
        if (!legacy->is_array()) {
          return false;
        }
        for (const auto &cert : *legacy) {
          if (!cert.is_string()) {
            return false;
          }
          const auto &text = cert.get_ref<const std::string &>();
          if (text.empty() || text.size() > max_cert_bytes || !certs.insert(text).second) {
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

}  // namespace nvhttp::pairing_policy
