// The private display step of /launch and /resume: registers the client's
// wish for a display of its own with the remote display topology, has the
// topology applied and checks that the desktop really shows the output
// before the stream is admitted.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/display/display_device.h"
#include "platform/linux/display/topology_coordinator.h"

namespace rtsp_stream {
  struct launch_session_t;
}

namespace nvhttp {

  enum private_display_result_e : int {
    not_applicable = 0,  // the record wants no per-client private display
    ready = 1,  // registered and verified, or the modeset was left to the display apply
    capacity_exhausted = 2,  // four client identities already hold displays
    failed = 3,  // publishing failed or the output was not verified
  };

  // Called by /launch and /resume after the backend's prepare step and before
  // the handler's display apply, with the stream lifecycle gate held.
  private_display_result_e compose_private_display(const std::shared_ptr<rtsp_stream::launch_session_t> &session);

  // Rebuilds the topology's list of physical monitors from the display
  // backend; `active` tells whether a stream is running.
  void publish_physical_monitors(bool active);

  namespace detail {
    // What publish_physical_monitors gathers before it builds the nodes.
    struct monitor_context_t {
      std::string current_output;  // the capture output while a stream runs, else empty
      bool current_is_private = false;
      std::set<std::string> private_connectors;
      std::set<std::string> reserved_outputs;  // outputs reserved by clients with a display
      std::vector<std::string> active_client_ids;
      std::string owner_uuid;  // the client that launched the running game
    };

    // One node per device that belongs in the physical monitor list, in the
    // backend's order.
    std::vector<remote_display_topology::node_t> physical_monitor_nodes(
      const std::vector<display_device::EnumeratedDevice> &devices, const monitor_context_t &context);

    // Checks that KScreen shows the record's private output connected and
    // enabled and records the session's HDR state; false when it does not.
    // A non-boolean "connected", "enabled" or "hdr" throws the JSON type error.
    bool verify_published_output(rtsp_stream::launch_session_t &session, const std::optional<nlohmann::json> &document,
                                 bool hdr_wanted, const std::function<bool(const std::string &)> &supports_hdr10);
  }  // namespace detail

}  // namespace nvhttp
