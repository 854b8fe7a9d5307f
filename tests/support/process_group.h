// Process groups the tests start go with the test program: a program killed
// outright (a crash, a time-out's SIGKILL) leaks no daemons.
#pragma once

#include <sys/types.h>

namespace test_support {

  // Kills the process group `pgid` (led by our child `pgid`) with SIGKILL
  // once this program is gone, however it ends. A parent-death signal cannot
  // do this on its own: it reaches only the direct child, a change of user
  // (setpriv) clears it, and it fires when the forking thread ends. Instead a
  // watcher joins the group and waits for the hang-up of a pipe only this
  // program holds open; it leaves when the leader exits, and ignores SIGTERM
  // so that a group-wide SIGTERM does not take it first. spawn_logged does
  // this for every child it starts in a group of its own.
  void end_group_with_this_program(pid_t pgid);

}  // namespace test_support
