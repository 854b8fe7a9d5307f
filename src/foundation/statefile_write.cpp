// The state-file store's writes: verified tree writes, the routed write of
// the primary, auxiliary and credentials files, and the primary file's JSON
// document with its backup.
#include "foundation/statefile.h"

#include "foundation/detail/statefile.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <sstream>
#include <stdexcept>

namespace statefile {

  namespace {

    using json = nlohmann::json;

    constexpr const char *partial_refusal = "refusing to replace primary state with an invalid or partial snapshot";

    void write_json_atomic_direct(const std::string &path, const tree_t &tree) {
      write_json_verified(path, tree, policy::default_writer(), detail::guarded_reader());
    }

    // Steps 1 to 3 of a primary replacement: the tree must be valid, and a
    // partial one may replace only a state whose backup is missing or partial.
    void check_primary_replacement(const state_paths_t &paths, const tree_t &tree) {
      const std::string backup_path = paths.primary.empty() ? std::string {} : paths.primary + ".bak";
      tree_t backup_tree;
      const int bs = load_tree_from_file(backup_path, backup_tree, detail::guarded_reader());
      if (!validate_primary_state(tree, true)) {
        throw std::runtime_error {partial_refusal};
      }
      const bool complete = validate_primary_state(tree, false);
      const bool backup_partial =
        bs == 0 && validate_primary_state(backup_tree, true) && !validate_primary_state(backup_tree, false);
      if (!(complete || bs == 1 || backup_partial)) {
        throw std::runtime_error {partial_refusal};
      }
    }

  }  // namespace

  void write_json_verified(const std::string &path, const tree_t &tree, const policy::writer_t &writer,
                           const policy::reader_t &reader) {
    if (path.empty()) {
      throw std::runtime_error {"atomic JSON write path is empty"};
    }
    if (!writer || !reader) {
      throw std::runtime_error {"atomic JSON storage operations are unavailable"};
    }
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, true);
    const std::string text = out.str();
    if (!is_parsable_json(text)) {
      throw std::runtime_error {"refusing to write malformed JSON"};
    }
    if (!writer(path, text)) {
      throw std::runtime_error {"atomic JSON write failed"};
    }
    // The file is replaced from here on: a failed read-back is reported, but
    // not as a failed write, or the caller would believe the old state stayed.
    const policy::read_result_t back = reader(path);
    if (back.status != 0 || !is_parsable_json(back.text)) {
      QM_LOG(error) << "statefile: atomic JSON write verification failed: " << path;
    }
  }

  void write_json_atomic(const state_paths_t &paths, const std::string &path, const tree_t &tree) {
    if (!path.empty() && path == paths.primary) {
      policy::write_primary_state(paths, tree);
      return;
    }
    if (!paths.auxiliary.empty() && path == paths.auxiliary) {
      if (auxiliary_state_is_primary(paths)) {
        policy::write_primary_state(paths, tree);
        return;
      }
      if (!validate_auxiliary_state(tree)) {
        throw std::runtime_error {"refusing to write invalid auxiliary state"};
      }
      write_json_atomic_direct(path, tree);
      // The file itself is replaced; a backup that could not follow is
      // reported like the other backup refreshes.
      try {
        write_json_atomic_direct(path + ".bak", tree);
      } catch (const std::exception &e) {
        QM_LOG(error) << "statefile: failed to refresh auxiliary state backup " << path << ".bak: " << e.what();
      }
      return;
    }
    write_json_atomic_direct(path, tree);
    if (!path.empty() && path == paths.credentials) {
      try {
        write_json_atomic_direct(path + ".bak", tree);
      } catch (const std::exception &e) {
        QM_LOG(error) << "statefile: failed to refresh custom credential backup: " << e.what();
      }
    }
  }

  void store_tree_for_update(const state_paths_t &paths, const std::string &path, const tree_t &tree) {
    if (!path.empty() && path == paths.primary) {
      policy::write_primary_state(paths, tree);
    } else {
      write_json_atomic(paths, path, tree);
    }
  }

  namespace policy {

    void write_primary_state(const state_paths_t &paths, const tree_t &tree) {
      check_primary_replacement(paths, tree);
      json doc;
      if (!primary_tree_to_json(tree, doc)) {
        throw std::runtime_error {"refusing to replace primary state with an invalid timestamp"};
      }
      write_paired_state_atomic(paths.primary, doc);
      if (!paths.primary.empty()) {
        const std::string backup_path = paths.primary + ".bak";
        try {
          write_paired_state_atomic(backup_path, doc);
        } catch (const std::exception &e) {
          QM_LOG(error) << "statefile: failed to refresh Quillmere state backup " << backup_path << ": " << e.what();
        }
      }
    }

  }  // namespace policy

  void write_paired_state(const state_paths_t &paths, const json &doc) {
    const std::string compact = doc.dump();
    if (!check_primary_state_text(compact)) {
      throw std::runtime_error {"refusing to replace primary state with invalid client field types"};
    }
    tree_t tree;
    if (!detail::parse_tree(compact, tree)) {
      throw std::runtime_error {"refusing to replace primary state with invalid client field types"};
    }
    check_primary_replacement(paths, tree);
    write_paired_state_atomic(paths.primary, doc);
    try {
      write_paired_state_atomic(paths.primary + ".bak", doc);
    } catch (const std::exception &e) {
      QM_LOG(error) << "statefile: failed to refresh Quillmere paired state backup: " << e.what();
    }
  }

  void write_paired_state_atomic(const std::string &path, const json &doc) {
    if (path.empty()) {
      throw std::runtime_error {"atomic paired state write failed"};
    }
    const std::string text = doc.dump(4);
    if (file_handler::write_file_atomic(path, text) != 0) {
      throw std::runtime_error {"atomic paired state write failed"};
    }
    // Replaced: a mismatching read-back is logged, not reported as a failed
    // write (see write_json_verified).
    json back;
    if (read_json_file(path, back) != 0 || back != doc) {
      QM_LOG(error) << "statefile: atomic paired state write verification failed: " << path;
    }
  }

  int read_json_file(const std::string &path, json &doc) {
    doc = json::object();
    const policy::read_result_t result = read_state_file(path);
    if (result.status == 1) {
      return 1;
    }
    if (result.status != 0) {
      return 3;
    }
    json parsed = json::parse(result.text, nullptr, false, false);
    if (parsed.is_discarded()) {
      doc = json::object();
      return 2;
    }
    doc = std::move(parsed);
    return 0;
  }

  int reload_primary_state(const state_paths_t &paths, json &doc) {
    doc = json::object();
    tree_t scratch;
    const int status = load_tree_for_update(paths, paths.primary, scratch);
    if (status != 0) {
      return status;
    }
    const int read = read_json_file(paths.primary, doc);
    if (read != 0) {
      return read;
    }
    if (doc.is_object()) {
      const auto root = doc.find("root");
      if (root != doc.end() && root->is_string() && root->get_ref<const std::string &>().empty()) {
        *root = json::object();
      }
    }
    return 0;
  }

}  // namespace statefile
