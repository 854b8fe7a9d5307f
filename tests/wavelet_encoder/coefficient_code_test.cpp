// The coefficient code end to end on the CPU: the block layout, the CDF 9/7
// transform and its symmetric borders, the reader against the CPU encoder
// (within the error bound of the steps, within half the unconstrained size)
// and the reader's refusal of broken streams.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/wavelet_cpu_encoder.h"
#include "support/wavelet_decoder.h"

namespace {

  using wavelet_decoder::plane_t;

  // A picture with smooth areas, hard edges and noise: B, G, R, X.
  std::vector<std::uint8_t> picture(int w, int h, int pitch, unsigned seed) {
    std::vector<std::uint8_t> p(static_cast<std::size_t>(pitch) * h);
    std::mt19937 rng {seed};
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        std::uint8_t *px = &p[static_cast<std::size_t>(y) * pitch + 4 * x];
        const bool box = x > w / 4 && x < w / 2 && y > h / 3 && y < 2 * h / 3;
        px[0] = static_cast<std::uint8_t>(box ? 230 : 255 * x / w);
        px[1] = static_cast<std::uint8_t>(128 + 100 * std::sin(x * 0.2 + y * 0.1));
        px[2] = static_cast<std::uint8_t>(box ? 20 : (rng() % 64) + 255 * y / h / 2);
        px[3] = 0;
      }
    }
    return p;
  }

  // BT.601, 8-bit, limited range.
  const std::array<float, 12> bt601 {0.256788f, 0.504129f, 0.097906f, 0.062745f, -0.148223f, -0.290993f, 0.439216f, 0.501961f, 0.439216f, -0.367788f, -0.071427f, 0.501961f};

  double worst(const plane_t &a, const plane_t &b) {
    double d = 0;
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
      d = std::max(d, static_cast<double>(std::abs(a.samples[i] - b.samples[i])));
    }
    return d;
  }

}  // namespace

TEST(wavelet_layout, blocks_of_a_1080p_picture) {
  const auto l = wavelet_decoder::make_layout(1920, 1080, false);
  EXPECT_EQ(l.aligned_width, 1920);
  EXPECT_EQ(l.aligned_height, 1088);
  EXPECT_EQ(l.band_width(4), 60);
  EXPECT_EQ(l.band_height(4), 34);
  // Level 4 comes first: 8 x 5 sub-blocks per band, 4 blocks, the second
  // block row one sub-block high.
  const auto &b = l.bands[0][4][0];
  EXPECT_EQ(b.first8, 0u);
  EXPECT_EQ(b.per_row8, 8u);
  EXPECT_EQ(b.count32, 4u);
  EXPECT_EQ(l.bands[0][4][1].first8, 40u);
  EXPECT_EQ(l.bands[0][4][1].first32, 4u);
  EXPECT_EQ(l.blocks[1].x8, 4u);
  EXPECT_EQ(l.blocks[1].w8, 4u);
  EXPECT_EQ(l.blocks[3].h8, 1u);
  EXPECT_EQ(l.blocks.size(), 3261u);

  // 4:4:4 adds chroma level 0.
  const auto full = wavelet_decoder::make_layout(1920, 1080, true);
  EXPECT_EQ(full.blocks.size(), l.blocks.size() + 2 * 3 * 30 * 17);
  EXPECT_GT(full.blocks8, l.blocks8);

  const auto tiny = wavelet_decoder::make_layout(1, 1, false);
  EXPECT_EQ(tiny.aligned_width, 128);
  EXPECT_EQ(tiny.band_width(0), 64);
  EXPECT_EQ(tiny.band_width(4), 4);
}

