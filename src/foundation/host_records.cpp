// Host records of the auxiliary state file and the one-time move of the web
// console's records out of the primary state file.
#include "foundation/host_records.h"

#include "config/records/config.h"
#include "foundation/logging.h"
#include "foundation/statefile.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <charconv>
#include <cmath>
#include <deque>
#include <filesystem>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <string_view>
#include <utility>

namespace fs = std::filesystem;

namespace statefile {

  namespace {

    constexpr double min_scale = 0.25;
    constexpr double max_scale = 5.0;
    constexpr std::size_t max_saved_scales = 32;

    std::once_flag migration_once;
    std::atomic<bool> migration_done {false};

    bool scale_in_range(double scale) {
      return std::isfinite(scale) && scale >= min_scale && scale <= max_scale;
    }

    // A decimal number surrounded by white space at most, finite and in range.
    std::optional<double> parse_scale(std::string_view text) {
      const auto is_space = [](char c) {
        return c == ' ' || (c >= '\t' && c <= '\r');
      };
      while (!text.empty() && is_space(text.front())) {
        text.remove_prefix(1);
      }
      while (!text.empty() && is_space(text.back())) {
        text.remove_suffix(1);
      }
      double value = 0;
      const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (text.empty() || ec != std::errc {} || end != text.data() + text.size() || !scale_in_range(value)) {
        return std::nullopt;
      }
      return value;
    }

    std::string format_scale(double scale) {
      std::ostringstream out;
      out << std::setprecision(17) << scale;
      return out.str();
    }

    tree_t leaf(std::string value) {
      return tree_t {std::move(value)};
    }

    // The file the host records go to: the auxiliary file when configured,
    // else the primary file; empty when neither is.
    std::string record_target(const state_paths_t &paths) {
      return paths.auxiliary.empty() ? paths.primary : paths.auxiliary;
    }

    // For callers that already hold config::config_lock exclusively, or run
    // before any other thread exists.
    state_paths_t paths_without_lock() {
      return {config::nvhttp.file_state, config::nvhttp.kestrabel_file_state, config::marrowby.credentials_file};
    }

    void migrate(const state_paths_t &paths) {
      const std::string &primary = paths.primary;
      const std::string &auxiliary = paths.auxiliary.empty() ? paths.primary : paths.auxiliary;
      if (primary.empty() || auxiliary.empty() || fs::path {primary} == fs::path {auxiliary}) {
        return;
      }
      // Another name of the same file: moving the records would only delete
      // them from the one file that holds them.
      if (auxiliary_state_is_primary(paths)) {
        return;
      }

      std::lock_guard lock {state_mutex};
      tree_t primary_tree;
      const int primary_status = load_tree_for_update(paths, primary, primary_tree);
      if (primary_status == 3) {
        return;
      }
      tree_t auxiliary_tree;
      if (load_tree(paths, auxiliary, auxiliary_tree) == 3) {
        return;
      }

      bool auxiliary_changed = false;
      bool primary_changed = false;
      const auto primary_root = primary_tree.find("root");
      if (primary_status == 0 && primary_root != primary_tree.not_found()) {
        tree_t &from = primary_root->second;
        for (const char *key : {"api_tokens", "session_tokens"}) {
          const auto moved = from.find(key);
          if (moved == from.not_found()) {
            continue;
          }
          tree_t &to = ensure_root(auxiliary_tree);
          if (to.find(key) == to.not_found()) {
            to.push_back({key, moved->second});
            auxiliary_changed = true;
          }
          from.erase(key);
          primary_changed = true;
        }
        const auto version = from.find("last_notified_version");
        if (version != from.not_found()) {
          tree_t &to = ensure_root(auxiliary_tree);
          if (to.find("last_notified_version") == to.not_found()) {
            to.push_back({"last_notified_version", leaf(version->second.data())});
            auxiliary_changed = true;
          }
          from.erase("last_notified_version");
          primary_changed = true;
        }
      }

      if (auxiliary_changed) {
        try {
          store_tree_for_update(paths, auxiliary, auxiliary_tree);
        } catch (const std::exception &e) {
          QM_LOG(error) << "statefile: failed to write " << auxiliary << ": " << e.what();
          // The primary file keeps the records until a later run can move
          // them; dropping them now would lose them from both files.
          return;
        }
      }
      if (primary_changed) {
        try {
          store_tree_for_update(paths, primary, primary_tree);
        } catch (const std::exception &e) {
          QM_LOG(error) << "statefile: failed to write " << primary << ": " << e.what();
        }
      }
    }

