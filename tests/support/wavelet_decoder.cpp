// The tests' SableWave reader and its CPU transform.
#include "support/wavelet_decoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace wavelet_decoder {

  namespace {
    constexpr double alpha = -1.586134342, beta = -0.052980118, gamma_ = 0.882911076, delta = 0.443506852;
    constexpr double low_scale = 0.8128931, high_scale = 1.2301741;
    constexpr int margin = 8;  // samples of symmetric extension each side

    std::uint32_t word(const std::uint8_t *p) {
      return std::uint32_t {p[0]} | std::uint32_t {p[1]} << 8 | std::uint32_t {p[2]} << 16 | std::uint32_t {p[3]} << 24;
    }

    // Lifting over pairs of an extended signal; the ends are left inexact.
    void lift(std::vector<double> &s, std::vector<double> &d, bool inverse) {
      const std::size_t p = s.size();
      const auto predict = [&](double k) {
        for (std::size_t m = 0; m + 1 < p; ++m) {
          d[m] += k * (s[m] + s[m + 1]);
        }
      };
      const auto update = [&](double k) {
        for (std::size_t m = 1; m < p; ++m) {
          s[m] += k * (d[m - 1] + d[m]);
        }
      };
      if (!inverse) {
        predict(alpha);
        update(beta);
        predict(gamma_);
        update(delta);
      } else {
        update(-delta);
        predict(-gamma_);
        update(-beta);
        predict(-alpha);
      }
    }

    // x of even length n -> low and high of n / 2 each.
    void analyse_1d(const float *x, std::size_t stride, int n, float *low, float *high, std::size_t out_stride) {
      const int pairs = n / 2 + margin;
      std::vector<double> s(pairs), d(pairs);
      for (int m = 0; m < pairs; ++m) {
        const int i = 2 * m - margin;
        s[m] = x[wsym(i, n) * stride];
        d[m] = x[wsym(i + 1, n) * stride];
      }
      lift(s, d, false);
      for (int j = 0; j < n / 2; ++j) {
        low[j * out_stride] = static_cast<float>(low_scale * s[j + margin / 2]);
        high[j * out_stride] = static_cast<float>(high_scale * d[j + margin / 2]);
      }
    }

    void synthesise_1d(const float *low, const float *high, std::size_t in_stride, int n, float *x, std::size_t stride) {
      const int half = n / 2, pad = margin / 2, pairs = half + 2 * pad;
      std::vector<double> s(pairs), d(pairs);
      // Symmetric neighbours of the pairs: s[-m] = s[m], d[-m] = d[m - 1],
      // s[M - 1 + k] = s[M - k], d[M - 1 + k] = d[M - 1 - k].
      const auto s_at = [&](int m) {
        for (int guard = 0; guard < 64 && (m < 0 || m >= half); ++guard) {
          m = m < 0 ? -m : 2 * half - 1 - m;
        }
        return low[std::clamp(m, 0, half - 1) * in_stride] / low_scale;
      };
      const auto d_at = [&](int m) {
        for (int guard = 0; guard < 64 && (m < 0 || m >= half); ++guard) {
          m = m < 0 ? -m - 1 : 2 * half - 2 - m;
        }
        return high[std::clamp(m, 0, half - 1) * in_stride] / high_scale;
      };
      for (int m = 0; m < pairs; ++m) {
        s[m] = s_at(m - pad);
        d[m] = d_at(m - pad);
      }
      lift(s, d, true);
      for (int j = 0; j < half; ++j) {
        x[2 * j * stride] = static_cast<float>(s[j + pad]);
        x[(2 * j + 1) * stride] = static_cast<float>(d[j + pad]);
      }
    }
  }  // namespace

  int wsym(int i, int n) {
    if (n <= 1) {
      return 0;
    }
    const int period = 2 * (n - 1);
    int t = i % period;
    if (t < 0) {
      t += period;
    }
    return t < n ? t : period - t;
  }

  layout_t make_layout(int width, int height, bool yuv444) {
    layout_t l;
    l.width = width;
    l.height = height;
    l.yuv444 = yuv444;
    l.aligned_width = std::max(128, (width + 31) / 32 * 32);
    l.aligned_height = std::max(128, (height + 31) / 32 * 32);
    std::uint32_t a = 0, b = 0;
    for (int level = 4; level >= 0; --level) {
      for (int c = 0; c < 3; ++c) {
        if (!l.has(c, level)) {
          continue;
        }
        const std::uint32_t w = l.band_width(level), h = l.band_height(level);
        const std::uint32_t bw8 = (w + 7) / 8, bh8 = (h + 7) / 8, bw32 = (w + 31) / 32, bh32 = (h + 31) / 32;
        for (int k = level == 4 ? 0 : 1; k < 4; ++k) {
          l.bands[c][level][k] = {a, bw8, b, bw32, bw32 * bh32};
          for (std::uint32_t gy = 0; gy < (bh8 + 3) / 4; ++gy) {
            for (std::uint32_t gx = 0; gx < (bw8 + 3) / 4; ++gx) {
              l.blocks.push_back({c, level, k, 4 * gx, 4 * gy, std::min(4u, bw8 - 4 * gx), std::min(4u, bh8 - 4 * gy)});
              ++b;
            }
          }
          a += bw8 * bh8;
        }
      }
    }
    l.blocks8 = a;
    return l;
  }

  level_t analyse_level(const plane_t &input, int cw, int ch) {
    // Rows over the covered width, each read with the double extension.
    plane_t rows_low(cw / 2, ch), rows_high(cw / 2, ch);
    std::vector<float> row(cw);
    for (int y = 0; y < ch; ++y) {
      const int sy = wsym(wsym(y, ch), input.height);
      for (int x = 0; x < cw; ++x) {
        row[x] = input.at(wsym(wsym(x, cw), input.width), sy);
      }
      analyse_1d(row.data(), 1, cw, &rows_low.at(0, y), &rows_high.at(0, y), 1);
    }
    level_t out;
    out.width = cw / 2;
    out.height = ch / 2;
    for (auto &b : out.bands) {
      b.assign(static_cast<std::size_t>(out.width) * out.height, 0);
    }
    for (int u = 0; u < cw / 2; ++u) {
      analyse_1d(&rows_low.at(u, 0), cw / 2, ch, &out.at(0, u, 0), &out.at(2, u, 0), out.width);
      analyse_1d(&rows_high.at(u, 0), cw / 2, ch, &out.at(1, u, 0), &out.at(3, u, 0), out.width);
    }
    return out;
  }

  plane_t synthesise_level(const level_t &level) {
    const int cw = 2 * level.width, ch = 2 * level.height;
    plane_t rows_low(level.width, ch), rows_high(level.width, ch), out(cw, ch);
    for (int u = 0; u < level.width; ++u) {
      synthesise_1d(&level.bands[0][u], &level.bands[2][u], level.width, ch, &rows_low.at(u, 0), level.width);
      synthesise_1d(&level.bands[1][u], &level.bands[3][u], level.width, ch, &rows_high.at(u, 0), level.width);
    }
    for (int y = 0; y < ch; ++y) {
      synthesise_1d(&rows_low.at(0, y), &rows_high.at(0, y), 1, cw, &out.at(0, y), 1);
    }
    return out;
  }

  coefficients_t analyse(const layout_t &layout, const std::array<plane_t, 3> &planes) {
    coefficients_t c;
    for (int comp = 0; comp < 3; ++comp) {
      plane_t input = planes[comp];
      for (auto &v : input.samples) {
        v -= 0.5f;
      }
      const int first = layout.has(comp, 0) ? 0 : 1;
      for (int level = first; level < 5; ++level) {
        const int cw = level == first ? layout.aligned_width >> level : input.width;
        const int ch = level == first ? layout.aligned_height >> level : input.height;
        c[comp][level] = analyse_level(input, cw, ch);
        input = plane_t(c[comp][level].width, c[comp][level].height);
        input.samples = c[comp][level].bands[0];
      }
    }
    return c;
  }

  std::array<plane_t, 3> synthesise(const layout_t &layout, const coefficients_t &c) {
    std::array<plane_t, 3> out;
    for (int comp = 0; comp < 3; ++comp) {
      const int first = layout.has(comp, 0) ? 0 : 1;
      level_t level = c[comp][4];
      plane_t rebuilt;
      for (int l = 4; l >= first; --l) {
        rebuilt = synthesise_level(level);
        if (l > first) {
          level = c[comp][l - 1];
          level.bands[0] = rebuilt.samples;
        }
      }
      const int w = comp == 0 || layout.yuv444 ? layout.width : layout.width / 2;
      const int h = comp == 0 || layout.yuv444 ? layout.height : layout.height / 2;
      out[comp] = plane_t(w, h);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          out[comp].at(x, y) = rebuilt.at(x, y) + 0.5f;
        }
      }
    }
    return out;
  }

  double step_of(std::uint32_t code) { return (8.0 + (code & 7)) * std::ldexp(1.0, 1 - static_cast<int>(code >> 3)); }

  std::optional<frame_t> decode(const std::uint8_t *bytes, std::size_t size, bool length_prefixed, std::string &error) {
    std::vector<std::uint8_t> joined;
    if (length_prefixed) {
      if (size < 4) {
        error = "no packet count";
        return std::nullopt;
      }
      std::size_t at = 4;
      for (std::uint32_t n = word(bytes), i = 0; i < n; ++i) {
        if (size - at < 4 || size - at - 4 < word(bytes + at)) {
          error = "packet " + std::to_string(i) + " runs past the end";
          return std::nullopt;
        }
        const std::uint32_t len = word(bytes + at);
        joined.insert(joined.end(), bytes + at + 4, bytes + at + 4 + len);
        at += 4 + len;
      }
      if (at != size) {
        error = "bytes after the last packet";
        return std::nullopt;
      }
      bytes = joined.data();
      size = joined.size();
    }
    if (size < 8) {
      error = "no sequence header";
      return std::nullopt;
    }
    const std::uint32_t h0 = word(bytes), h1 = word(bytes + 4);
    if (!(h0 & 0x80000000u) || (h1 & ~(0xFFFFFFu | 1u << 26))) {
      error = "bad sequence header";
      return std::nullopt;
    }
    frame_t f;
    f.layout = make_layout(static_cast<int>(h0 & 0x3FFF) + 1, static_cast<int>((h0 >> 14) & 0x3FFF) + 1, (h1 >> 26) & 1);
    f.sequence = static_cast<int>((h0 >> 28) & 7);
    f.announced_blocks = h1 & 0xFFFFFF;
    for (int c = 0; c < 3; ++c) {
      for (int l = 0; l < 5; ++l) {
        auto &lv = f.coefficients[c][l];
        lv.width = f.layout.band_width(l);
        lv.height = f.layout.band_height(l);
        for (auto &b : lv.bands) {
          b.assign(static_cast<std::size_t>(lv.width) * lv.height, 0);
        }
      }
    }
    std::uint32_t records = 0;
    std::vector<bool> seen(f.layout.blocks.size());
    for (std::size_t at = 8; at < size;) {
      if (size - at < 8) {
        error = "4 bytes after the last item";
        return std::nullopt;
      }
      const std::uint32_t w0 = word(bytes + at), w1 = word(bytes + at + 4);
      if (w0 == 0xFFFFFFFFu) {
        const std::size_t n = std::size_t {w1} * 4 + 8;
        if (n > size - at) {
          error = "padding runs past the end";
          return std::nullopt;
        }
        at += n;
        continue;
      }
      const std::size_t n = ((w0 >> 16) & 0xFFF) * 4;
      if ((w0 & 0x80000000u) || n < 8 || n > size - at) {
        error = "bad record at " + std::to_string(at);
        return std::nullopt;
      }
      if (static_cast<int>((w0 >> 28) & 7) != f.sequence) {
        error = "record of another frame at " + std::to_string(at);
        return std::nullopt;
      }
      const std::uint32_t index = w1 >> 8;
      if (index >= f.layout.blocks.size() || seen[index]) {
        error = "bad or repeated block index " + std::to_string(index);
        return std::nullopt;
      }
      seen[index] = true;
      ++records;
      const auto &blk = f.layout.blocks[index];
      const double step = step_of(w1 & 0xFF);
      auto &level = f.coefficients[blk.component][blk.level];
      f.max_step[blk.component][blk.level][blk.band] = std::max(f.max_step[blk.component][blk.level][blk.band], step);
      std::size_t p = at + 8;
      for (std::uint32_t bit = 0; bit < 16; ++bit) {
        if (!((w0 >> bit) & 1)) {
          continue;
        }
        const std::uint32_t sx = bit % 4, sy = bit / 4;
        if (sx >= blk.w8 || sy >= blk.h8 || at + n - p < 12) {
          error = "sub-block outside its block or record";
          return std::nullopt;
        }
        const std::uint32_t k = word(bytes + p) & 0xF;
        if (k == 0 || (word(bytes + p) & ~0xFu) || at + n - p < 12 + 8 * std::size_t {k}) {
          error = "bad sub-block code";
          return std::nullopt;
        }
        const std::uint64_t signs = word(bytes + p + 4) | std::uint64_t {word(bytes + p + 8)} << 32;
        std::uint32_t magnitude[64] {};
        for (std::uint32_t plane = 0; plane < k; ++plane) {
          const std::uint64_t bits = word(bytes + p + 12 + 8 * plane) | std::uint64_t {word(bytes + p + 16 + 8 * plane)} << 32;
          for (int i = 0; i < 64; ++i) {
            magnitude[i] = magnitude[i] << 1 | ((bits >> i) & 1);
          }
        }
        for (int i = 0; i < 64; ++i) {
          const int u = static_cast<int>(8 * (blk.x8 + sx)) + i % 8, v = static_cast<int>(8 * (blk.y8 + sy)) + i / 8;
          if (u < level.width && v < level.height && magnitude[i]) {
            const double value = (magnitude[i] + 0.5) * step;
            level.at(blk.band, u, v) = static_cast<float>((signs >> i) & 1 ? -value : value);
          }
        }
        p += 12 + 8 * std::size_t {k};
      }
      if (p != at + n) {
        error = "record length does not match its sub-blocks";
        return std::nullopt;
      }
      at += n;
    }
    if (records != f.announced_blocks) {
      error = "header announces " + std::to_string(f.announced_blocks) + " blocks, stream holds " + std::to_string(records);
      return std::nullopt;
    }
    f.planes = synthesise(f.layout, f.coefficients);
    return f;
  }

  double band_gain(int level, int band, int last_level) {
    // 1-D cascades: the impulse response of one coefficient, and the largest
    // sum over coefficient positions of its absolute values.
    const auto gain_1d = [&](bool high) {
      const int n = 1024;
      std::vector<float> signal;
      std::vector<float> low(n >> (level + 1)), hi(n >> (level + 1));
      (high ? hi : low)[low.size() / 2] = 1;
      for (int l = level; l >= last_level; --l) {
        signal.assign(2 * low.size(), 0);
        synthesise_1d(low.data(), hi.data(), 1, static_cast<int>(signal.size()), signal.data(), 1);
        low = signal;
        hi.assign(low.size(), 0);
      }
      const int period = 1 << (level + 1 - last_level);
      double best = 0;
      const int centre = static_cast<int>(signal.size()) / 2;
      for (int phase = 0; phase < period; ++phase) {
        double sum = 0;
        for (int x = centre + phase - 16 * period; x < centre + 16 * period; x += period) {
          if (x >= 0 && x < static_cast<int>(signal.size())) {
            sum += std::abs(signal[x]);
          }
        }
        best = std::max(best, sum);
      }
      return best;
    };
    const bool row_high = band == 1 || band == 3, column_high = band == 2 || band == 3;
    return gain_1d(row_high) * gain_1d(column_high);
  }

  std::array<double, 3> error_bounds(const layout_t &layout, const std::array<std::array<std::array<double, 4>, 5>, 3> &steps) {
    std::array<double, 3> bound {};
    for (int c = 0; c < 3; ++c) {
      const int last = layout.has(c, 0) ? 0 : 1;
      for (int l = last; l < 5; ++l) {
        for (int b = l == 4 ? 0 : 1; b < 4; ++b) {
          bound[c] += steps[c][l][b] * band_gain(l, b, last);
        }
      }
    }
    return bound;
  }

  std::array<std::array<std::array<double, 4>, 5>, 3> band_steps(const layout_t &layout, int precision) {
    std::array<std::array<std::array<double, 4>, 5>, 3> steps {};
    const int table[4] = {precision == 0 ? 8 : 10, precision == 0 ? 7 : 9, precision == 0 ? 7 : 9, precision == 0 ? 6 : 8};
    const int cap = precision == 0 ? 9 : 12;
    for (int c = 0; c < 3; ++c) {
      for (int l = 0; l < 5; ++l) {
        if (!layout.has(c, l)) {
          continue;
        }
        for (int b = l == 4 ? 0 : 1; b < 4; ++b) {
          const int e = table[b] + l - (l == 0 && c > 0 ? 1 : 0);
          steps[c][l][b] = std::ldexp(1.0, -std::min(e, cap));
        }
      }
    }
    return steps;
  }

  std::array<plane_t, 3> convert(const std::uint8_t *bgrx, int width, int height, int row_pitch, const std::array<float, 12> &colour, bool yuv444) {
    const auto rgb = [&](int x, int y, double out[3]) {
      const std::uint8_t *p = bgrx + static_cast<std::size_t>(y) * row_pitch + 4 * x;
      out[0] = p[2] / 255.0;
      out[1] = p[1] / 255.0;
      out[2] = p[0] / 255.0;
    };
    const auto apply = [&](int row, const double c[3]) { return static_cast<float>(std::clamp(colour[4 * row] * c[0] + colour[4 * row + 1] * c[1] + colour[4 * row + 2] * c[2] + colour[4 * row + 3], 0.0, 1.0)); };
    std::array<plane_t, 3> out;
    out[0] = plane_t(width, height);
    const int cw = yuv444 ? width : width / 2, ch = yuv444 ? height : height / 2;
    out[1] = plane_t(cw, ch);
    out[2] = plane_t(cw, ch);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        double c[3];
        rgb(x, y, c);
        out[0].at(x, y) = apply(0, c);
      }
    }
    for (int y = 0; y < ch; ++y) {
      for (int x = 0; x < cw; ++x) {
        double c[3] {};
        const int n = yuv444 ? 1 : 2;
        for (int dy = 0; dy < n; ++dy) {
          for (int dx = 0; dx < n; ++dx) {
            double e[3];
            rgb(n * x + dx, n * y + dy, e);
            for (int i = 0; i < 3; ++i) {
              c[i] += e[i] / (n * n);
            }
          }
        }
        out[1].at(x, y) = apply(1, c);
        out[2].at(x, y) = apply(2, c);
      }
    }
    return out;
  }

}  // namespace wavelet_decoder
