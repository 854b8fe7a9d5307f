// The wavelet encoder's GPU passes on lavapipe against the CPU models: the
// analysis against a CPU CDF 9/7 with mirrored borders, the quantisation's
// codes and statistics, the rate passes against the rate model, and whole
// pictures packed within a byte target and decoded by the CPU reader.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>

#include "gpu_fixture.h"
#include "support/wavelet_cpu_encoder.h"
#include "support/wavelet_rate_model.h"
#include "wavelet/encoder/packetiser.h"
#include "wavelet/encoder/wavelet_encoder.h"

namespace {

  using wavelet_gpu_test::gpu_fixture;
  using wavelet_gpu_test::test_plane;
  namespace wd = wavelet_decoder;

  struct gpu_picture_t {
    wd::layout_t layout;
    std::array<wd::plane_t, 3> planes;
  };

  gpu_picture_t make_gpu_picture(int w, int h, bool yuv444, unsigned seed) {
    gpu_picture_t p;
    p.layout = wd::make_layout(w, h, yuv444);
    const int cw = yuv444 ? w : w / 2, ch = yuv444 ? h : h / 2;
    p.planes = {test_plane(w, h, seed), test_plane(cw, ch, seed + 1), test_plane(cw, ch, seed + 2)};
    return p;
  }

  struct encoder_fixture: gpu_fixture {
    std::unique_ptr<SableWave::Encoder> owner;
    std::array<Vulkan::ImageHandle, 3> images;

    void TearDown() override {
      images = {};
      owner.reset();
      gpu_fixture::TearDown();
    }

    void start(const gpu_picture_t &p, int precision) {
      images = {};
      owner = std::make_unique<SableWave::Encoder>();
      ASSERT_TRUE(owner->init(*device, p.layout.width, p.layout.height, p.layout.yuv444, precision));
      for (int c = 0; c < 3; ++c) {
        images[c] = plane_image(p.planes[c]);
        ASSERT_TRUE(images[c]);
      }
    }

    std::array<const Vulkan::Image *, 3> plane_list() const {
      return {images[0].get(), images[1].get(), images[2].get()};
    }

    // Band b of (component, level) as the GPU stored it.
    std::vector<float> gpu_band(int c, int l, int b) {
      const auto &buffers = owner->buffers();
      const std::uint32_t mip = buffers.precision == 1 && l >= 2 ? l - 2 : l;
      return read_layer(buffers.level_image(l), mip, static_cast<std::uint32_t>(4 * c + b));
    }
  };

  struct gpu_analysis_case_t {
    int width, height;
    bool yuv444;
    int precision;
  };

  class analysis_pass: public encoder_fixture, public testing::WithParamInterface<gpu_analysis_case_t> {};

  // Every band of every level (borders mirrored, 4:2:0 chroma from level 1,
  // sizes below the alignment) matches the CPU transform; 16-bit storage
  // costs a relative 2^-11 per level.
  TEST_P(analysis_pass, bands_match_the_cpu_transform) {
    const auto c = GetParam();
    const auto p = make_gpu_picture(c.width, c.height, c.yuv444, 7);
    start(p, c.precision);
    ASSERT_FALSE(HasFatalFailure());
    run([&](Vulkan::CommandBuffer &cmd) {
      owner->passes().clear(cmd);
      owner->passes().analysis(cmd, plane_list());
    });
    const auto cpu = wd::analyse(p.layout, p.planes);
    for (int comp = 0; comp < 3; ++comp) {
      for (int l = 0; l < 5; ++l) {
        if (!p.layout.has(comp, l)) {
          continue;
        }
        const auto &level = cpu[comp][l];
        // Levels stored in 32 bits still start from a 16-bit low-pass band
        // in precision 1.
        const bool half = c.precision != 2;
        const double relative = half ? 4e-3 : 2e-5;
        for (int b = l == 4 ? 0 : 1; b < 4; ++b) {
          const auto gpu = gpu_band(comp, l, b);
          const int stride = std::max(1, (owner->buffers().aligned_width / 2) >> l);
          double worst = 0;
          for (int v = 0; v < level.height; ++v) {
            for (int u = 0; u < level.width; ++u) {
              const double want = level.at(b, u, v), got = gpu[static_cast<std::size_t>(v) * stride + u];
              worst = std::max(worst, std::abs(got - want) / (std::abs(want) + 0.05));
            }
          }
          EXPECT_LT(worst, relative * (l + 1)) << "component " << comp << " level " << l << " band " << b;
        }
      }
    }
  }

