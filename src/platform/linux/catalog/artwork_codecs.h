// The small image toolkit of the cover cache: format sniffing, header sizes,
// PNG stream checks, JPEG and WebP decoding, PNG encoding and conversion to
// PNG with FFmpeg as the fallback. Stateless; failures are empty results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

namespace platf::steam::artwork {

  using bytes_t = std::vector<std::uint8_t>;

  // Sides above this are refused from the header, before any pixel buffer
  // is allocated, so a small file cannot make us allocate gigabytes.
  inline constexpr std::int32_t max_image_side = 8192;

  struct rgba_image_t {
    std::int32_t width = 0;
    std::int32_t height = 0;
    bytes_t pixels;  // width * height * 4, R G B A, top row first
  };

  // The values are FFmpeg's codec identifiers, so the fallback can use them.
  enum class image_kind_e : int {
    none = 0,
    jpeg = 7,
    png = 61,
    webp = 171,
  };

  using dimensions_t = std::pair<std::int32_t, std::int32_t>;  // width, height

  // Content decides first, the path's extension only when it says nothing.
  image_kind_e image_type(const std::filesystem::path &path, const bytes_t &bytes);

  // A signature, chunks with good CRCs and IEND of length 0 as the very end.
  bool png_complete(const bytes_t &bytes);

  // The IHDR size; both sides non-zero and below 2^31.
  std::optional<dimensions_t> png_dimensions(const bytes_t &bytes);

  // The size from the first MiB of a PNG, VP8X WebP or JPEG file.
  std::optional<dimensions_t> file_dimensions(const std::filesystem::path &path);
  // The same over bytes already read.
  std::optional<dimensions_t> head_dimensions(const bytes_t &head);

  bool has_png_signature(const std::filesystem::path &path);

  // Local artwork above this is not read: the downloads' own cap is 16 MiB.
  inline constexpr std::size_t max_artwork_file_bytes = 64u << 20;

  // The whole regular file; empty when it cannot be opened, is no regular
  // file or is larger than max_artwork_file_bytes.
  bytes_t read_file_bytes(const std::filesystem::path &path);

  std::optional<rgba_image_t> decode_jpeg(const bytes_t &bytes);
  std::optional<rgba_image_t> decode_webp(const bytes_t &bytes);
  std::optional<bytes_t> encode_png(const rgba_image_t &image);

  // FFmpeg's decoder for the kind, re-encoded with its PNG encoder.
  std::optional<bytes_t> ffmpeg_convert(const bytes_t &bytes, image_kind_e kind);

  // PNG bytes of a JPEG, PNG or WebP file (a PNG is passed on as it is when
  // complete and not oversized).
  std::optional<bytes_t> convert_to_png(const std::filesystem::path &path);
  // The same over bytes already read (the path gives only the extension).
  std::optional<bytes_t> convert_bytes_to_png(const std::filesystem::path &path, const bytes_t &bytes);

}  // namespace platf::steam::artwork
