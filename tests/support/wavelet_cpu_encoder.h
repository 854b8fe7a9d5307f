// A CPU encoder that writes the SableWave coefficient code the way the GPU
// passes do (analysis, quantisation with its block statistics, the rate
// passes' model, block packing and the packetiser), so the tests' reader and
// error bounds can be checked without a GPU and the GPU passes can be
// compared against it.
#pragma once

#include <cstdint>
#include <vector>

#include "support/wavelet_decoder.h"
#include "support/wavelet_rate_model.h"

namespace wavelet_cpu_encoder {

  // Quantiser code of a band (before rate control).
  std::uint32_t band_code(int precision, int component, int level, int band);

  // Squared distortion weight of a band.
  double distortion_weight(int precision, int component, int level, int band);

  // One 8x8 sub-block at its band's step: the planes k0 of its largest
  // magnitude, its signs and magnitudes (coefficient i at column i mod 8,
  // row i / 8).
  struct sub_block_t {
    std::uint32_t k0 = 0;
    std::uint64_t signs = 0;
    std::uint32_t magnitude[64] {};
  };
  sub_block_t code_sub_block(const float values[64], double step);

  // Its rate statistics: the count and, per coarser step, cost and weighted error.
  wavelet_rate_model::block_stat_t stats_of(const sub_block_t &s, const float values[64], double step, double weight);

  struct encoded_t {
    std::vector<std::uint8_t> bytes;  // one packet: sequence header and records
    std::uint32_t unconstrained_words = 0;  // total words at the band steps
    std::vector<std::int32_t> quant;  // extra steps per 32x32 block
  };

  encoded_t encode(const wavelet_decoder::layout_t &layout, const std::array<wavelet_decoder::plane_t, 3> &planes, int precision, std::uint64_t target, std::uint32_t sequence);

}  // namespace wavelet_cpu_encoder
