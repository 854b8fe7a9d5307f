// The console's application list endpoints: listing (with the stored file
// normalised on the way), saving one application, reordering, deleting,
// purging the automatically synchronised entries and closing the running
// application. The document-level steps are plain functions over the parsed
// list so that their rules can be checked without a server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "confighttp/responses.h"

namespace confighttp {

  void GetApps(response_ptr response, request_ptr request);
  void SaveApp(response_ptr response, request_ptr request);
  void ReorderApps(response_ptr response, request_ptr request);
  void DeleteApp(response_ptr response, request_ptr request);
  void purgeAutoSyncedApps(response_ptr response, request_ptr request);
  void CloseApp(response_ptr response, request_ptr request);

  // The stored members' clean-up of a listing: the two remote-session
  // entries, string booleans and integers, lossless-scaling profiles, the
  // commands' "elevated" and missing uuids. True when a stored member
  // changed. An entry that cannot be cleaned up (no object, an integer
  // member out of range) is left as stored, logged, and its position added
  // to `skipped`: one bad entry never fails the whole list.
  bool normalize_app_document(nlohmann::json &doc, std::vector<std::size_t> *skipped = nullptr);

  // An integer member's value: a number within the signed 32-bit range
  // (fractions cut off), or a text read as std::stoi reads it; nothing when
  // it is neither.
  std::optional<std::int32_t> app_integer(const nlohmann::json &value);

  // The refusal text of a saved application whose integer members are out
  // of range or no numbers; empty when they are fine.
  std::string check_app_numbers(const nlohmann::json &app);

  // The refusal text of a saved application whose cover ("image-path",
  // when it differs from the one stored for it in `doc`) is a web address,
  // no PNG picture by its name or by the file it names, or names no file
  // where the host looks for covers; empty when it is fine.
  std::string check_app_cover(const nlohmann::json &doc, const nlohmann::json &app);

  // The refusal text of a saved application whose working folder
  // ("working-dir", when it differs from the one stored in `doc`; a
  // relative one taken from proc::working_folder_base) is a folder the host
  // cannot start a command in; empty when it is fine, when it names an
  // environment variable (known only at the launch), and on a machine host,
  // which does not apply the folder.
  std::string check_app_working_dir(const nlohmann::json &doc, const nlohmann::json &app);

  // The refusal text of a saved application with a command line (its
  // command, a detached one, a half of a prepare or state command) whose
  // quotes the host splits otherwise than a person reads them (one kind
  // inside the other), saying how to write it; empty when they are fine.
  // A command stored already for the entry in `doc` passes as it is.
  std::string check_app_commands(const nlohmann::json &doc, const nlohmann::json &app);

  // The save of one application into the parsed list (after the uuid merge):
  // throws std::invalid_argument with the refusal's text for a frame
  // generation fix. `index` is the position the console sent (-1: none);
  // a new application is placed there (and the order becomes the user's),
  // one already stored keeps its place.
  void merge_saved_app(nlohmann::json &doc, nlohmann::json app, int index);

  // Puts doc["apps"] in the order of `order` (a JSON value from the body)
  // and records it as the user's; throws std::runtime_error with the
  // refusal texts.
  void reorder_app_document(nlohmann::json &doc, const nlohmann::json &order_body, const std::string &path);

  // What a delete request names.
  struct delete_target_t {
    std::optional<std::string> uuid;  // from the body ("" included)
    std::optional<std::size_t> position;  // from the body
    std::string path_id;  // from the route (empty on POST)
  };

  // Outcome of a delete on the parsed list: empty on success (doc changed),
  // else the refusal text.
  std::string delete_from_app_document(nlohmann::json &doc, const delete_target_t &target);

  // Drops the "playnite-managed": "auto" entries; the number dropped.
  std::int64_t purge_auto_synced(nlohmann::json &doc);

}  // namespace confighttp
