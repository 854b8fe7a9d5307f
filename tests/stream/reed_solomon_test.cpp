// Reed-Solomon codec: field tables, Cauchy rows, the six builds against each
// other and against ISA-L, erasure decoding, limits and odd buffers.
#include <gtest/gtest.h>
#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <numeric>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "stream/fec/reed_solomon.h"
#include "support/skip.h"

namespace {

  using bytes_t = std::vector<std::uint8_t>;
  using kernel_fn = void (*)(std::uint8_t *, const std::uint8_t *, std::uint8_t, int);

  struct build_t {
    const char *name;
    fec::build_e id;
    fec::rs_new_fn create;
    fec::rs_encode_fn encode;
    fec::rs_release_fn release;
    fec::rs_decode_fn decode;
    kernel_fn kernel;  // null for the generic build, whose kernel is inline
    bool (*supported)();
  };

  const build_t builds[] = {
    {"generic", fec::build_e::generic, fec::rs_new_generic, fec::rs_encode_generic, fec::rs_release_generic, fec::rs_decode_generic, nullptr, [] { return true; }},
    {"ssse3", fec::build_e::ssse3, fec::rs_new_ssse3, fec::rs_encode_ssse3, fec::rs_release_ssse3, fec::rs_decode_ssse3, fec::gf_region_mul_add_ssse3, [] { return bool(__builtin_cpu_supports("ssse3")); }},
    {"avx2", fec::build_e::avx2, fec::rs_new_avx2, fec::rs_encode_avx2, fec::rs_release_avx2, fec::rs_decode_avx2, fec::gf_region_mul_add_avx2, [] { return bool(__builtin_cpu_supports("avx2")); }},
    {"avx512", fec::build_e::avx512, fec::rs_new_avx512, fec::rs_encode_avx512, fec::rs_release_avx512, fec::rs_decode_avx512, fec::gf_region_mul_add_avx512, [] { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw"); }},
    {"avx2_gfni", fec::build_e::avx2_gfni, fec::rs_new_avx2_gfni, fec::rs_encode_avx2_gfni, fec::rs_release_avx2_gfni, fec::rs_decode_avx2_gfni, fec::gf_region_mul_add_avx2_gfni, [] { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("gfni"); }},
    {"avx512_gfni", fec::build_e::avx512_gfni, fec::rs_new_avx512_gfni, fec::rs_encode_avx512_gfni, fec::rs_release_avx512_gfni, fec::rs_decode_avx512_gfni, fec::gf_region_mul_add_avx512_gfni, [] { return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("gfni"); }},
  };

  // Names the build in failure messages instead of dumping its bytes.
  void PrintTo(const build_t &b, std::ostream *os) {
    *os << b.name;
  }

  struct rs_deleter_t {
    fec::rs_release_fn release;

    void operator()(fec::rs_t *rs) const {
      release(rs);
    }
  };

  using rs_ptr = std::unique_ptr<fec::rs_t, rs_deleter_t>;

  rs_ptr make_rs(const build_t &b, int k, int m) {
    return rs_ptr {b.create(k, m), rs_deleter_t {b.release}};
  }

  // Field product computed bit by bit, independent of the codec's tables.
  std::uint8_t slow_mul(unsigned a, unsigned b) {
    unsigned p = 0;
    for (int bit = 0; bit < 8; ++bit) {
      if (b & (1u << bit)) {
        p ^= a << bit;
      }
    }
    for (int bit = 15; bit >= 8; --bit) {
      if (p & (1u << bit)) {
        p ^= 0x11du << (bit - 8);
      }
    }
    return static_cast<std::uint8_t>(p);
  }

  constexpr std::size_t guard = 64;
  constexpr std::uint8_t guard_byte = 0xa5;

  // k + m separate buffers of len bytes, each at a chosen misalignment and
  // fenced by guard bytes, so stray writes and over-reads past the end show.
  struct shard_set_t {
    int k;
    int m;
    std::size_t len;
    std::vector<bytes_t> storage;
    std::vector<std::uint8_t *> ptrs;

    shard_set_t(int k_, int m_, std::size_t len_, std::uint32_t seed, std::size_t misalign = 0):
        k {k_}, m {m_}, len {len_} {
      std::mt19937 rng {seed};
      for (int i = 0; i < k + m; ++i) {
        const std::size_t offset = misalign ? (static_cast<std::size_t>(i) * misalign) % 61 : 0;
        bytes_t buf(len + 2 * guard + offset, guard_byte);
        std::uint8_t *p = buf.data() + guard + offset;
        for (std::size_t x = 0; x < len; ++x) {
          // Data random; parity pre-filled with junk that encode must replace.
          p[x] = static_cast<std::uint8_t>(rng());
        }
        storage.push_back(std::move(buf));
        ptrs.push_back(p);
      }
    }

    std::uint8_t **shards() {
      return ptrs.data();
    }

    bytes_t shard(int i) const {
      return bytes_t(ptrs[static_cast<std::size_t>(i)], ptrs[static_cast<std::size_t>(i)] + len);
    }

    bool guards_intact() const {
      for (std::size_t i = 0; i < storage.size(); ++i) {
        const auto &buf = storage[i];
        const std::uint8_t *p = ptrs[i];
        for (const std::uint8_t *q = buf.data(); q < p; ++q) {
          if (*q != guard_byte) {
            return false;
          }
        }
        for (const std::uint8_t *q = p + len; q < buf.data() + buf.size(); ++q) {
          if (*q != guard_byte) {
            return false;
          }
        }
      }
      return true;
    }
  };

  // ISA-L's parity for the same coefficient matrix.
  std::vector<bytes_t> isal_parity(const std::uint8_t *matrix, int k, int m, shard_set_t &set) {
    std::vector<unsigned char> tables(static_cast<std::size_t>(32 * k * m));
    std::vector<unsigned char> coefs(matrix, matrix + k * m);
    ec_init_tables(k, m, coefs.data(), tables.data());
    std::vector<bytes_t> out(static_cast<std::size_t>(m), bytes_t(set.len));
    std::vector<unsigned char *> outp;
    for (auto &o : out) {
      outp.push_back(o.data());
    }
    ec_encode_data(static_cast<int>(set.len), k, m, tables.data(), set.shards(), outp.data());
    return out;
  }

  class codec_build: public ::testing::TestWithParam<build_t> {
  protected:
    void SetUp() override {
      if (!GetParam().supported()) {
        QM_SKIP_MACHINE() << "processor lacks the " << GetParam().name << " instructions";
      }
    }
  };

  std::string build_name(const ::testing::TestParamInfo<build_t> &info) {
    return info.param.name;
  }

}  // namespace

TEST(gf_tables, inverse_table_begins_with_known_values_and_inverts) {
  const std::uint8_t start[] = {0, 1, 142, 244, 71, 167, 122, 186};
  for (std::size_t x = 0; x < std::size(start); ++x) {
    EXPECT_EQ(fec::gf_inv_table[x], start[x]) << x;
  }
  for (unsigned x = 1; x < 256; ++x) {
    EXPECT_EQ(fec::gf_mul_table[x][fec::gf_inv_table[x]], 1) << x;
  }
}

TEST(gf_tables, products_follow_polynomial_0x11d) {
  EXPECT_EQ(fec::gf_mul_table[2][0x80], 0x1d);
  EXPECT_EQ(fec::gf_mul_table[3][7], 9);
  EXPECT_EQ(fec::gf_mul_table[0x8e][2], 1);
  EXPECT_EQ(fec::gf_mul_table[0xff][0xff], 0xe2);
  int wrong = 0;
  for (unsigned c = 0; c < 256; ++c) {
    for (unsigned x = 0; x < 256; ++x) {
      wrong += fec::gf_mul_table[c][x] != slow_mul(c, x);
    }
    for (unsigned x = 0; x < 16; ++x) {
      wrong += fec::gf_mul_lo_table[c][x] != slow_mul(c, x);
      wrong += fec::gf_mul_hi_table[c][x] != slow_mul(c, x << 4);
    }
  }
  EXPECT_EQ(wrong, 0);
  // Vector builds load the nibble rows with aligned loads.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&fec::gf_mul_lo_table[0][0]) % 16, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(&fec::gf_mul_hi_table[0][0]) % 16, 0u);
}

// The GFNI builds' matrices, applied as the affine instruction does (output
// bit i = parity of x AND matrix byte 7 - i), on any processor.
TEST(gf_tables, affine_matrices_multiply_by_their_coefficient) {
  int wrong = 0;
  for (unsigned c = 0; c < 256; ++c) {
    const std::uint64_t matrix = fec::gf_affine_table[c];
    for (unsigned x = 0; x < 256; ++x) {
      unsigned product = 0;
      for (unsigned i = 0; i < 8; ++i) {
        const unsigned row = static_cast<unsigned>(matrix >> (8 * (7 - i))) & 0xffu;
        product |= static_cast<unsigned>(__builtin_parity(row & x)) << i;
      }
      wrong += product != slow_mul(c, x);
    }
  }
  EXPECT_EQ(wrong, 0);
}

TEST(rs_new, accepts_up_to_255_shards_and_refuses_the_rest) {
  struct shape_case {
    int k;
    int m;
    bool ok;
  };

  const shape_case cases[] = {
    {1, 1, true},
    {4, 2, true},
    {254, 1, true},
    {1, 254, true},
    {128, 127, true},
    {128, 128, false},
    {255, 1, false},
    {1, 255, false},
    {0, 1, false},
    {1, 0, false},
    {-1, 4, false},
    {4, -1, false},
    {1 << 30, 1 << 30, false},
  };
  for (const auto &b : builds) {
    for (const auto &c : cases) {
      auto rs = make_rs(b, c.k, c.m);
      EXPECT_EQ(rs != nullptr, c.ok) << b.name << " k=" << c.k << " m=" << c.m;
      if (rs) {
        EXPECT_EQ(rs->data_shards, c.k);
        EXPECT_EQ(rs->parity_shards, c.m);
        EXPECT_EQ(rs->total_shards, c.k + c.m);
      }
    }
  }
  fec::rs_release_generic(nullptr);
}

TEST(rs_new, builds_cauchy_rows_and_a_zeroed_work_space) {
  auto rs = make_rs(builds[0], 4, 2);
  ASSERT_TRUE(rs);
  const bytes_t expected {0x8e, 0xf4, 0x47, 0xa7, 0xf4, 0x8e, 0xa7, 0x47};
  EXPECT_EQ(bytes_t(rs->matrix, rs->matrix + 8), expected);

  auto one = make_rs(builds[0], 1, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->matrix[0], 1);

  // Every shape's coefficients are 1/(i + m + j), checked with ISA-L's inverse.
  for (auto [k, m] : {std::pair {200, 55}, std::pair {17, 3}, std::pair {1, 254}}) {
    auto big = make_rs(builds[0], k, m);
    ASSERT_TRUE(big);
    int wrong = 0;
    for (int i = 0; i < m; ++i) {
      for (int j = 0; j < k; ++j) {
        const auto c = big->matrix[i * k + j];
        wrong += c == 0 || c != gf_inv(static_cast<unsigned char>(i ^ (m + j)));
      }
    }
    EXPECT_EQ(wrong, 0) << k << "+" << m;
    EXPECT_TRUE(std::all_of(big->matrix + k * m, big->matrix + 2 * k * m, [](auto b) { return b == 0; }));
  }
}

TEST_P(codec_build, encodes_known_parity) {
  const auto &b = GetParam();
  {
    auto rs = make_rs(b, 4, 2);
    std::uint8_t bytes[6] = {1, 0, 0, 0, 0x55, 0x55};
    std::uint8_t *shards[6];
    for (int i = 0; i < 6; ++i) {
      shards[i] = &bytes[i];
    }
    ASSERT_EQ(b.encode(rs.get(), shards, 6, 1), 0);
    EXPECT_EQ(bytes[4], 0x8e);
    EXPECT_EQ(bytes[5], 0xf4);
  }
  {
    // One data and one parity shard: the parity is a copy.
    auto rs = make_rs(b, 1, 1);
    shard_set_t set {1, 1, 1039, 7, 3};
    ASSERT_EQ(b.encode(rs.get(), set.shards(), 2, 1039), 0);
    EXPECT_EQ(set.shard(1), set.shard(0));
    EXPECT_TRUE(set.guards_intact());
  }
}

TEST_P(codec_build, refuses_short_shard_lists_and_leaves_buffers_alone) {
  const auto &b = GetParam();
  auto rs = make_rs(b, 5, 3);
  shard_set_t set {5, 3, 100, 11};
  std::vector<bytes_t> before;
  for (int i = 0; i < 8; ++i) {
    before.push_back(set.shard(i));
  }
  const auto unchanged = [&] {
    for (int i = 0; i < 8; ++i) {
      if (set.shard(i) != before[static_cast<std::size_t>(i)]) {
        return false;
      }
    }
    return true;
  };
  EXPECT_EQ(b.encode(rs.get(), set.shards(), 7, 100), -1);
  EXPECT_TRUE(unchanged());
  EXPECT_EQ(b.encode(rs.get(), set.shards(), 8, 0), 0);
  EXPECT_TRUE(unchanged());
  EXPECT_EQ(b.encode(rs.get(), set.shards(), 8, -1), -1);
  EXPECT_TRUE(unchanged());
  EXPECT_TRUE(set.guards_intact());
}

// The main equivalence check: every build against the generic reference and
// against ISA-L, over block sizes around each vector width, unaligned
// buffers and shapes up to 255 shards.
TEST_P(codec_build, parity_matches_generic_and_isal) {
  const auto &b = GetParam();
  const std::pair<int, int> shapes[] = {{1, 1}, {1, 7}, {3, 1}, {4, 2}, {5, 5}, {7, 9}, {10, 3}, {20, 4}, {17, 13}, {50, 25}, {100, 20}, {170, 85}, {200, 55}, {254, 1}, {1, 254}};
  const std::size_t sizes[] = {1, 2, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 95, 127, 128, 129, 191, 192, 193, 255, 256, 257, 1039, 1040, 1400, 1401};
  std::uint32_t seed = 1;
  int checked = 0;
  for (auto [k, m] : shapes) {
    auto rs = make_rs(b, k, m);
    ASSERT_TRUE(rs);
    for (std::size_t len : sizes) {
      // The big shapes take longer; a spread of sizes is enough there.
      if (k + m > 100 && len % 16 != 1 && len != 1040) {
        continue;
      }
      for (std::size_t misalign : {std::size_t {0}, std::size_t {5}}) {
        shard_set_t set {k, m, len, ++seed, misalign};
        shard_set_t ref = set;
        ref.ptrs.clear();
        for (std::size_t i = 0; i < ref.storage.size(); ++i) {
          ref.ptrs.push_back(ref.storage[i].data() + (set.ptrs[i] - set.storage[i].data()));
        }
        ASSERT_EQ(b.encode(rs.get(), set.shards(), k + m, static_cast<int>(len)), 0);
        ASSERT_EQ(fec::rs_encode_generic(rs.get(), ref.shards(), k + m, static_cast<int>(len)), 0);
        const auto oracle = isal_parity(rs->matrix, k, m, set);
        for (int i = 0; i < k + m; ++i) {
          ASSERT_EQ(set.shard(i), ref.shard(i)) << b.name << " k=" << k << " m=" << m << " len=" << len << " shard " << i;
        }
        for (int i = 0; i < m; ++i) {
          ASSERT_EQ(set.shard(k + i), oracle[static_cast<std::size_t>(i)]) << "ISA-L differs: k=" << k << " m=" << m << " len=" << len << " row " << i;
        }
        ASSERT_TRUE(set.guards_intact()) << "k=" << k << " m=" << m << " len=" << len;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100);
}

TEST_P(codec_build, uses_a_matrix_overwritten_after_creation) {
  const auto &b = GetParam();
  // The audio sender's fixed 2 x 4 matrix.
  const std::uint8_t audio[8] = {0x77, 0x40, 0x38, 0x0e, 0xc7, 0xa7, 0x0d, 0x6c};
  auto rs = make_rs(b, 4, 2);
  std::memcpy(rs->matrix, audio, sizeof audio);

  struct audio_case {
    std::uint8_t data[4];
    std::uint8_t parity[2];
  };

  const audio_case cases[] = {
    {{1, 0, 0, 0}, {0x77, 0xc7}},
    {{0, 0, 0, 1}, {0x0e, 0x6c}},
    {{0, 0, 0, 0}, {0, 0}},
  };
  for (const auto &c : cases) {
    std::uint8_t bytes[6] = {c.data[0], c.data[1], c.data[2], c.data[3], 0xaa, 0xbb};
    std::uint8_t *shards[6];
    for (int i = 0; i < 6; ++i) {
      shards[i] = &bytes[i];
    }
    ASSERT_EQ(b.encode(rs.get(), shards, 6, 1), 0);
    EXPECT_EQ(bytes[4], c.parity[0]);
    EXPECT_EQ(bytes[5], c.parity[1]);
  }

  // Longer blocks, including zero and one coefficients, against ISA-L.
  const std::uint8_t odd[8] = {0, 1, 2, 0xff, 1, 0, 0x80, 1};
  std::memcpy(rs->matrix, odd, sizeof odd);
  for (std::size_t len : {std::size_t {1}, std::size_t {33}, std::size_t {200}, std::size_t {1039}}) {
    shard_set_t set {4, 2, len, 99, 3};
    ASSERT_EQ(b.encode(rs.get(), set.shards(), 6, static_cast<int>(len)), 0);
    const auto oracle = isal_parity(odd, 4, 2, set);
    EXPECT_EQ(set.shard(4), oracle[0]) << len;
    EXPECT_EQ(set.shard(5), oracle[1]) << len;
    EXPECT_TRUE(set.guards_intact());
  }
}

// Rows paired as [x y; y x] on pairs of columns (as the Cauchy rows are) may
// take a path that shares the product (x + y) d_q between the two rows; any
// coefficients of that form, and matrices that break it, give the generic
// build's parity. Lengths cover whole slices, a tail that overlaps the slice
// before it, and the shortest blocks the path takes.
TEST_P(codec_build, paired_rows_give_the_same_parity_for_any_coefficients) {
  const auto &b = GetParam();
  std::mt19937 rng {77};
  const auto byte = [&] {
    return static_cast<std::uint8_t>(rng());
  };
  // first: the column the pairs start at (0 or 1); broken: one coefficient
  // off the form; sparse: many 0 and 1 coefficients and x == y blocks.
  struct case_t {
    int k;
    int m;
    int first;
    bool broken;
    bool sparse;
  };

  const case_t cases[] = {
    {50, 10, 0, false, false},
    {55, 11, 1, false, true},
    {50, 20, 0, false, false},
    {51, 21, 1, false, false},
    {60, 25, 1, false, true},
    {64, 24, 0, true, false},
    {101, 40, 1, true, false},
    {120, 33, 0, false, true},
  };
  for (const auto &c : cases) {
    auto rs = make_rs(b, c.k, c.m);
    ASSERT_TRUE(rs);
    std::uint8_t *a = rs->matrix;
    for (int i = 0; i < c.m * c.k; ++i) {
      a[i] = c.sparse && rng() % 3 == 0 ? static_cast<std::uint8_t>(rng() % 2) : byte();
    }
    for (int row = 0; row + 1 < c.m; row += 2) {
      std::uint8_t *even = a + row * c.k;
      std::uint8_t *odd = even + c.k;
      for (int p = c.first; p + 1 < c.k; p += 2) {
        if (c.sparse && rng() % 4 == 0) {
          even[p + 1] = even[p];
        }
        odd[p] = even[p + 1];
        odd[p + 1] = even[p];
      }
    }
    if (c.broken) {
      a[(c.m / 2) * c.k + c.k / 2] ^= 1;
    }
    for (std::size_t len : {std::size_t {256}, std::size_t {257}, std::size_t {300}, std::size_t {1039}, std::size_t {1040}, std::size_t {1400}}) {
      shard_set_t set {c.k, c.m, len, static_cast<std::uint32_t>(len + c.k), 3};
      shard_set_t ref = set;
      ref.ptrs.clear();
      for (std::size_t i = 0; i < ref.storage.size(); ++i) {
        ref.ptrs.push_back(ref.storage[i].data() + (set.ptrs[i] - set.storage[i].data()));
      }
      ASSERT_EQ(b.encode(rs.get(), set.shards(), c.k + c.m, static_cast<int>(len)), 0);
      ASSERT_EQ(fec::rs_encode_generic(rs.get(), ref.shards(), c.k + c.m, static_cast<int>(len)), 0);
      for (int i = 0; i < c.m; ++i) {
        ASSERT_EQ(set.shard(c.k + i), ref.shard(c.k + i)) << b.name << " k=" << c.k << " m=" << c.m << " len=" << len << " row " << i;
      }
      ASSERT_TRUE(set.guards_intact()) << "k=" << c.k << " m=" << c.m << " len=" << len;
    }
  }
}

// The vector builds' kernels that decode uses (generic has none of its own).
class vector_build: public codec_build {};

TEST_P(vector_build, region_kernel_multiplies_and_adds_any_length_and_alignment) {
  const auto &b = GetParam();
  std::mt19937 rng {5};
  for (int coef : {0, 1, 2, 0x8e, 0xff}) {
    for (std::size_t len : {std::size_t {0}, std::size_t {1}, std::size_t {15}, std::size_t {17}, std::size_t {63}, std::size_t {65}, std::size_t {300}, std::size_t {1039}}) {
      bytes_t src(len + 3), dst(len + 3 + guard, guard_byte);
      for (auto &x : src) {
        x = static_cast<std::uint8_t>(rng());
      }
      for (std::size_t x = 0; x < len + 1; ++x) {
        dst[x] = static_cast<std::uint8_t>(rng());
      }
      bytes_t expected = dst;
      for (std::size_t x = 0; x < len; ++x) {
        expected[x + 1] ^= slow_mul(static_cast<unsigned>(coef), src[x + 3]);
      }
      b.kernel(dst.data() + 1, src.data() + 3, static_cast<std::uint8_t>(coef), static_cast<int>(len));
      EXPECT_EQ(dst, expected) << b.name << " coef " << coef << " len " << len;
    }
  }
}

namespace {

  // Loses the marked shards (their buffers get junk), decodes and reports
  // whether every data shard came back.
  int decode_pattern(const build_t &b, fec::rs_t *rs, shard_set_t &set, const std::vector<bytes_t> &original, const bytes_t &marks) {
    for (int i = 0; i < set.k + set.m; ++i) {
      if (marks[static_cast<std::size_t>(i)]) {
        std::memset(set.ptrs[static_cast<std::size_t>(i)], 0x3c, set.len);
      }
    }
    const int r = b.decode(rs, set.shards(), marks.data(), set.k + set.m, static_cast<int>(set.len));
    if (r == 0) {
      for (int j = 0; j < set.k; ++j) {
        if (set.shard(j) != original[static_cast<std::size_t>(j)]) {
          ADD_FAILURE() << b.name << " k=" << set.k << " m=" << set.m << " data shard " << j << " not rebuilt";
          return -2;
        }
      }
    }
    // Restore for the next pattern.
    for (int i = 0; i < set.k + set.m; ++i) {
      std::memcpy(set.ptrs[static_cast<std::size_t>(i)], original[static_cast<std::size_t>(i)].data(), set.len);
    }
    return r;
  }

}  // namespace

TEST_P(codec_build, decode_rebuilds_every_erasure_pattern_of_small_blocks) {
  const auto &b = GetParam();
  for (int k = 1; k <= 5; ++k) {
    for (int m = 1; m <= 4; ++m) {
      auto rs = make_rs(b, k, m);
      shard_set_t set {k, m, 37, static_cast<std::uint32_t>(k * 10 + m), 1};
      ASSERT_EQ(b.encode(rs.get(), set.shards(), k + m, 37), 0);
      std::vector<bytes_t> original;
      for (int i = 0; i < k + m; ++i) {
        original.push_back(set.shard(i));
      }
      for (unsigned pattern = 0; pattern < (1u << (k + m)); ++pattern) {
        bytes_t marks(static_cast<std::size_t>(k + m));
        int lost_data = 0, kept_parity = 0;
        for (int i = 0; i < k + m; ++i) {
          marks[static_cast<std::size_t>(i)] = (pattern >> i) & 1;
          if (i < k) {
            lost_data += marks[static_cast<std::size_t>(i)];
          }
          else {
            kept_parity += !marks[static_cast<std::size_t>(i)];
          }
        }
        const int expected = lost_data <= kept_parity ? 0 : -1;
        ASSERT_EQ(decode_pattern(b, rs.get(), set, original, marks), expected) << "k=" << k << " m=" << m << " pattern " << pattern;
      }
      EXPECT_TRUE(set.guards_intact());
    }
  }
}

TEST_P(codec_build, decode_rebuilds_random_patterns_of_large_blocks) {
  const auto &b = GetParam();
  const std::pair<int, int> shapes[] = {{20, 10}, {100, 50}, {200, 55}, {128, 127}, {254, 1}, {1, 254}};
  std::mt19937 rng {77};
  for (auto [k, m] : shapes) {
    auto rs = make_rs(b, k, m);
    shard_set_t set {k, m, 1039, static_cast<std::uint32_t>(k + m), 2};
    ASSERT_EQ(b.encode(rs.get(), set.shards(), k + m, 1039), 0);
    std::vector<bytes_t> original;
    for (int i = 0; i < k + m; ++i) {
      original.push_back(set.shard(i));
    }
    std::vector<int> order(static_cast<std::size_t>(k + m));
    std::iota(order.begin(), order.end(), 0);
    for (int round = 0; round < 4; ++round) {
      // Lose exactly m shards (the most a block survives), then one more.
      std::shuffle(order.begin(), order.end(), rng);
      bytes_t marks(static_cast<std::size_t>(k + m));
      for (int i = 0; i < m; ++i) {
        marks[static_cast<std::size_t>(order[static_cast<std::size_t>(i)])] = 1;
      }
      ASSERT_EQ(decode_pattern(b, rs.get(), set, original, marks), 0) << "k=" << k << " m=" << m;
      const int data_shards = k;
      const bool lost_a_data_shard = std::any_of(order.begin(), order.begin() + m + 1, [data_shards](int i) { return i < data_shards; });
      marks[static_cast<std::size_t>(order[static_cast<std::size_t>(m)])] = 1;
      ASSERT_EQ(decode_pattern(b, rs.get(), set, original, marks), lost_a_data_shard ? -1 : 0) << "k=" << k << " m=" << m;
    }
    // All data shards lost where the parity can carry them.
    if (m >= k) {
      bytes_t marks(static_cast<std::size_t>(k + m));
      std::fill(marks.begin(), marks.begin() + k, 1);
      ASSERT_EQ(decode_pattern(b, rs.get(), set, original, marks), 0);
    }
    EXPECT_TRUE(set.guards_intact());
  }
}

TEST_P(codec_build, decode_refuses_short_lists_and_singular_matrices) {
  const auto &b = GetParam();
  auto rs = make_rs(b, 2, 2);
  shard_set_t set {2, 2, 50, 3};
  const bytes_t marks {1, 1, 0, 0};
  EXPECT_EQ(b.decode(rs.get(), set.shards(), marks.data(), 3, 50), -1);

  // A caller's matrix whose 2 x 2 system has no unique solution.
  const std::uint8_t singular[4] = {1, 1, 1, 1};
  std::memcpy(rs->matrix, singular, 4);
  ASSERT_EQ(b.encode(rs.get(), set.shards(), 4, 50), 0);
  EXPECT_EQ(b.decode(rs.get(), set.shards(), marks.data(), 4, 50), -1);

  // Solvable only by exchanging rows: every build refuses it as the plain
  // elimination does, so no build rebuilds what another one cannot.
  const std::uint8_t swapped[4] = {0, 1, 1, 0};
  std::memcpy(rs->matrix, swapped, 4);
  ASSERT_EQ(b.encode(rs.get(), set.shards(), 4, 50), 0);
  EXPECT_EQ(b.decode(rs.get(), set.shards(), marks.data(), 4, 50), -1);
}

// A client rebuilds the block with an ordinary decoder: invert the generator
// rows ([identity; Cauchy rows]) of any k received shards and multiply.
// ISA-L does the inversion and multiplication here, independent of our decode.
TEST(rs_client_decode, ordinary_cauchy_decoder_recovers_the_data) {
  const std::pair<int, int> shapes[] = {{4, 2}, {20, 4}, {50, 25}, {200, 55}, {170, 85}};
  std::mt19937 rng {2024};
  fec::select_build();
  for (auto [k, m] : shapes) {
    fec::rs_t *rs = fec::rs_new(k, m);
    ASSERT_TRUE(rs);
    shard_set_t set {k, m, 1040, static_cast<std::uint32_t>(k)};
    ASSERT_EQ(fec::rs_encode(rs, set.shards(), k + m, 1040), 0);

    std::vector<int> order(static_cast<std::size_t>(k + m));
    std::iota(order.begin(), order.end(), 0);
    for (int round = 0; round < 3; ++round) {
      std::shuffle(order.begin(), order.end(), rng);
      std::vector<int> received(order.begin(), order.begin() + k);
      std::sort(received.begin(), received.end());

      std::vector<unsigned char> gen(static_cast<std::size_t>(k * k)), inv(static_cast<std::size_t>(k * k));
      for (int r = 0; r < k; ++r) {
        const int s = received[static_cast<std::size_t>(r)];
        for (int j = 0; j < k; ++j) {
          gen[static_cast<std::size_t>(r * k + j)] = s < k ? (s == j) : rs->matrix[(s - k) * k + j];
        }
      }
      ASSERT_EQ(gf_invert_matrix(gen.data(), inv.data(), k), 0);

      std::vector<unsigned char> tables(static_cast<std::size_t>(32 * k * k));
      ec_init_tables(k, k, inv.data(), tables.data());
      std::vector<unsigned char *> in;
      for (int s : received) {
        in.push_back(set.ptrs[static_cast<std::size_t>(s)]);
      }
      std::vector<bytes_t> out(static_cast<std::size_t>(k), bytes_t(1040));
      std::vector<unsigned char *> outp;
      for (auto &o : out) {
        outp.push_back(o.data());
      }
      ec_encode_data(1040, k, k, tables.data(), in.data(), outp.data());
      for (int j = 0; j < k; ++j) {
        ASSERT_EQ(out[static_cast<std::size_t>(j)], set.shard(j)) << "k=" << k << " m=" << m << " data shard " << j;
      }
    }
    fec::rs_release(rs);
  }
}

TEST(select_build, picks_the_widest_build_the_processor_runs) {
  fec::build_e expected = fec::build_e::generic;
  const bool gfni = __builtin_cpu_supports("gfni");
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && gfni) {
    expected = fec::build_e::avx512_gfni;
  }
  else if (__builtin_cpu_supports("avx2") && gfni) {
    expected = fec::build_e::avx2_gfni;
  }
  else if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    expected = fec::build_e::avx512;
  }
  else if (__builtin_cpu_supports("avx2")) {
    expected = fec::build_e::avx2;
  }
  else if (__builtin_cpu_supports("ssse3")) {
    expected = fec::build_e::ssse3;
  }
  ASSERT_EQ(fec::select_build(), expected);
  const auto &b = *std::find_if(std::begin(builds), std::end(builds), [&](const build_t &x) { return x.id == expected; });
  EXPECT_EQ(fec::rs_new, b.create);
  EXPECT_EQ(fec::rs_encode, b.encode);
  EXPECT_EQ(fec::rs_release, b.release);
  EXPECT_EQ(fec::rs_decode, b.decode);
}

INSTANTIATE_TEST_SUITE_P(builds, codec_build, ::testing::ValuesIn(builds), build_name);
// Every build but the generic one, which comes first.
INSTANTIATE_TEST_SUITE_P(builds, vector_build, ::testing::ValuesIn(std::begin(builds) + 1, std::end(builds)), build_name);
