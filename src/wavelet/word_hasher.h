// 64-bit FNV-1 style hash over 32-bit words: the key of every object cache
// of the Vulkan layer (shaders, programs, layouts, set allocators, pipelines).
#pragma once

#include <cstdint>
#include <cstring>

namespace Util {

  class WordHasher {
  public:
    void u32(std::uint32_t w) {
      h = (h * 0x100000001b3ull) ^ w;
    }

    // Low half first, then the high half.
    void u64(std::uint64_t v) {
      u32(static_cast<std::uint32_t>(v));
      u32(static_cast<std::uint32_t>(v >> 32));
    }

    // Whole words only: trailing bytes beyond a multiple of 4 are not hashed.
    void data(const void *bytes, std::size_t size) {
      const auto *p = static_cast<const unsigned char *>(bytes);
      for (std::size_t i = 0; i + 4 <= size; i += 4) {
        std::uint32_t w;
        std::memcpy(&w, p + i, sizeof(w));
        u32(w);
      }
    }

    std::uint64_t get() const {
      return h;
    }

  private:
    std::uint64_t h = 0xcbf29ce484222325ull;
  };

}  // namespace Util
