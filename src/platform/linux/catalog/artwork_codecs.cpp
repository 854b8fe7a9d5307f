// Artwork image codecs: sniffing, header sizes, PNG checks, libjpeg, libwebp
// and libpng, and FFmpeg's image decoders as the fallback.
#include "platform/linux/catalog/artwork_codecs.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <jpeglib.h>
#include <png.h>
#include <webp/decode.h>
#include <zlib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "foundation/file_handler.h"
#include "platform/linux/catalog/steam_artwork.h"

namespace platf::steam::artwork {

  static_assert(static_cast<int>(image_kind_e::jpeg) == AV_CODEC_ID_MJPEG);
  static_assert(static_cast<int>(image_kind_e::png) == AV_CODEC_ID_PNG);
  static_assert(static_cast<int>(image_kind_e::webp) == AV_CODEC_ID_WEBP);

  namespace {

    constexpr std::array<std::uint8_t, 8> png_signature {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

    std::uint32_t be32(const std::uint8_t *p) {
      return (std::uint32_t {p[0]} << 24) | (std::uint32_t {p[1]} << 16) | (std::uint32_t {p[2]} << 8) | p[3];
    }

    std::uint32_t le32(const std::uint8_t *p) {
      return (std::uint32_t {p[3]} << 24) | (std::uint32_t {p[2]} << 16) | (std::uint32_t {p[1]} << 8) | p[0];
    }

    std::uint32_t le24(const std::uint8_t *p) {
      return (std::uint32_t {p[2]} << 16) | (std::uint32_t {p[1]} << 8) | p[0];
    }

    bool starts_with_png_signature(const bytes_t &bytes) {
      return bytes.size() >= png_signature.size() && std::equal(png_signature.begin(), png_signature.end(), bytes.begin());
    }

    bool tag_at(const bytes_t &bytes, std::size_t offset, const char *tag) {
      return bytes.size() >= offset + 4 && std::memcmp(bytes.data() + offset, tag, 4) == 0;
    }

    bool side_ok(std::int64_t side) {
      return side > 0 && side <= max_image_side;
    }

    std::optional<dimensions_t> ihdr_dimensions(const bytes_t &bytes) {
      if (bytes.size() < 24 || !starts_with_png_signature(bytes) || !tag_at(bytes, 12, "IHDR")) {
        return std::nullopt;
      }
      std::uint32_t width = be32(bytes.data() + 16);
      std::uint32_t height = be32(bytes.data() + 20);
      if (width == 0 || height == 0 || width >= 0x80000000u || height >= 0x80000000u) {
        return std::nullopt;
      }
      return dimensions_t {static_cast<std::int32_t>(width), static_cast<std::int32_t>(height)};
    }

    std::optional<dimensions_t> webp_vp8x_dimensions(const bytes_t &bytes) {
      std::size_t offset = 12;
      while (offset + 8 <= bytes.size()) {
        std::uint64_t payload = le32(bytes.data() + offset + 4);
        if (offset + 8 + payload > bytes.size()) {
          return std::nullopt;
        }
        if (tag_at(bytes, offset, "VP8X") && payload >= 10) {
          const std::uint8_t *p = bytes.data() + offset + 8;
          return dimensions_t {static_cast<std::int32_t>(1 + le24(p + 4)), static_cast<std::int32_t>(1 + le24(p + 7))};
        }
        offset += 8 + payload + (payload & 1);
      }
      return std::nullopt;
    }

    std::optional<dimensions_t> jpeg_frame_dimensions(const bytes_t &bytes) {
      std::size_t pos = 2;
      const std::size_t size = bytes.size();
      while (pos + 4 <= size) {
        if (bytes[pos] != 0xFF) {
          ++pos;
          continue;
        }
        while (pos < size && bytes[pos] == 0xFF) {
          ++pos;
        }
        if (pos >= size) {
          return std::nullopt;
        }
        std::uint8_t marker = bytes[pos++];
        if (marker == 0xD8 || marker == 0xD9) {
          continue;
        }
        if (marker == 0xDA) {
          return std::nullopt;
        }
        if (pos + 2 > size) {
          return std::nullopt;
        }
        std::size_t length = (std::size_t {bytes[pos]} << 8) | bytes[pos + 1];
        if (length < 2 || pos + length > size) {
          return std::nullopt;
        }
        bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && length > 6) {
          std::int32_t height = (bytes[pos + 3] << 8) | bytes[pos + 4];
          std::int32_t width = (bytes[pos + 5] << 8) | bytes[pos + 6];
          if (height != 0 && width != 0) {
            return dimensions_t {width, height};
          }
        }
        pos += length;
      }
      return std::nullopt;
    }

