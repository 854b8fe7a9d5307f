// Embeds the SPIR-V of shaders/convert.comp, compiled at build time.
#include "wavelet/conversion_shader.h"

#include <iterator>

namespace {
#include "convert.comp.spv.h"
}  // namespace

namespace sablewave::linux_gpu {

  const std::vector<std::uint32_t> conversion_shader(std::begin(wavelet_convert_spirv), std::end(wavelet_convert_spirv));

}  // namespace sablewave::linux_gpu
