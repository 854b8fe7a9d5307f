// The broker's narrow privilege: CAP_KILL, CAP_SETGID and CAP_SETUID
// permitted, raised into the effective set only around the calls that need them.
#pragma once

#include <sys/capability.h>
#include <sys/types.h>

#include <cstddef>

namespace session_broker {

  // Proves the installed state (the "noroot" secure bit set and locked,
  // exactly the three permitted, nothing effective or inheritable, empty
  // ambient set) and sets no-new-privileges.
  bool broker_prove_privilege();

  // Sets exactly the listed capabilities effective and reads the result back.
  bool broker_set_effective_caps(const cap_value_t *list, std::size_t count);

  // A signal sent with CAP_KILL raised for the call; true when delivered or
  // the target is gone.
  bool broker_kill(pid_t pid, int signal);

}  // namespace session_broker
