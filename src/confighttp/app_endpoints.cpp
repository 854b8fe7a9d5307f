// The console's application list endpoints.
#include "confighttp/app_endpoints.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>
#include <set>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <utility>

#include "config/records/config.h"
#include "confighttp/app_launch_endpoints.h"
#include "confighttp/auth.h"
#include "confighttp/cover_endpoints.h"
#include "confighttp/detail/apps_file.h"
#include "confighttp/detail/entry_checks.h"
#include "confighttp/json_fields.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"
#include "foundation/crypto.h"
#include "nvhttp/pairing_state.h"
#include "nvhttp/virtual_apps.h"
#include "platform/linux/contained_paths.h"
#include "proc/app_list.h"
#include "proc/images.h"
#include "proc/proc.h"

namespace confighttp {

  namespace {

    using json = nlohmann::json;

    constexpr std::array app_bool_members {
      "exclude-global-prep-cmd", "exclude-global-state-cmd", "elevated", "auto-detach", "wait-all", "terminate-on-pause",
      "virtual-display", "allow-client-commands", "use-app-identity", "per-client-app-identity", "prefer-10bit-sdr",
      "gen1-framegen-fix", "gen2-framegen-fix", "dlss-framegen-capture-fix", "lossless-scaling-enabled",
      "lossless-scaling-framegen", "lossless-scaling-legacy-auto-detect",
    };

    constexpr std::array app_int_members {
      "exit-timeout", "lossless-scaling-target-fps", "lossless-scaling-rtss-limit", "scale-factor", "lossless-scaling-launch-delay",
    };

    // The two remote-session entries the list always shows, Remote Input first.
    constexpr std::array<std::uint8_t, 2> listed_remote_kinds {6, 5};

    std::string fresh_uuid() {
      return uuid::uuid_t::generate().to_string();
    }

    std::string remote_cover_path(std::uint8_t kind) {
      return "remote-session/" + std::string {nvhttp::virtual_app_box_art(kind)};
    }

    std::string string_member(const json &value, const char *key) {
      if (!value.is_object()) {
        return {};
      }
      auto it = value.find(key);
      return it != value.end() && it->is_string() ? it->get<std::string>() : std::string {};
    }

    // The elevated flags of a command list (array, or object of commands).
    bool normalize_command_flags(json &commands) {
      if (!commands.is_array() && !commands.is_object()) {
        return false;
      }
      bool changed = false;
      for (auto &item : commands) {
        if (!item.is_object()) {
          continue;
        }
        auto it = item.find("elevated");
        if (it != item.end() && it->is_string()) {
          *it = it->get_ref<const std::string &>() == "true";
          changed = true;
        }
      }
      return changed;
    }

    // A write that did not reach the disk: the caller answers 500 and the
    // old list stays in force.
    void answer_write_failure(const response_ptr &response, const char *handler) {
      QM_LOG(error) << handler << ": the application list could not be written";
      json_error(response, 500, "Failed to save the application list");
    }

    // Writes the reordered or reduced list and has the manager read it again.
    bool write_apps_document(const std::string &path, const json &doc) {
      const auto text = proc::app_list_text(doc);
      if (!text || file_handler::write_file_atomic(path, *text) != 0) {
        return false;
      }
      proc::refresh(false);
      return true;
    }

