// The tests' CPU SableWave encoder.
#include "support/wavelet_cpu_encoder.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "wavelet/encoder/packetiser.h"

namespace wavelet_cpu_encoder {

  namespace {
    int shift_of(int precision, int component, int level, int band) {
      static constexpr int high[4] = {10, 9, 9, 8}, low[4] = {8, 7, 7, 6};
      return (precision == 0 ? low : high)[band] + level - (level == 0 && component > 0 ? 1 : 0);
    }
  }  // namespace

  std::uint32_t band_code(int precision, int component, int level, int band) {
    const int cap = precision == 0 ? 9 : 12;
    return static_cast<std::uint32_t>(8 * (4 + std::min(shift_of(precision, component, level, band), cap)));
  }

  double distortion_weight(int precision, int component, int level, int band) {
    static constexpr double frequency[4] = {11.539982, 25.804186, 25.804186, 34.619946};
    const double f = std::max(8.0, frequency[band] * std::ldexp(1.0, -level));
    const double u = 0.114 * f;
    const double weight = 2.6 * (u + 0.0192) * std::exp(-std::pow(u, 1.1));
    const double scale = std::ldexp(1.0, shift_of(precision, component, level, band)) * weight;
    return scale * scale / 256;
  }

  sub_block_t code_sub_block(const float values[64], double step) {
    sub_block_t s;
    std::uint32_t largest = 0;
    for (int i = 0; i < 64; ++i) {
      s.magnitude[i] = static_cast<std::uint32_t>(std::min(std::floor(std::abs(values[i]) / step), 32767.0));
      if (values[i] < 0) {
        s.signs |= std::uint64_t {1} << i;
      }
      largest = std::max(largest, s.magnitude[i]);
    }
    s.k0 = static_cast<std::uint32_t>(std::bit_width(largest));
    return s;
  }

  wavelet_rate_model::block_stat_t stats_of(const sub_block_t &s, const float values[64], double step, double weight) {
    wavelet_rate_model::block_stat_t st;
    st.n = std::min(s.k0, 14u);
    for (std::uint32_t q = 0; q < 15; ++q) {
      const std::uint32_t k = s.k0 > q ? s.k0 - q : 0;
      st.bits[q] = static_cast<std::uint16_t>(k ? 32 * (3 + 2 * k) - 24 : 0);
      double err = 0;
      for (int i = 0; i < 64; ++i) {
        const std::uint32_t m = s.magnitude[i] >> q;
        const double rebuilt = m ? (m + 0.5) * step * std::ldexp(1.0, static_cast<int>(q)) : 0.0;
        const double e = std::abs(values[i]) - rebuilt;
        err += e * e;
      }
      st.error[q] = static_cast<float>(std::min(65504.0, weight * err));
    }
    return st;
  }

