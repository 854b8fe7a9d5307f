// The desktop topology snapshot kept before private outputs change, and the
// plan of kscreen-doctor settings that brings that desktop back.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace platf::linux_private_display {

  // A copy of the KScreen document in which, while a physical output is on,
  // every private output is switched off.
  nlohmann::json desktop_topology_snapshot(const nlohmann::json &document);

  // The output's size in desktop pixels (size / scale, scale at least 0.25,
  // rounded up).
  std::pair<std::int32_t, std::int32_t> logical_size(const nlohmann::json &output);

  namespace restore_policy {
    struct candidate_t {
      std::string name;
      bool enabled = false;
      bool connected = false;
      bool is_private = false;
      bool reserved = false;
    };

    struct plan_t {
      std::vector<std::string> enable_commands;
      std::vector<std::string> disable_commands;
      std::vector<std::string> guard_commands;  // the guard output's own activation
      std::optional<std::string> guard;
    };

    plan_t plan_restore(const nlohmann::json &saved, const nlohmann::json &current, const std::set<std::string> &reserved);

    // The settings that re-enable one saved output, enable first.
    std::vector<std::string> activation_commands(const nlohmann::json &saved_output);
  }  // namespace restore_policy

}  // namespace platf::linux_private_display
