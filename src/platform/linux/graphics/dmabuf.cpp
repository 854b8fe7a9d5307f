// DMA-BUF plane descriptions.
#include "platform/linux/graphics/dmabuf.h"

#include <unistd.h>

namespace egl {

  void close_planes(surface_descriptor_t &sd) noexcept {
    for (auto &fd : sd.fds) {
      if (fd >= 0) {
        close(fd);
        fd = -1;
      }
    }
  }

}  // namespace egl
