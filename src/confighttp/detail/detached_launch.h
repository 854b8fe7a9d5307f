// Starting a launcher program detached from the host: a double fork, with
// exec failures reported back through a close-on-exec pipe.
#pragma once

#include <string>
#include <vector>

namespace confighttp::detail {

  // Runs `program` (a full path) with `argv` as a grandchild that the system
  // adopts; it keeps only standard input, output and error. True once the
  // exec has succeeded.
  bool launch_detached(const std::string &program, const std::vector<std::string> &argv, bool new_session);

}  // namespace confighttp::detail
