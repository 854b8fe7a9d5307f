// The state-file store: which file a path names, guarded reads, the load
// policies and the quarantine of malformed files.
#include "foundation/statefile.h"

#include "config/records/config.h"
#include "foundation/detail/statefile.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <shared_mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace statefile {

  std::mutex state_mutex;

  namespace {

    // Post-incremented once per quarantine; the first file gets 0.
    std::atomic<std::uint32_t> quarantine_counter {0};

    // Changed holding config::config_lock exclusively and state_mutex: read
    // under either.
    std::uint64_t paths_generation = 0;

    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";

    void strip_byte_order_mark(std::string &text) {
      if (text.size() > 2 && std::string_view {text}.substr(0, 3) == byte_order_mark) {
        text.erase(0, 3);
      }
    }

    bool is_blank(std::string_view text) {
      for (const char c : text) {
        if (c != ' ' && (c < '\t' || c > '\r')) {
          return false;
        }
      }
      return true;
    }

    // Steps 2 to 5 of a tree load on a reader's answer.
    int tree_from_read(policy::read_result_t result, tree_t &tree) {
      tree.clear();
      if (result.status == 1) {
        return 1;
      }
      if (result.status != 0) {
        return 3;
      }
      strip_byte_order_mark(result.text);
      if (is_blank(result.text)) {
        return 2;
      }
      return detail::parse_tree(result.text, tree) ? 0 : 2;
    }

  }  // namespace

  namespace detail {

    bool parse_tree(std::string_view text, tree_t &tree) {
      try {
        std::istringstream in {std::string {text}};
        tree_t parsed;
        boost::property_tree::read_json(in, parsed);
        tree = std::move(parsed);
        return true;
      } catch (...) {
        tree.clear();
        return false;
      }
    }

    bool is_auxiliary_file(const state_paths_t &paths, const std::string &path) {
      return !paths.auxiliary.empty() && path == paths.auxiliary && !auxiliary_state_is_primary(paths);
    }

    policy::reader_t guarded_reader() {
      return [](const std::string &path) {
        return read_state_file(path);
      };
    }

  }  // namespace detail

  state_paths_t current_state_paths() {
    std::shared_lock lock {config::config_lock};
    return {config::nvhttp.file_state, config::nvhttp.kestrabel_file_state, config::marrowby.credentials_file};
  }

  state_lock_t::state_lock_t() {
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::shared_lock config_hold {config::config_lock};
        paths_ = {config::nvhttp.file_state, config::nvhttp.kestrabel_file_state, config::marrowby.credentials_file};
        seen = paths_generation;
      }
      lock_ = std::unique_lock {state_mutex};
      if (paths_generation == seen) {
        return;
      }
      lock_.unlock();
    }
  }

  void note_state_paths_changed() {
    ++paths_generation;
  }

  std::uint64_t state_paths_generation() {
    std::lock_guard lock {state_mutex};
    return paths_generation;
  }

  void remove_stale_temporaries(const state_paths_t &paths) {
    for (const auto *path : {&paths.primary, &paths.auxiliary, &paths.credentials}) {
      if (!path->empty()) {
        file_handler::remove_stale_temporaries(*path);
        file_handler::remove_stale_temporaries(*path + ".bak");
      }
    }
  }

  bool auxiliary_state_is_primary(const state_paths_t &paths) {
    if (paths.primary.empty()) {
      return false;
    }
    if (paths.auxiliary.empty() || paths.auxiliary == paths.primary) {
      return true;
    }
    try {
      const fs::path primary {paths.primary};
      const fs::path auxiliary {paths.auxiliary};
      if (fs::exists(primary) && fs::exists(auxiliary) && fs::equivalent(primary, auxiliary)) {
        return true;
      }
      return primary.lexically_normal() == auxiliary.lexically_normal();
    } catch (...) {
      return false;
    }
  }

  bool is_primary_state_path(const state_paths_t &paths, const std::string &path) {
    if (path.empty()) {
      return false;
    }
    if (path == paths.primary) {
      return true;
    }
    return !paths.auxiliary.empty() && path == paths.auxiliary && auxiliary_state_is_primary(paths);
  }

  policy::read_result_t read_state_file(const std::string &path) {
    if (path.empty()) {
      QM_LOG(error) << "statefile: refusing to update empty state path";
      return {2, {}};
    }
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) {
      return {1, {}};
    }
    if (status.type() == fs::file_type::none) {
      if (ec) {
        QM_LOG(error) << "statefile: unable to inspect " << path << ": " << ec.message();
        return {2, {}};
      }
      return {1, {}};
    }
    if (status.type() != fs::file_type::regular) {
      QM_LOG(error) << "statefile: refusing to update non-file state path " << path;
      return {2, {}};
    }
    std::ifstream in {path, std::ios::binary};
    if (!in) {
      QM_LOG(error) << "statefile: refusing to update " << path << " - could not open it for reading";
      return {2, {}};
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) {
      QM_LOG(error) << "statefile: refusing to update " << path << " - could not determine file size";
      return {2, {}};
    }
    if (size == 0) {
      return {0, {}};
    }
    in.seekg(0, std::ios::beg);
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), size);
    if (in.bad() || in.gcount() != size) {
      QM_LOG(error) << "statefile: refusing to update " << path << " - read error or short read";
      return {2, {}};
    }
    return {0, std::move(text)};
  }

  int load_tree_from_file(const std::string &path, tree_t &tree, const policy::reader_t &reader) {
    tree.clear();
    if (path.empty() || !reader) {
      return 3;
    }
    return tree_from_read(reader(path), tree);
  }

  namespace policy {

    int load_primary_state_for_update(const std::string &path, tree_t &tree, const reader_t &reader,
                                      const writer_t &writer, const validator_t &validator,
                                      const text_check_t &text_check) {
      tree.clear();
      if (path.empty() || !reader) {
        return 3;
      }
      const read_result_t primary = reader(path);
      const int ps = tree_from_read(primary, tree);
      if (ps == 3) {
        // An unreadable primary file is never papered over with the backup.
        return 3;
      }
      if (!validator || !writer) {
        tree.clear();
        return 3;
      }
      const std::string backup_path = path + ".bak";
      const read_result_t backup = reader(backup_path);
      tree_t backup_tree;
      const int bs = tree_from_read(backup, backup_tree);

      const auto check = [&text_check](const std::string &text) {
        return !text_check || text_check(text);
      };
      const bool pc = ps == 0 && check(primary.text);
      const bool bc = bs == 0 && check(backup.text);

      const bool tree_valid = ps == 0 && validator(tree, true);
      const bool tree_complete = tree_valid && validator(tree, false);
      const bool backup_valid = bs == 0 && validator(backup_tree, true);
      const bool backup_complete = backup_valid && validator(backup_tree, false);
      const bool backup_partial = backup_valid && !backup_complete;

      if (pc && tree_valid && (tree_complete || bs == 1 || backup_partial)) {
        return 0;
      }
      if (tree_valid && !tree_complete) {
        // A partial snapshot must not hide the complete state of the backup.
        tree.clear();
        return 3;
      }

      tree.clear();
      if (ps == 1 && bs == 1) {
        return 1;
      }
      if (bc && backup_complete) {
        if (!writer(path, backup.text)) {
          return 3;
        }
        const read_result_t restored = reader(path);
        if (restored.status == 0 && restored.text == backup.text) {
          tree = std::move(backup_tree);
          return 0;
        }
      }
      return 3;
    }

    writer_t default_writer() {
      return [](const std::string &path, std::string_view text) {
        return file_handler::default_handler().write_atomic(path, text) == 0;
      };
    }

  }  // namespace policy

  int load_auxiliary_state(const std::string &path, tree_t &tree) {
    const auto reader = detail::guarded_reader();
    const int r = load_tree_from_file(path, tree, reader);
    if (r != 3) {
      tree_t backup_tree;
      const std::string backup_path = path + ".bak";
      const int b = load_tree_from_file(backup_path, backup_tree, reader);
      if (r == 0 && validate_auxiliary_state(tree)) {
        if (b == 3 || (b == 0 && backup_tree == tree)) {
          return 0;
        }
        try {
          write_json_verified(backup_path, tree, policy::default_writer(), reader);
        } catch (...) {
          // A stale backup only matters once the file itself is lost; the
          // next load tries again.
        }
        return 0;
      }
      tree.clear();
      if (r == 1 && b == 1) {
        return 1;
      }
      if (b == 0 && validate_auxiliary_state(backup_tree)) {
        try {
          write_json_verified(path, backup_tree, policy::default_writer(), reader);
          tree = std::move(backup_tree);
          return 0;
        } catch (...) {
        }
      }
    }
    tree.clear();
    QM_LOG(error) << "statefile: refusing to replace unavailable auxiliary state " << path;
    return 3;
  }

  void quarantine_corrupt_state(const std::string &path) {
    QM_LOG(error) << "statefile: " << path << " contains malformed JSON; quarantining it and recreating from current state";
    const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const std::uint32_t counter = quarantine_counter.fetch_add(1);
    const std::string target = path + ".corrupt-" + std::to_string(static_cast<std::int64_t>(seconds)) + "-" +
                               std::to_string(counter);
    std::error_code ec;
    fs::rename(path, target, ec);
    if (ec) {
      QM_LOG(warning) << "statefile: could not quarantine corrupt file " << path
                      << " (will overwrite in place): " << ec.message();
    } else {
      QM_LOG(warning) << "statefile: quarantined corrupt state file to " << target;
    }
  }

  int load_tree_for_update(const state_paths_t &paths, const fs::path &path, tree_t &tree) {
    const std::string text = path.string();
    if (is_primary_state_path(paths, text)) {
      // The given text may be another name of the primary file; the policy
      // always works on the configured one.
      return policy::load_primary_state_for_update(paths.primary, tree, detail::guarded_reader(),
                                                   policy::default_writer(), validate_primary_state,
                                                   check_primary_state_text);
    }
    if (detail::is_auxiliary_file(paths, text)) {
      return load_auxiliary_state(text, tree);
    }

    tree.clear();
    if (text.empty()) {
      return 3;
    }
    policy::read_result_t result = read_state_file(text);
    if (result.status == 1) {
      return 1;
    }
    if (result.status != 0) {
      return 3;
    }
    strip_byte_order_mark(result.text);
    if (is_blank(result.text)) {
      return 1;
    }
    if (detail::parse_tree(result.text, tree)) {
      return 0;
    }
    tree.clear();
    quarantine_corrupt_state(text);
    return 2;
  }

  bool load_state_for_update(const state_paths_t &paths, const std::string &path, tree_t &tree) {
    return load_tree_for_update(paths, path, tree) != 3;
  }

  int load_tree(const state_paths_t &paths, const std::string &path, tree_t &tree) {
    if (detail::is_auxiliary_file(paths, path)) {
      return load_auxiliary_state(path, tree);
    }
    return load_tree_from_file(path, tree, detail::guarded_reader());
  }

  bool is_parsable_json(std::string_view text) {
    tree_t scratch;
    return detail::parse_tree(text, scratch);
  }

}  // namespace statefile
