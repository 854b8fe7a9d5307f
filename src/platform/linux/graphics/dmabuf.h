// The plane description of a DMA-BUF frame as capture hands it to the GPU
// import: size, up to four plane descriptors with their layout, format and
// modifier.
#pragma once

#include <array>
#include <cstdint>

namespace egl {

  struct surface_descriptor_t {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::array<int, 4> fds {-1, -1, -1, -1};  // -1 when empty
    std::uint32_t fourcc = 0;
    std::uint64_t modifier = 0;
    std::array<std::uint32_t, 4> pitches {};
    std::array<std::uint32_t, 4> offsets {};
    bool managed_virtual_framebuffer = false;
  };

  // Closes every descriptor that is open and marks it empty.
  void close_planes(surface_descriptor_t &sd) noexcept;

}  // namespace egl
