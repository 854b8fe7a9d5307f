// NvFBC display listing. Until the NvFBC capture display exists this only
// finds out whether the library loads; without an NvFBC session there is
// nothing to list, so no output is reported.
#include "platform/linux/graphics/nvfbc.h"

#include "platform/linux/services.h"

namespace cuda::nvfbc {

  std::vector<std::string> enumerate_displays() {
    static void *library = platf::open_first_library({"libnvidia-fbc.so.1", "libnvidia-fbc.so"});
    (void) library;
    return {};
  }

}  // namespace cuda::nvfbc
