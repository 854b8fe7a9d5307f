// The application list file apps.json: reading it into records (with its
// environment, the built-in entries and the fallback entry), migrating a
// version 1 list, and inserting or replacing one entry of the document.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "proc/app_record.h"
#include "proc/environment.h"

namespace proc {

  // What one read of the list gives: the records in file order followed by
  // the built-in entries, and the launch environment.
  struct app_list_t {
    std::vector<ctx_t> apps;
    environment_t env;
  };

  // Reads file_apps (migrating and writing it back when it is version 1).
  // Never fails: an unusable file gives the built-in entries, with the
  // fallback Desktop entry after an entry-level failure. Sets the
  // published ids below.
  app_list_t parse();

  // `$(NAME)` replaced by the variable of `env` (an absent one is added
  // empty), "$$" by "$". Throws std::out_of_range "Missing closing bracket
  // ')'" for an unclosed reference.
  std::string expand_env(const std::string &text, environment_t &env);

  // Migrates a document without "version" or with version 1 or less, and
  // writes it back to file_apps indented by four spaces.
  void migrate_if_needed(nlohmann::json &doc);

  // Fills the options whose keys are present in `value` (an object).
  void read_lossless_scaling_options(const nlohmann::json &value, lossless_scaling_profile_t &options);

  // Gives every entry of doc["apps"] a uuid; with `entry`, replaces the
  // first entry of the same uuid by it, or appends it (the transient keys
  // "launching" and "index" and empty "prep-cmd" / "detached" removed).
  void upsert_app_entry(nlohmann::json &doc, nlohmann::json *entry);

  // Converts a version 1 document to version 2 in place (uuids, booleans
  // and integers written as such).
  void migrate_apps_v1_to_v2(nlohmann::json &doc);

  // The options an application entry's "config-overrides" may set; other
  // names are refused with a warning when the list is read.
  bool entry_override_allowed(const std::string &name);

  // Numbers of the ids of the built-in "Terminate" and "Remote Input"
  // entries, as the last read of the list gave them (0 when none).
  extern std::atomic<std::int32_t> terminate_app_id;
  extern std::atomic<std::int32_t> input_only_app_id;

  namespace detail {

    // Numeric value of an id text; 0 when empty or not a number.
    std::int32_t id_number(const std::string &id);

    // Whether a document's "version" is above 1, without converting a number
    // that does not fit; a value that is not a number is the JSON library's
    // type error.
    bool version_above_one(const nlohmann::json &version);

  }  // namespace detail

}  // namespace proc
