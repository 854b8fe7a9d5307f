// Application ids and their aliases.
#include "proc/app_ids.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include <boost/algorithm/string/trim.hpp>
#include <boost/property_tree/ptree.hpp>

#include "foundation/logging.h"
#include "foundation/statefile.h"
#include "foundation/utility.h"
#include "proc/images.h"

namespace proc {

  namespace {

    bool is_default_image(const std::string &resolved) {
      return resolved == default_image_path();
    }

    // The name's companion for an entry without uuid: the image's digest,
    // or its path when no digest can be had; nothing for the default image.
    std::string image_identity(const std::string &image_path, bool warn) {
      auto resolved = resolve_app_image(image_path);
      if (is_default_image(resolved)) {
        return {};
      }
      if (auto digest = image_sha256(resolved)) {
        return *digest;
      }
      if (warn) {
        QM_LOG(warning) << "Failed to compute SHA256 for image [" << resolved << "], falling back to path for app ID hash";
      }
      return resolved;
    }

  }  // namespace

  namespace catalog {

    std::vector<app_identity_t> identities_of(const std::vector<ctx_t> &apps) {
      std::vector<app_identity_t> identities;
      identities.reserve(apps.size());
      for (const auto &app : apps) {
        identities.push_back({app.name, app.uuid, app.art_version, app.id, app.id_aliases});
      }
      return identities;
    }

    std::pair<std::string, std::string> crc_app_ids(const std::string &name, const std::string &uuid, const std::string &extra,
                                                    std::int64_t index) {
      std::vector<std::string> parts;
      if (!uuid.empty()) {
        parts.push_back(uuid);
      } else {
        parts.push_back(name);
        if (!extra.empty()) {
          parts.push_back(extra);
        }
      }
      return {hash_parts_to_id(parts, index, true), hash_parts_to_id(parts, index, false)};
    }

    std::pair<std::string, std::string> crc_versioned_app_ids(const std::string &uuid, const std::string &art_version,
                                                              std::int64_t index) {
      const std::vector<std::string> parts {uuid, "\n", art_version};
      return {hash_parts_to_id(parts, index, true), hash_parts_to_id(parts, index, false)};
    }

  }  // namespace catalog

  std::string hash_parts_to_id(const std::vector<std::string> &parts, std::int64_t index, bool append_index) {
    std::string data;
    for (const auto &part : parts) {
      data += part;
    }
    if (append_index) {
      data += std::to_string(index);
    }
    auto value = static_cast<std::int32_t>(util::crc32(data));
    // The most negative value cannot be negated and keeps its sign.
    if (value < 0 && value != std::numeric_limits<std::int32_t>::min()) {
      value = -value;
    }
    return std::to_string(value);
  }

  std::pair<std::string, std::string> app_id_hash(const std::string &name, const std::string &uuid, const std::string &image_path,
                                                  std::int64_t index) {
    return catalog::crc_app_ids(name, uuid, uuid.empty() ? image_identity(image_path, true) : std::string {}, index);
  }

  void assign_app_identity(ctx_t &app, const std::string &name, std::int64_t index, std::set<std::string> &given_ids,
                           catalog::app_id_alias_map_t &aliases, std::set<std::string> &seen_uuids, bool &changed) {
    if (app.uuid.empty()) {
      auto [indexed, plain] = catalog::crc_app_ids(name, {}, image_identity(app.image_path, false), index);
      app.id = given_ids.contains(plain) ? indexed : plain;
      app.art_version.clear();
      app.id_aliases.clear();
      given_ids.insert(app.id);
      return;
    }

    // The art version: a client caching art by id must see a new id when
    // the art changes.
    auto resolved = resolve_app_image(app.image_path);
    std::string art_version;
    if (is_default_image(resolved)) {
      art_version = "default";
    } else if (auto digest = image_sha256(resolved)) {
      art_version = "sha256:" + *digest;
    } else {
      QM_LOG(warning) << "Failed to compute SHA256 for image [" << resolved << "], falling back to path for app art version";
      art_version = "path:" + resolved;
    }
    auto [indexed, plain] = catalog::crc_app_ids(name, app.uuid, {}, index);
    auto [indexed_versioned, versioned] = catalog::crc_versioned_app_ids(app.uuid, art_version, index);
    seen_uuids.insert(app.uuid);

    auto [it, inserted] = aliases.try_emplace(app.uuid);
    auto &record = it->second;
    if (inserted) {
      record.current_id = plain;
      record.cover_fingerprint = art_version;
      changed = true;
    }
    if (record.current_id.empty()) {
      record.current_id = plain;
      changed = true;
    }
    if (record.cover_fingerprint.empty()) {
      record.cover_fingerprint = art_version;
      changed = true;
    }
    if (record.cover_fingerprint != art_version || record.current_id == plain) {
      auto old_id = record.current_id;
      record.current_id = given_ids.contains(versioned) ? indexed_versioned : versioned;
      record.cover_fingerprint = art_version;
      if (!old_id.empty() && old_id != record.current_id) {
        record.aliases.insert(old_id);
      }
      if (plain != record.current_id) {
        record.aliases.insert(plain);
      }
      changed = true;
    }
    if (given_ids.contains(record.current_id)) {
      record.current_id = given_ids.contains(indexed_versioned) ? indexed : indexed_versioned;
      changed = true;
    }

    app.id = record.current_id;
    app.art_version = art_version;
    app.id_aliases.assign(record.aliases.begin(), record.aliases.end());
    given_ids.insert(app.id);
  }

