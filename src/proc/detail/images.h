// Box-art helpers shared inside the folder, and the test seams.
#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace proc::detail {

  inline constexpr std::array<unsigned char, 8> png_signature {137, 80, 78, 71, 13, 10, 26, 10};
  inline constexpr std::size_t png_min_size = 8;
  inline constexpr std::size_t png_max_size = 16 * 1024 * 1024;

  // Points the shared data folder / the covers folder elsewhere (tests);
  // empty restores the real folder.
  void set_shared_data_dir(const std::string &dir);
  void set_covers_dir(const std::string &dir);

  // Makes the contained reader walk the path itself as it does on kernels
  // without openat2 (tests).
  void set_openat2_disabled(bool disabled);

}  // namespace proc::detail
