// JSON-valued options: command lists, device-id lists, display-mode remapping.
#include "config/json_options.h"

#include "config/option_parsers.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <nlohmann/json.hpp>

#include <cctype>
#include <sstream>

namespace pt = boost::property_tree;

namespace config {

  namespace {

    // Reads `text` as the value of `key` in a one-member object, so that any
    // JSON value (normally an array) is accepted. Throws on malformed JSON.
    pt::ptree read_wrapped(std::string_view key, std::string_view text) {
      std::stringstream json;
      json << "{\"" << key << "\":" << text << "}";
      pt::ptree tree;
      pt::read_json(json, tree);
      return tree;
    }

    // Text of a child, empty when it is missing.
    std::string child_text(const pt::ptree &node, const char *key) {
      return node.get<std::string>(pt::ptree::path_type {key, '\0'}, std::string {});
    }

    // 0/1 first, then true/false, surrounding space allowed; anything else
    // (or a missing key) is false.
    bool child_flag(const pt::ptree &node, const char *key) {
      return node.get<bool>(pt::ptree::path_type {key, '\0'}, false);
    }

    // Runs `read`; a value that is no JSON leaves the option at its default
    // (the list as it was) with one error line, or is the check's refusal.
    template <class Read>
    void read_json_value(const std::string &name, Read &&read) {
      try {
        read();
      } catch (const pt::ptree_error &e) {
        refuse_option(name, "must be JSON (" + std::string {e.what()} + ")", "the default");
      }
    }

  }  // namespace

  void read_prep_cmd_list(vars_t &vars, const std::string &name, std::vector<prep_cmd_t> &list) {
    auto value = take_option(vars, name);
    if (!value || value->empty()) {
      return;
    }
    read_json_value(name, [&] {
      auto tree = read_wrapped("prep_cmd", *value);
      for (const auto &[key, child] : tree.get_child("prep_cmd")) {
        list.push_back({child_text(child, "do"), child_text(child, "undo"), child_flag(child, "elevated")});
      }
    });
  }

  void read_server_cmd_list(vars_t &vars, const std::string &name, std::vector<server_cmd_t> &list) {
    auto value = take_option(vars, name);
    if (!value || value->empty()) {
      return;
    }
    read_json_value(name, [&] {
      auto tree = read_wrapped("server_cmd", *value);
      for (const auto &[key, child] : tree.get_child("server_cmd")) {
        list.push_back({child_text(child, "name"), child_text(child, "cmd"), child_flag(child, "elevated")});
      }
    });
  }

  void read_device_id_list(vars_t &vars, const std::string &name, std::vector<std::string> &list) {
    auto value = take_option(vars, name);
    if (value && !value->empty()) {
      list = parse_device_id_list(*value);
    }
  }

  std::vector<std::string> parse_device_id_list(std::string_view text) {
    std::vector<std::string> ids;
    if (text.empty()) {
      return ids;
    }

    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded()) {
      // Not JSON: a plain comma-separated list.
      std::size_t start = 0;
      while (true) {
        auto comma = text.find(',', start);
        add_device_id(ids, text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
        if (comma == std::string_view::npos) {
          break;
        }
        start = comma + 1;
      }
      return ids;
    }

    const nlohmann::json *items = &json;
    if (json.is_object()) {
      if (json.contains("exclude_devices")) {
        items = &json["exclude_devices"];
      } else if (json.contains("devices")) {
        items = &json["devices"];
      } else {
        return ids;
      }
    }
    if (!items->is_array()) {
      return ids;
    }

    for (const auto &item : *items) {
      if (item.is_string()) {
        add_device_id(ids, item.get_ref<const std::string &>());
      } else if (item.is_object()) {
        auto device_id = item.find("device_id");
        auto id = item.find("id");
        if (device_id != item.end() && device_id->is_string()) {
          add_device_id(ids, device_id->get_ref<const std::string &>());
        } else if (id != item.end() && id->is_string()) {
          add_device_id(ids, id->get_ref<const std::string &>());
        }
      }
    }
    return ids;
  }

  void add_device_id(std::vector<std::string> &list, std::string_view text) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) {
      text.remove_prefix(1);
    }
    while (!text.empty() && is_space(text.back())) {
      text.remove_suffix(1);
    }
    if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
      text = text.substr(1, text.size() - 2);
    }
    if (!text.empty()) {
      list.emplace_back(text);
    }
  }

  video_t::dd_t::mode_remapping_t parse_mode_remapping(std::string_view text) {
    auto tree = read_wrapped("dd_mode_remapping", text);
    video_t::dd_t::mode_remapping_t remapping;
    read_mode_remapping_entries(tree.get_child("dd_mode_remapping.mixed"), remapping.mixed);
    read_mode_remapping_entries(tree.get_child("dd_mode_remapping.resolution_only"), remapping.resolution_only);
    read_mode_remapping_entries(tree.get_child("dd_mode_remapping.refresh_rate_only"), remapping.refresh_rate_only);
    return remapping;
  }

  void read_mode_remapping_entries(const pt::ptree &tree, std::vector<video_t::dd_t::mode_remapping_entry_t> &list) {
    for (const auto &[key, child] : tree) {
      list.push_back({
        child_text(child, "requested_resolution"),
        child_text(child, "requested_fps"),
        child_text(child, "final_resolution"),
        child_text(child, "final_refresh_rate"),
      });
    }
  }

}  // namespace config
