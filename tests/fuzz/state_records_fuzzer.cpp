// Fuzzes what guards the state files: the text check and, on whatever the
// file reader makes of the text, the record validators and the conversion.
// None of them may throw.
#include "foundation/state_records.h"

#include "fuzz_support.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string text {fuzz::text_of(data, size)};

  statefile::check_primary_state_text(text);

  statefile::tree_t tree;
  try {
    std::istringstream in {text};
    boost::property_tree::read_json(in, tree);
  } catch (const boost::property_tree::json_parser_error &) {
    return 0;
  }

  const bool paired_partial = statefile::validate_paired_state(tree, true);
  const bool paired_complete = statefile::validate_paired_state(tree, false);
  fuzz::check(!paired_complete || paired_partial, "complete paired state refused as partial");
  for (const bool partial : {true, false}) {
    const bool primary = statefile::validate_primary_state(tree, partial);
    fuzz::check(!primary || (partial ? paired_partial : paired_complete), "primary state without a valid paired state");
  }
  statefile::validate_auxiliary_state(tree);

  nlohmann::json doc;
  statefile::primary_tree_to_json(tree, doc);
  return 0;
}
