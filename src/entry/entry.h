// Program entry: maintenance words, capability check, command line, then
// the start-up of every service of the host in a fixed order, the wait for
// the shutdown event and the teardown in the reverse order.
#pragma once

#include <string_view>

namespace entry {

  // Body of main(); returns the process exit code.
  int run_main(int argc, char *argv[]);

  // Called with the name of each start-up and teardown step as run_main
  // reaches it ("startup: task_pool", "shutdown: platform", ...); the same
  // names are logged at verbose level. Lets a test follow the order and
  // request a shutdown in the middle of start-up. Null by default.
  using step_observer_t = void (*)(std::string_view step);
  void set_step_observer(step_observer_t observer);

  // Connects the layers to each other (their hooks, probes and services)
  // as start-up does before the configuration is first applied.
  void install_layer_hooks();

  // Points the capture threads' reports of a re-selected display at the
  // application manager's record (proc::proc_t::active_capture_display).
  // Part of start-up.
  void connect_capture_display_record();

}  // namespace entry
