// Applying a composed desktop: every client's private output and the
// existing outputs in one kscreen-doctor transaction, HDR in a second one,
// verified, and only then every other output switched off. Unlike a single
// client's activation it never degrades: any failure is false.
#include <algorithm>
#include <limits>
#include <mutex>

#include "foundation/logging.h"
#include "platform/linux/display/kscreen_outputs.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/topology_restore.h"
#include "platform/linux/display/vkms_broker.h"

namespace platf::linux_private_display {

  namespace {
    namespace rdt = remote_display_topology;

    // One distinct output of the composed desktop.
    struct desired_entry_t {
      std::string output;
      std::string key;  // "client:" + id for a client display
      rdt::node_t node;
      bool managed = false;
      std::string mode_id;
      double scale = 1.0;
    };

    std::string mode_text(const rdt::mode_t &mode) {
      return std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" + std::to_string(mode.refresh_hz);
    }

    bool connected_in(const nlohmann::json &document, const std::string &name) {
      const auto *o = find_kscreen_output(document, name);
      return o != nullptr && kjson::flag(*o, "connected");
    }

    // Maps each node to its output; a client display wins over an existing
    // output of the same name. False (logged) when one cannot be found.
    bool collect(const std::vector<rdt::node_t> &nodes, const state_t &s, const nlohmann::json &document,
                 std::vector<desired_entry_t> &entries) {
      for (const auto &node : nodes) {
        desired_entry_t entry;
        entry.node = node;
        if (node.existing_output || node.physical) {
          entry.output = node.output_name.empty() ? node.id : node.output_name;
        } else {
          entry.key = "client:" + node.id;
          const auto reserved = s.reservations.find(entry.key);
          if (reserved == s.reservations.end()) {
            QM_LOG(error) << "Linux Remote Monitor: composed client '" << node.id << "' has no private connector reservation.";
            return false;
          }
          entry.output = reserved->second;
          entry.managed = true;
        }
        if (!connected_in(document, entry.output)) {
          QM_LOG(error) << "Linux Remote Monitor: composed output disappeared: " << entry.output;
          return false;
        }
        const auto same = std::find_if(entries.begin(), entries.end(), [&](const desired_entry_t &e) { return e.output == entry.output; });
        if (same == entries.end()) {
          entries.push_back(std::move(entry));
        } else if (entry.managed || !same->managed) {
          *same = std::move(entry);
        }
      }
      return true;
    }

    // Chooses each client display's mode, having the broker admit a custom
    // one on the own device's connectors.
    bool choose_modes(std::optional<nlohmann::json> &document, std::vector<desired_entry_t> &entries) {
      for (auto &entry : entries) {
        if (!entry.managed) {
          continue;
        }
        if (!connected_in(*document, entry.output)) {
          QM_LOG(error) << "Linux Remote Monitor: output disappeared during requested-mode admission: " << entry.output;
          return false;
        }
        const std::pair<std::int32_t, std::int32_t> size {std::max(entry.node.mode.width, 1), std::max(entry.node.mode.height, 1)};
        const refresh_rate_t rate =
          display_device::Rational {static_cast<std::uint32_t>(std::max(entry.node.mode.refresh_hz, 1)), 1};
        const auto listed = [&] {
          const auto *o = find_kscreen_output(*document, entry.output);
          return o ? select_mode_id(*o, size, rate) : std::string {};
        };
        const auto matches = [&] {
          const auto *o = find_kscreen_output(*document, entry.output);
          return o && !entry.mode_id.empty() && mode_matches_refresh(*o, entry.mode_id, rate);
        };
        entry.mode_id = listed();
        if (is_private_connector(entry.output) && !matches()) {
          if (!request_mode(document, entry.output, size, rate) || !document || !find_kscreen_output(*document, entry.output)) {
            return false;
          }
          entry.mode_id = listed();
          if (!matches()) {
            QM_LOG(error) << "Linux Remote Monitor: custom mode was not accepted on " << entry.output;
            return false;
          }
        }
      }
      for (const auto &entry : entries) {
        if (entry.managed && entry.mode_id.empty()) {
          QM_LOG(error) << "Linux Remote Monitor: no " << mode_text(entry.node.mode) << " mode is available on " << entry.output << ".";
          return false;
        }
      }
      return true;
    }

    double scale_for(state_t &s, const desired_entry_t &entry, const nlohmann::json &output, int configured) {
      if (configured > 0) {
        return configured / 100.0;
      }
      if (configured < 0) {
        return automatic_scale(std::max(entry.node.mode.width, 1), std::max(entry.node.mode.height, 1));
      }
      if (s.connected_keys.contains(entry.key) || !kjson::flag(output, "enabled")) {
        if (const auto saved = saved_scale(s, entry.key)) {
          return *saved;
        }
      }
      return kjson::scale(output, 1.0);
    }

    struct lists_t {
      std::vector<std::string> main;
      std::vector<std::string> pre_hdr;
      std::vector<std::string> hdr;
      std::vector<std::string> retire;
    };

