// Running an accepted request: the worker that becomes the desktop user and
// runs the command, and the broker's relay of its output to the client.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "session_snapshot.h"

namespace session_broker {

  struct request_context_t {
    int connection = 0;  // the client, descriptor 0
    std::uint64_t generation = 0;
    gid_t service_gid = 0;
    std::vector<std::string> argv;  // argv[0] "quillmere-session-exec"
    broker_session snapshot {};
  };

  // Forks the worker and relays until it ends; returns the broker's exit status.
  int run_request(request_context_t &context);

  // Sends a refusal (stderr text, then exit 126); false when sending failed.
  bool broker_send_refusal(int connection, std::uint64_t generation, const char *text);

}  // namespace session_broker