  encoded_t encode(const wavelet_decoder::layout_t &layout, const std::array<wavelet_decoder::plane_t, 3> &planes, int precision, std::uint64_t target, std::uint32_t sequence) {
    const auto coefficients = wavelet_decoder::analyse(layout, planes);
    std::vector<sub_block_t> subs(layout.blocks8);
    std::vector<wavelet_rate_model::block_stat_t> stats(layout.blocks8);
    std::vector<wavelet_rate_model::band_t> bands;

    for (int c = 0; c < 3; ++c) {
      for (int l = 0; l < 5; ++l) {
        if (!layout.has(c, l)) {
          continue;
        }
        const auto &level = coefficients[c][l];
        for (int b = l == 4 ? 0 : 1; b < 4; ++b) {
          const auto &rec = layout.bands[c][l][b];
          bands.push_back({static_cast<std::uint32_t>(level.width), static_cast<std::uint32_t>(level.height), rec.first8, rec.per_row8, rec.first32, rec.per_row32});
          const double step = wavelet_decoder::step_of(band_code(precision, c, l, b));
          const double weight = distortion_weight(precision, c, l, b);
          const std::uint32_t h8 = (level.height + 7) / 8;
          for (std::uint32_t y8 = 0; y8 < h8; ++y8) {
            for (std::uint32_t x8 = 0; x8 < rec.per_row8; ++x8) {
              float values[64] {};
              for (int i = 0; i < 64; ++i) {
                const int u = static_cast<int>(8 * x8) + i % 8, v = static_cast<int>(8 * y8) + i / 8;
                values[i] = u < level.width && v < level.height ? level.at(b, u, v) : 0.0f;
              }
              auto &s = subs[rec.first8 + rec.per_row8 * y8 + x8];
              s = code_sub_block(values, step);
              stats[rec.first8 + rec.per_row8 * y8 + x8] = stats_of(s, values, step, weight);
            }
          }
        }
      }
    }

    const auto blocks32 = static_cast<std::uint32_t>(layout.blocks.size());
    const auto rate = wavelet_rate_model::run(bands, stats, blocks32, target);

    std::vector<std::uint32_t> meta(2 * std::size_t {blocks32}), bits;
    for (std::uint32_t index = 0; index < blocks32; ++index) {
      const auto &blk = layout.blocks[index];
      const auto &rec = layout.bands[blk.component][blk.level][blk.band];
      const std::uint32_t code = band_code(precision, blk.component, blk.level, blk.band);
      const std::uint32_t l = std::min<std::uint32_t>(static_cast<std::uint32_t>(std::max(rate.quant[index], 0)), code >> 3);
      std::vector<std::uint32_t> record {0, (code - 8 * l) | index << 8};
      std::uint32_t mask = 0;
      for (std::uint32_t sy = 0; sy < blk.h8; ++sy) {
        for (std::uint32_t sx = 0; sx < blk.w8; ++sx) {
          const auto &s = subs[rec.first8 + rec.per_row8 * (blk.y8 + sy) + blk.x8 + sx];
          const std::uint32_t k = s.k0 > l ? s.k0 - l : 0;
          if (k == 0) {
            continue;
          }
          mask |= 1u << (sx + 4 * sy);
          record.push_back(k);
          record.push_back(static_cast<std::uint32_t>(s.signs));
          record.push_back(static_cast<std::uint32_t>(s.signs >> 32));
          for (std::uint32_t p = 0; p < k; ++p) {
            std::uint64_t plane = 0;
            for (int i = 0; i < 64; ++i) {
              plane |= std::uint64_t {(s.magnitude[i] >> (s.k0 - 1 - p)) & 1} << i;
            }
            record.push_back(static_cast<std::uint32_t>(plane));
            record.push_back(static_cast<std::uint32_t>(plane >> 32));
          }
        }
      }
      meta[2 * index] = static_cast<std::uint32_t>(bits.size());
      if (mask == 0) {
        continue;
      }
      record[0] = mask | static_cast<std::uint32_t>(record.size()) << 16 | (sequence & 7) << 28;
      meta[2 * index + 1] = static_cast<std::uint32_t>(record.size());
      bits.insert(bits.end(), record.begin(), record.end());
    }
    if (bits.empty()) {
      bits.push_back((sequence & 7) << 28);
    }

    encoded_t out;
    out.unconstrained_words = rate.total_words;
    out.quant = rate.quant;
    const SableWave::picture_shape_t shape {static_cast<std::uint32_t>(layout.width), static_cast<std::uint32_t>(layout.height), layout.yuv444 ? 1u : 0u, blocks32};
    out.bytes.resize(8 + 4 * bits.size());
    std::vector<SableWave::stream_packet_t> packets(1);
    const auto n = SableWave::build_packets(shape, packets, 0xFFFFFFFFu, out.bytes, meta, bits);
    out.bytes.resize(n == 1 ? packets[0].size : 0);
    return out;
  }

}  // namespace wavelet_cpu_encoder