    // The paths are read before call_once: a thread waiting inside the once
    // for config_lock would otherwise hold up an apply that holds it and
    // waits for the once (save_snapshot_exclude_devices).
    void ensure_migrated(state_paths_t (*read_paths)()) {
      if (migration_done.load(std::memory_order_acquire)) {
        return;
      }
      const state_paths_t paths = read_paths();
      std::call_once(migration_once, [&paths] {
        try {
          migrate(paths);
        } catch (const std::exception &e) {
          QM_LOG(error) << "statefile: auxiliary state migration failed: " << e.what();
        }
        migration_done.store(true, std::memory_order_release);
      });
    }

  }  // namespace

  void migrate_auxiliary_state_once() {
    ensure_migrated(current_state_paths);
  }

  std::optional<double> load_virtual_display_scale(const std::string &identity) {
    if (identity.empty()) {
      return std::nullopt;
    }
    migrate_auxiliary_state_once();
    const state_lock_t state;
    const state_paths_t &paths = state.paths();
    const std::string target = record_target(paths);
    if (target.empty()) {
      return std::nullopt;
    }

    tree_t tree;
    if (!is_primary_state_path(paths, target)) {
      if (load_auxiliary_state(target, tree) != 0) {
        return std::nullopt;
      }
    } else {
      std::error_code ec;
      if (!fs::exists(target, ec)) {
        return std::nullopt;
      }
      try {
        boost::property_tree::read_json(target, tree);
      } catch (const std::exception &e) {
        QM_LOG(warning) << "statefile: failed to read " << target << ": " << e.what();
        return std::nullopt;
      }
    }

    try {
      const auto scales = tree.get_child_optional("root.virtual_display_scales");
      if (!scales) {
        return std::nullopt;
      }
      for (const auto &[key, entry] : *scales) {
        const auto entry_identity = entry.get_optional<std::string>("identity");
        if (!entry_identity || *entry_identity != identity) {
          continue;
        }
        const auto scale = entry.get_child_optional("scale");
        return scale ? parse_scale(scale->data()) : std::nullopt;
      }
    } catch (const std::exception &e) {
      QM_LOG(warning) << "statefile: failed to read virtual display scale: " << e.what();
    }
    return std::nullopt;
  }

  void save_virtual_display_scale(const std::string &identity, double scale) {
    if (identity.empty() || !scale_in_range(scale)) {
      return;
    }
    migrate_auxiliary_state_once();
    const state_lock_t state;
    const state_paths_t &paths = state.paths();
    const std::string target = record_target(paths);
    if (target.empty()) {
      return;
    }

    tree_t tree;
    if (load_tree_for_update(paths, target, tree) == 3) {
      return;
    }
    try {
      std::deque<std::pair<std::string, double>> kept;
      if (const auto scales = tree.get_child_optional("root.virtual_display_scales")) {
        for (const auto &[key, entry] : *scales) {
          const auto entry_identity = entry.get_optional<std::string>("identity");
          const auto entry_scale = entry.get_child_optional("scale");
          if (!entry_identity || entry_identity->empty() || *entry_identity == identity || !entry_scale) {
            continue;
          }
          if (const auto parsed = parse_scale(entry_scale->data())) {
            kept.emplace_back(*entry_identity, *parsed);
          }
        }
      }
      kept.emplace_back(identity, scale);
      while (kept.size() > max_saved_scales) {
        kept.pop_front();
      }

      tree_t list;
      for (const auto &[entry_identity, entry_scale] : kept) {
        tree_t entry;
        entry.push_back({"identity", leaf(entry_identity)});
        entry.push_back({"scale", leaf(format_scale(entry_scale))});
        list.push_back({"", std::move(entry)});
      }
      ensure_root(tree).put_child("virtual_display_scales", list);
      store_tree_for_update(paths, target, tree);
    } catch (const std::exception &e) {
      QM_LOG(error) << "statefile: failed to persist virtual display scale: " << e.what();
    }
  }

