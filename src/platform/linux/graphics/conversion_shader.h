// The Vulkan encode device's colour-conversion compute shader (SPIR-V 1.0),
// built before main and never changed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vk {

  extern const std::vector<std::uint32_t> conversion_shader;
  extern const std::size_t conversion_shader_size;  // bytes

}  // namespace vk
