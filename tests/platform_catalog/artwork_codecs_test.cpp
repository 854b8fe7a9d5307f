// Artwork codecs: sniffing, PNG checks, header sizes, conversion, and the
// refusal of images that declare more than we decode.
#include "platform/linux/catalog/artwork_codecs.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include "catalog_fixture.h"
#include "image_fixtures.h"

namespace {

  using namespace platf::steam::artwork;
  using catalog_test::bytes_t;

  bytes_t text_bytes(std::string_view text) {
    return bytes_t(text.begin(), text.end());
  }

  TEST(ArtworkImageType, ContentFirstThenLowerCasedExtension) {
    const bytes_t png = catalog_test::make_png(2, 2);
    const bytes_t jpeg = catalog_test::make_jpeg(8, 8);
    const bytes_t webp = catalog_test::make_webp(8, 8);
    struct case_t {
      const char *path;
      bytes_t bytes;
      image_kind_e kind;
    } cases[] {
      {"cover.jpg", png, image_kind_e::png},
      {"cover.png", jpeg, image_kind_e::jpeg},
      {"cover", webp, image_kind_e::webp},
      {"short", {0xFF, 0xD8, 0x00}, image_kind_e::jpeg},
      {"cover.WEBP", text_bytes("not an image at all"), image_kind_e::webp},
      {"cover.JpEg", {}, image_kind_e::jpeg},
      {"cover.gif", text_bytes("GIF89a......"), image_kind_e::none},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(image_type(c.path, c.bytes), c.kind) << c.path;
    }
  }

  TEST(ArtworkPng, CompletenessTable) {
    const bytes_t good = catalog_test::make_png(3, 2);
    bytes_t trailing = good;
    trailing.push_back(0);
    bytes_t bad_crc = good;
    bad_crc[29] ^= 0x01;  // inside the IHDR CRC
    // IEND with one data byte and a correct CRC.
    bytes_t iend_data(good.begin(), good.end() - 12);
    catalog_test::add_png_chunk(iend_data, "IEND", {0});
    bytes_t no_iend(good.begin(), good.end() - 12);
    bytes_t cut(good.begin(), good.end() - 1);
    struct case_t {
      const char *name;
      const bytes_t &bytes;
      bool complete;
    } cases[] {
      {"good", good, true},
      {"byte after IEND", trailing, false},
      {"bad CRC", bad_crc, false},
      {"IEND length 1", iend_data, false},
      {"no IEND", no_iend, false},
      {"cut", cut, false},
    };
    catalog_test::temp_dir_t dir {"png"};
    for (const auto &c : cases) {
      EXPECT_EQ(png_complete(c.bytes), c.complete) << c.name;
      // An incomplete PNG is never passed on.
      auto file = dir.path() / "image.png";
      catalog_test::write_file(file, std::string(c.bytes.begin(), c.bytes.end()));
      EXPECT_EQ(convert_to_png(file).has_value(), c.complete) << c.name;
    }
  }

  TEST(ArtworkPng, IhdrSizeLimits) {
    EXPECT_EQ(png_dimensions(catalog_test::png_declaring(600, 900)), (dimensions_t {600, 900}));
    EXPECT_FALSE(png_dimensions(catalog_test::png_declaring(0, 900)));
    EXPECT_FALSE(png_dimensions(catalog_test::png_declaring(600, 0)));
    EXPECT_FALSE(png_dimensions(catalog_test::png_declaring(0x80000000u, 900)));
    EXPECT_TRUE(png_dimensions(catalog_test::png_declaring(0x7FFFFFFFu, 1)));
  }

  TEST(ArtworkHeaders, FileDimensionsTable) {
    bytes_t sof_zero_then_good {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 8, 0x00, 0x00, 0x00, 0x10, 3, 0, 0, 0,
                                0xFF, 0xC2, 0x00, 0x0B, 8, 0x00, 0x20, 0x00, 0x10, 3, 0, 0, 0, 0xFF, 0xD9};
    bytes_t sos_first {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x08, 1, 1, 0, 0, 0, 0, 0xFF, 0xC0, 0x00, 0x0B, 8, 0x00, 0x20, 0x00, 0x10, 3, 0, 0, 0};
    bytes_t cut_after_fill {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xC0, 0x00};
    bytes_t zero_length {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x01, 0, 0, 0};
    struct case_t {
      const char *name;
      bytes_t bytes;
      std::optional<dimensions_t> size;
    } cases[] {
      {"png", catalog_test::make_png(7, 5), dimensions_t {7, 5}},
      {"jpeg", catalog_test::make_jpeg(33, 17), dimensions_t {33, 17}},
      {"webp with VP8X", catalog_test::make_webp(40, 30, true), dimensions_t {40, 30}},
      {"webp without VP8X", catalog_test::make_webp(40, 30), std::nullopt},
      {"zero-height SOF, then a good one", sof_zero_then_good, dimensions_t {16, 32}},
      {"SOS before any frame", sos_first, std::nullopt},
      {"cut after fill bytes", cut_after_fill, std::nullopt},
      {"segment length 1", zero_length, std::nullopt},
      {"text", text_bytes("hello, this is text"), std::nullopt},
    };
    catalog_test::temp_dir_t dir {"dims"};
    for (const auto &c : cases) {
      auto file = dir.path() / "image.bin";
      catalog_test::write_file(file, std::string(c.bytes.begin(), c.bytes.end()));
      EXPECT_EQ(file_dimensions(file), c.size) << c.name;
    }
    EXPECT_FALSE(file_dimensions(dir.path() / "missing.png"));
  }

