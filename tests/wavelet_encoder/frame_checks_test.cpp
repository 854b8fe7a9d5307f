// What the frame encode refuses before any GPU work, and the process-wide
// precision setting's parsing.
#include <gtest/gtest.h>

#include <cstdio>

#include "video/wavelet_codec.h"
#include "wavelet/encoder/precision.h"
#include "wavelet/encoder/wavelet_encoder.h"

TEST(wavelet_frame, refused_before_any_gpu_work) {
  std::vector<std::uint8_t> pixels(128 * 128 * 4);
  egl::surface_descriptor_t dmabuf;
  struct case_t {
    const char *name;
    bool use_dmabuf;
    int width, height, pitch;
    std::uint64_t budget;
    std::uint64_t size;  // 0: refused
    const char *error;
  };
  const case_t cases[] {
    {"budget 3 rounds to 0", false, 128, 128, 512, 3, 0, "invalid frame dimensions or budget"},
    {"width 0", false, 0, 128, 512, 65536, 0, "invalid frame dimensions or budget"},
    {"height 0 of a DMA-BUF frame", true, 128, 0, 0, 65536, 0, "invalid frame dimensions or budget"},
    {"pitch 500 at width 128", false, 128, 128, 500, 65536, 0, "no valid capture image"},
    {"pitch not a multiple of 4", false, 100, 128, 402, 65536, 0, "no valid capture image"},
    {"budget rounded down", false, 128, 128, 512, 65537, 65536, ""},
    {"padded rows", false, 100, 128, 416, 1000, 1000, ""},
    {"budget held below 2^32", false, 128, 128, 512, 1ull << 40, 4294967292u, ""},
    {"a DMA-BUF frame has no pitch of its own", true, 128, 128, 0, 65536, 65536, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    sablewave::linux_gpu::frame_t f;
    f.dmabuf = c.use_dmabuf ? &dmabuf : nullptr;
    f.pixels = c.use_dmabuf ? nullptr : pixels.data();
    f.width = c.width;
    f.height = c.height;
    f.row_pitch = c.pitch;
    std::string error;
    EXPECT_EQ(sablewave::linux_gpu::frame_size_for(f, c.budget, error), c.size);
    EXPECT_EQ(error, c.error);
  }
  sablewave::linux_gpu::frame_t no_pixels;
  no_pixels.width = no_pixels.height = 16;
  std::string error;
  EXPECT_EQ(sablewave::linux_gpu::frame_size_for(no_pixels, 4096, error), 0u);
  EXPECT_EQ(error, "no valid capture image");
}

TEST(wavelet_precision, parsed_like_strtol_and_held_to_its_range) {
  struct case_t {
    const char *text;
    int value;
    bool message;
  };
  const case_t cases[] {{nullptr, 1, false}, {"2", 2, false}, {"0x2", 2, false}, {"0", 0, false}, {"3", 1, true}, {"-1", 1, true}, {"abc", 0, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "unset");
    testing::internal::CaptureStderr();
    EXPECT_EQ(SableWave::parse_precision(c.text), c.value);
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.message ? "sablewave: precision must be in range [0, 2].\n" : "");
  }
}

// The read-back's invalidated range covers the buffer in whole atoms but
// stops at the end of its memory object, where an unaligned end is allowed.
TEST(wavelet_frame, read_back_range_stays_within_its_memory) {
  struct case_t {
    VkDeviceSize offset, size, atom, memory_size;
    VkDeviceSize want_offset, want_size;
  } cases[] {
    {0, 100, 64, 4096, 0, 128},
    {100, 100, 64, 4096, 64, 192},
    {3900, 100, 256, 4000, 3840, 160},  // 4096 would run past the object
    {0, 1000, 256, 1000, 0, 1000},
    {0, 1000, 0, 4096, 0, 1000},  // no atom: as given
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size) + " of " + std::to_string(c.memory_size));
    const auto r = SableWave::invalidate_range(c.offset, c.size, c.atom, c.memory_size);
    EXPECT_EQ(r.offset, c.want_offset);
    EXPECT_EQ(r.size, c.want_size);
  }
}
