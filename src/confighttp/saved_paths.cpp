// Saved paths of the state files and the application list: checked against
// what they hold, and given the current content.
#include "confighttp/saved_paths.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <exception>
#include <functional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "config/hot_reload.h"
#include "config/records/config.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"
#include "foundation/state_records.h"
#include "foundation/statefile.h"
#include "nvhttp/pairing_state.h"
#include "proc/proc.h"

namespace confighttp {

  namespace {

    namespace fs = std::filesystem;
    using json = nlohmann::json;

    // The cap of the state files' own reads.
    constexpr std::size_t max_read_bytes = 32u << 20;

    // What the host keeps under "root" of its auxiliary file.
    constexpr std::array<std::string_view, 6> auxiliary_members {
      "api_tokens", "session_tokens", "last_notified_version", "app_id_aliases", "virtual_display_scales", "snapshot_exclude_devices",
    };

    enum class held_e {
      nothing,  // no file, or an empty one
      own,  // the host's own kind of file
      foreign,
      unreadable,
    };

    fs::path absolute(const std::string &text) {
      fs::path path {text};
      return path.has_root_directory() ? path : platf::application_data_dir() / path;
    }

    bool same_file(const fs::path &a, const fs::path &b) {
      std::error_code ec;
      if (fs::equivalent(a, b, ec)) {
        return true;
      }
      const auto left = fs::weakly_canonical(a, ec);
      const auto right = fs::weakly_canonical(b, ec);
      return !ec && left == right;
    }

    bool is_blank(std::string_view text) {
      return text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos;
    }