  TEST(ArtworkConvert, DecodersAndFallback) {
    catalog_test::temp_dir_t dir {"convert"};
    struct case_t {
      const char *name;
      const char *file;
      bytes_t bytes;
      dimensions_t size;
    } cases[] {
      {"rgb jpeg", "a.jpg", catalog_test::make_jpeg(60, 90), {60, 90}},
      {"grey jpeg", "b.jpg", catalog_test::make_jpeg(20, 10, JCS_GRAYSCALE), {20, 10}},
      {"cmyk jpeg through FFmpeg", "c.jpg", catalog_test::make_jpeg(24, 16, JCS_CMYK), {24, 16}},
      {"webp without VP8X", "d.webp", catalog_test::make_webp(30, 20), {30, 20}},
      {"png as it is", "e.png", catalog_test::make_png(5, 6), {5, 6}},
    };
    for (const auto &c : cases) {
      auto file = dir.path() / c.file;
      catalog_test::write_file(file, std::string(c.bytes.begin(), c.bytes.end()));
      auto png = convert_to_png(file);
      ASSERT_TRUE(png) << c.name;
      EXPECT_TRUE(png_complete(*png)) << c.name;
      EXPECT_EQ(png_dimensions(*png), c.size) << c.name;
    }
    // CMYK is what libjpeg refuses to turn into RGB.
    EXPECT_FALSE(decode_jpeg(catalog_test::make_jpeg(24, 16, JCS_CMYK)));
    // Grey is expanded and opaque.
    auto grey = decode_jpeg(catalog_test::make_jpeg(4, 4, JCS_GRAYSCALE));
    ASSERT_TRUE(grey);
    for (std::size_t i = 0; i < grey->pixels.size(); i += 4) {
      EXPECT_EQ(grey->pixels[i + 3], 255);
      EXPECT_EQ(grey->pixels[i], grey->pixels[i + 1]);
    }
    EXPECT_FALSE(convert_to_png(dir.path() / "missing.jpg"));
    catalog_test::write_file(dir.path() / "f.gif", "GIF89a");
    EXPECT_FALSE(convert_to_png(dir.path() / "f.gif"));
  }

  long peak_rss_kib() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
  }

  TEST(ArtworkConvert, OversizedDeclarationsAreRefusedBeforeDecoding) {
    catalog_test::temp_dir_t dir {"bomb"};
    struct case_t {
      const char *name;
      const char *file;
      bytes_t bytes;
    } cases[] {
      {"jpeg 60000x60000", "a.jpg", catalog_test::jpeg_declaring(60000, 60000)},
      {"jpeg 8193 wide", "b.jpg", catalog_test::jpeg_declaring(8193, 16)},
      {"lossless webp 16000x16000", "c.webp", catalog_test::webp_declaring(16000, 16000)},
      {"png 60000x60000", "d.png", catalog_test::png_declaring(60000, 60000)},
      {"png 8193 high", "e.png", catalog_test::png_declaring(16, 8193)},
    };
    const long before = peak_rss_kib();
    for (const auto &c : cases) {
      auto file = dir.path() / c.file;
      catalog_test::write_file(file, std::string(c.bytes.begin(), c.bytes.end()));
      EXPECT_FALSE(convert_to_png(file)) << c.name;
    }
    EXPECT_FALSE(decode_jpeg(catalog_test::jpeg_declaring(60000, 60000)));
    EXPECT_FALSE(decode_webp(catalog_test::webp_declaring(16000, 16000)));
    EXPECT_FALSE(ffmpeg_convert(catalog_test::jpeg_declaring(60000, 60000), image_kind_e::jpeg));
    EXPECT_FALSE(ffmpeg_convert(catalog_test::webp_declaring(16000, 16000), image_kind_e::webp));
    // Any of them decoded would have needed gigabytes.
    EXPECT_LT(peak_rss_kib() - before, 256 * 1024);
  }

  TEST(ArtworkConvert, ReadFileBytes) {
    catalog_test::temp_dir_t dir {"read"};
    catalog_test::write_file(dir.path() / "x", std::string("a\0b", 3));
    EXPECT_EQ(read_file_bytes(dir.path() / "x"), (bytes_t {'a', 0, 'b'}));
    EXPECT_TRUE(read_file_bytes(dir.path() / "none").empty());
    EXPECT_FALSE(has_png_signature(dir.path() / "x"));
    auto png = catalog_test::make_png(1, 1);
    catalog_test::write_file(dir.path() / "p", std::string(png.begin(), png.end()));
    EXPECT_TRUE(has_png_signature(dir.path() / "p"));
  }

}  // namespace
