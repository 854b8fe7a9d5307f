// Embeds the SPIR-V of shaders/vulkan_convert.comp, compiled at build time.
#include "platform/linux/graphics/conversion_shader.h"

#include <iterator>

namespace {
#include "vulkan_convert.comp.spv.h"
}  // namespace

namespace vk {

  const std::vector<std::uint32_t> conversion_shader(std::begin(vulkan_convert_spirv), std::end(vulkan_convert_spirv));
  const std::size_t conversion_shader_size = sizeof(vulkan_convert_spirv);

}  // namespace vk
