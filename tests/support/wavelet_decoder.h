// A SableWave reader for tests, written from the coefficient code's
// description: the block layout, the CDF 9/7 transform with its symmetric
// borders (analysis too, as the model the GPU's bands are checked against),
// frame decoding to Y, Cb and Cr planes, the per-plane error bound, and the
// CPU conversion of a B, G, R, X picture that the decoded planes are
// compared with.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wavelet_decoder {

  struct plane_t {
    int width = 0;
    int height = 0;
    std::vector<float> samples;

    plane_t() = default;
    plane_t(int w, int h): width {w}, height {h}, samples(static_cast<std::size_t>(w) * h) {}
    float &at(int x, int y) { return samples[static_cast<std::size_t>(y) * width + x]; }
    float at(int x, int y) const { return samples[static_cast<std::size_t>(y) * width + x]; }
  };

  struct band_record_t {
    std::uint32_t first8 = 0, per_row8 = 0, first32 = 0, per_row32 = 0, count32 = 0;
  };

  struct block_t {
    int component, level, band;
    std::uint32_t x8, y8;  // first 8x8 sub-block in the band
    std::uint32_t w8, h8;  // in sub-blocks, 1 to 4
  };

  struct layout_t {
    int width = 0, height = 0;
    bool yuv444 = false;
    int aligned_width = 0, aligned_height = 0;
    std::array<std::array<std::array<band_record_t, 4>, 5>, 3> bands {};
    std::vector<block_t> blocks;  // by block index
    std::uint32_t blocks8 = 0;

    int band_width(int level) const { return std::max(1, (aligned_width / 2) >> level); }
    int band_height(int level) const { return std::max(1, (aligned_height / 2) >> level); }
    bool has(int component, int level) const { return level > 0 || component == 0 || yuv444; }
  };

  layout_t make_layout(int width, int height, bool yuv444);

  // The four bands of one level, each band_w x band_h.
  struct level_t {
    int width = 0, height = 0;
    std::array<std::vector<float>, 4> bands;
    float &at(int band, int u, int v) { return bands[band][static_cast<std::size_t>(v) * width + u]; }
    float at(int band, int u, int v) const { return bands[band][static_cast<std::size_t>(v) * width + u]; }
  };

  using coefficients_t = std::array<std::array<level_t, 5>, 3>;

  // Whole-sample symmetric index of i over n samples.
  int wsym(int i, int n);

  // One level of analysis of `input` read over a covered size.
  level_t analyse_level(const plane_t &input, int covered_width, int covered_height);
  plane_t synthesise_level(const level_t &level);

  // The whole analysis of three planes in 0..1 (centred on 0 first).
  coefficients_t analyse(const layout_t &layout, const std::array<plane_t, 3> &planes);
  std::array<plane_t, 3> synthesise(const layout_t &layout, const coefficients_t &c);

  struct frame_t {
    layout_t layout;
    int sequence = 0;
    std::uint32_t announced_blocks = 0;
    coefficients_t coefficients;
    // Largest step used per component, level and band (0: nothing coded).
    std::array<std::array<std::array<double, 4>, 5>, 3> max_step {};
    std::array<plane_t, 3> planes;
  };

  // Decodes a record stream (sequence header, records, padding blocks) or,
  // with `length_prefixed`, the u32-counted packets. Nothing and `error` set
  // when the bytes break the format.
  std::optional<frame_t> decode(const std::uint8_t *bytes, std::size_t size, bool length_prefixed, std::string &error);

  // Step of a quantiser code.
  double step_of(std::uint32_t code);

  // Largest sum of absolute synthesis weights one sample takes from a band
  // of `level` when synthesis ends at `last_level`.
  double band_gain(int level, int band, int last_level);

  // Error bound of each decoded plane: steps of the given table times gains.
  std::array<double, 3> error_bounds(const layout_t &layout, const std::array<std::array<std::array<double, 4>, 5>, 3> &steps);

  // The band steps a frame's encoder starts from (before rate control).
  std::array<std::array<std::array<double, 4>, 5>, 3> band_steps(const layout_t &layout, int precision);

  // Y, Cb, Cr planes of a B, G, R, X picture with a colour block of three
  // rows {R, G, B weight, offset}; chroma averaged over 2x2 unless 4:4:4.
  std::array<plane_t, 3> convert(const std::uint8_t *bgrx, int width, int height, int row_pitch, const std::array<float, 12> &colour, bool yuv444);

}  // namespace wavelet_decoder
