// A write to a pipe or socket whose reader is gone fails with EPIPE instead
// of ending the process.
#include "platform/linux/services.h"

#include <csignal>

namespace platf {

  namespace {
    void on_broken_pipe(int) {
      // Nothing: the write that raised it returns EPIPE.
    }
  }  // namespace

  bool survive_broken_pipes() {
    // A handler rather than SIG_IGN: an ignored signal stays ignored across
    // exec, while a caught one goes back to the default there, so the
    // applications and helpers started later see SIGPIPE as usual.
    struct sigaction action {};
    action.sa_handler = &on_broken_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return sigaction(SIGPIPE, &action, nullptr) == 0;
  }

}  // namespace platf
