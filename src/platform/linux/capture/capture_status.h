// Outcome of one capture call, shared by the screen capture displays and the
// audio capture streams.
#pragma once

namespace platf {

  enum class capture_status_e : int {
    ok = 0,  // a whole frame or block was delivered
    reinit = 1,  // the source changed: reopen it
    timeout = 2,  // nothing arrived in time
    interrupted = 3,  // the capture was asked to end
    error = 4,  // the capture failed and cannot go on
  };

}  // namespace platf