  INSTANTIATE_TEST_SUITE_P(shapes, analysis_pass,
                           testing::Values(gpu_analysis_case_t {200, 120, false, 2}, gpu_analysis_case_t {130, 100, true, 2}, gpu_analysis_case_t {64, 48, false, 0},
                                           gpu_analysis_case_t {160, 136, false, 1}, gpu_analysis_case_t {1, 1, true, 2}));

  // The quantisation's base codes and statistics are the CPU's for the
  // coefficients the GPU stored.
  TEST_F(encoder_fixture, quantisation_codes_and_statistics_match_the_cpu) {
    for (const bool yuv444 : {false, true}) {
      SCOPED_TRACE(yuv444);
      const auto p = make_gpu_picture(150, 90, yuv444, 11);
      const int precision = 2;
      start(p, precision);
      ASSERT_FALSE(HasFatalFailure());
      run([&](Vulkan::CommandBuffer &cmd) {
        owner->passes().clear(cmd);
        owner->passes().analysis(cmd, plane_list());
        cmd.memory_barrier(VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                           VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        ASSERT_TRUE(owner->passes().quantisation(cmd));
      });
      const auto stats = read<std::uint32_t>(*owner->block_stats());
      const auto meta = read<std::uint32_t>(*owner->block_meta());
      const auto payload = read<std::uint32_t>(*owner->payload());
      const auto &bufs = owner->buffers();
      std::size_t coded = 0;
      for (int c = 0; c < 3; ++c) {
        for (int l = 0; l < 5; ++l) {
          if (!bufs.has(c, l)) {
            continue;
          }
          const int w = bufs.band_width(l), h = bufs.band_height(l);
          for (int b = l == 4 ? 0 : 1; b < 4; ++b) {
            const auto band = gpu_band(c, l, b);
            const int stride = std::max(1, (bufs.aligned_width / 2) >> l);
            const double step = SableWave::quantiser_step(SableWave::band_code(precision, c, l, b));
            const double weight = SableWave::distortion_weight(precision, c, l, b);
            const auto &rec = bufs.bands[c][l][b];
            for (int y8 = 0; y8 < (h + 7) / 8; ++y8) {
              for (int x8 = 0; x8 < (w + 7) / 8; ++x8) {
                float values[64] {};
                for (int i = 0; i < 64; ++i) {
                  const int u = 8 * x8 + i % 8, v = 8 * y8 + i / 8;
                  values[i] = u < w && v < h ? band[static_cast<std::size_t>(v) * stride + u] : 0.0f;
                }
                const auto want = wavelet_cpu_encoder::code_sub_block(values, step);
                const auto want_stats = wavelet_cpu_encoder::stats_of(want, values, step, weight);
                const std::size_t index = rec.first8 + rec.per_row8 * static_cast<std::uint32_t>(y8) + static_cast<std::uint32_t>(x8);
                ASSERT_EQ(meta[2 * index + 1], want.k0) << index;
                ASSERT_EQ(stats[16 * index], want_stats.n) << index;
                for (int q = 0; q < 15; ++q) {
                  const std::uint32_t word = stats[16 * index + 1 + q];
                  ASSERT_EQ(word >> 16, want_stats.bits[q]) << index << " step " << q;
                  const float error = gpu_fixture::half_to_float(static_cast<std::uint16_t>(word));
                  ASSERT_NEAR(error, want_stats.error[q], 2e-3 * want_stats.error[q] + 1e-6) << index << " step " << q;
                }
                if (want.k0 == 0) {
                  continue;
                }
                ++coded;
                const std::uint32_t at = meta[2 * index];
                ASSERT_LE(at + 2 + 2 * want.k0, payload.size());
                EXPECT_EQ(payload[at] | std::uint64_t {payload[at + 1]} << 32, want.signs) << index;
                for (std::uint32_t plane = 0; plane < want.k0; ++plane) {
                  std::uint64_t bits = 0;
                  for (int i = 0; i < 64; ++i) {
                    bits |= std::uint64_t {(want.magnitude[i] >> (want.k0 - 1 - plane)) & 1} << i;
                  }
                  ASSERT_EQ(payload[at + 2 + 2 * plane] | std::uint64_t {payload[at + 3 + 2 * plane]} << 32, bits) << index << " plane " << plane;
                }
              }
            }
          }
        }
      }
      EXPECT_GT(coded, 10u);
    }
  }

}  // namespace

namespace {

