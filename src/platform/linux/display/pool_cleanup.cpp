// Start-up clean-up of the private output pool: outputs left connected by an
// earlier run are disconnected unless they are the only picture the desktop
// has, and configured outputs off the own device are switched off while a
// physical output is on.
#include <algorithm>

#include "foundation/logging.h"
#include "platform/linux/display/kscreen_outputs.h"
#include "platform/linux/display/private_display.h"

namespace platf::linux_private_display {

  bool cleanup_private_outputs() {
    if (shutting_down.load()) {
      return false;
    }
    const auto pool = private_connector_set();
    if (pool.empty()) {
      QM_LOG(info) << "Linux private display: no managed or explicitly reserved outputs are provisioned.";
      return false;
    }
    const auto document = query_kscreen();
    if (!document) {
      return false;
    }
    const auto ready = capture_ready_names();
    const auto is_ready = [&](const std::string &name) {
      return std::find(ready.begin(), ready.end(), name) != ready.end();
    };
    const auto on = [](const nlohmann::json *o) {
      return o != nullptr && kjson::flag(*o, "connected") && kjson::flag(*o, "enabled");
    };
    bool no_physical_ready = true;
    for (const auto *o : kjson::elements(kjson::member(*document, "outputs"))) {
      const auto name = kjson::text(*o, "name");
      if (on(o) && !pool.contains(name) && is_ready(name)) {
        no_physical_ready = false;
      }
    }
    const auto own = list_private_connectors();
    std::set<std::string> preserved;
    for (const auto &p : own) {
      if (on(find_kscreen_output(*document, p)) && no_physical_ready) {
        preserved.insert(p);
        QM_LOG(warning) << "Linux private display: preserving capture-ready " << p << " during startup because no physical capture output is ready"
                        << (is_ready(p) ? "." : " and capture enumeration is still pending.");
        continue;
      }
      if (!disconnect_private_output(p)) {
        QM_LOG(error) << "Linux private display: failed to disconnect stale pool output " << p << ".";
        return false;
      }
    }
    const auto after = query_kscreen();
    if (!after) {
      return false;
    }
    const auto outputs = kjson::elements(kjson::member(*after, "outputs"));
    const bool physical_on = std::any_of(outputs.begin(), outputs.end(), [&](const nlohmann::json *o) {
      return on(o) && !pool.contains(kjson::text(*o, "name"));
    });
    if (physical_on) {
      std::vector<std::string> args;
      for (const auto &q : pool) {
        if (!preserved.contains(q) && !std::binary_search(own.begin(), own.end(), q) && on(find_kscreen_output(*after, q))) {
          args.push_back("output." + q + ".disable");
        }
      }
      if (!apply_kscreen(args, "startup cleanup")) {
        return false;
      }
    }
    QM_LOG(info) << "Linux private display: ready with " << pool.size() << " private output(s).";
    return true;
  }

}  // namespace platf::linux_private_display
