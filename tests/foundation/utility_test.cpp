// Small utilities: exact character sets and orders, CRC-32, owned buffers
// and handles.
#include "foundation/utility.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>

namespace {

  std::string bytes_to_string(const std::vector<std::uint8_t> &v) {
    return std::string(v.begin(), v.end());
  }

}  // namespace

TEST(Utility, TrimWhitespace) {
  struct case_t {
    std::string_view in;
    std::string_view out;
  };

  const case_t cases[] {
    {"", ""},
    {"\t \r\n  \n", ""},
    {"  1920x1080\t", "1920x1080"},
    {"a b", "a b"},
    {"\r\nx\r\n", "x"},
    {"x\v", "x\v"},  // vertical tab is not white space
    {"\fx", "\fx"},  // nor is form feed
    {std::string_view {" \0 ", 3}, std::string_view {"\0", 1}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(util::trim_whitespace(c.in), c.out) << '"' << c.in << '"';
  }
}

TEST(Utility, ReplaceFirst) {
  struct case_t {
    std::string_view source, pattern, replacement, out;
  };

  const case_t cases[] {
    {"abcabc", "bc", "X", "aXabc"},
    {"abcabc", "zz", "X", "abcabc"},
    {"abc", "", "X", "abc"},
    {"", "a", "X", ""},
    {"abc", "abc", "", ""},
    {"ab", "abc", "X", "ab"},  // pattern longer than the source
    {"xab", "ab", "LONGER", "xLONGER"},
    {std::string_view {"\0\x01\0\x01", 4}, std::string_view {"\x01", 1}, "\xff", std::string_view {"\0\xff\0\x01", 4}},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(bytes_to_string(util::replace_first(c.source, c.pattern, c.replacement)), c.out)
      << c.source << " / " << c.pattern;
  }
}

TEST(Utility, ToLowerInTheCLocale) {
  std::setlocale(LC_CTYPE, "C");
  EXPECT_EQ(util::to_lower("Steam APP 123"), "steam app 123");
  EXPECT_EQ(util::to_lower("\xC3\x84\xFF" "AB"), "\xC3\x84\xFF" "ab");
  EXPECT_EQ(util::to_lower(""), "");
}

TEST(Utility, HexReversed) {
  const std::uint8_t two[] {0x01, 0xAB};
  EXPECT_EQ(util::hex_reversed(two, two + 2), "AB01");
  EXPECT_EQ(util::hex_reversed(two, two), "");

  const std::uint32_t word = 0x0A0B0C0Du;  // little-endian in memory
  EXPECT_EQ(util::hex_reversed(&word, &word + 1), "0A0B0C0D");
}

TEST(Utility, Crc32) {
  util::crc32_table_t table;
  table.fill(0xDEADBEEF);
  auto &filled = util::crc32_table(table);
  EXPECT_EQ(&filled, &table);
  EXPECT_EQ(table[0], 0u);
  EXPECT_EQ(table[1], 0x77073096u);
  EXPECT_EQ(table[255], 0x2D02EF8Du);

  // Check value of the standard CRC-32 with the table.
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : std::string_view {"123456789"}) {
    crc = table[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  EXPECT_EQ(~crc, 0xCBF43926u);

  EXPECT_EQ(util::crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(util::crc32(""), 0u);
  EXPECT_EQ(util::crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(Utility, BufferIsZeroedAndShrinksWithinItsCapacity) {
  util::buffer_t<unsigned char> buf {1400};
  ASSERT_EQ(buf.size(), 1400u);
  for (auto b : buf) {
    ASSERT_EQ(b, 0);
  }
  buf[0] = 7;
  buf.fake_resize(100);
  EXPECT_EQ(buf.size(), 100u);
  EXPECT_EQ(buf.end() - buf.begin(), 100);
  buf.fake_resize(5000);  // never beyond the allocation
  EXPECT_EQ(buf.size(), 1400u);

  util::buffer_t<unsigned char> moved {std::move(buf)};
  EXPECT_EQ(moved.size(), 1400u);
  EXPECT_EQ(moved[0], 7);
  EXPECT_EQ(buf.size(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  EXPECT_TRUE(buf.empty());
}

namespace {

  int released = 0;
  int handle = 0;

  void release_int(int *p) {
    EXPECT_EQ(p, &handle);
    ++released;
  }

  struct counting_deinit_t: platf::deinit_t {
    explicit counting_deinit_t(int &n): n {n} {}

    ~counting_deinit_t() override { ++n; }

    int &n;
  };

}  // namespace

TEST(Utility, HandlesAndLifetimeObjects) {
  released = 0;
  {
    util::safe_ptr<int, release_int> owned {&handle};
    util::safe_ptr<int, release_int> empty;
  }
  EXPECT_EQ(released, 1);  // the null handle is not passed on

  util::uniq_ptr<std::FILE, util::Destroy<std::FILE, ::fclose>> file {std::tmpfile()};
  EXPECT_NE(file, nullptr);

  int undone = 0;
  {
    std::unique_ptr<platf::deinit_t> lifetime = std::make_unique<counting_deinit_t>(undone);
  }
  EXPECT_EQ(undone, 1);
}