  // What the rate passes are told about the bands of a picture.
  std::vector<wavelet_rate_model::band_t> rate_bands(const SableWave::WaveletBuffers &b) {
    std::vector<wavelet_rate_model::band_t> out;
    for (int l = 0; l < 5; ++l) {
      for (int c = 0; c < 3; ++c) {
        if (!b.has(c, l)) {
          continue;
        }
        for (int k = l == 4 ? 0 : 1; k < 4; ++k) {
          const auto &r = b.bands[c][l][k];
          out.push_back({static_cast<std::uint32_t>(b.band_width(l)), static_cast<std::uint32_t>(b.band_height(l)), r.first8, r.per_row8, r.first32, r.per_row32});
        }
      }
    }
    return out;
  }

  // The rate analysis, bucket scan and resolve on the GPU give the rate
  // model's totals, prefix counters, entries and per-block steps, for
  // targets below, around and above the picture's size.
  TEST_F(encoder_fixture, rate_passes_match_the_rate_model) {
    const auto p = make_gpu_picture(420, 260, false, 3);
    start(p, 1);
    ASSERT_FALSE(HasFatalFailure());
    const auto &bufs = owner->buffers();

    std::mt19937 rng {5};
    std::vector<wavelet_rate_model::block_stat_t> stats(bufs.blocks8);
    std::vector<std::uint32_t> words(std::size_t {16} * bufs.blocks8);
    for (std::uint32_t i = 0; i < bufs.blocks8; ++i) {
      auto &s = stats[i];
      const std::uint32_t k0 = rng() % 3 == 0 ? 0 : rng() % 11;
      s.n = std::min(k0, 14u);
      words[16 * i] = s.n;
      float error = static_cast<float>(rng() % 8);
      for (std::uint32_t q = 0; q < 15; ++q) {
        const std::uint32_t k = k0 > q ? k0 - q : 0;
        s.bits[q] = static_cast<std::uint16_t>(k ? 32 * (3 + 2 * k) - 24 : 0);
        // Small whole numbers: exact in 16-bit floats and in any sum order.
        error += static_cast<float>(rng() % 64);
        s.error[q] = error;
        std::uint16_t half = 0;
        {
          int e = 0;
          const float m = std::frexp(error, &e);  // error = m 2^e, m in [0.5, 1)
          half = error == 0 ? 0 : static_cast<std::uint16_t>(((e + 14) << 10) | (static_cast<std::uint32_t>(m * 2048) & 0x3FF));
        }
        ASSERT_EQ(gpu_fixture::half_to_float(half), error);
        words[16 * i + 1 + q] = half | std::uint32_t {s.bits[q]} << 16;
      }
    }

    const auto bands = rate_bands(bufs);
    const auto unconstrained = wavelet_rate_model::run(bands, stats, bufs.blocks32, ~0u);
    ASSERT_GT(unconstrained.total_words, 1000u);
    const std::uint64_t fits = 8 + 4ull * unconstrained.total_words;
    for (const std::uint64_t target : {std::uint64_t {4}, std::uint64_t {8}, std::uint64_t {1000}, fits / 2, fits - 4, fits, fits * 2}) {
      SCOPED_TRACE(target);
      write(*owner->block_stats(), words);
      run([&](Vulkan::CommandBuffer &cmd) {
        owner->passes().clear(cmd);
        cmd.memory_barrier(VK_PIPELINE_STAGE_2_CLEAR_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                           VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT);
        ASSERT_TRUE(owner->passes().rate_analysis(cmd));
        ASSERT_TRUE(owner->passes().resolve(cmd, target));
      });
      const auto want = wavelet_rate_model::run(bands, stats, bufs.blocks32, target);
      const auto bucket = read<std::uint32_t>(*owner->bucket());
      const auto quant = read<std::int32_t>(*owner->quant());
      EXPECT_EQ(bucket[1], want.total_words);
      EXPECT_TRUE(std::equal(want.counters.begin(), want.counters.end(), bucket.begin() + 16));
      for (std::size_t i = 0; i < want.entries.size(); ++i) {
        const std::uint64_t got = bucket[2064 + 2 * i] | std::uint64_t {bucket[2065 + 2 * i]} << 32;
        ASSERT_EQ(got, want.entries[i]) << "entry " << i;
      }
      EXPECT_EQ(std::vector<std::int32_t>(quant.begin(), quant.begin() + bufs.blocks32), want.quant);
      if (target >= fits) {
        EXPECT_TRUE(std::all_of(want.quant.begin(), want.quant.end(), [](std::int32_t q) { return q == 0; }));
      } else {
        EXPECT_TRUE(std::any_of(want.quant.begin(), want.quant.end(), [](std::int32_t q) { return q > 0; }));
      }
    }
  }

