// Lookup of the object entry points.
#include "wavelet/object_functions.h"

namespace Vulkan {

  bool ObjectFunctions::load(VkDevice device, PFN_vkGetDeviceProcAddr gdpa) {
    bool all = true;
#define VANTILE_OBJECT_LOAD(fn) \
  fn = reinterpret_cast<PFN_##fn>(gdpa(device, #fn)); \
  all = all && fn != nullptr;
    VANTILE_OBJECT_FUNCTIONS(VANTILE_OBJECT_LOAD)
#undef VANTILE_OBJECT_LOAD
    return all;
  }

}  // namespace Vulkan