  void clear_virtual_display_scales() {
    migrate_auxiliary_state_once();
    const state_lock_t state;
    const state_paths_t &paths = state.paths();
    const std::string target = record_target(paths);
    if (target.empty()) {
      return;
    }
    tree_t tree;
    if (load_tree_for_update(paths, target, tree) == 3) {
      return;
    }
    try {
      ensure_root(tree).erase("virtual_display_scales");
      store_tree_for_update(paths, target, tree);
    } catch (const std::exception &e) {
      QM_LOG(error) << "statefile: failed to clear virtual display scales: " << e.what();
    }
  }

  void save_snapshot_exclude_devices() {
    ensure_migrated(paths_without_lock);
    const state_paths_t paths = paths_without_lock();
    const std::vector<std::string> devices = config::video.dd.dd_snapshot_exclude_devices;
    const std::string target = record_target(paths);
    if (target.empty()) {
      QM_LOG(warning) << "statefile: cannot save snapshot exclusions - kestrabel state path is empty";
      return;
    }

    std::lock_guard lock {state_mutex};
    tree_t tree;
    if (load_tree_for_update(paths, target, tree) == 3) {
      return;
    }
    try {
      tree_t list;
      for (const auto &device : devices) {
        if (!device.empty()) {
          list.push_back({"", leaf(device)});
        }
      }
      ensure_root(tree).put_child("snapshot_exclude_devices", list);
      store_tree_for_update(paths, target, tree);
    } catch (const std::exception &e) {
      QM_LOG(error) << "statefile: failed to write " << target << ": " << e.what();
      return;
    }
    QM_LOG(info) << "statefile: persisted " << devices.size() << " snapshot exclusion device(s) to kestrabel state";
  }

  void save_app_id_aliases(const app_id_alias_map_t &aliases) {
    migrate_auxiliary_state_once();
    const state_lock_t state;
    const state_paths_t &paths = state.paths();
    const std::string target = record_target(paths);
    if (target.empty()) {
      return;
    }

    tree_t tree;
    if (load_tree_for_update(paths, target, tree) == 3) {
      QM_LOG(warning) << "Unable to update state file with app ID aliases.";
      return;
    }
    try {
      tree_t records;
      for (const auto &[key, entry] : aliases) {
        if (key.empty() || entry.current_id.empty()) {
          continue;
        }
        tree_t record;
        record.push_back({"current_id", leaf(entry.current_id)});
        record.push_back({"cover_fingerprint", leaf(entry.cover_fingerprint)});
        tree_t list;
        for (const auto &alias : entry.aliases) {
          if (!alias.empty() && alias != entry.current_id) {
            list.push_back({"", leaf(alias)});
          }
        }
        record.push_back({"aliases", std::move(list)});
        records.push_back({key, std::move(record)});
      }
      tree_t root = tree.get_child("root", tree_t {});
      root.put_child("app_id_aliases", records);
      tree.put_child("root", root);
      write_json_atomic(paths, target, tree);
    } catch (const std::exception &e) {
      QM_LOG(warning) << "Failed to persist app ID aliases: " << e.what();
    }
  }

}  // namespace statefile
