// Reading the layout blobs shipped next to the SPIR-V.
#include "wavelet/shader_resource_layout.h"

#include <cstring>

#include "wavelet/vantile_log.h"

namespace Vulkan {

  bool unserialize_resource_layout(ShaderResourceLayout &layout, const void *blob, std::size_t size) {
    // A short blob cannot hold the record: it is refused like a foreign one.
    if (!blob || size < RESOURCE_LAYOUT_BLOB_SIZE || std::memcmp(blob, RESOURCE_LAYOUT_MAGIC, sizeof(RESOURCE_LAYOUT_MAGIC)) != 0) {
      Util::log_error("Magic mismatch.");
      return false;
    }
    std::memcpy(&layout, static_cast<const std::uint8_t *>(blob) + sizeof(RESOURCE_LAYOUT_MAGIC), sizeof(layout));
    return true;
  }

}  // namespace Vulkan
