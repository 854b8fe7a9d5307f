// Options whose values are JSON: prepare/state commands, server commands,
// display device-id lists and the display-mode remapping table.
#pragma once

#include "config/config_file.h"
#include "config/records/config.h"

#include <boost/property_tree/ptree_fwd.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace config {

  // Appends one record per element of the option's JSON value. Malformed
  // JSON throws (boost::property_tree::json_parser_error): the caller stops
  // applying the configuration.
  void read_prep_cmd_list(vars_t &vars, const std::string &name, std::vector<prep_cmd_t> &list);
  void read_server_cmd_list(vars_t &vars, const std::string &name, std::vector<server_cmd_t> &list);

  // Replaces `list` when the option has a non-empty value. Never fails.
  void read_device_id_list(vars_t &vars, const std::string &name, std::vector<std::string> &list);

  // JSON array (or an object with "exclude_devices" / "devices") of ids;
  // text that is not JSON is split at commas.
  std::vector<std::string> parse_device_id_list(std::string_view text);

  // Appends the id without surrounding space and one pair of quotes, when
  // anything is left.
  void add_device_id(std::vector<std::string> &list, std::string_view text);

  // Object with the lists "mixed", "resolution_only" and "refresh_rate_only".
  // Malformed JSON or a missing list throws (boost::property_tree::ptree_error).
  video_t::dd_t::mode_remapping_t parse_mode_remapping(std::string_view text);

  // Appends one entry per child of `tree`.
  void read_mode_remapping_entries(const boost::property_tree::ptree &tree, std::vector<video_t::dd_t::mode_remapping_entry_t> &list);

}  // namespace config