  catalog::app_id_alias_map_t load_app_id_aliases() {
    statefile::migrate_auxiliary_state_once();
    const statefile::state_lock_t state;
    const auto &paths = state.paths();
    const std::string &target = paths.auxiliary.empty() ? paths.primary : paths.auxiliary;
    catalog::app_id_alias_map_t aliases;
    if (target.empty()) {
      return aliases;
    }

    statefile::tree_t tree;
    if (!statefile::load_state_for_update(paths, target, tree)) {
      QM_LOG(warning) << "Unable to load state file for app ID aliases; using in-memory app IDs for this refresh.";
      return aliases;
    }
    auto records = tree.get_child_optional("root.app_id_aliases");
    if (!records) {
      return aliases;
    }
    for (const auto &[uuid, node] : *records) {
      if (uuid.empty()) {
        continue;
      }
      catalog::app_id_alias_t record;
      record.current_id = node.get<std::string>("current_id", "");
      record.cover_fingerprint = node.get<std::string>("cover_fingerprint", "");
      if (auto list = node.get_child_optional("aliases")) {
        for (const auto &[key, value] : *list) {
          auto alias = boost::algorithm::trim_copy(value.get_value<std::string>());
          if (!alias.empty()) {
            record.aliases.insert(std::move(alias));
          }
        }
      }
      // The first record of a uuid wins; one without an id says nothing.
      if (!record.current_id.empty()) {
        aliases.try_emplace(uuid, std::move(record));
      }
    }
    return aliases;
  }

  void reconcile_app_identities(std::vector<ctx_t> &apps, catalog::app_id_alias_map_t &aliases,
                                const std::set<std::string> &seen_uuids, bool &changed) {
    auto identities = catalog::identities_of(apps);

    for (auto it = aliases.begin(); it != aliases.end();) {
      if (seen_uuids.contains(it->first)) {
        ++it;
      } else {
        it = aliases.erase(it);
        changed = true;
      }
    }

    std::set<std::string> current_ids;
    std::map<std::string, int> counts;
    for (const auto &identity : identities) {
      current_ids.insert(identity.id);
      for (const auto &alias : identity.id_aliases) {
        ++counts[alias];
      }
    }

    // An alias that is some entry's id, or that two entries list, would make
    // a lookup ambiguous.
    for (auto &identity : identities) {
      if (identity.uuid.empty()) {
        continue;
      }
      std::vector<std::string> kept;
      std::set<std::string> passed;
      for (const auto &alias : identity.id_aliases) {
        if (alias.empty() || alias == identity.id) {
          changed = true;
          continue;
        }
        if (!passed.insert(alias).second || current_ids.contains(alias) || counts[alias] > 1) {
          changed = true;
          continue;
        }
        kept.push_back(alias);
      }
      identity.id_aliases = kept;
      auto &record = aliases[identity.uuid];
      record.current_id = identity.id;
      record.cover_fingerprint = identity.art_version;
      record.aliases = std::set<std::string>(kept.begin(), kept.end());
    }

    for (std::size_t i = 0; i < apps.size(); ++i) {
      apps[i].id_aliases = std::move(identities[i].id_aliases);
    }
  }

}  // namespace proc