    // libjpeg's fatal errors jump back here instead of exiting.
    struct jpeg_error_t {
      jpeg_error_mgr manager;
      std::jmp_buf recovery;
    };

    [[noreturn]] void jpeg_error_exit(j_common_ptr info) {
      auto *error = reinterpret_cast<jpeg_error_t *>(info->err);
      std::longjmp(error->recovery, 1);
    }

    void png_append(png_structp png, png_bytep data, png_size_t length) {
      auto *out = static_cast<bytes_t *>(png_get_io_ptr(png));
      out->insert(out->end(), data, data + length);
    }

    // The objects of one FFmpeg conversion, released on every way out.
    struct ffmpeg_objects_t {
      AVCodecContext *decoder = nullptr;
      AVCodecContext *encoder = nullptr;
      AVPacket *packet = nullptr;
      AVFrame *decoded = nullptr;
      AVFrame *converted = nullptr;
      SwsContext *scaler = nullptr;

      ~ffmpeg_objects_t() {
        sws_freeContext(scaler);
        av_frame_free(&converted);
        av_frame_free(&decoded);
        av_packet_free(&packet);
        avcodec_free_context(&encoder);
        avcodec_free_context(&decoder);
      }
    };

    // Appends every packet the encoder has; false on an error other than
    // "needs more input" or "drained".
    bool collect_packets(AVCodecContext *encoder, AVPacket *packet, bytes_t &out, bool &wants_more) {
      wants_more = false;
      while (true) {
        int rc = avcodec_receive_packet(encoder, packet);
        if (rc == AVERROR(EAGAIN)) {
          wants_more = true;
          return true;
        }
        if (rc == AVERROR_EOF) {
          return true;
        }
        if (rc < 0) {
          return false;
        }
        out.insert(out.end(), packet->data, packet->data + packet->size);
        av_packet_unref(packet);
      }
    }

  }  // namespace

