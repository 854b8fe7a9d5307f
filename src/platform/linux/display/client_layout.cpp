// The saved client display layout: its validation and sanitising.
#include "platform/linux/display/topology_coordinator.h"

namespace remote_display_topology {

  namespace {
    bool is_one_of(const std::string &value, std::initializer_list<const char *> allowed) {
      for (const auto *a : allowed) {
        if (value == a) {
          return true;
        }
      }
      return false;
    }
  }  // namespace

  nlohmann::json default_layout() {
    return nlohmann::json {{"version", 1u}, {"placements", nlohmann::json::object()}};
  }

  bool validate_layout(const nlohmann::json &layout, std::string &error) {
    if (!layout.is_object() || !layout.contains("version") || !layout["version"].is_number_integer() || layout["version"] != 1 ||
        !layout.contains("placements") || !layout["placements"].is_object()) {
      error = "Layout must be version 1 with an object of placements.";
      return false;
    }
    // nlohmann's object keeps its keys in ascending byte order.
    for (const auto &item : layout["placements"].items()) {
      // Named references, not a structured binding: lambdas may not
      // capture bindings before C++20 compilers all allow it.
      const auto &key = item.key();
      const auto &placement = item.value();
      const auto has_string = [&](const char *name) {
        return placement.contains(name) && placement[name].is_string();
      };
      if (key.empty() || !placement.is_object() || !has_string("anchor_kind") || !has_string("anchor_id") || !has_string("edge") ||
          !has_string("alignment") || !placement.contains("gap_px") || !placement["gap_px"].is_number_integer()) {
        error = "Every layout placement must use the expected field types.";
        return false;
      }
      if (placement.contains("primary") && !placement["primary"].is_boolean()) {
        error = "Placement primary must be a boolean.";
        return false;
      }
      const auto &gap = placement["gap_px"];
      const bool gap_ok = gap.is_number_unsigned() ? gap.get<std::uint64_t>() <= 100000 :
                                                     gap.get<std::int64_t>() >= 0 && gap.get<std::int64_t>() <= 100000;
      if (!is_one_of(placement["anchor_kind"].get<std::string>(), {"physical", "client"}) ||
          placement["anchor_id"].get<std::string>().empty() ||
          !is_one_of(placement["edge"].get<std::string>(), {"left", "right", "above", "below"}) ||
          !is_one_of(placement["alignment"].get<std::string>(), {"start", "center", "end"}) || !gap_ok) {
        error = "Placement has an unsupported anchor, edge, alignment, or gap.";
        return false;
      }
    }
    return true;
  }

  nlohmann::json sanitize_layout(const nlohmann::json &layout) {
    std::string error;
    return validate_layout(layout, error) ? layout : default_layout();
  }

}  // namespace remote_display_topology
