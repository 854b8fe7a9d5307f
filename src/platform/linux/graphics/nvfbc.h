// NvFBC (NVIDIA frame-buffer capture into CUDA memory).
#pragma once

#include <string>
#include <vector>

namespace cuda::nvfbc {

  // Names of the outputs of the X screen NvFBC reports; empty when NvFBC is
  // not usable.
  std::vector<std::string> enumerate_displays();

}  // namespace cuda::nvfbc