    bool build_lists(state_t &s, const nlohmann::json &document, int configured_scale, std::vector<desired_entry_t> &entries,
                     lists_t &lists) {
      std::int32_t x0 = std::numeric_limits<std::int32_t>::max();
      std::int32_t y0 = std::numeric_limits<std::int32_t>::max();
      for (const auto &entry : entries) {
        x0 = std::min(x0, entry.node.x);
        y0 = std::min(y0, entry.node.y);
      }
      auto primary = std::find_if(entries.begin(), entries.end(), [](const desired_entry_t &e) { return e.node.primary; });
      if (primary == entries.end()) {
        primary = std::find_if(entries.begin(), entries.end(), [&](const desired_entry_t &e) {
          const auto *o = find_kscreen_output(document, e.output);
          return o && kjson::integer(*o, "priority", 0) == 1;
        });
      }
      if (primary == entries.end()) {
        primary = entries.begin();
      }

      int next_priority = 2;
      for (auto it = entries.begin(); it != entries.end(); ++it) {
        auto &entry = *it;
        const auto prefix = "output." + entry.output + ".";
        const auto *output = find_kscreen_output(document, entry.output);
        lists.main.push_back(prefix + "enable");
        if (entry.managed) {
          lists.main.push_back(prefix + "mode." + entry.mode_id);
          lists.main.push_back(prefix + "vrrpolicy.always");
          entry.scale = scale_for(s, entry, *output, configured_scale);
          lists.main.push_back(prefix + "scale." + format_scale(entry.scale));
          // Plasma refuses a whole transaction that switches HDR on an
          // output it offers no HDR switch for.
          if (output_supports_hdr(entry.output, output)) {
            if (entry.node.mode.hdr) {
              lists.hdr.push_back(prefix + "hdr.enable");
              if (s.connected_keys.contains(entry.key)) {
                lists.pre_hdr.push_back(prefix + "hdr.disable");
              }
            } else {
              lists.main.push_back(prefix + "hdr.disable");
            }
          } else if (entry.node.mode.hdr) {
            QM_LOG(error) << "Linux Remote Monitor: " << entry.output << " does not advertise HDR10 capability.";
            return false;
          }
        }
        lists.main.push_back(prefix + "position." + std::to_string(static_cast<std::int64_t>(entry.node.x) - x0) + "," +
                             std::to_string(static_cast<std::int64_t>(entry.node.y) - y0));
        lists.main.push_back(prefix + "priority." + std::to_string(it == primary ? 1 : next_priority++));
      }

      for (const auto *o : kjson::elements(kjson::member(document, "outputs"))) {
        const auto name = kjson::text(*o, "name");
        const bool composed = std::any_of(entries.begin(), entries.end(), [&](const desired_entry_t &e) { return e.output == name; });
        if (kjson::flag(*o, "connected") && !composed) {
          lists.retire.push_back("output." + name + ".disable");
        }
      }
      return true;
    }

    // Before HDR goes on: every output on, client displays in their mode and
    // scale, freshly connected HDR ones reading HDR off.
    bool settled_before_hdr(const state_t &s, const std::vector<desired_entry_t> &entries) {
      return poll_kscreen(false, [&](const nlohmann::json &current) {
        return std::all_of(entries.begin(), entries.end(), [&](const desired_entry_t &e) {
          const auto *o = find_kscreen_output(current, e.output);
          if (o == nullptr || !kjson::flag(*o, "connected") || !kjson::flag(*o, "enabled")) {
            return false;
          }
          if (!e.managed) {
            return true;
          }
          if (kjson::text(*o, "currentModeId") != e.mode_id || std::abs(kjson::scale(*o, 1.0) - e.scale) >= 0.01) {
            return false;
          }
          return !(e.node.mode.hdr && s.connected_keys.contains(e.key) && kjson::flag(*o, "hdr"));
        });
      });
    }
  }  // namespace

  bool remote_apply_composed_topology(const std::vector<remote_display_topology::node_t> &nodes) {
    return remote_apply_composed_topology(nodes, remote_display_topology::read_hook_settings());
  }

  bool remote_apply_composed_topology(const std::vector<remote_display_topology::node_t> &nodes,
                                      const remote_display_topology::hook_settings_t &settings) {
    if (shutting_down.load()) {
      return true;
    }
    if (nodes.empty()) {
      return revert_now_locked();
    }
    auto document = query_kscreen();
    if (!document) {
      return false;
    }
    auto &s = state();
    std::lock_guard lk {s.mutex};
    s.generation.fetch_add(1);
    if (!s.saved_topology) {
      s.save_topology(*document);
    }

    std::vector<desired_entry_t> entries;
    if (!collect(nodes, s, *document, entries) || !choose_modes(document, entries)) {
      return false;
    }
    lists_t lists;
    if (!build_lists(s, *document, settings.virtual_display_scale, entries, lists)) {
      return false;
    }
    auto transaction = lists.main;
    transaction.insert(transaction.end(), lists.pre_hdr.begin(), lists.pre_hdr.end());
    if (!apply_kscreen(transaction, "Remote Monitor topology activation")) {
      return false;
    }
    if (!lists.hdr.empty() && !settled_before_hdr(s, entries)) {
      QM_LOG(error) << "Linux Remote Monitor: timed out stabilizing the pre-HDR output state.";
      return false;
    }
    if (!apply_kscreen(lists.hdr, "Remote Monitor HDR activation")) {
      return false;
    }
    std::vector<std::string> names;
    std::vector<desired_output_t> desired;
    for (const auto &e : entries) {
      names.push_back(e.output);
      desired.push_back({e.output, e.managed, e.mode_id, e.scale, e.node.mode.hdr});
    }
    if (!wait_for_published_outputs(names, desired, !lists.pre_hdr.empty())) {
      QM_LOG(error) << "Linux Remote Monitor: timed out verifying the composed mode/HDR/scale state.";
      return false;
    }
    if (!apply_kscreen(lists.retire, "Remote Monitor topology retirement")) {
      return false;
    }
    for (const auto &e : entries) {
      if (e.managed) {
        s.connected_keys.erase(e.key);
      }
    }
    QM_LOG(info) << "Linux Remote Monitor: applied a " << entries.size() << "-output composed desktop.";
    return true;
  }

}  // namespace platf::linux_private_display
