// The wavelet encoder's colour-conversion compute shader (SPIR-V 1.0), built
// before main and never changed.
#pragma once

#include <cstdint>
#include <vector>

namespace sablewave::linux_gpu {

  extern const std::vector<std::uint32_t> conversion_shader;

}  // namespace sablewave::linux_gpu
