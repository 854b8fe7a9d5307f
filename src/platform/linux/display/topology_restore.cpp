// Bringing the desktop's own output topology back after streaming: one saved
// output first, as a guard the capture backend can capture, then the rest,
// and only then the private connectors go.
#include "platform/linux/display/topology_restore.h"

#include <algorithm>

#include "foundation/logging.h"
#include "platform/linux/display/kscreen_outputs.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/restore_policy.h"

namespace platf::linux_private_display {

  namespace {
    bool starts_with(const std::string &text, const std::string &prefix) {
      return text.rfind(prefix, 0) == 0;
    }

    // Whether the argument configures one of `names` ("output.NAME.").
    bool names_any(const std::string &argument, const std::set<std::string> &names) {
      return std::any_of(names.begin(), names.end(), [&](const std::string &name) { return starts_with(argument, "output." + name + "."); });
    }

    // A copy of `saved` whose "outputs" holds only the output `name`.
    nlohmann::json only_output(const nlohmann::json &saved, const std::string &name) {
      nlohmann::json document = nlohmann::json::object();
      document["outputs"] = nlohmann::json::array();
      if (const auto *o = find_kscreen_output(saved, name)) {
        document["outputs"].push_back(*o);
      }
      return document;
    }

    void forget_reservations(state_t &s) {
      s.saved_topology.reset();
      s.reservations.clear();
      s.connected_keys.clear();
    }

    bool restore_with_guard(state_t &s, const nlohmann::json &saved, const restore_policy::plan_t &plan,
                            const std::set<std::string> &reserved) {
      const auto &guard = *plan.guard;
      if (!apply_kscreen(plan.guard_commands, "topology restore guard activation")) {
        return false;
      }
      if (!wait_for_saved_layout(only_output(saved, guard), false, false)) {
        QM_LOG(error) << "Linux private display: saved output " << guard
                      << " did not activate as the topology restore guard; preserving the current private scanout.";
        return false;
      }
      if (!wait_until_capturable(guard)) {
        QM_LOG(error) << "Linux private display: saved output " << guard
                      << " activated in KScreen but did not publish to the capture backend; preserving the current private scanout.";
        return false;
      }
      QM_LOG(debug) << "Linux private display: capture-ready restore guard " << guard << " is active.";

      // The own device's connectors leave through the broker only. A
      // reserved output that is not on the own device (a configured one)
      // cannot be disconnected: KScreen switches it off with the rest, and
      // nothing waits for it to vanish.
      std::set<std::string> retired;
      for (const auto &name : reserved) {
        if (is_private_connector(name)) {
          retired.insert(name);
        }
      }
      std::vector<std::string> commands;
      for (const auto &argument : plan.disable_commands) {
        if (!names_any(argument, retired)) {
          commands.push_back(argument);
        }
      }
      for (const auto &argument : plan.enable_commands) {
        if (!starts_with(argument, "output." + guard + ".")) {
          commands.push_back(argument);
        }
      }
      if (!apply_kscreen(commands, "topology restore")) {
        return false;
      }
      if (!wait_for_saved_layout(saved, false, false)) {
        QM_LOG(error) << "Linux private display: timed out activating the saved output topology.";
        return false;
      }
      if (!wait_until_capturable(guard)) {
        QM_LOG(error) << "Linux private display: restore guard " << guard
                      << " lost capture publication before connector retirement; preserving the current private scanout.";
        return false;
      }

      bool disconnected = true;
      for (const auto &name : reserved) {
        disconnected = disconnect_private_output(name) && disconnected;
      }
      if (!disconnected) {
        QM_LOG(error) << "Linux private display: restored topology but failed to disconnect one or more released outputs.";
        return false;
      }
      const bool gone = poll_kscreen(true, [&](const nlohmann::json &current) {
        return std::none_of(retired.begin(), retired.end(), [&](const std::string &name) {
          const auto *o = find_kscreen_output(current, name);
          return o != nullptr && kjson::flag(*o, "connected");
        });
      });
      if (!gone) {
        QM_LOG(error) << "Linux private display: timed out waiting for released outputs to disappear from KScreen.";
        return false;
      }

      const auto current = query_kscreen();
      if (!current) {
        return false;
      }
      const saved_layout_check_t strict {*current, true};
      const auto outputs = kjson::elements(kjson::member(saved, "outputs"));
      if (!std::all_of(outputs.begin(), outputs.end(), [&](const nlohmann::json *o) { return output_matches_saved(strict, *o); })) {
        const auto again = restore_policy::plan_restore(saved, *current, reserved);
        auto settle = again.disable_commands;
        settle.insert(settle.end(), again.enable_commands.begin(), again.enable_commands.end());
        if (!apply_kscreen(settle, "post-disconnect topology restore")) {
          return false;
        }
      }
      if (!wait_for_saved_layout(saved, true, true)) {
        QM_LOG(error) << "Linux private display: the pre-stream topology did not stabilize after connector retirement.";
        return false;
      }
      forget_reservations(s);
      QM_LOG(info) << "Linux private display: restored the pre-stream output topology.";
      return true;
    }
  }  // namespace

  bool revert_now(state_t &s) {
    if (shutting_down.load()) {
      return true;
    }
    // Nothing of ours to restore or remember: no KScreen query, since
    // kscreen-doctor is an outside program that can hang, and the revert of
    // every stream's end and of the host's shutdown comes through here.
    if (s.reservations.empty() && !s.saved_topology) {
      s.connected_keys.clear();
      return true;
    }
    std::set<std::string> reserved;
    for (const auto &[key, name] : s.reservations) {
      reserved.insert(name);
    }
    const auto document = query_kscreen();
    if (document) {
      for (const auto &[key, name] : s.reservations) {
        s.remember_output_scale(key, find_kscreen_output(*document, name));
      }
      if (s.saved_topology) {
        // A copy: the restore clears the snapshot when it succeeds.
        const auto saved = *s.saved_topology;
        const auto plan = restore_policy::plan_restore(saved, *document, reserved);
        if (!plan.guard) {
          QM_LOG(warning) << "Linux private display: no distinct connected saved output can guard topology restore; preserving the "
                             "current private scanout.";
          forget_reservations(s);
          return true;
        }
        return restore_with_guard(s, saved, plan, reserved);
      }
    } else if (s.saved_topology) {
      return false;
    }
    if (!s.reservations.empty()) {
      QM_LOG(warning) << "Linux private display: no saved replacement topology can guard connector release; preserving the current "
                         "private scanout and releasing only process-local ownership.";
    }
    s.reservations.clear();
    s.connected_keys.clear();
    return true;
  }

  bool revert_now_locked() {
    auto &s = state();
    s.generation.fetch_add(1);
    if (shutting_down.load()) {
      return true;
    }
    std::lock_guard lk {s.mutex};
    return revert_now(s);
  }

}  // namespace platf::linux_private_display
