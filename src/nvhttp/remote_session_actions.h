// The remote-session actions a client asks for by launching a virtual
// application (Resume, Disconnect Monitor, Disconnect Input, Terminate,
// Remote Monitor, Remote Input, the running application's own entry), and the
// check a launch runs before it closes a running application for another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "nvhttp/launch.h"

namespace remote_session {

  // What a finished action answers.
  struct control_completion_t {
    std::int32_t status_code = 0;
    std::string message;
  };

  // Kinds 2, 3 and 4; nothing for the others.
  std::optional<control_completion_t> completion_for_action(std::uint8_t kind);

}  // namespace remote_session

namespace nvhttp {

  // Whether an action may run and what it then does.
  struct remote_session_decision_t {
    bool allowed = false;
    bool terminate = false;  // Terminate ends the running game
    bool nothing_owned = false;  // a Disconnect finds nothing of the caller's
    std::uint8_t resume_target = 0;  // 3 the running game, 2 the caller's Remote Monitor, 0 none
    bool resume_game_now = false;  // the running game is resumed by the resume handler
  };

  // The admission rule: kind of action, the caller's Launch (L) and View (V)
  // permissions, the remote session kind it owns (2 Remote Monitor, 1 Remote
  // Input, 0 none) and whether an application runs.
  remote_session_decision_t decide_remote_session_action(std::uint8_t kind, bool may_launch, bool may_view, std::uint8_t owned,
                                                         bool app_runs);

  // The virtual path of /launch: writes the reply into the context's reply
  // tree or hands the request to the resume handler.
  void run_remote_session_action(launch_context_t &context, std::uint8_t kind, bool app_runs);

  // Run by /launch before it closes the running application for another:
  // false when it answered the request (the launch ends), true when it ended
  // the running application and the launch goes on. The caller holds
  // launch_mutex and the stream lifecycle gate.
  bool check_app_replacement(launch_context_t &context, bool requested_found, std::int32_t requested_id);

  // The clock the confirmations read; empty restores the steady clock.
  using remote_session_clock_t = std::function<std::chrono::steady_clock::time_point()>;
  void set_remote_session_clock(remote_session_clock_t clock);

  // "<width>x<height>@<hz>" of a record's mode; a rate above 999 is taken as
  // millihertz and rounded to hertz.
  std::string remote_monitor_mode_text(std::int32_t width, std::int32_t height, std::int32_t refresh);

}  // namespace nvhttp
