// The console's configuration endpoints: the stored file as JSON, a whole
// save and a patch with the decision when the change takes effect (now,
// after the running streams, or at the next start), what the running host
// uses where that differs from the file, and what the host is: metadata,
// interface language and machine description.
#pragma once

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config_file.h"
#include "config/hot_reload.h"
#include "confighttp/responses.h"

namespace confighttp {

  void GetConfig(response_ptr response, request_ptr request);
  void GetRunningConfig(response_ptr response, request_ptr request);
  void SaveConfig(response_ptr response, request_ptr request);
  void PatchConfig(response_ptr response, request_ptr request);
  void GetMetadata(response_ptr response, request_ptr request);
  void GetLocale(response_ptr response, request_ptr request);
  void GetHostInfo(response_ptr response, request_ptr request);

  using changed_keys_t = std::set<std::string>;

  // True for a non-empty set whose every name may change while streams run.
  bool changes_are_live_safe(const changed_keys_t &keys);

  // The value text of one option line: a string as is, anything else as its
  // compact JSON text.
  std::string config_value_text(const nlohmann::json &value);

  // Why the metadata's virtual display is not ready ("" when it is).
  const char *virtual_display_reason(bool capable, bool driver_ready);

  // The file text of a save (members in key order; null and "" left out)
  // and its changed-key set. Throws std::invalid_argument for a body that is
  // not an object, a name outside [A-Za-z0-9_] or a value with a control
  // character.
  std::string config_text_for_save(const nlohmann::json &body, changed_keys_t &keys);

  // The files the host keeps (its identity, state, credentials and
  // application list) whose paths a whole save leaves out while the stored
  // file (`stored`) names them: name to stored path. A save keeps those
  // lines, so that a script or a restored backup written without them does
  // not switch the host to files without its clients, applications or
  // password; an option sent empty is a change to its default.
  nlohmann::json kept_file_options(const nlohmann::json &body, const config::vars_t &stored);

  // The patch applied to the parsed file (after the adapter rule); throws
  // like config_text_for_save. The caller writes the map's lines.
  void apply_config_patch(config::vars_t &vars, nlohmann::json patch, changed_keys_t &keys);

  // "name = value\n" per entry, in the map's order.
  std::string config_text_of(const config::vars_t &vars);

  enum class apply_outcome_e {
    applied_now,
    deferred,
    restart_required,
    // Nothing left to apply: only options read at start, each put back to
    // the value in use, and state files, which the save put in force.
    in_force,
  };

  // One of the options the host reads only at its start: its addresses and
  // ports, identity, log and the services started once. The start-up
  // switches (the PIN reader, UPnP) and the update check's schedule (armed
  // once at start, its next wait read only when the current one ends) are
  // among them. The state files and the credentials file are not: a save
  // moves them at once.
  bool is_restart_bound(std::string_view name);

  // Those options, in no particular order.
  std::vector<std::string_view> restart_bound_option_names();

  // The state files ("file_state", "kestrabel_file_state") and the
  // credentials file: a save puts them in force itself, at once
  // (carry_saved_paths), and needs no reload or restart for them.
  bool is_put_in_force_by_save(std::string_view name);

  // The answer of GET /api/config/running without its "instance": per
  // option, the text the running host uses where it differs from the saved
  // file ("" for not set, its default); and the options read only at start
  // whose next start would take another value than this one took (the saved
  // file under the command line), so a restart is owed.
  nlohmann::json running_config_answer(const config::vars_t &saved, const config::vars_t &command_line, const config::taken_options_t &taken);

  // The options read only at start whose next start (the saved file under
  // the command line) would take another value than this one took, each
  // compared as the option table resolves it: an unset option and its
  // default, or a relative path and the one it names, are no change.
  std::vector<std::string> restart_pending_options(const config::vars_t &saved, const config::vars_t &command_line,
                                                   const config::taken_options_t &taken);

  // What a change of these keys needs; `streaming` tells whether a stream or
  // preview runs (asked only when it matters).
  template<class Streaming>
  apply_outcome_e decide_apply(const changed_keys_t &keys, Streaming &&streaming) {
    for (const auto &key : keys) {
      if (is_restart_bound(key)) {
        return apply_outcome_e::restart_required;
      }
    }
    if (changes_are_live_safe(keys)) {
      return apply_outcome_e::applied_now;
    }
    return streaming() ? apply_outcome_e::deferred : apply_outcome_e::applied_now;
  }

  // The decision of a written save, with `pending` the file's
  // restart_pending_options: a restart only when a changed option read at
  // start is among them; nothing to do when the change was only such options
  // put back to the values in use and state files; else decide_apply on the
  // other keys.
  template<class Streaming>
  apply_outcome_e decide_saved_apply(const changed_keys_t &keys, const std::vector<std::string> &pending, Streaming &&streaming) {
    changed_keys_t others;
    for (const auto &key : keys) {
      if (is_put_in_force_by_save(key)) {
        continue;
      }
      if (!is_restart_bound(key)) {
        others.insert(key);
      } else if (std::find(pending.begin(), pending.end(), key) != pending.end()) {
        return apply_outcome_e::restart_required;
      }
    }
    if (others.empty() && !keys.empty()) {
      return apply_outcome_e::in_force;
    }
    return decide_apply(others, std::forward<Streaming>(streaming));
  }

}  // namespace confighttp
