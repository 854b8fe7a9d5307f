// Client do/undo commands and the configured server commands: started in the
// application environment without a shell, left to run on their own, and
// reaped by the host once they end.
#pragma once

#include <sys/types.h>

#include <vector>

#include "config/records/config.h"
#include "proc/environment.h"
#include "session/client_permissions.h"

namespace stream {

  namespace session {
    // Thread bodies: each command is started in `env`, right after the one
    // before it (no waiting), and handed to the reaper. The elevated flag
    // plays no part here.
    void run_do_commands(std::vector<crypto::command_entry_t> cmds, proc::environment_t env);
    void run_undo_commands(std::vector<crypto::command_entry_t> cmds, proc::environment_t env);

    // Runs the list on the process task pool with a copy of the running
    // application's environment; nothing for an empty list.
    void start_do_commands(std::vector<crypto::command_entry_t> cmds);
    void start_undo_commands(std::vector<crypto::command_entry_t> cmds);
  }  // namespace session

  // Thread body of a server command a client asked for over the control
  // stream (after its permission and index checks): copies the application
  // environment, starts the command and hands it to the reaper.
  void run_server_command(config::server_cmd_t cmd);
  void start_server_command(config::server_cmd_t cmd);

  // The running application's environment, copied under its lock.
  proc::environment_t application_environment();

  // Collects the exit status of a started command once it ends, so no
  // finished command is left as a zombie. The host does not wait for it.
  void reap_when_done(pid_t pid);

  // Started commands not yet reaped (their exits not yet collected).
  int unreaped_commands();

}  // namespace stream
