// The Remote Monitor runtime: the hooks that turn an ownership request into a
// leased display in the remote display topology.
#pragma once

namespace nvhttp {

  // Installs the topology coordinator's runtime callbacks and the six hooks;
  // run first thing when the GameStream server starts.
  void register_remote_monitor_runtime();

}  // namespace nvhttp