    // The file's text; nothing when no file is there, and also when it
    // cannot be read, which `readable` tells apart.
    std::optional<std::string> text_at(const fs::path &path, bool &readable) {
      readable = true;
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(path, ec))) {
        return std::nullopt;
      }
      auto text = file_handler::read_regular_file(path, max_read_bytes);
      readable = text.has_value();
      return text;
    }

    json parsed_object(const std::string &text) {
      auto doc = json::parse(text, nullptr, false);
      return doc.is_object() ? doc : json {};
    }

    // A pairing state of this host: its identity, and valid as the
    // host's own loader sees it.
    held_e primary_held(const std::string &text) {
      const auto doc = parsed_object(text);
      const auto root = doc.is_object() ? doc.find("root") : doc.end();
      if (root == doc.end() || !root->is_object() || !statefile::check_primary_state_text(text)) {
        return held_e::foreign;
      }
      const auto id = root->find("uniqueid");
      return id != root->end() && id->is_string() && !nvhttp::host_uniqueid.empty() && *id == nvhttp::host_uniqueid ?
               held_e::own :
               held_e::foreign;
    }

    // Only the host's own records under "root", and nothing beside it.
    held_e auxiliary_held(const std::string &text) {
      const auto doc = parsed_object(text);
      if (!doc.is_object()) {
        return held_e::foreign;
      }
      for (const auto &[member, value] : doc.items()) {
        if (member != "root" || !value.is_object()) {
          return held_e::foreign;
        }
        for (const auto &[record, ignored] : value.items()) {
          if (std::find(auxiliary_members.begin(), auxiliary_members.end(), record) == auxiliary_members.end()) {
            return held_e::foreign;
          }
        }
      }
      if (doc.empty()) {
        return held_e::own;
      }
      try {
        std::istringstream in {text};
        statefile::tree_t tree;
        boost::property_tree::read_json(in, tree);
        return statefile::validate_auxiliary_state(tree) ? held_e::own : held_e::foreign;
      } catch (const std::exception &) {
        return held_e::foreign;
      }
    }

    bool is_app_list(const std::string &text) {
      const auto doc = parsed_object(text);
      return doc.is_object() && doc.contains("apps") && doc["apps"].is_array();
    }

    held_e held_at(const std::string &name, const fs::path &path) {
      bool readable = true;
      const auto text = text_at(path, readable);
      if (!readable) {
        return held_e::unreadable;
      }
      if (!text || is_blank(*text)) {
        return held_e::nothing;
      }
      if (name == "file_state") {
        return primary_held(*text);
      }
      if (name == "kestrabel_file_state") {
        return auxiliary_held(*text);
      }
      return is_app_list(*text) ? held_e::own : held_e::foreign;
    }

    std::string refusal_of(const std::string &name, held_e held) {
      if (held == held_e::unreadable) {
        return "cannot be read by the host";
      }
      if (held != held_e::foreign) {
        return {};
      }
      if (name == "file_state") {
        return "holds a file that is not this host's pairing state (another program's file or another host identity); "
               "the host does not replace it";
      }
      if (name == "kestrabel_file_state") {
        return "holds a file that is not this host's console state; the host does not replace it";
      }
      return "holds a file that is not an application list; the host does not replace it";
    }

    // The pairing state in force, written to the new path. Caller holds
    // state_mutex.
    std::string carry_primary(const statefile::state_paths_t &paths, const fs::path &to, held_e held) {
      json doc;
      const int status = statefile::reload_primary_state(paths, doc);
      if (status == 1 && held == held_e::own) {
        // Moved there by hand: the file at the new path is the state.
        return {};
      }
      if (status == 1) {
        return "cannot take the host's pairing state: the state file in force, " + paths.primary + ", does not exist";
      }
      if (status != 0 || primary_held(doc.dump()) != held_e::own) {
        return "cannot take the host's pairing state: the state file in force, " + paths.primary + ", could not be read";
      }
      try {
        statefile::write_paired_state_atomic(to.string(), doc);
      } catch (const std::exception &e) {
        QM_LOG(error) << "Couldn't carry the pairing state over to " << to.string() << ": " << e.what();
        return "could not be written";
      }
      return {};
    }

    // The console's records in force with nothing else under "root": from
    // their own file, or from the pairing state file while they live there.
    // 0, 1 (none) or 3 (unreadable). Caller holds state_mutex.
    int console_records(const statefile::state_paths_t &paths, statefile::tree_t &records) {
      if (!statefile::auxiliary_state_is_primary(paths)) {
        const int status = statefile::load_tree(paths, paths.auxiliary, records);
        return status == 2 ? 3 : status;
      }
      statefile::tree_t primary;
      const int status = statefile::load_tree(paths, paths.primary, primary);
      if (status != 0) {
        return status == 1 ? 1 : 3;
      }
      auto &root = statefile::ensure_root(records);
      if (const auto from = primary.get_child_optional("root")) {
        for (const auto &[member, value] : *from) {
          if (std::find(auxiliary_members.begin(), auxiliary_members.end(), member) != auxiliary_members.end()) {
            root.push_back({member, value});
          }
        }
      }
      return 0;
    }

    // The console's records in force, written to their new file. Caller
    // holds state_mutex.
    std::string carry_auxiliary(const statefile::state_paths_t &paths, const fs::path &to, held_e held) {
      statefile::tree_t records;
      const int status = console_records(paths, records);
      if (status == 3) {
        return "cannot take the console's state: the file in force, " + paths.auxiliary + ", could not be read";
      }
      if (status == 1 && held == held_e::own) {
        // Moved there by hand: the file at the new path is the state.
        return {};
      }
      try {
        // An empty file would read as damaged.
        statefile::ensure_root(records);
        statefile::write_json_verified(to.string(), records, statefile::policy::default_writer(), [](const std::string &path) {
          return statefile::read_state_file(path);
        });
      } catch (const std::exception &e) {
        QM_LOG(error) << "Couldn't carry the console's state over to " << to.string() << ": " << e.what();
        return "could not be written";
      }
      return {};
    }

    // The console's records in force, added to the pairing state file they
    // move into (`after` names it); what that file holds already stays.
    // Caller holds state_mutex.
    std::string merge_auxiliary(const statefile::state_paths_t &paths, const statefile::state_paths_t &after) {
      statefile::tree_t records;
      const int status = console_records(paths, records);
      if (status == 3) {
        return "cannot take the console's state: the file in force, " + paths.auxiliary + ", could not be read";
      }
      if (status == 1) {
        return {};
      }
      json doc;
      if (statefile::reload_primary_state(after, doc) != 0 || !doc.is_object()) {
        return "cannot take the console's state: the pairing state file " + after.primary + " could not be read";
      }
      try {
        // Through JSON, so that the pairing state keeps its own types.
        std::ostringstream text;
        boost::property_tree::write_json(text, records, false);
        const auto moving = json::parse(text.str());
        auto from = moving.is_object() ? moving.value("root", json::object()) : json::object();
        if (!from.is_object()) {
          from = json::object();
        }
        auto &root = doc["root"];
        for (const auto &[member, value] : from.items()) {
          if (!root.contains(member)) {
            root[member] = value;
          }
        }
        statefile::write_paired_state(after, doc);
      } catch (const std::exception &e) {
        QM_LOG(error) << "Couldn't carry the console's state over to " << after.primary << ": " << e.what();
        return "could not be written";
      }
      return {};
    }

    // The console's credentials: the three members a complete set has.
    constexpr std::array<std::string_view, 3> credential_members {"username", "password", "salt"};

    // The credentials a file holds: the three members when all are strings,
    // an empty object when it names none of them; nothing when the file
    // cannot be read or holds a part or another kind of file. A file that is
    // not there holds none.
    std::optional<json> credentials_in(const fs::path &path) {
      bool readable = true;
      const auto text = text_at(path, readable);
      if (!readable) {
        return std::nullopt;
      }
      if (!text || is_blank(*text)) {
        return json::object();
      }
      const auto doc = json::parse(*text, nullptr, false);
      if (!doc.is_object()) {
        return std::nullopt;
      }
      json held = json::object();
      for (const auto member : credential_members) {
        if (const auto it = doc.find(member); it != doc.end()) {
          if (!it->is_string()) {
            return std::nullopt;
          }
          held[std::string {member}] = *it;
        }
      }
      return held.empty() || held.size() == credential_members.size() ? std::optional {held} : std::nullopt;
    }

    // Why a file of its own cannot take the credentials in force
    // (`carried`, complete); empty when it can: a free path or an empty
    // file, or the same credentials already. Neither a part of a set nor
    // another set nor another kind of file is replaced.
    std::string credentials_refusal(const fs::path &path, const json &carried) {
      bool readable = true;
      const auto text = text_at(path, readable);
      if (!readable) {
        return "cannot be read by the host";
      }
      if (!text || is_blank(*text)) {
        return {};
      }
      const auto doc = parsed_object(*text);
      const auto held = credentials_in(path);
      if (!doc.is_object() || !held || (held->empty() && !doc.empty())) {
        return "holds a file that is not the console's credentials; the host does not replace it";
      }
      if (!held->empty() && *held != carried) {
        return "holds other console credentials; the host does not replace them";
      }
      return {};
    }

    // The credentials in force, written to the file of their own they move
    // to (with its backup, as every write of it). Caller holds state_mutex.
    std::string carry_credentials(const statefile::state_paths_t &after, const json &carried) {
      if (credentials_in(after.credentials) == carried) {
        return {};
      }
      try {
        statefile::tree_t tree;
        for (const auto member : credential_members) {
          tree.put(std::string {member}, carried[std::string {member}].get<std::string>());
        }
        statefile::write_json_atomic(after, after.credentials, tree);
      } catch (const std::exception &e) {
        // The error's words only: never the credentials.
        QM_LOG(error) << "Couldn't carry the console's credentials over to " << after.credentials << ": " << e.what();
        return "could not be written";
      }
      return {};
    }

    // The credentials in force, put into the pairing state file they move
    // to (`after` names it) in place of any it holds: that file is this
    // host's own. Caller holds state_mutex.
    std::string merge_credentials(const statefile::state_paths_t &after, const json &carried) {
      json doc;
      if (statefile::reload_primary_state(after, doc) != 0 || !doc.is_object()) {
        return "cannot take the console's credentials: the pairing state file " + after.primary + " could not be read";
      }
      bool same = true;
      for (const auto &[member, value] : carried.items()) {
        same = same && doc.contains(member) && doc[member] == value;
        doc[member] = value;
      }
      if (same) {
        return {};
      }
      try {
        statefile::write_paired_state(after, doc);
      } catch (const std::exception &e) {
        QM_LOG(error) << "Couldn't carry the console's credentials over to " << after.primary << ": " << e.what();
        return "could not be written";
      }
      return {};
    }

    // A list at the new path is the user's own and stays; a free path gets
    // the list in force, or the packaged list, or an empty one.
    std::string carry_apps(const fs::path &to, held_e held) {
      if (held == held_e::own) {
        return {};
      }
      std::string from;
      {
        std::shared_lock lock {config::config_lock};
        from = config::stream.file_apps;
      }
      std::lock_guard lock {proc::apps_file_mutex};
      std::string text = R"({"env": {}, "apps": [], "version": 2})";
      for (const auto &source : {from, config::packaged_apps_path}) {
        bool readable = true;
        if (auto current = text_at(source, readable); current && is_app_list(*current)) {
          text = std::move(*current);
          break;
        }
      }
      if (file_handler::write_file_atomic(to.string(), text) != 0) {
        return "could not be written";
      }
      QM_LOG(info) << "Application list carried over to " << to.string();
      return {};
    }

  }  // namespace

  saved_paths_result_t carry_saved_paths(const config::vars_t &saved, const std::set<std::string> &keys,
                                         const std::function<bool()> &write) {
    struct option_t {
      std::string name;
      std::string in_force;
      std::string fallback;  // the path when the option is left out
    };
    std::vector<option_t> options;
    config::vars_t command_line;
    std::string credentials_text;
    {
      std::shared_lock lock {config::config_lock};
      credentials_text = config::marrowby.credentials_file;
      options = {
        {"file_state", config::nvhttp.file_state, config::nvhttp_t {}.file_state},
        {"kestrabel_file_state", config::nvhttp.kestrabel_file_state, config::nvhttp_t {}.kestrabel_file_state},
        {"file_apps", config::stream.file_apps, "apps.json"},
      };
      command_line = config::command_line_overrides;
    }
    const auto saved_path = [&saved](const option_t &option) {
      return absolute(!config::text_of(saved, option.name).empty() ? config::text_of(saved, option.name) : option.fallback);
    };
    const auto refused = [](const std::string &name, const fs::path &path, const std::string &problem) {
      return saved_paths_result_t {saved_paths_e::refused, "Option '" + name + "': " + path.string() + " " + problem};
    };
    const auto &state = options.front();
    // Where the pairing state is once this save is taken: an option the save
    // leaves alone stays where it is.
    const auto moved = [&](const option_t &option) {
      return keys.contains(option.name) && !command_line.contains(option.name);
    };
    const auto state_after = moved(state) ? saved_path(state) : absolute(state.in_force);
    const auto &console_state = options[1];
    const auto console_state_after = moved(console_state) ? saved_path(console_state) : absolute(console_state.in_force);

    // Where the console's credentials are once this save is taken: the path
    // the save names, else the pairing state file's (as at start) when it
    // names none; an option the save leaves alone stays where it is, unless
    // it follows the pairing state file.
    const fs::path credentials_in_force = absolute(credentials_text);
    const bool credentials_named = keys.contains("credentials_file") && !command_line.contains("credentials_file");
    fs::path credentials_after = credentials_in_force;
    if (credentials_named) {
      const auto text = config::text_of(saved, "credentials_file");
      credentials_after = text.empty() ? state_after : absolute(text);
    } else if (!command_line.contains("credentials_file") && same_file(credentials_in_force, state.in_force) &&
               config::text_of(saved, "credentials_file").empty()) {
      credentials_after = state_after;
    }

    enum class move_e {
      primary,
      auxiliary,
      auxiliary_into_primary,  // the console's records then go to the pairing state file itself
      auxiliary_onto_old_primary,  // the file the pairing state leaves: taken as it is
      apps,
    };
    struct move_t {
      move_e kind;
      std::string name;
      fs::path path;
      held_e held;
    };
    // Every target is checked before any is written.
    std::vector<move_t> moves;
    for (const auto &option : options) {
      // A path given on the command line stays in force whatever is saved.
      if (!moved(option)) {
        continue;
      }
      const auto path = saved_path(option);
      if (same_file(path, option.in_force)) {
        continue;
      }
      if (option.name == "kestrabel_file_state" && (same_file(path, state_after) || same_file(path, state.in_force))) {
        const auto kind = same_file(path, state_after) ? move_e::auxiliary_into_primary : move_e::auxiliary_onto_old_primary;
        moves.push_back({kind, option.name, path, held_e::own});
        continue;
      }
      const auto held = held_at(option.name, path);
      if (const auto problem = refusal_of(option.name, held); !problem.empty()) {
        return refused(option.name, path, problem);
      }
      const auto kind = option.name == "file_state" ? move_e::primary : option.name == "kestrabel_file_state" ? move_e::auxiliary : move_e::apps;
      moves.push_back({kind, option.name, path, held});
    }

    // The credentials in force go with them: the owner's password must work
    // at the new path, or the console would ask for first credentials there.
    const bool credentials_move = !same_file(credentials_after, credentials_in_force);
    json carried = json::object();
    bool credentials_into_primary = false;
    if (credentials_move) {
      const auto held = credentials_in(credentials_in_force);
      if (!held) {
        return refused("credentials_file", credentials_after,
                       "cannot take the console's credentials: the file in force, " + credentials_in_force.string() + ", could not be read");
      }
      carried = *held;
      credentials_into_primary = same_file(credentials_after, state_after);
      if (!credentials_into_primary && (same_file(credentials_after, console_state.in_force) || same_file(credentials_after, console_state_after))) {
        return refused("credentials_file", credentials_after,
                       "is the console's state file; the credentials are kept in a file of their own or in the pairing state file");
      }
      if (!credentials_into_primary && !carried.empty()) {
        if (const auto problem = credentials_refusal(credentials_after, carried); !problem.empty()) {
          return refused("credentials_file", credentials_after, problem);
        }
      }
    }

    bool state_moves = credentials_move;
    for (const auto &move : moves) {
      if (move.kind != move_e::apps) {
        state_moves = true;
      } else if (const auto problem = carry_apps(move.path, move.held); !problem.empty()) {
        return refused(move.name, move.path, problem);
      }
    }
    // The saved texts of the state files the save names are the ones in use
    // from then on, moved or not: the save itself puts them in force, and a
    // reload may not come (or wait for the streams to end). Called with
    // config_lock held exclusively.
    const auto note_in_use = [&] {
      auto &in_use = config::taken_options.last_applied;
      for (const auto &option : options) {
        if (option.name == "file_apps" || !moved(option)) {
          continue;
        }
        if (const auto text = saved.find(option.name); text != saved.end()) {
          in_use.insert_or_assign(option.name, text->second);
        } else {
          in_use.erase(option.name);
        }
      }
      if (credentials_named) {
        if (const auto text = saved.find("credentials_file"); text != saved.end()) {
          in_use.insert_or_assign("credentials_file", text->second);
        } else {
          in_use.erase("credentials_file");
        }
      }
    };
    if (!state_moves) {
      if (!write()) {
        return {saved_paths_e::not_written, {}};
      }
      std::unique_lock config_hold {config::config_lock};
      note_in_use();
      return {saved_paths_e::written, {}};
    }

    // The copy, the saved file and the switch in one hold of both locks: no
    // write of the state reaches the old files after the copy, and the host
    // never writes to a file the saved configuration does not name. The
    // writers copy the paths under config_lock and check them again under
    // state_mutex (statefile::state_lock_t).
    std::unique_lock config_hold {config::config_lock};
    if (config::nvhttp.file_state != options[0].in_force || config::nvhttp.kestrabel_file_state != options[1].in_force ||
        config::marrowby.credentials_file != credentials_text) {
      return {saved_paths_e::refused, "The host's state files moved while this configuration was checked; save it again"};
    }
    std::lock_guard state_hold {statefile::state_mutex};
    const statefile::state_paths_t paths {config::nvhttp.file_state, config::nvhttp.kestrabel_file_state, config::marrowby.credentials_file};
    auto after = paths;
    for (const auto &move : moves) {
      if (move.kind == move_e::primary) {
        after.primary = move.path.string();
      } else if (move.kind != move_e::apps) {
        after.auxiliary = move.path.string();
      }
    }
    if (credentials_move) {
      after.credentials = credentials_into_primary ? after.primary : credentials_after.string();
    }
    for (const auto &move : moves) {
      const auto problem = move.kind == move_e::primary                ? carry_primary(paths, move.path, move.held) :
                           move.kind == move_e::auxiliary              ? carry_auxiliary(paths, move.path, move.held) :
                           move.kind == move_e::auxiliary_into_primary ? merge_auxiliary(paths, after) :
                                                                         std::string {};
      if (!problem.empty()) {
        return refused(move.name, move.path, problem);
      }
    }
    // After the pairing state's own copy, which may have brought an older
    // set along.
    if (credentials_move && !carried.empty()) {
      const auto problem = credentials_into_primary ? merge_credentials(after, carried) : carry_credentials(after, carried);
      if (!problem.empty()) {
        return refused("credentials_file", credentials_after, problem);
      }
    }
    if (!write()) {
      return {saved_paths_e::not_written, {}};
    }
    config::nvhttp.file_state = after.primary;
    config::nvhttp.kestrabel_file_state = after.auxiliary;
    config::marrowby.credentials_file = after.credentials;
    statefile::note_state_paths_changed();
    note_in_use();
    for (const auto &move : moves) {
      if (move.kind != move_e::apps) {
        QM_LOG(info) << "Option '" << move.name << "': the host keeps its state in " << move.path.string() << " from now on";
      }
    }
    if (credentials_move) {
      QM_LOG(info) << "Option 'credentials_file': the console's credentials are kept in " << after.credentials << " from now on";
    }
    return {saved_paths_e::written, {}};
  }

}  // namespace confighttp