  image_kind_e image_type(const std::filesystem::path &path, const bytes_t &bytes) {
    if (bytes.size() >= 8) {
      if (starts_with_png_signature(bytes)) {
        return image_kind_e::png;
      }
      if (bytes[0] == 0xFF && bytes[1] == 0xD8) {
        return image_kind_e::jpeg;
      }
      if (bytes.size() >= 12 && tag_at(bytes, 0, "RIFF") && tag_at(bytes, 8, "WEBP")) {
        return image_kind_e::webp;
      }
    } else if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
      return image_kind_e::jpeg;
    }
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) {
      return static_cast<char>(std::tolower(c));
    });
    if (extension == ".jpg" || extension == ".jpeg") {
      return image_kind_e::jpeg;
    }
    if (extension == ".png") {
      return image_kind_e::png;
    }
    if (extension == ".webp") {
      return image_kind_e::webp;
    }
    return image_kind_e::none;
  }

  bool png_complete(const bytes_t &bytes) {
    if (!starts_with_png_signature(bytes)) {
      return false;
    }
    std::size_t offset = 8;
    while (bytes.size() - offset >= 12) {
      std::uint64_t length = be32(bytes.data() + offset);
      if (12 + length > bytes.size() - offset) {
        return false;
      }
      const std::uint8_t *type = bytes.data() + offset + 4;
      // The CRC covers the type and the data.
      uLong crc = crc32_z(0L, type, static_cast<z_size_t>(4 + length));
      if (crc != be32(type + 4 + length)) {
        return false;
      }
      offset += 12 + length;
      if (std::memcmp(type, "IEND", 4) == 0) {
        return length == 0 && offset == bytes.size();
      }
    }
    return false;
  }

  std::optional<dimensions_t> png_dimensions(const bytes_t &bytes) {
    return ihdr_dimensions(bytes);
  }

  std::optional<dimensions_t> head_dimensions(const bytes_t &head) {
    if (head.size() >= 24 && starts_with_png_signature(head) && tag_at(head, 12, "IHDR")) {
      return ihdr_dimensions(head);
    }
    if (head.size() >= 20 && tag_at(head, 0, "RIFF") && tag_at(head, 8, "WEBP")) {
      return webp_vp8x_dimensions(head);
    }
    if (head.size() >= 2 && head[0] == 0xFF && head[1] == 0xD8) {
      return jpeg_frame_dimensions(head);
    }
    return std::nullopt;
  }

  std::optional<dimensions_t> file_dimensions(const std::filesystem::path &path) {
    std::string head = read_file_head(path);
    return head_dimensions(bytes_t(head.begin(), head.end()));
  }

  bool has_png_signature(const std::filesystem::path &path) {
    const auto first = file_handler::read_regular_file_head(path, png_signature.size());
    return first && first->size() == png_signature.size() && std::memcmp(first->data(), png_signature.data(), first->size()) == 0;
  }

  bytes_t read_file_bytes(const std::filesystem::path &path) {
    const auto bytes = file_handler::read_regular_file(path, max_artwork_file_bytes);
    if (!bytes) {
      return {};
    }
    return bytes_t(bytes->begin(), bytes->end());
  }

  namespace {

    // What survives a jump back from libjpeg lives in the caller's frame, so
    // no local of the frame that calls setjmp changes after it.
    struct jpeg_output_t {
      rgba_image_t image;
      bytes_t row;
    };

    bool decode_jpeg_into(jpeg_decompress_struct &info, jpeg_error_t &error, const bytes_t &bytes, jpeg_output_t &out) {
      if (setjmp(error.recovery) != 0) {
        return false;
      }
      jpeg_create_decompress(&info);
      jpeg_mem_src(&info, const_cast<unsigned char *>(bytes.data()), static_cast<unsigned long>(bytes.size()));
      if (jpeg_read_header(&info, TRUE) != JPEG_HEADER_OK || !side_ok(info.image_width) || !side_ok(info.image_height)) {
        return false;
      }
      info.out_color_space = JCS_RGB;
      jpeg_start_decompress(&info);
      const std::size_t width = info.output_width;
      const std::size_t height = info.output_height;
      if (info.output_components != 3 || !side_ok(static_cast<std::int64_t>(width)) || !side_ok(static_cast<std::int64_t>(height))) {
        return false;
      }
      out.image.width = static_cast<std::int32_t>(width);
      out.image.height = static_cast<std::int32_t>(height);
      out.image.pixels.assign(width * height * 4, 0);
      out.row.assign(width * 3, 0);
      while (info.output_scanline < info.output_height) {
        JSAMPROW rows[1] {out.row.data()};
        std::size_t y = info.output_scanline;
        if (jpeg_read_scanlines(&info, rows, 1) != 1) {
          return false;
        }
        std::uint8_t *dst = out.image.pixels.data() + y * width * 4;
        const std::uint8_t *src = out.row.data();
        for (std::size_t x = 0; x < width; ++x) {
          dst[x * 4] = src[x * 3];
          dst[x * 4 + 1] = src[x * 3 + 1];
          dst[x * 4 + 2] = src[x * 3 + 2];
          dst[x * 4 + 3] = 255;
        }
      }
      jpeg_finish_decompress(&info);
      return true;
    }

  }  // namespace

  std::optional<rgba_image_t> decode_jpeg(const bytes_t &bytes) {
    if (bytes.empty()) {
      return std::nullopt;
    }
    jpeg_decompress_struct info {};
    jpeg_error_t error {};
    info.err = jpeg_std_error(&error.manager);
    error.manager.error_exit = jpeg_error_exit;
    jpeg_output_t out;
    bool ok = decode_jpeg_into(info, error, bytes, out);
    jpeg_destroy_decompress(&info);
    if (!ok) {
      return std::nullopt;
    }
    return std::move(out.image);
  }

  std::optional<rgba_image_t> decode_webp(const bytes_t &bytes) {
    int width = 0;
    int height = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &width, &height) || !side_ok(width) || !side_ok(height)) {
      return std::nullopt;
    }
    std::uint8_t *decoded = WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height);
    if (!decoded) {
      return std::nullopt;
    }
    std::optional<rgba_image_t> result;
    if (side_ok(width) && side_ok(height)) {
      result.emplace();
      result->width = width;
      result->height = height;
      result->pixels.assign(decoded, decoded + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    }
    WebPFree(decoded);
    return result;
  }

  std::optional<bytes_t> encode_png(const rgba_image_t &image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * static_cast<std::size_t>(image.height) * 4) {
      return std::nullopt;
    }
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) {
      return std::nullopt;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
      png_destroy_write_struct(&png, nullptr);
      return std::nullopt;
    }
    bytes_t out;
    if (setjmp(png_jmpbuf(png)) != 0) {
      png_destroy_write_struct(&png, &info);
      return std::nullopt;
    }
    png_set_write_fn(png, &out, png_append, nullptr);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    for (std::int32_t y = 0; y < image.height; ++y) {
      png_write_row(png, const_cast<png_bytep>(image.pixels.data() + static_cast<std::size_t>(y) * stride));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
  }

  std::optional<bytes_t> ffmpeg_convert(const bytes_t &bytes, image_kind_e kind) {
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) {
      return std::nullopt;
    }
    const AVCodec *decoder = avcodec_find_decoder(static_cast<AVCodecID>(kind));
    const AVCodec *encoder = avcodec_find_encoder(AV_CODEC_ID_PNG);
    if (!decoder || !encoder) {
      return std::nullopt;
    }
    ffmpeg_objects_t o;
    o.decoder = avcodec_alloc_context3(decoder);
    o.packet = av_packet_alloc();
    o.decoded = av_frame_alloc();
    o.converted = av_frame_alloc();
    if (!o.decoder || !o.packet || !o.decoded || !o.converted) {
      return std::nullopt;
    }
    // The decoder refuses larger frames before it allocates them.
    o.decoder->max_pixels = static_cast<std::int64_t>(max_image_side) * max_image_side;
    if (avcodec_open2(o.decoder, decoder, nullptr) < 0 || av_new_packet(o.packet, static_cast<int>(bytes.size())) < 0) {
      return std::nullopt;
    }
    std::memcpy(o.packet->data, bytes.data(), bytes.size());
    o.packet->pts = 0;
    if (avcodec_send_packet(o.decoder, o.packet) < 0) {
      return std::nullopt;
    }
    av_packet_unref(o.packet);
    if (avcodec_receive_frame(o.decoder, o.decoded) < 0 || !side_ok(o.decoded->width) || !side_ok(o.decoded->height)) {
      return std::nullopt;
    }
    AVPixelFormat format = AV_PIX_FMT_RGB24;
    for (const AVPixelFormat *f = encoder->pix_fmts; f && *f != AV_PIX_FMT_NONE; ++f) {
      if (*f == AV_PIX_FMT_RGBA) {
        format = AV_PIX_FMT_RGBA;
        break;
      }
    }
    o.encoder = avcodec_alloc_context3(encoder);
    if (!o.encoder) {
      return std::nullopt;
    }
    o.encoder->width = o.decoded->width;
    o.encoder->height = o.decoded->height;
    o.encoder->pix_fmt = format;
    o.encoder->time_base = AVRational {1, 25};
    if (avcodec_open2(o.encoder, encoder, nullptr) < 0) {
      return std::nullopt;
    }
    o.converted->format = format;
    o.converted->width = o.decoded->width;
    o.converted->height = o.decoded->height;
    if (av_frame_get_buffer(o.converted, 1) < 0) {
      return std::nullopt;
    }
    o.scaler = sws_getContext(o.decoded->width, o.decoded->height, static_cast<AVPixelFormat>(o.decoded->format), o.converted->width,
                              o.converted->height, format, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!o.scaler ||
        sws_scale(o.scaler, o.decoded->data, o.decoded->linesize, 0, o.decoded->height, o.converted->data, o.converted->linesize) < 0) {
      return std::nullopt;
    }
    o.converted->pts = 0;
    if (avcodec_send_frame(o.encoder, o.converted) < 0) {
      return std::nullopt;
    }
    bytes_t out;
    bool wants_more = false;
    if (!collect_packets(o.encoder, o.packet, out, wants_more)) {
      return std::nullopt;
    }
    if (wants_more) {
      if (avcodec_send_frame(o.encoder, nullptr) < 0 || !collect_packets(o.encoder, o.packet, out, wants_more)) {
        return std::nullopt;
      }
    }
    if (!starts_with_png_signature(out)) {
      return std::nullopt;
    }
    return out;
  }

  std::optional<bytes_t> convert_bytes_to_png(const std::filesystem::path &path, const bytes_t &bytes) {
    if (bytes.empty()) {
      return std::nullopt;
    }
    switch (image_type(path, bytes)) {
      case image_kind_e::png: {
        // Handed to clients undecoded, so its declared size is checked too.
        auto size = ihdr_dimensions(bytes);
        if (!size || !side_ok(size->first) || !side_ok(size->second) || !png_complete(bytes)) {
          return std::nullopt;
        }
        return bytes;
      }
      case image_kind_e::jpeg: {
        if (auto image = decode_jpeg(bytes)) {
          if (auto png = encode_png(*image)) {
            return png;
          }
        }
        return ffmpeg_convert(bytes, image_kind_e::jpeg);
      }
      case image_kind_e::webp: {
        if (auto image = decode_webp(bytes)) {
          if (auto png = encode_png(*image)) {
            return png;
          }
        }
        return ffmpeg_convert(bytes, image_kind_e::webp);
      }
      case image_kind_e::none:
        break;
    }
    return std::nullopt;
  }

  std::optional<bytes_t> convert_to_png(const std::filesystem::path &path) {
    return convert_bytes_to_png(path, read_file_bytes(path));
  }

}  // namespace platf::steam::artwork
