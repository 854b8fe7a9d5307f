// Fuzzes the JSON-valued options: command lists, device-id lists and the
// display-mode remapping table. Malformed JSON may only end in the documented
// property-tree error.
#include "config/json_options.h"

#include "fuzz_support.h"

#include <boost/property_tree/exceptions.hpp>

#include <string>

QM_FUZZ_INIT

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const auto text = fuzz::text_of(data, size);
  const std::string name {"option"};

  try {
    config::vars_t vars {{name, std::string {text}}};
    std::vector<config::prep_cmd_t> list;
    config::read_prep_cmd_list(vars, name, list);
  } catch (const boost::property_tree::ptree_error &) {
  }
  try {
    config::vars_t vars {{name, std::string {text}}};
    std::vector<config::server_cmd_t> list;
    config::read_server_cmd_list(vars, name, list);
  } catch (const boost::property_tree::ptree_error &) {
  }
  try {
    config::parse_mode_remapping(text);
  } catch (const boost::property_tree::ptree_error &) {
  }

  // Never fails.
  config::vars_t vars {{name, std::string {text}}};
  std::vector<std::string> ids;
  config::read_device_id_list(vars, name, ids);
  for (const auto &id : ids) {
    fuzz::check(!id.empty(), "empty device id");
  }
  return 0;
}
