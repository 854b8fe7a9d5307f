// The JSON state files: defensive reads, loads for a read-modify-write with
// the ".bak" copy as fallback, quarantine of malformed plain files, and
// atomic replacement read back after the write.
//
//   statefile::state_lock_t state;  // before any other lock
//   statefile::tree_t tree;
//   if (statefile::load_state_for_update(state.paths(), path, tree)) {
//     statefile::ensure_root(tree).put("x", "1");
//     statefile::store_tree_for_update(state.paths(), path, tree);  // throws on refusal
//   }
//
// Loads return 0 loaded, 1 fresh start, 2 malformed (a plain file was
// quarantined), 3 unavailable (do not write back). Writes throw
// std::runtime_error with a fixed text, and only when the file was not
// replaced; a failed read-back or backup refresh after the replacement is
// logged instead.
#pragma once

#include "foundation/state_records.h"

#include <boost/property_tree/ptree_fwd.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace statefile {

  // Held across every read-modify-write of the state files. Not recursive:
  // whoever holds it must not call the host-record operations or the
  // one-time migration, which take it themselves.
  extern std::mutex state_mutex;

  // The configured state-file paths, copied together so one operation sees
  // one consistent set even while a reload replaces them.
  struct state_paths_t {
    std::string primary;  // file_state
    std::string auxiliary;  // kestrabel_file_state
    std::string credentials;  // credentials_file
  };

  // Copies the three paths under config::config_lock held shared. That lock
  // comes first in every lock order: call this before taking state_mutex or
  // any other lock, and never while holding config::config_lock yourself.
  // A read or write of the files takes state_lock_t instead, whose paths
  // stay true while it holds the state.
  state_paths_t current_state_paths();

  // state_mutex held, with the paths in force while it is. A save that
  // moves the state files switches the paths holding state_mutex (after its
  // copy), so paths copied before the lock may name a file the host has
  // left: this copies them, takes the lock and copies again when they
  // changed meanwhile. Takes config::config_lock shared for each copy, never
  // while holding state_mutex: make one while holding neither.
  class state_lock_t {
  public:
    state_lock_t();

    const state_paths_t &paths() const { return paths_; }

    // For a caller that lets the state go before it is done.
    std::unique_lock<std::mutex> &lock() { return lock_; }

  private:
    state_paths_t paths_;
    std::unique_lock<std::mutex> lock_;
  };

  // Marks the records' state paths as changed, so that every state_lock_t
  // made before and not yet holding state_mutex copies them again. Call
  // holding config::config_lock exclusively and state_mutex, in the same
  // hold as the change.
  void note_state_paths_changed();

  // How many times the paths were marked changed (for tests: a save that
  // moves a state file marks it).
  std::uint64_t state_paths_generation();

  // Removes what interrupted writes of the state files (and their backups)
  // left next to them; run at start-up, before the state is read.
  void remove_stale_temporaries(const state_paths_t &paths);

  namespace policy {

    // status 0: read, text holds every byte; 1: no such file; 2: refused.
    struct read_result_t {
      int status = 2;
      std::string text;
    };

    using reader_t = std::function<read_result_t(const std::string &path)>;
    // True when the file now holds `text`.
    using writer_t = std::function<bool(const std::string &path, std::string_view text)>;
    using validator_t = std::function<bool(const tree_t &tree, bool partial_allowed)>;
    using text_check_t = std::function<bool(const std::string &text)>;

    // The primary file's load: a partial snapshot never hides a complete
    // backup, and a damaged file is restored only from a complete backup.
    // Logs nothing and never quarantines.
    int load_primary_state_for_update(const std::string &path, tree_t &tree, const reader_t &reader,
                                      const writer_t &writer, const validator_t &validator,
                                      const text_check_t &text_check);

    // Replaces the primary file (and refreshes its backup) from a tree; a
    // partial snapshot may replace only a state whose backup is missing or
    // partial too.
    void write_primary_state(const state_paths_t &paths, const tree_t &tree);

    // The writer the program uses: the default file handler's atomic write.
    writer_t default_writer();

  }  // namespace policy

  // Guarded whole-file read; refusals log one error line.
  policy::read_result_t read_state_file(const std::string &path);

  // Tree from one file; an empty or blank file counts as malformed (2).
  int load_tree_from_file(const std::string &path, tree_t &tree, const policy::reader_t &reader);

  // Load for a read-modify-write: the primary policy for the primary file,
  // backup fallback for the auxiliary file, quarantine for other files.
  int load_tree_for_update(const state_paths_t &paths, const std::filesystem::path &path, tree_t &tree);

  // The auxiliary file with its backup: 0, 1 or 3.
  int load_auxiliary_state(const std::string &path, tree_t &tree);

  // Moves a malformed file aside to path + ".corrupt-<unix seconds>-<counter>".
  void quarantine_corrupt_state(const std::string &path);

  // load_tree_for_update; false only when the state is unavailable (3).
  bool load_state_for_update(const state_paths_t &paths, const std::string &path, tree_t &tree);

  // Plain load: the auxiliary file with backup, any other file as it is.
  int load_tree(const state_paths_t &paths, const std::string &path, tree_t &tree);

  bool is_parsable_json(std::string_view text);

  // Serialise, write, read back (the read-back must parse).
  void write_json_verified(const std::string &path, const tree_t &tree, const policy::writer_t &writer,
                           const policy::reader_t &reader);

  // Routed atomic write of a tree: the primary file under its policy, the
  // auxiliary file validated and with its backup, the credentials file with
  // its backup, any other file as it is.
  void write_json_atomic(const state_paths_t &paths, const std::string &path, const tree_t &tree);

  // Writes back a tree loaded with load_tree_for_update.
  void store_tree_for_update(const state_paths_t &paths, const std::string &path, const tree_t &tree);

  // Replaces the primary file (and its backup) from a JSON document.
  void write_paired_state(const state_paths_t &paths, const nlohmann::json &doc);

  // Writes a document indented by four spaces; the read-back must be equal
  // as a JSON value.
  void write_paired_state_atomic(const std::string &path, const nlohmann::json &doc);

  // The JSON document of one file: 0, 1, 2 (not JSON) or 3 (refused).
  int read_json_file(const std::string &path, nlohmann::json &doc);

  // The primary file as a document, restored from its backup first when the
  // policy says so.
  int reload_primary_state(const state_paths_t &paths, nlohmann::json &doc);

  // Whether kestrabel_file_state names the primary file (or is not set).
  bool auxiliary_state_is_primary(const state_paths_t &paths);

  // Whether a path names the primary file.
  bool is_primary_state_path(const state_paths_t &paths, const std::string &path);

}  // namespace statefile
