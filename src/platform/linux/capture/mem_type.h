// Memory type of an encoder's frames, shared by the display factory and the
// display-name listing.
#pragma once

namespace platf {

  enum class mem_type_e : int {
    system = 0,  // system memory: software or upload path
    vaapi = 1,  // DMA-BUF import for a VAAPI encode device
    dxgi = 2,  // not produced on Linux
    cuda = 3,  // CUDA encode device or native NVENC
    videotoolbox = 4,  // not produced on Linux
    vulkan = 5,  // DMA-BUF import for the Vulkan encode device
    unknown = 6,  // no usable device
  };

}  // namespace platf
