// Host-side handle of the private KMS capture helper: the socket to it and
// the child process, and the teardown that ends the helper quickly without
// leaving a zombie or blocking the destroying thread for long.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <vector>

#include "platform/linux/capture/kms_capture_protocol.h"

namespace platf::kms_capture {

  // The process calls the teardown makes; tests stand in for a child that
  // outlives SIGKILL.
  struct process_calls_t {
    std::function<pid_t(pid_t pid, int *status, int options)> waitpid;
    std::function<int(pid_t pid, int signal)> kill;
  };

  const process_calls_t &system_process_calls();

  class client_t {
  public:
    client_t(int sock, pid_t pid, process_calls_t calls = system_process_calls()) noexcept;
    client_t(const client_t &) = delete;
    client_t &operator=(const client_t &) = delete;
    ~client_t();

    // Closes the socket, then reaps the child: 100 ms for it to leave on
    // end-of-file, 100 ms after SIGTERM, 500 ms after SIGKILL; a child still
    // alive then is handed to a reaper thread. Leaves errno unchanged; a
    // second call does nothing.
    void teardown() noexcept;

    // One request and its reply, under request_lock: 0 with the reply's
    // descriptors (owned by the caller, in plane order), else -1 with errno.
    // A bad request (EINVAL) and an error reply (its status) keep the
    // connection; every other failure closes it.
    int transact(const request_bytes_t &request, reply_bytes_t &reply, std::vector<int> &descriptors);

    int sock = -1;  // host end of the SOCK_SEQPACKET pair; -1 when closed
    pid_t pid = -1;  // helper's process id; <= 0 when there is nothing to reap
    std::mutex request_lock;  // serialises request exchanges (not taken by teardown)

  private:
    process_calls_t calls_;
  };

}  // namespace platf::kms_capture
