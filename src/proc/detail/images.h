// Box-art helpers shared inside the folder.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace proc::detail {

  inline constexpr std::array<unsigned char, 8> png_signature {137, 80, 78, 71, 13, 10, 26, 10};
  inline constexpr std::size_t png_min_size = 8;
  inline constexpr std::size_t png_max_size = 16 * 1024 * 1024;

  // Points the shared data folder elsewhere (tests); empty restores the
  // packaged folder.
  void set_shared_data_dir(const std::string &dir);

  // The first 8 bytes of the file.
  std::optional<std::string> read_image_header(const std::string &path);

}  // namespace proc::detail
