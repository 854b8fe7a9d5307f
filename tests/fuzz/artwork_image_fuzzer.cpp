// Fuzzes every entry point of the artwork codecs with one byte string: the
// sniffing, the PNG and header checks, the decoders, the FFmpeg fallback and
// the conversion. Run with a low RSS limit, so an input that makes a decoder
// allocate for a huge declared size fails the run.
#include "platform/linux/catalog/artwork_codecs.h"

#include "fuzz_support.h"

QM_FUZZ_INIT

namespace {

  using namespace platf::steam::artwork;

  void check_png(const std::optional<bytes_t> &png) {
    if (!png) {
      return;
    }
    fuzz::check(png->size() >= 8, "short PNG");
    auto size = png_dimensions(*png);
    fuzz::check(!size || (size->first <= max_image_side && size->second <= max_image_side), "oversized PNG out");
  }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const bytes_t bytes(data, data + size);
  image_type("cover.jpg", bytes);
  const bool complete = png_complete(bytes);
  const auto ihdr = png_dimensions(bytes);
  fuzz::check(!ihdr || (ihdr->first > 0 && ihdr->second > 0), "IHDR size");
  head_dimensions(bytes);
  if (auto image = decode_jpeg(bytes)) {
    fuzz::check(image->pixels.size() == static_cast<std::size_t>(image->width) * image->height * 4, "JPEG pixels");
    fuzz::check(image->width <= max_image_side && image->height <= max_image_side, "oversized JPEG decoded");
  }
  if (auto image = decode_webp(bytes)) {
    fuzz::check(image->width <= max_image_side && image->height <= max_image_side, "oversized WebP decoded");
  }
  check_png(ffmpeg_convert(bytes, image_kind_e::jpeg));
  check_png(ffmpeg_convert(bytes, image_kind_e::webp));
  for (const char *name : {"cover.jpg", "cover.webp", "cover.png"}) {
    auto png = convert_bytes_to_png(name, bytes);
    check_png(png);
    if (png && image_type(name, bytes) == image_kind_e::png) {
      fuzz::check(complete, "an incomplete PNG passed");
    }
  }
  return 0;
}