  // The resolve's subgroup size and the encoder's capability check, by the
  // device's subgroup features.
  TEST(wavelet_subgroups, resolve_size_and_capability_by_device) {
    struct case_t {
      std::uint32_t lo, hi;
      bool required;
      unsigned resolve;
      bool supported;
    } cases[] = {
      {16, 16, false, 16, true},  // lavapipe at 512-bit vectors
      {8, 8, false, 0, false},  // lavapipe's default
      {32, 32, false, 32, true},  // 16 not usable, then 32 within 32..32
      {8, 128, true, 64, true},  // 16 not tried when the top reaches 64
      {4, 64, true, 64, true},
      {4, 32, true, 16, true},
      {4, 32, false, 0, false},
      {64, 64, false, 64, true},
      {64, 128, false, 0, false},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(testing::Message() << c.lo << ".." << c.hi << " required " << c.required);
      SableWave::subgroup_caps_t caps {true, true, c.required, c.lo, c.hi, 0x7F, true, true};
      EXPECT_EQ(SableWave::resolve_subgroup_size(caps), c.resolve);
      EXPECT_EQ(SableWave::encoder_supported(caps), c.supported);
      caps.full_subgroups = false;
      EXPECT_EQ(SableWave::resolve_subgroup_size(caps), 0u);
      EXPECT_FALSE(SableWave::encoder_supported(caps));
    }
    // A range is met when the device's sizes lie inside it (no required
    // size needed); the empty request always is.
    SableWave::subgroup_caps_t caps {true, true, false, 32, 32, 0x7F, true, true};
    EXPECT_TRUE(SableWave::subgroup_size_range_supported(caps, 4, 6));
    EXPECT_TRUE(SableWave::subgroup_size_range_supported(caps, 0, 0));
    EXPECT_FALSE(SableWave::subgroup_size_range_supported(caps, 6, 7));
    caps.int16 = false;
    EXPECT_FALSE(SableWave::encoder_supported(caps));
    // Clustered operations missing (lavapipe's own mask): refused, logged.
    caps.int16 = true;
    caps.operations = 0xBF;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(SableWave::encoder_supported(caps));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[ERROR]: There are missing subgroup features. Device supports #bf, but requires #7f.\n");
  }

}  // namespace

namespace {

  struct packed_t {
    std::vector<std::uint32_t> meta;
    std::vector<std::uint32_t> bitstream;
    std::vector<std::uint8_t> bytes;  // the one packet
  };

  struct picture_case_t {
    int width, height;
    bool yuv444;
    int precision;
  };