TEST(wavelet_transform, rebuilds_planes_and_keeps_constants_in_the_low_band) {
  std::mt19937 rng {97};
  for (const auto &[w, h, yuv444] : std::vector<std::tuple<int, int, bool>> {{128, 128, false}, {200, 120, false}, {150, 97, true}, {1, 1, true}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    const auto layout = wavelet_decoder::make_layout(w, h, yuv444);
    std::array<plane_t, 3> planes;
    for (int c = 0; c < 3; ++c) {
      const int pw = c == 0 || yuv444 ? w : w / 2, ph = c == 0 || yuv444 ? h : h / 2;
      planes[c] = plane_t(std::max(pw, 1), std::max(ph, 1));
      for (auto &v : planes[c].samples) {
        v = static_cast<float>(rng() % 1000) / 1000;
      }
    }
    if (!yuv444 && (w % 2 || h % 2)) {
      continue;
    }
    const auto rebuilt = wavelet_decoder::synthesise(layout, wavelet_decoder::analyse(layout, planes));
    for (int c = 0; c < 3; ++c) {
      EXPECT_LT(worst(rebuilt[c], planes[c]), 2e-5) << "component " << c;
    }
  }

  // A constant picture, borders included, has nothing outside the low band.
  const auto layout = wavelet_decoder::make_layout(200, 120, false);
  std::array<plane_t, 3> flat {plane_t(200, 120), plane_t(100, 60), plane_t(100, 60)};
  for (auto &p : flat) {
    std::fill(p.samples.begin(), p.samples.end(), 0.8f);
  }
  const auto c = wavelet_decoder::analyse(layout, flat);
  for (int comp = 0; comp < 3; ++comp) {
    for (int l = comp ? 1 : 0; l < 5; ++l) {
      for (int b = 1; b < 4; ++b) {
        for (float v : c[comp][l].bands[b]) {
          ASSERT_LT(std::abs(v), 1e-5) << comp << " " << l << " " << b;
        }
      }
    }
    for (float v : c[comp][4].bands[0]) {
      ASSERT_NEAR(v, 0.3, 1e-4) << "unit gain of the low band";
    }
  }
}

TEST(wavelet_transform, border_reads_mirror_the_input_about_its_edge_samples) {
  EXPECT_EQ(wavelet_decoder::wsym(-1, 10), 1);
  EXPECT_EQ(wavelet_decoder::wsym(-3, 10), 3);
  EXPECT_EQ(wavelet_decoder::wsym(10, 10), 8);
  EXPECT_EQ(wavelet_decoder::wsym(19, 10), 1);
  EXPECT_EQ(wavelet_decoder::wsym(5, 1), 0);

  // A row reflected about its last sample analyses like the row alone.
  plane_t half(10, 2), whole(19, 2);
  for (int x = 0; x < 19; ++x) {
    for (int y = 0; y < 2; ++y) {
      whole.at(x, y) = static_cast<float>((x < 10 ? x : 18 - x) * (x < 10 ? x : 18 - x)) / 100;
      if (x < 10) {
        half.at(x, y) = whole.at(x, y);
      }
    }
  }
  const auto a = wavelet_decoder::analyse_level(half, 16, 2), b = wavelet_decoder::analyse_level(whole, 16, 2);
  for (int u = 0; u < 8; ++u) {
    EXPECT_NEAR(a.at(0, u, 0), b.at(0, u, 0), 1e-6) << u;
    EXPECT_NEAR(a.at(1, u, 0), b.at(1, u, 0), 1e-6) << u;
  }
}

TEST(wavelet_code, decoded_frames_stay_within_the_bound_of_their_steps) {
  struct case_t {
    int width, height;
    bool yuv444;
    int precision;
  };
  for (const auto &c : {case_t {128, 128, false, 1}, case_t {200, 120, false, 0}, case_t {200, 120, false, 2}, case_t {150, 98, true, 1}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " precision " + std::to_string(c.precision));
    const int pitch = 4 * c.width + 12;
    const auto pixels = picture(c.width, c.height, pitch, 7);
    const auto reference = wavelet_decoder::convert(pixels.data(), c.width, c.height, pitch, bt601, c.yuv444);
    const auto layout = wavelet_decoder::make_layout(c.width, c.height, c.yuv444);

    // A budget the frame fits: the band steps hold throughout.
    const auto free = wavelet_cpu_encoder::encode(layout, reference, c.precision, 1u << 30, 5);
    ASSERT_FALSE(free.bytes.empty());
    EXPECT_EQ(free.bytes.size(), 8 + 4 * std::size_t {free.unconstrained_words});
    for (auto q : free.quant) {
      ASSERT_EQ(q, 0);
    }
    std::string error;
    auto frame = wavelet_decoder::decode(free.bytes.data(), free.bytes.size(), false, error);
    ASSERT_TRUE(frame) << error;
    EXPECT_EQ(frame->sequence, 5);
    const auto bound = wavelet_decoder::error_bounds(layout, wavelet_decoder::band_steps(layout, c.precision));
    for (int comp = 0; comp < 3; ++comp) {
      const double d = worst(frame->planes[comp], reference[comp]);
      EXPECT_LE(d, bound[comp]) << "component " << comp;
      EXPECT_GT(d, 0) << "a lossy code";
    }

    // Half of that: within the budget, and within the bound of the steps the
    // rate control chose (a block it emptied carries no step of its own).
    const std::uint64_t target = free.bytes.size() / 2;
    const auto half = wavelet_cpu_encoder::encode(layout, reference, c.precision, target, 6);
    EXPECT_LE(half.bytes.size(), target);
    frame = wavelet_decoder::decode(half.bytes.data(), half.bytes.size(), false, error);
    ASSERT_TRUE(frame) << error;
    auto steps = wavelet_decoder::band_steps(layout, c.precision);
    auto coarsest = steps;
    bool coarsened = false;
    for (std::size_t i = 0; i < layout.blocks.size(); ++i) {
      const auto &b = layout.blocks[i];
      const double step = steps[b.component][b.level][b.band] * std::ldexp(1.0, half.quant[i]);
      coarsest[b.component][b.level][b.band] = std::max(coarsest[b.component][b.level][b.band], step);
      coarsened |= half.quant[i] > 0;
      // What the stream says agrees with the rate control's choice.
      ASSERT_LE(frame->max_step[b.component][b.level][b.band], coarsest[b.component][b.level][b.band]);
    }
    EXPECT_TRUE(coarsened);
    const auto used = wavelet_decoder::error_bounds(layout, coarsest);
    for (int comp = 0; comp < 3; ++comp) {
      EXPECT_LE(worst(frame->planes[comp], reference[comp]), used[comp]) << "component " << comp;
    }
  }
}

TEST(wavelet_code, reader_refuses_broken_streams) {
  const auto layout = wavelet_decoder::make_layout(128, 128, false);
  const int pitch = 512;
  const auto pixels = picture(128, 128, pitch, 3);
  const auto good = wavelet_cpu_encoder::encode(layout, wavelet_decoder::convert(pixels.data(), 128, 128, pitch, bt601, false), 1, 1u << 20, 1).bytes;
  ASSERT_GT(good.size(), 64u);
  auto with = [&](std::size_t at, std::uint32_t w) {
    auto b = good;
    for (int i = 0; i < 4; ++i) {
      b[at + i] = static_cast<std::uint8_t>(w >> (8 * i));
    }
    return b;
  };
  auto short_by_four = good;
  short_by_four.resize(good.size() - 4);
  const std::uint32_t announced = good[4] | good[5] << 8 | good[6] << 16;
  const std::pair<const char *, std::vector<std::uint8_t>> cases[] {
    {"header without bit 31", with(0, 0x00001000u)},
    {"more blocks announced", with(4, announced + 1)},
    {"first record claims too much", with(8, (good[8] | good[9] << 8) | 0xFFFu << 16 | (good[11] & 0x70u) << 24)},
    {"truncated", short_by_four},
    {"a plane count of 0", with(16, 0)},
  };
  for (const auto &[name, bytes] : cases) {
    std::string error;
    EXPECT_FALSE(wavelet_decoder::decode(bytes.data(), bytes.size(), false, error)) << name;
    EXPECT_FALSE(error.empty()) << name;
  }
  std::string error;
  EXPECT_TRUE(wavelet_decoder::decode(good.data(), good.size(), false, error)) << error;

  // The same frame as counted packets.
  std::vector<std::uint8_t> counted {1, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    counted.push_back(static_cast<std::uint8_t>(good.size() >> (8 * i)));
  }
  counted.insert(counted.end(), good.begin(), good.end());
  EXPECT_TRUE(wavelet_decoder::decode(counted.data(), counted.size(), true, error)) << error;
  counted[4] += 1;
  EXPECT_FALSE(wavelet_decoder::decode(counted.data(), counted.size(), true, error));
}
