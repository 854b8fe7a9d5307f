// Images made in-process for the artwork tests: JPEG (RGB, grey, CMYK)
// through libjpeg, WebP through libwebp, PNG through our encoder, and
// hand-built headers that declare huge sizes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <webp/encode.h>
#include <zlib.h>

#include "platform/linux/catalog/artwork_codecs.h"

namespace catalog_test {

  using bytes_t = platf::steam::artwork::bytes_t;

  inline bytes_t make_jpeg(int width, int height, J_COLOR_SPACE space = JCS_RGB) {
    const int components = space == JCS_GRAYSCALE ? 1 : space == JCS_CMYK ? 4 : 3;
    jpeg_compress_struct info {};
    jpeg_error_mgr error {};
    info.err = jpeg_std_error(&error);
    jpeg_create_compress(&info);
    unsigned char *buffer = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = static_cast<JDIMENSION>(width);
    info.image_height = static_cast<JDIMENSION>(height);
    info.input_components = components;
    info.in_color_space = space;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 90, TRUE);
    jpeg_start_compress(&info, TRUE);
    std::vector<unsigned char> row(static_cast<std::size_t>(width) * components);
    while (info.next_scanline < info.image_height) {
      for (std::size_t i = 0; i < row.size(); ++i) {
        row[i] = static_cast<unsigned char>((i * 7 + info.next_scanline * 3) & 0xFF);
      }
      JSAMPROW rows[1] {row.data()};
      jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    bytes_t out(buffer, buffer + size);
    std::free(buffer);
    return out;
  }

  inline platf::steam::artwork::rgba_image_t make_rgba(int width, int height) {
    platf::steam::artwork::rgba_image_t image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::size_t i = 0; i < image.pixels.size(); ++i) {
      image.pixels[i] = static_cast<std::uint8_t>(i * 13);
    }
    return image;
  }

  inline bytes_t make_png(int width, int height) {
    return *platf::steam::artwork::encode_png(make_rgba(width, height));
  }

  // A lossy WebP without VP8X (the simple format), or with one when
  // `extended` (the encoder adds VP8X for an image with alpha metadata; we
  // build the chunk ourselves to be sure of it).
  inline bytes_t make_webp(int width, int height, bool extended = false) {
    auto image = make_rgba(width, height);
    for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
      image.pixels[i] = 255;
    }
    std::uint8_t *out = nullptr;
    std::size_t size = WebPEncodeRGBA(image.pixels.data(), width, height, width * 4, 80, &out);
    bytes_t bytes(out, out + size);
    WebPFree(out);
    if (!extended) {
      return bytes;
    }
    // RIFF size WEBP | VP8X(10) | the VP8 chunk.
    bytes_t chunk(bytes.begin() + 12, bytes.end());
    bytes_t vp8x {'V', 'P', '8', 'X', 10, 0, 0, 0, 0, 0, 0, 0};
    auto put24 = [&](std::uint32_t v) {
      vp8x.push_back(v & 0xFF);
      vp8x.push_back((v >> 8) & 0xFF);
      vp8x.push_back((v >> 16) & 0xFF);
    };
    put24(static_cast<std::uint32_t>(width - 1));
    put24(static_cast<std::uint32_t>(height - 1));
    bytes_t result {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
    result.insert(result.end(), vp8x.begin(), vp8x.end());
    result.insert(result.end(), chunk.begin(), chunk.end());
    std::uint32_t riff = static_cast<std::uint32_t>(result.size() - 8);
    for (int i = 0; i < 4; ++i) {
      result[4 + i] = static_cast<std::uint8_t>(riff >> (8 * i));
    }
    return result;
  }

  inline void put_be32(bytes_t &out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
      out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
  }

  // One PNG chunk with a correct CRC.
  inline void add_png_chunk(bytes_t &out, const char *type, const bytes_t &data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    std::size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
  }

  // A well-formed PNG of one IHDR, an empty IDAT-less body and IEND that
  // declares the given size.
  inline bytes_t png_declaring(std::uint32_t width, std::uint32_t height) {
    bytes_t out {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    bytes_t ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    add_png_chunk(out, "IHDR", ihdr);
    add_png_chunk(out, "IEND", {});
    return out;
  }

  // A real JPEG whose frame header is rewritten to declare a huge size.
  inline bytes_t jpeg_declaring(std::uint16_t width, std::uint16_t height) {
    bytes_t jpeg = make_jpeg(16, 16);
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
      if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
        jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
        jpeg[i + 6] = static_cast<std::uint8_t>(height);
        jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
        jpeg[i + 8] = static_cast<std::uint8_t>(width);
        break;
      }
    }
    return jpeg;
  }

  // A lossless WebP (VP8L) header declaring the size (14-bit fields).
  inline bytes_t webp_declaring(std::uint32_t width, std::uint32_t height) {
    bytes_t out {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'L', 0, 0, 0, 0, 0x2F};
    std::uint32_t bits = (width - 1) | ((height - 1) << 14);
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    }
    out.resize(out.size() + 64, 0);
    std::uint32_t payload = static_cast<std::uint32_t>(out.size() - 20);
    for (int i = 0; i < 4; ++i) {
      out[16 + i] = static_cast<std::uint8_t>(payload >> (8 * i));
      out[4 + i] = static_cast<std::uint8_t>((out.size() - 8) >> (8 * i));
    }
    return out;
  }

}  // namespace catalog_test