  class whole_picture: public encoder_fixture, public testing::WithParamInterface<picture_case_t> {
  protected:
    // Encodes the picture within `target` bytes and packs it into one packet.
    packed_t encode(std::uint64_t target) {
      packed_t out;
      const auto meta = device_buffer({}, owner->meta_size());
      const auto bitstream = device_buffer({}, owner->meta_size() + (target & ~std::uint64_t {3}));
      SableWave::output_buffers_t buffers {meta.get(), 0, meta->get_create_info().size, bitstream.get(), 0, bitstream->get_create_info().size, target};
      run([&](Vulkan::CommandBuffer &cmd) { EXPECT_TRUE(owner->encode_wavelet(cmd, plane_list(), buffers)); });
      out.meta = read<std::uint32_t>(*meta);
      out.bitstream = read<std::uint32_t>(*bitstream);
      const auto shape = owner->shape();
      std::vector<SableWave::stream_packet_t> packets(SableWave::count_packets(out.meta, shape.block_count, 0xFFFFFFFFu));
      out.bytes.resize(8 + 4 * out.bitstream.size());
      std::vector<std::uint32_t> block_words;
      const auto n = SableWave::build_packets(shape, packets, 0xFFFFFFFFu, out.bytes, out.meta, out.bitstream, &block_words);
      EXPECT_EQ(n, 1u);
      out.bytes.resize(n == 1 ? packets[0].size : 0);
      // The lengths the meta entries give are those in the records' own
      // headers, so the record framing takes them as handed over.
      std::vector<std::uint32_t> header_words;
      for (std::size_t at = 8; at + 4 <= out.bytes.size();) {
        const std::uint32_t words = (out.bytes[at + 2] | out.bytes[at + 3] << 8) & 0xFFFu;
        if (words == 0) {
          ADD_FAILURE() << "record of no words at " << at;
          break;
        }
        header_words.push_back(words);
        at += 4 * std::size_t {words};
      }
      EXPECT_EQ(header_words, block_words);
      return out;
    }
  };

  // Decoded by the CPU reader, every sample of a picture the GPU coded within
  // its target is within the bound of the steps it used (plus what 16-bit
  // coefficients add); at half its unconstrained size the picture keeps to
  // its target and decodes.
  TEST_P(whole_picture, decodes_within_the_bound_and_the_target) {
    const auto c = GetParam();
    const auto p = make_gpu_picture(c.width, c.height, c.yuv444, 21);
    start(p, c.precision);
    ASSERT_FALSE(HasFatalFailure());

    std::uint64_t unconstrained = 0;
    for (const bool halved : {false, true}) {
      SCOPED_TRACE(halved ? "half size" : "unconstrained");
      const std::uint64_t target = halved ? unconstrained / 2 : 1u << 24;
      const auto packed = encode(target);
      ASSERT_FALSE(packed.bytes.empty());
      if (halved) {
        EXPECT_LE(packed.bytes.size(), target);
      } else {
        unconstrained = packed.bytes.size();
      }
      std::string error;
      const auto frame = wd::decode(packed.bytes.data(), packed.bytes.size(), false, error);
      ASSERT_TRUE(frame) << error;
      EXPECT_EQ(frame->layout.width, c.width);
      EXPECT_EQ(frame->layout.yuv444, c.yuv444);
      if (halved) {
        // Blocks the resolve coarsened to nothing carry no step to bound
        // them: only the size and the form are promised.
        continue;
      }
      const auto bounds = wd::error_bounds(frame->layout, frame->max_step);
      for (int comp = 0; comp < 3; ++comp) {
        const auto &in = p.planes[comp];
        const auto &got = frame->planes[comp];
        ASSERT_GE(got.width, in.width);
        const double allowed = bounds[comp] * (c.precision == 2 ? 1.0 : 1.25) + 1e-4;
        double worst = 0;
        for (int y = 0; y < in.height; ++y) {
          for (int x = 0; x < in.width; ++x) {
            worst = std::max(worst, static_cast<double>(std::abs(got.at(x, y) - in.at(x, y))));
          }
        }
        EXPECT_LE(worst, allowed) << "component " << comp;
        EXPECT_GT(worst, 0.0) << "component " << comp;
      }
    }
  }

  INSTANTIATE_TEST_SUITE_P(shapes, whole_picture,
                           testing::Values(picture_case_t {320, 192, false, 1}, picture_case_t {201, 133, true, 2}, picture_case_t {256, 160, false, 0},
                                           picture_case_t {130, 96, true, 1}));

