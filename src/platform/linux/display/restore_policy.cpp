// Desktop topology snapshot and restore plan.
#include "platform/linux/display/restore_policy.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "foundation/logging.h"
#include "platform/linux/display/kscreen.h"
#include "platform/linux/display/private_connectors.h"

namespace platf::linux_private_display {

  namespace {
    const char *rotation_word(std::int64_t rotation) {
      switch (rotation) {
        case 1:
          return "none";
        case 2:
          return "left";
        case 4:
          return "inverted";
        case 8:
          return "right";
        case 16:
          return "flipped";
        case 32:
          return "flipped90";
        case 64:
          return "flipped180";
        case 128:
          return "flipped270";
        default:
          return nullptr;
      }
    }

    // Every output object of the document, in document (or key) order.
    std::vector<nlohmann::json *> mutable_outputs(nlohmann::json &document) {
      std::vector<nlohmann::json *> result;
      if (!document.is_object()) {
        return result;
      }
      const auto it = document.find("outputs");
      if (it == document.end() || !(it->is_array() || it->is_object())) {
        return result;
      }
      for (auto &o : *it) {
        if (o.is_object()) {
          result.push_back(&o);
        }
      }
      return result;
    }
  }  // namespace

  nlohmann::json desktop_topology_snapshot(const nlohmann::json &document) {
    auto copy = document;
    const auto privates = private_connector_set();
    const auto outputs = mutable_outputs(copy);
    const bool physical_on = std::any_of(outputs.begin(), outputs.end(), [&](const nlohmann::json *o) {
      return kjson::flag(*o, "connected") && kjson::flag(*o, "enabled") && !privates.contains(kjson::text(*o, "name"));
    });
    if (physical_on) {
      for (auto *o : outputs) {
        if (privates.contains(kjson::text(*o, "name"))) {
          (*o)["enabled"] = false;
        }
      }
    }
    return copy;
  }

  std::pair<std::int32_t, std::int32_t> logical_size(const nlohmann::json &output) {
    const double scale = std::max(kjson::scale(output, 1.0), 0.25);
    const auto [w, h] = kjson::size(output, "size");
    return {static_cast<std::int32_t>(std::ceil(static_cast<double>(w) / scale)),
            static_cast<std::int32_t>(std::ceil(static_cast<double>(h) / scale))};
  }

  namespace restore_policy {
    std::vector<std::string> activation_commands(const nlohmann::json &o) {
      const auto prefix = "output." + kjson::text(o, "name") + ".";
      std::vector<std::string> commands {prefix + "enable"};
      if (const auto mode = kjson::text(o, "currentModeId"); !mode.empty()) {
        commands.push_back(prefix + "mode." + mode);
      }
      if (const auto *word = rotation_word(kjson::integer(o, "rotation", 1))) {
        commands.push_back(prefix + "rotation." + word);
      }
      char scale[64];
      std::snprintf(scale, sizeof(scale), "%f", kjson::scale(o, 1.0));
      commands.push_back(prefix + "scale." + scale);
      const auto &pos = kjson::member(o, "pos");
      commands.push_back(prefix + "position." + std::to_string(kjson::integer(pos, "x", 0)) + "," + std::to_string(kjson::integer(pos, "y", 0)));
      if (const auto priority = kjson::integer(o, "priority", 0); priority > 0) {
        commands.push_back(prefix + "priority." + std::to_string(priority));
      }
      if (kjson::has(o, "hdr") && connector_supports_hdr10(kjson::text(o, "name"))) {
        commands.push_back(prefix + (kjson::flag(o, "hdr") ? "hdr.enable" : "hdr.disable"));
      }
      return commands;
    }

    plan_t plan_restore(const nlohmann::json &saved, const nlohmann::json &current, const std::set<std::string> &reserved) {
      const auto privates = private_connector_set();
      plan_t plan;
      std::set<std::string> seen;
      std::vector<candidate_t> candidates;
      std::map<std::string, std::vector<std::string>> transactions;
      bool physical_on = false;
      for (const auto *o : kjson::elements(kjson::member(saved, "outputs"))) {
        const auto name = kjson::text(*o, "name");
        if (name.empty()) {
          continue;
        }
        seen.insert(name);
        const auto *now = find_kscreen_output(current, name);
        const bool connected = now != nullptr && kjson::flag(*now, "connected");
        const bool enabled = kjson::flag(*o, "enabled");
        candidates.push_back({name, enabled, connected, privates.contains(name), reserved.contains(name)});
        if (connected && enabled) {
          physical_on = physical_on || !privates.contains(name);
          auto commands = activation_commands(*o);
          plan.enable_commands.insert(plan.enable_commands.end(), commands.begin(), commands.end());
          transactions.emplace(name, std::move(commands));
        } else if (connected) {
          plan.disable_commands.push_back("output." + name + ".disable");
        }
      }
      const auto eligible = [](const candidate_t &c) {
        return c.enabled && c.connected && !c.reserved;
      };
      auto guard = std::find_if(candidates.begin(), candidates.end(), [&](const candidate_t &c) { return eligible(c) && !c.is_private; });
      if (guard == candidates.end()) {
        guard = std::find_if(candidates.begin(), candidates.end(), eligible);
      }
      if (guard != candidates.end()) {
        if (const auto t = transactions.find(guard->name); t != transactions.end()) {
          plan.guard = guard->name;
          plan.guard_commands = t->second;
        } else {
          QM_LOG(error) << "Linux private display: selected restore guard " << guard->name
                        << " has no activation transaction; preserving the current private scanout.";
        }
      }
      if (physical_on) {
        for (const auto &name : privates) {
          const auto *now = find_kscreen_output(current, name);
          if (!seen.contains(name) && now != nullptr && kjson::flag(*now, "connected")) {
            plan.disable_commands.push_back("output." + name + ".disable");
          }
        }
      }
      return plan;
    }
  }  // namespace restore_policy

}  // namespace platf::linux_private_display
