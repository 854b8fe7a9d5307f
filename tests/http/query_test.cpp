// Query strings, percent decoding and case-insensitive names.
#include <gtest/gtest.h>

#include "http/server.h"

namespace hs = http::server;

namespace {

  struct query_case_t {
    const char *query;
    std::vector<std::pair<std::string, std::string>> expected;  // in map order
  };

  class parse_query_test: public testing::TestWithParam<query_case_t> {};

  TEST_P(parse_query_test, splits_and_decodes) {
    const auto &c = GetParam();
    auto parsed = hs::parse_query(c.query);
    std::vector<std::pair<std::string, std::string>> got(parsed.begin(), parsed.end());
    EXPECT_EQ(got, c.expected) << c.query;
  }

  INSTANTIATE_TEST_SUITE_P(
    queries, parse_query_test,
    testing::Values(
      query_case_t {"", {}},
      query_case_t {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      // Values are decoded, names are not.
      query_case_t {"%41=%41%42", {{"%41", "AB"}}},
      query_case_t {"n=a+b%20c%2b", {{"n", "a b c+"}}},
      // A broken escape is kept; an escape cut off by the end too.
      query_case_t {"n=%zz%4", {{"n", "%zz%4"}}},
      query_case_t {"n=%00x", {{"n", std::string("\0x", 2)}}},
      // Empty names are dropped; a name without "=" has an empty value.
      query_case_t {"=v&&x&y=", {{"x", ""}, {"y", ""}}},
      // Only the first "=" splits.
      query_case_t {"k=a=b", {{"k", "a=b"}}},
      // Same name in any case: one key, in the order given.
      query_case_t {"id=1&ID=2&Id=3", {{"id", "1"}, {"ID", "2"}, {"Id", "3"}}}));

  TEST(query, lookup_ignores_case_and_keeps_the_last_occurrence_last) {
    auto parsed = hs::parse_query("UniqueID=abc&devicename=x&uniqueid=def");
    auto [first, last] = parsed.equal_range("uniqueid");
    ASSERT_EQ(std::distance(first, last), 2);
    EXPECT_EQ(first->second, "abc");
    EXPECT_EQ(std::prev(last)->second, "def");
    EXPECT_EQ(parsed.count("DEVICENAME"), 1u);
  }

  TEST(query, case_insensitive_names) {
    EXPECT_TRUE(hs::ci_equal("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(hs::ci_equal("Content-Length", "Content-Lengt"));
    hs::ci_less_t less;
    EXPECT_FALSE(less("ABC", "abc"));
    EXPECT_FALSE(less("abc", "ABC"));
    EXPECT_TRUE(less("abc", "abd"));
  }

}  // namespace
