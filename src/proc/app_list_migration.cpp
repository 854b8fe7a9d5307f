// Version 1 to version 2 of the application list, and inserting or
// replacing one entry of the document by its uuid.
#include "proc/app_list.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "foundation/crypto.h"
#include "foundation/logging.h"
#include "foundation/utility.h"

namespace proc {

  using json = nlohmann::json;

  namespace {

    std::string new_uuid() {
      return uuid::uuid_t::generate().to_string();
    }

    bool is_empty_value(const json &value) {
      return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
    }

    bool truthy_word(const std::string &word) {
      auto folded = util::to_lower(word);
      return folded == "true" || folded == "on" || folded == "yes";
    }

    // A version 1 value of a boolean key, by its kind.
    bool v1_boolean(const json &value) {
      switch (value.type()) {
        case json::value_t::boolean:
          return value.get<bool>();
        case json::value_t::string:
          return truthy_word(value.get<std::string>());
        case json::value_t::number_integer:
          return value.get<std::int64_t>() != 0;
        case json::value_t::number_unsigned:
          return value.get<std::uint64_t>() != 0;
        case json::value_t::number_float:
          return value.get<double>() != 0.0;  // NaN compares unequal: true
        case json::value_t::object:
          return !value.empty();
        case json::value_t::array:
          return !value.empty() && value.front().is_string() && truthy_word(value.front().get<std::string>());
        default:
          return false;
      }
    }

    // The decimal integer at the start of the text, as std::stoi reads it.
    int leading_integer(const std::string &text) {
      return std::stoi(text);
    }

    constexpr const char *boolean_keys[] {
      "allow-client-commands", "exclude-global-prep-cmd", "elevated", "auto-detach", "wait-all",
      "prefer-10bit-sdr", "use-app-identity", "per-client-app-identity", "virtual-display",
    };
    constexpr const char *integer_keys[] {"exit-timeout", "scale-factor"};

  }  // namespace

  void upsert_app_entry(json &doc, json *entry) {
    std::optional<std::string> target;
    if (entry) {
      if (auto it = entry->find("uuid"); it != entry->end() && it->is_string() && !it->get<std::string>().empty()) {
        target = it->get<std::string>();
      } else {
        target = new_uuid();
        (*entry)["uuid"] = *target;
      }
      if (entry->is_object()) {
        if (auto it = entry->find("prep-cmd"); it != entry->end() && is_empty_value(*it)) {
          entry->erase(it);
        }
        if (auto it = entry->find("detached"); it != entry->end() && is_empty_value(*it)) {
          entry->erase(it);
        }
        entry->erase("launching");
        entry->erase("index");
      }
    }

    json apps = json::array();
    if (auto it = doc.find("apps"); it != doc.end() && it->is_array()) {
      for (auto &element : *it) {
        if (element.is_object() && element.contains("uuid") && !element["uuid"].get<std::string>().empty()) {
          if (target && element["uuid"].get<std::string>() == *target) {
            apps.push_back(*entry);
            target.reset();
          } else {
            apps.push_back(element);
          }
          continue;
        }
        if (element.is_null()) {
          element = json::object();
        }
        element["uuid"] = new_uuid();
        element.erase("launching");
        apps.push_back(element);
      }
    }
    if (target) {
      apps.push_back(*entry);
    }
    doc["apps"] = std::move(apps);
  }

  void migrate_apps_v1_to_v2(json &doc) {
    if (doc.is_object() && doc.contains("version")) {
      try {
        if (detail::version_above_one(doc["version"])) {
          return;
        }
      } catch (const std::exception &e) {
        QM_LOG(info) << "Cannot parse apps.json version, treating as v1: " << e.what();
      }
    }
    QM_LOG(info) << "Migrating app list from v1 to v2...";
    upsert_app_entry(doc, nullptr);
    for (auto &entry : doc["apps"]) {
      if (!entry.is_object()) {
        continue;
      }
      for (const char *key : boolean_keys) {
        if (auto it = entry.find(key); it != entry.end()) {
          *it = v1_boolean(*it);
        }
      }
      for (const char *key : integer_keys) {
        if (auto it = entry.find(key); it != entry.end() && it->is_string()) {
          *it = leading_integer(it->get<std::string>());
        }
      }
      if (auto commands = entry.find("prep-cmd"); commands != entry.end() && commands->is_array()) {
        for (auto &command : *commands) {
          if (!command.is_object()) {
            continue;
          }
          if (auto it = command.find("elevated"); it != command.end() && it->is_string()) {
            *it = it->get<std::string>() == "true";
          }
        }
      }
    }
    doc["version"] = 2;
    QM_LOG(info) << "Migrated app list from v1 to v2.";
  }

}  // namespace proc
