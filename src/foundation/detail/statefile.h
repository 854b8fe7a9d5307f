// Helpers shared by the state-file store's load and write halves.
#pragma once

#include "foundation/statefile.h"

#include <string>
#include <string_view>

namespace statefile::detail {

  // Parses with the Boost JSON reader; on failure the tree is left empty.
  bool parse_tree(std::string_view text, tree_t &tree);

  // The path is the auxiliary file proper: kestrabel_file_state, set, and
  // not naming the primary file.
  bool is_auxiliary_file(const state_paths_t &paths, const std::string &path);

  // read_state_file as a reader.
  policy::reader_t guarded_reader();

}  // namespace statefile::detail
