// What the state files may hold: the validators and the conversion that the
// state-file store applies before a snapshot may replace a file. Pure
// functions of a tree or a text; none of them throws.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>
#include <nlohmann/json_fwd.hpp>

#include <string>

namespace statefile {

  using tree_t = boost::property_tree::ptree;

  // The paired-client records, credentials and host identifier of a primary
  // tree. With `partial_allowed`, a tree without "root.uniqueid" passes as
  // long as it carries no paired clients.
  bool validate_paired_state(const tree_t &tree, bool partial_allowed);

  // validate_paired_state, plus, for a tree with a host identifier, the
  // document-level paired-state rules; every certificate must parse and no
  // two may be the same certificate. The validator of the primary policy.
  bool validate_primary_state(const tree_t &tree, bool partial_allowed);

  // The text check of the primary policy: strict JSON object; one that has
  // "root.uniqueid" must be a valid paired-client state.
  bool check_primary_state_text(const std::string &text);

  // The tree as a JSON document, with each paired client's "last_seen" and
  // "paired_at" made a number or null. False when the tree cannot be
  // converted.
  bool primary_tree_to_json(const tree_t &tree, nlohmann::json &doc);

  // The web console's token records of an auxiliary tree.
  bool validate_auxiliary_state(const tree_t &tree);

  // The tree's "root" child, added empty at the end when missing.
  tree_t &ensure_root(tree_t &tree);

}  // namespace statefile
