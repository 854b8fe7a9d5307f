// Application ids: CRC-32 of an entry's identity, moved to a new id when its
// box art changes, with the earlier ids kept as aliases in the state file.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "proc/app_record.h"

namespace proc {

  // CRC-32 of the parts joined (and of the index's decimal text after them
  // when `append_index`), as a non-negative decimal id.
  std::string hash_parts_to_id(const std::vector<std::string> &parts, std::int64_t index, bool append_index);

  namespace catalog {

    // (id with the index appended, id without): of the uuid, or of the name
    // followed by `extra` when there is no uuid.
    std::pair<std::string, std::string> crc_app_ids(const std::string &name, const std::string &uuid, const std::string &extra,
                                                    std::int64_t index);

    // (with index, without) of the uuid and the art version.
    std::pair<std::string, std::string> crc_versioned_app_ids(const std::string &uuid, const std::string &art_version,
                                                              std::int64_t index);

  }  // namespace catalog

  // The id pair of an entry that takes no part in aliasing (the built-in
  // entries): without a uuid the image's digest (or path) joins the name.
  std::pair<std::string, std::string> app_id_hash(const std::string &name, const std::string &uuid, const std::string &image_path,
                                                  std::int64_t index);

  // Gives `app` its id, art version and aliases, keeping the alias map in
  // step; `changed` is set when the map changed. Adds the id to `given_ids`
  // and the uuid to `seen_uuids`.
  void assign_app_identity(ctx_t &app, const std::string &name, std::int64_t index, std::set<std::string> &given_ids,
                           catalog::app_id_alias_map_t &aliases, std::set<std::string> &seen_uuids, bool &changed);

  // The alias map of the state file; empty when there is none or it cannot
  // be loaded.
  catalog::app_id_alias_map_t load_app_id_aliases();

  // Drops aliases that would make a lookup ambiguous, records every entry's
  // id in the map and forgets uuids that are no longer listed.
  void reconcile_app_identities(std::vector<ctx_t> &apps, catalog::app_id_alias_map_t &aliases,
                                const std::set<std::string> &seen_uuids, bool &changed);

}  // namespace proc