    // "scheme://...": a web address rather than a file's path.
    bool looks_like_url(const std::string &text) {
      const auto colon = text.find("://");
      if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0]))) {
        return false;
      }
      return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), [](unsigned char c) {
        return std::isalnum(c) || c == '+' || c == '-' || c == '.';
      });
    }

    std::string current_app_uuid() {
      std::lock_guard lock {proc::proc_mutex};
      return proc::proc.running_app_id.load() > 0 ? proc::proc.running_app.uuid : std::string {};
    }

  }  // namespace

  bool normalize_app_document(json &doc, std::vector<std::size_t> *skipped) {
    if (!doc.contains("apps") || !doc["apps"].is_array()) {
      doc["apps"] = json::array();
    }
    auto &apps = doc["apps"];
    bool changed = false;
    for (const auto kind : listed_remote_kinds) {
      const auto app = nvhttp::make_virtual_app(kind);
      if (auto found = find_app_index_by_uuid(apps, app.uuid)) {
        auto &entry = apps[*found];
        if (entry.value("name", std::string {}) != app.title) {
          entry["name"] = app.title;
          changed = true;
        }
        if (string_member(entry, "image-path").empty()) {
          entry["image-path"] = remote_cover_path(kind);
          changed = true;
        }
      } else {
        apps.push_back({{"name", app.title}, {"uuid", app.uuid}, {"image-path", remote_cover_path(kind)}});
        changed = true;
      }
    }
    for (std::size_t i = 0; i < apps.size(); ++i) {
      // Worked on a copy: an entry that cannot be cleaned up stays as
      // stored, and only it is left out of the listing.
      json entry = apps[i];
      bool entry_changed = false;
      try {
        if (!entry.is_object() && !entry.is_null()) {
          throw std::invalid_argument("not an object");
        }
        for (const char *key : app_bool_members) {
          if (entry.contains(key) && entry[key].is_string()) {
            entry[key] = entry[key].get_ref<const std::string &>() == "true";
            entry_changed = true;
          }
        }
        for (const char *key : app_int_members) {
          if (entry.contains(key) && entry[key].is_string()) {
            const auto value = app_integer(entry[key]);
            if (!value) {
              throw std::out_of_range(std::string {"\""} + key + "\" is no whole number in range");
            }
            entry[key] = *value;
            entry_changed = true;
          }
        }
        for (const char *key : {"lossless-scaling-recommended", "lossless-scaling-custom"}) {
          if (entry.contains(key) && normalize_lossless_scaling_fields(entry[key])) {
            entry_changed = true;
          }
        }
        for (const char *key : {"prep-cmd", "state-cmd"}) {
          if (entry.contains(key) && normalize_command_flags(entry[key])) {
            entry_changed = true;
          }
        }
        const bool missing_uuid = !entry.contains("uuid") || entry["uuid"].is_null() ||
                                  (entry["uuid"].is_string() && entry["uuid"].get_ref<const std::string &>().empty());
        if (missing_uuid) {
          entry["uuid"] = fresh_uuid();
          entry_changed = true;
        }
      } catch (const std::exception &e) {
        QM_LOG(warning) << "Application list: skipping entry " << i << " ('" << escape_for_log(string_member(apps[i], "name")) << "', uuid '"
                        << escape_for_log(string_member(apps[i], "uuid")) << "'): " << e.what();
        if (skipped) {
          skipped->push_back(i);
        }
        continue;
      }
      if (entry_changed) {
        apps[i] = std::move(entry);
        changed = true;
      }
    }
    return changed;
  }

  std::optional<std::int32_t> app_integer(const json &value) {
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    if (value.is_number_unsigned()) {
      return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(high) ? std::optional {static_cast<std::int32_t>(value.get<std::uint64_t>())}
                                                                          : std::nullopt;
    }
    if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      return number >= low && number <= high ? std::optional {static_cast<std::int32_t>(number)} : std::nullopt;
    }
    if (value.is_number_float()) {
      const double number = std::trunc(value.get<double>());
      return std::isfinite(number) && number >= static_cast<double>(low) && number <= static_cast<double>(high)
               ? std::optional {static_cast<std::int32_t>(number)}
               : std::nullopt;
    }
    if (!value.is_string()) {
      return std::nullopt;
    }
    // As std::stoi reads it: leading blanks and a sign, trailing text ignored.
    const auto &text = value.get_ref<const std::string &>();
    std::size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) {
      ++at;
    }
    if (at < text.size() && text[at] == '+') {
      ++at;
      if (at < text.size() && text[at] == '-') {
        return std::nullopt;
      }
    }
    std::int32_t number = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), number);
    if (ec != std::errc {} || end == text.data() + at) {
      return std::nullopt;
    }
    return number;
  }

  std::string check_app_numbers(const json &app) {
    if (!app.is_object()) {
      return {};
    }
    for (const char *key : app_int_members) {
      if (auto it = app.find(key); it != app.end() && !it->is_null() && !app_integer(*it)) {
        return std::string {"\""} + key + "\" must be a whole number from -2147483648 to 2147483647";
      }
    }
    return {};
  }

  std::string check_app_cover(const json &doc, const json &app) {
    const auto path = string_member(app, "image-path");
    if (path.empty()) {
      return {};
    }
    if (doc.is_object() && doc.contains("apps")) {
      if (const auto found = find_app_index_by_uuid(doc["apps"], string_member(app, "uuid"))) {
        if (string_member(doc["apps"][*found], "image-path") == path) {
          return {};  // unchanged: what was stored stays as it was
        }
      }
    }
    // The host reads covers from its own files only; a web address would be
    // looked for as a file and the placeholder shown.
    if (looks_like_url(path)) {
      return "The cover path must be a file on the host: '" + path +
             "' is a web address, which the host does not download. Save the picture on the host and give its path, or pick a PNG from "
             "this device.";
    }
    const auto refusal = "The cover must be a PNG picture: '" + path + "' is not one.";
    // Where the clients' box art lookup reads it (proc::resolve_app_image).
    auto extension = std::filesystem::path {path}.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    if (extension != ".png") {
      return refusal;
    }
    for (const auto &candidate : {platf::join_path_string(proc::shared_data_dir(), path), path}) {
      if (const auto header = proc::read_image_header(candidate)) {
        return header->starts_with(std::string_view {"\x89PNG\r\n\x1a\n", 8}) ? std::string {} : refusal;
      }
    }
    if (!cover_path_names_file(path)) {
      return "The cover '" + path + "' is not on the host: no such file. Give the path of a PNG on the host, or pick one from this device.";
    }
    return {};
  }

  std::string check_app_working_dir(const json &doc, const json &app) {
    const auto folder = string_member(app, "working-dir");
    // "$(NAME)" is expanded from the launch's environment.
    if (folder.empty() || folder.find("$(") != std::string::npos) {
      return {};
    }
    if (doc.is_object() && doc.contains("apps")) {
      if (const auto found = find_app_index_by_uuid(doc["apps"], string_member(app, "uuid"))) {
        if (string_member(doc["apps"][*found], "working-dir") == folder) {
          return {};  // unchanged: a folder on a drive not mounted now stays
        }
      }
    }
    std::filesystem::path path {folder};
    std::string relative;
    if (path.is_relative()) {
      // As the launch takes it: from the host's own folder.
      const auto base = proc::working_folder_base();
      if (!base) {
        return {};
      }
      path = *base / path;
      relative = " (a relative folder is taken from " + base->string() + ", the folder the host runs in)";
    }
    if (const auto problem = proc::working_folder_problem(path); !problem.empty()) {
      return problem + relative + ". Give the path of a folder on the host, or leave it empty to start in the command's own folder.";
    }
    return {};
  }

  namespace {

    // Each command line of an entry with the words that name it for a
    // person: "cmd", "detached", and the halves of "prep-cmd" and
    // "state-cmd".
    template <class F>
    void for_each_command(const json &app, F &&visit) {
      if (!app.is_object()) {
        return;
      }
      if (auto it = app.find("cmd"); it != app.end() && it->is_string()) {
        visit("The command", it->get_ref<const std::string &>());
      }
      if (auto it = app.find("detached"); it != app.end() && it->is_array()) {
        for (std::size_t i = 0; i < it->size(); ++i) {
          if ((*it)[i].is_string()) {
            visit("Detached command " + std::to_string(i + 1), (*it)[i].get_ref<const std::string &>());
          }
        }
      }
      for (const auto &[key, label] : {std::pair {"prep-cmd", "prepare command"}, std::pair {"state-cmd", "state command"}}) {
        auto it = app.find(key);
        if (it == app.end() || !it->is_array()) {
          continue;
        }
        for (std::size_t i = 0; i < it->size(); ++i) {
          for (const auto &[half, name] : {std::pair {"do", "Do"}, std::pair {"undo", "Undo"}}) {
            const auto text = string_member((*it)[i], half);
            if (!text.empty()) {
              visit(std::string {name} + " command of " + label + " " + std::to_string(i + 1), text);
            }
          }
        }
      }
    }

  }  // namespace

  std::string check_app_commands(const json &doc, const json &app) {
    // A command stored already keeps working as it did: only what this save
    // brings is looked at.
    std::set<std::string> stored;
    if (doc.is_object() && doc.contains("apps")) {
      if (const auto found = find_app_index_by_uuid(doc["apps"], string_member(app, "uuid"))) {
        for_each_command(doc["apps"][*found], [&](const std::string &, const std::string &cmd) {
          stored.insert(cmd);
        });
      }
    }
    std::string refusal;
    for_each_command(app, [&](const std::string &name, const std::string &cmd) {
      if (refusal.empty() && !stored.contains(cmd)) {
        if (const auto problem = proc::command_line_quote_problem(cmd); !problem.empty()) {
          refusal = name + " " + problem + ".";
        }
      }
    });
    return refusal;
  }

  void merge_saved_app(json &doc, json app, int index) {
    // A new entry goes where "index" asks (the end without one); an entry
    // already stored keeps its place.
    const auto sent_uuid = string_member(app, "uuid");
    const bool stored = doc.is_object() && doc.contains("apps") && find_app_index_by_uuid(doc["apps"], sent_uuid);
    const int requested = index;
    proc::upsert_app_entry(doc, &app);
    if (app.is_object()) {
      if (auto it = app.find("config-overrides"); it != app.end() && it->is_object()) {
        auto &overrides = *it;
        if (overrides.contains("nvenc_force_split_encode") && !overrides.contains("nvenc_split_encode")) {
          overrides["nvenc_split_encode"] = overrides["nvenc_force_split_encode"];
        }
        overrides.erase("nvenc_force_split_encode");
        normalize_adapter_fields(overrides);
      }
      for (const char *key : {"gen1-framegen-fix", "dlss-framegen-capture-fix", "gen2-framegen-fix"}) {
        if (auto it = app.find(key); it != app.end() && it->is_boolean() && it->get<bool>()) {
          throw std::invalid_argument("Frame generation capture fixes are only supported on Windows hosts.");
        }
      }
    }
    app.erase("remote-session");
    const auto kind = nvhttp::virtual_app_kind(0, app.value("uuid", std::string {}));
    if (kind == 5 || kind == 6) {
      const auto virtual_app = nvhttp::make_virtual_app(kind);
      app["uuid"] = virtual_app.uuid;
      app["name"] = virtual_app.title;
    }
    if (!doc.contains("apps") || !doc["apps"].is_array()) {
      doc["apps"] = json::array();
    }
    auto &apps = doc["apps"];
    const std::string uuid = string_member(app, "uuid");
    if (auto found = find_app_index_by_uuid(apps, uuid)) {
      index = static_cast<int>(*found);
    }
    app.erase("index");
    if (index == -1) {
      if (uuid.empty()) {
        app["uuid"] = fresh_uuid();
      }
      apps.push_back(std::move(app));
      return;
    }
    json rebuilt = json::array();
    for (std::size_t i = 0; i < apps.size(); ++i) {
      if (static_cast<int>(i) != index) {
        rebuilt.push_back(apps[i]);
        continue;
      }
      if (!app.contains("uuid") || app["uuid"].is_null() || (app["uuid"].is_string() && app["uuid"].get_ref<const std::string &>().empty())) {
        const auto inherited = string_member(apps[i], "uuid");
        if (!inherited.empty()) {
          app["uuid"] = inherited;
        }
      }
      rebuilt.push_back(app);
    }
    apps = std::move(rebuilt);
    if (!stored) {
      proc::place_app_entry(doc, string_member(app, "uuid"), requested);
    }
  }

  void reorder_app_document(json &doc, const json &order_body, const std::string &path) {
    if (!order_body.is_object() || !order_body.contains("order") || !order_body["order"].is_array()) {
      throw std::runtime_error("Missing or invalid 'order' array in request body");
    }
    json source = json::array();
    if (doc.is_object() && doc.contains("apps")) {
      if (!doc["apps"].is_array()) {
        QM_LOG(error) << "ReorderApps: 'apps' key in apps configuration file ('" << path << "') is present but not an array.";
        throw std::runtime_error("'apps' in file is not an array, cannot reorder.");
      }
      source = doc["apps"];
    } else {
      QM_LOG(debug) << "ReorderApps: 'apps' key missing in apps configuration file ('" << path
                    << "'). Treating as an empty list for reordering.";
    }
    std::vector<bool> taken(source.size(), false);
    json result = json::array();
    for (const auto &item : order_body["order"]) {
      if (!item.is_string()) {
        QM_LOG(warning) << "ReorderApps: Encountered a non-string UUID in the 'order' array. Skipping this entry.";
        continue;
      }
      const auto &wanted = item.get_ref<const std::string &>();
      bool matched = false;
      for (std::size_t i = 0; i < source.size() && !matched; ++i) {
        if (!taken[i] && string_member(source[i], "uuid") == wanted && source[i].is_object() && source[i]["uuid"].is_string()) {
          result.push_back(source[i]);
          taken[i] = true;
          matched = true;
        }
      }
      if (!matched) {
        QM_LOG(debug) << "ReorderApps: UUID '" << escape_for_log(wanted)
                      << "' from 'order' array not found in available apps list or its matching app was already processed. Omitting.";
      }
    }
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (!taken[i]) {
        result.push_back(source[i]);
      }
    }
    doc["apps"] = std::move(result);
    // From now on a save keeps this order instead of sorting by name.
    doc[proc::user_order_key] = true;
  }

  std::string delete_from_app_document(json &doc, const delete_target_t &target) {
    if (!doc.is_object() || !doc.contains("apps") || !doc["apps"].is_array()) {
      return "Apps configuration missing or invalid";
    }
    auto &apps = doc["apps"];
    std::optional<std::string> uuid = target.uuid;
    std::optional<std::size_t> position = target.position;
    if (!uuid && !position && !target.path_id.empty()) {
      if (auto found = find_app_index_by_uuid(apps, target.path_id)) {
        position = *found;
      } else {
        const auto &id = target.path_id;
        const bool digits = id.find_first_not_of("0123456789") == std::string::npos;
        // More than 18 digits can never be below the list's size.
        if (digits && id.size() <= 18 && std::stoull(id) < apps.size()) {
          position = static_cast<std::size_t>(std::stoull(id));
        } else {
          return "Application '" + id + "' not found";
        }
      }
      const auto &element = apps[*position];
      if (element.is_object() && element.contains("uuid") && element["uuid"].is_string()) {
        uuid = element["uuid"].get<std::string>();
      }
    }

    const json *victim = nullptr;
    if (uuid && !uuid->empty()) {
      if (auto found = find_app_index_by_uuid(apps, *uuid)) {
        victim = &apps[*found];
      }
    } else if (position && *position < apps.size()) {
      victim = &apps[*position];
    }
    if (victim) {
      const auto kind = nvhttp::virtual_app_kind(0, string_member(*victim, "uuid"));
      if (kind == 5 || kind == 6) {
        return "Remote session applications cannot be deleted";
      }
    }

    json kept = json::array();
    bool dropped = false;
    if (uuid) {
      for (const auto &element : apps) {
        const bool same = !uuid->empty() && element.is_object() && element.contains("uuid") && element["uuid"].is_string() &&
                          element["uuid"].get_ref<const std::string &>() == *uuid;
        if (same) {
          dropped = true;
        } else {
          kept.push_back(element);
        }
      }
    } else if (position && *position < apps.size()) {
      const std::string dropped_uuid = string_member(apps[*position], "uuid");
      for (std::size_t i = 0; i < apps.size(); ++i) {
        const bool same = i == *position || (i > *position && !dropped_uuid.empty() && string_member(apps[i], "uuid") == dropped_uuid &&
                                             apps[i]["uuid"].is_string());
        if (same) {
          dropped = true;
        } else {
          kept.push_back(apps[i]);
        }
      }
    }
    if (!dropped) {
      return "App to delete not found";
    }
    apps = std::move(kept);
    return {};
  }

  std::int64_t purge_auto_synced(json &doc) {
    json kept = json::array();
    std::int64_t removed = 0;
    if (doc.contains("apps")) {
      for (const auto &element : doc["apps"]) {
        if (element.is_object() && string_member(element, "playnite-managed") == "auto" && element["playnite-managed"].is_string()) {
          ++removed;
        } else {
          kept.push_back(element);
        }
      }
    }
    doc["apps"] = std::move(kept);
    return removed;
  }

  void GetApps(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    json doc;
    try {
      std::lock_guard file_lock {proc::apps_file_mutex};
      const auto path = detail::apps_file_path();
      doc = detail::read_apps_document(path);
      doc["current_app"] = current_app_uuid();
      // A launch in its prepare commands is shown as starting, not running.
      doc["starting"] = launch_starting_json();
      doc["host_uuid"] = nvhttp::host_uniqueid;
      {
        std::shared_lock lock {config::config_lock};
        doc["host_name"] = config::nvhttp.marrowby_name;
      }
      std::vector<std::size_t> skipped;
      if (normalize_app_document(doc, &skipped)) {
        try {
          if (const auto text = proc::app_list_text(doc); text && file_handler::write_file_atomic(path, *text) == 0) {
            proc::refresh(false);
          } else {
            QM_LOG(warning) << "GetApps persist normalization failed: the file could not be written";
          }
        } catch (const std::exception &e) {
          QM_LOG(warning) << "GetApps persist normalization failed: " << e.what();
        }
      }
      // Not stored: the folder the editor names for a relative working folder.
      if (const auto base = proc::working_folder_base()) {
        doc["working_dir_base"] = base->string();
      }
      auto &apps = doc["apps"];
      try {
        const auto listed = proc::get_apps();
        for (std::size_t i = 0; i < std::min(listed.size(), apps.size()); ++i) {
          apps[i]["id"] = listed[i].id;
          apps[i]["index"] = i;
        }
      } catch (...) {
        // Numbering is a convenience; the list itself still goes out.
      }
      for (auto &entry : apps) {
        try {
          if (entry.is_object()) {
            if (entry.contains("playnite-icon-path") && entry["playnite-icon-path"].is_string()) {
              if (const auto time = file_last_write_time(entry["playnite-icon-path"].get<std::string>()); time != 0) {
                entry["playnite-icon-version"] = time;
              }
            }
            // A path the working folder does not hold ("covers/<key>.png",
            // as an upload answers) takes the time of the file the cover
            // route serves: the page's cover URL changes with the picture.
            if (entry.contains("image-path") && entry["image-path"].is_string()) {
              auto time = file_last_write_time(entry["image-path"].get<std::string>());
              if (time == 0) {
                time = cover_version_for_uuid(string_member(entry, "uuid"));
              }
              if (time != 0) {
                entry["image-version"] = time;
              }
            }
          }
          const auto kind = nvhttp::virtual_app_kind(0, entry.value("uuid", std::string {}));
          if (kind == 6) {
            entry["remote-session"] = "input";
          } else if (kind == 5) {
            entry["remote-session"] = "monitor";
          }
        } catch (...) {
          // This element goes out without the rest of its additions.
        }
      }
      // Last, so that the others keep the positions ("index") of the file.
      for (auto it = skipped.rbegin(); it != skipped.rend(); ++it) {
        apps.erase(*it);
      }
    } catch (const std::exception &e) {
      QM_LOG(warning) << "GetApps: " << e.what();
      bad_request(response, e.what());
      return;
    }
    send_json(response, doc);
  }

  void SaveApp(response_ptr response, request_ptr request) {
    if (!detail::json_request_admitted(response, request)) {
      return;
    }
    const auto path = detail::apps_file_path();
    QM_LOG(info) << path;
    bool written = false;
    try {
      std::lock_guard file_lock {proc::apps_file_mutex};
      const auto app = json::parse(request->body);
      if (const auto refusal = check_app_numbers(app); !refusal.empty()) {
        bad_request(response, refusal);
        return;
      }
      const int index = app.value("index", -1);
      auto doc = detail::read_apps_document(path);
      for (const auto &refusal : {check_app_cover(doc, app), check_app_working_dir(doc, app), check_app_commands(doc, app)}) {
        if (!refusal.empty()) {
          bad_request(response, refusal);
          return;
        }
      }
      merge_saved_app(doc, app, index);
      if (!proc::app_list_text(doc)) {
        bad_request(response, "The application list would be larger than " + std::to_string(proc::max_apps_file_bytes >> 20) + " MiB");
        return;
      }
      written = proc::refresh_client_apps_cache(doc);
    } catch (const std::exception &e) {
      QM_LOG(warning) << "SaveApp: " << e.what();
      bad_request(response, e.what());
      return;
    }
    if (!written) {
      answer_write_failure(response, "SaveApp");
      return;
    }
    send_json(response, {{"status", true}});
  }

  void ReorderApps(response_ptr response, request_ptr request) {
    if (!detail::json_request_admitted(response, request)) {
      return;
    }
    bool written = false;
    try {
      std::lock_guard file_lock {proc::apps_file_mutex};
      const auto path = detail::apps_file_path();
      const auto body = json::parse(request->body);
      auto doc = detail::read_apps_document(path);
      reorder_app_document(doc, body, path);
      written = write_apps_document(path, doc);
    } catch (const std::exception &e) {
      QM_LOG(warning) << "ReorderApps: " << e.what();
      bad_request(response, e.what());
      return;
    }
    if (!written) {
      answer_write_failure(response, "ReorderApps");
      return;
    }
    send_json(response, {{"status", true}});
  }

  void DeleteApp(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    delete_target_t target;
    if (request->path_match.size() > 1) {
      target.path_id = request->path_match[1];
    }
    if (!request->body.empty()) {
      if (!check_content_type(response, request, "application/json")) {
        return;
      }
      json body;
      try {
        body = json::parse(request->body);
      } catch (const std::exception &e) {
        bad_request(response, e.what());
        return;
      }
      if (body.is_object()) {
        if (auto it = body.find("uuid"); it != body.end() && it->is_string()) {
          target.uuid = it->get<std::string>();
        }
        if (auto it = body.find("index"); it != body.end() && it->is_number_integer() &&
                                          (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
          target.position = it->get<std::size_t>();
        }
      }
    } else if (request->method == "POST") {
      bad_request(response, "Missing request body");
      return;
    }
    std::string refusal;
    bool written = false;
    try {
      std::lock_guard file_lock {proc::apps_file_mutex};
      const auto path = detail::apps_file_path();
      auto doc = detail::read_apps_document(path);
      refusal = delete_from_app_document(doc, target);
      if (refusal.empty()) {
        written = write_apps_document(path, doc);
      }
    } catch (const std::exception &e) {
      QM_LOG(warning) << "DeleteApp: " << e.what();
      bad_request(response, e.what());
      return;
    }
    if (!refusal.empty()) {
      bad_request(response, refusal);
      return;
    }
    if (!written) {
      answer_write_failure(response, "DeleteApp");
      return;
    }
    send_json(response, {{"status", true}});
  }

  void purgeAutoSyncedApps(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    std::int64_t removed = 0;
    bool written = false;
    try {
      std::lock_guard file_lock {proc::apps_file_mutex};
      auto doc = detail::read_apps_document(detail::apps_file_path());
      removed = purge_auto_synced(doc);
      written = proc::refresh_client_apps_cache(doc);
    } catch (const std::exception &e) {
      QM_LOG(warning) << "purgeAutoSyncedApps: " << e.what();
      bad_request(response, e.what());
      return;
    }
    if (!written) {
      answer_write_failure(response, "purgeAutoSyncedApps");
      return;
    }
    send_json(response, {{"status", true}, {"removed", removed}});
  }

  void CloseApp(response_ptr response, request_ptr request) {
    if (!detail::json_request_admitted(response, request)) {
      return;
    }
    // Answered at once: the end (exit time-out, undo commands) runs on the
    // application manager's thread, and a Close meanwhile is told so.
    if (proc::proc.end_apart(true, false) == proc::proc_t::end_request_e::closing) {
      send_json(response, {{"status", true}, {"message", proc::already_closing_text}});
      return;
    }
    send_json(response, {{"status", true}});
  }

}  // namespace confighttp
