// The host encoder fed captured DMA-BUF frames on lavapipe (the tests'
// layer copies each imported plane): the descriptor's format, plane offset
// and pitch, the capture offset and a bottom-up buffer all reach the picture
// the CPU reader decodes from the encoder's output.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>

#include "gpu_fixture.h"
#include "platform/linux/capture/dmabuf_image.h"
#include "platform/linux/capture/test_pattern_display.h"
#include "support/wavelet_decoder.h"
#include "video/wavelet_codec.h"
#include "support/skip.h"

namespace {

  namespace wd = wavelet_decoder;

  constexpr std::uint32_t xr24 = 0x34325258, xb24 = 0x34324258;

  struct mapping_case_t {
    const char *name;
    std::uint32_t fourcc;
    bool y_invert;
    int offset_x, offset_y;  // of the captured area in the buffer
    std::uint32_t plane_offset;
    int pitch_padding;  // bytes past each row
  };

  void PrintTo(const mapping_case_t &c, std::ostream *os) {
    *os << c.name;
  }

  class dmabuf_mapping: public testing::TestWithParam<mapping_case_t> {};

  TEST_P(dmabuf_mapping, decodes_to_the_captured_area_the_right_way_up) {
    if (const auto why = wavelet_test::missing_vulkan(); !why.empty()) {
      QM_SKIP_MISSING() << why;
    }
    const auto c = GetParam();
    constexpr int out_w = 160, out_h = 96, buffer_w = 192, buffer_h = 128;
    wavelet_gpu_test::context_env_t env("capture", {{"QUILLMERE_VK_LAYER_DMA_BUF", "1"}});
    // The frame comes from a foreign queue family in the general layout;
    // the validation layer knows only the image's own start (undefined) and
    // reports the hand-over's first use against it. That one message is
    // left out; every other stays in the log that must be empty.
    std::ofstream(env.log.parent_path() / "vk_layer_settings.txt", std::ios::app)
      << "khronos_validation.message_id_filter = UNASSIGNED-CoreValidation-DrawState-InvalidImageLayout\n";

    // The screen as B, G, R, X; the buffer holds it in the case's byte
    // order and row order.
    const auto screen = wavelet_gpu_test::picture(buffer_w, buffer_h, 4 * buffer_w);
    const int pitch = 4 * buffer_w + c.pitch_padding;
    std::vector<std::uint8_t> buffer(c.plane_offset + static_cast<std::size_t>(pitch) * buffer_h, 0xEE);
    for (int y = 0; y < buffer_h; ++y) {
      const int from = c.y_invert ? buffer_h - 1 - y : y;
      for (int x = 0; x < buffer_w; ++x) {
        const auto *s = &screen[static_cast<std::size_t>(from) * 4 * buffer_w + 4 * x];
        auto *d = &buffer[c.plane_offset + static_cast<std::size_t>(y) * pitch + 4 * x];
        const bool rgbx = c.fourcc == xb24;
        d[0] = rgbx ? s[2] : s[0];
        d[1] = s[1];
        d[2] = rgbx ? s[0] : s[2];
        d[3] = 0;
      }
    }
    const int fd = memfd_create("sablewave-capture", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, buffer.data(), buffer.size()), static_cast<ssize_t>(buffer.size()));

    egl::img_descriptor_t image;
    image.sequence = 1;
    image.render_node_path = "/dev/null";  // the disguised GPU's node
    image.sd.width = buffer_w;
    image.sd.height = buffer_h;
    image.sd.fourcc = c.fourcc;
    image.sd.modifier = 0;  // linear
    image.sd.fds[0] = fd;  // the image closes it
    image.sd.offsets[0] = c.plane_offset;
    image.sd.pitches[0] = static_cast<std::uint32_t>(pitch);
    image.src_offset_x = c.offset_x;
    image.src_offset_y = c.offset_y;
    image.y_invert = c.y_invert;

    sablewave::host::encoder_params_t p;
    p.width = out_w;
    p.height = out_h;
    p.colour.colorspace = video::colorspace_e::bt601;
    p.colour.full_range = false;
    p.colour.bit_depth = 8;
    p.framerate = 60;
    p.bitrate_kbps = 400000;
    p.length_prefixed = true;
    p.packet_size = 1024;
    p.display = std::make_shared<platf::test_pattern_display_t>(out_w, out_h, 60);
    p.nominal_interval_s = p.measured_interval_s = 1.0 / 60;
    auto encoder = sablewave::host::make_encoder(p);
    ASSERT_TRUE(encoder);

    // Lavapipe builds each program inside the first frame's bounded wait:
    // a loaded machine may need a second try.
    std::vector<std::uint8_t> out;
    std::uint64_t critical = 0;
    int status = -1;
    for (int attempt = 0; attempt < 3 && status != 0; ++attempt) {
      encoder->on_frame_time(1'000'000'000 + attempt * 16'666'667);
      status = encoder->encode(image, out, critical);
    }
    ASSERT_EQ(status, 0);
    const auto seen = vk_test_layer::dma_buf();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->plane0_pitch, static_cast<std::uint64_t>(pitch));
    EXPECT_TRUE(seen->dedicated_image);

    std::string error;
    const auto got = wd::decode(out.data(), out.size(), true, error);
    ASSERT_TRUE(got) << error;
    EXPECT_EQ(got->layout.width, out_w);
    EXPECT_EQ(got->layout.height, out_h);
    const auto cropped = screen.data() + static_cast<std::size_t>(c.offset_y) * 4 * buffer_w + 4 * c.offset_x;
    const auto colour = sablewave::host::make_encoder_config({out_w, out_h, false, 0, false, 8}).colour;
    wavelet_gpu_test::expect_planes_close(*got, wd::convert(cropped, out_w, out_h, 4 * buffer_w, colour, false));

    encoder.reset();
    EXPECT_EQ(env.messages(), "");
  }

  INSTANTIATE_TEST_SUITE_P(frames, dmabuf_mapping,
                           testing::Values(mapping_case_t {"XR24_top_down", xr24, false, 0, 0, 0, 0},
                                           mapping_case_t {"XR24_bottom_up", xr24, true, 0, 0, 0, 0},
                                           mapping_case_t {"XB24_bottom_up_cropped_padded", xb24, true, 24, 16, 4096, 64},
                                           mapping_case_t {"XR24_cropped_at_an_offset", xr24, false, 32, 32, 256, 128}),
                           [](const auto &info) { return std::string(info.param.name); });

}  // namespace
