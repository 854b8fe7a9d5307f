// Program entry: maintenance words, capability check, command line, start-up
// and shutdown order of the host's services.
#pragma once

namespace entry {
  // Body of main(); returns the process exit code.
  int run_main(int argc, char *argv[]);
}  // namespace entry
