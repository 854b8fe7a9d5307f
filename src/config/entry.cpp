// Program entry: the order of start-up and shutdown.
#include "config/entry.h"

#include <cstdio>
#include <cstring>

#include "quillmere_version.h"

namespace entry {

  int run_main(int argc, char *argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::printf("%s version: %s commit: %s\n", "Quillmere", QUILLMERE_VERSION, QUILLMERE_COMMIT);
      return 0;
    }
    return 0;
  }

}  // namespace entry