  // The packing pass never writes past the bitstream range it is given: a
  // record that does not fit is left out (length 0), the bytes after the
  // range stay as they were, and what was written still packs and decodes.
  TEST_F(encoder_fixture, packing_keeps_within_its_range) {
    const auto p = make_gpu_picture(256, 160, false, 4);
    start(p, 1);
    ASSERT_FALSE(HasFatalFailure());
    constexpr std::uint32_t range_words = 300, sentinel = 0xA5A5A5A5u;
    const auto meta = device_buffer({}, owner->meta_size());
    const auto bitstream = device_buffer(std::vector<std::uint32_t>(4 * range_words, sentinel));
    SableWave::output_buffers_t buffers {meta.get(), 0, meta->get_create_info().size, bitstream.get(), 0, 4 * range_words, 1u << 24};
    run([&](Vulkan::CommandBuffer &cmd) { EXPECT_TRUE(owner->encode_wavelet(cmd, plane_list(), buffers)); });
    const auto m = read<std::uint32_t>(*meta);
    const auto bits = read<std::uint32_t>(*bitstream);
    EXPECT_TRUE(std::all_of(bits.begin() + range_words, bits.end(), [](std::uint32_t w) { return w == sentinel; }));
    std::uint32_t present = 0, left_out = 0;
    for (std::uint32_t b = 0; b < owner->shape().block_count; ++b) {
      if (m[2 * b + 1] == 0) {
        ++left_out;
        continue;
      }
      ++present;
      EXPECT_LE(m[2 * b] + m[2 * b + 1], range_words);
      EXPECT_EQ(bits[m[2 * b]] >> 16 & 0xFFF, m[2 * b + 1]);
    }
    EXPECT_GT(present, 0u);
    EXPECT_GT(left_out, 0u);
    const auto shape = owner->shape();
    std::vector<SableWave::stream_packet_t> packets(1);
    std::vector<std::uint8_t> bytes(8 + 4 * bits.size());
    ASSERT_EQ(SableWave::build_packets(shape, packets, 0xFFFFFFFFu, bytes, m, std::span(bits).first(range_words)), 1u);
    std::string error;
    EXPECT_TRUE(wd::decode(bytes.data(), packets[0].size, false, error)) << error;
  }

}  // namespace

namespace {

  // No pass uses a clustered subgroup operation, so a device that lacks them
  // (lavapipe reports none) runs the encoder correctly once the capability
  // check is satisfied: neither the capability nor the group operation
  // appears in any module.
  TEST(wavelet_shader_modules, use_no_clustered_subgroup_operation) {
    constexpr std::uint32_t op_capability = 17, capability_clustered = 67, clustered_reduce = 3;
    const auto modules = SableWave::shader_modules();
    ASSERT_EQ(modules.size(), 7u);
    for (const auto &m : modules) {
      SCOPED_TRACE(m.name);
      ASSERT_GT(m.count, 5u);
      ASSERT_EQ(m.words[0], 0x07230203u);
      std::size_t at = 5;
      while (at < m.count) {
        const std::uint32_t opcode = m.words[at] & 0xFFFF, length = m.words[at] >> 16;
        ASSERT_GT(length, 0u);
        ASSERT_LE(at + length, m.count);
        if (opcode == op_capability) {
          EXPECT_NE(m.words[at + 1], capability_clustered);
        }
        // OpGroupNonUniform arithmetic and bitwise operations (OpGroupNonUniformIAdd
        // 349 .. OpGroupNonUniformLogicalXor 364): result type, id, scope, operation.
        if (opcode >= 349 && opcode <= 364) {
          EXPECT_NE(m.words[at + 4], clustered_reduce);
        }
        at += length;
      }
    }
  }

}  // namespace

namespace {

  // The size check the host makes before any GPU work counts the blocks the
  // encoder's layout then makes.
  TEST_F(encoder_fixture, block_count_is_the_layout_the_encoder_makes) {
    struct case_t {
      int width, height;
      bool yuv444;
    } cases[] = {{128, 128, false}, {160, 96, true}, {333, 211, true}, {1920, 1080, false}};
    for (const auto &c : cases) {
      SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
      SableWave::Encoder encoder;
      ASSERT_TRUE(encoder.init(*device, c.width, c.height, c.yuv444, 1));
      EXPECT_EQ(SableWave::block_count(c.width, c.height, c.yuv444), encoder.shape().block_count);
      EXPECT_EQ(SableWave::layout_refusal(c.width, c.height, c.yuv444), "");
    }
    EXPECT_EQ(SableWave::layout_refusal(6144, 3456, true), "") << "62388 blocks";
    EXPECT_EQ(SableWave::layout_refusal(16384, 128, false), "");
    EXPECT_NE(SableWave::layout_refusal(7680, 4320, true), "");
  }

}  // namespace
