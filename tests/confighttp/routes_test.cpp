// The nesting limit of JSON bodies: counted over brackets outside texts.
#include "confighttp/routes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

  TEST(json_nesting, brackets_outside_texts_count_up_to_the_limit) {
    const auto nested = [](std::size_t depth) {
      return std::string(depth, '[') + std::string(depth, ']');
    };
    struct case_t {
      std::string text;
      std::size_t limit;
      bool exceeds;
    };
    const case_t cases[] {
      {nested(64), 64, false},
      {nested(65), 64, true},
      {"{\"a\": " + nested(63) + "}", 64, false},
      {"{\"a\": " + nested(64) + "}", 64, true},
      {"[" + nested(3) + "," + nested(3) + "]", 4, false},
      {"\"" + std::string(500, '[') + "\"", 4, false},
      {R"(["\"[[[[[[", 1])", 2, false},
      {R"(["\\", [[[]]]])", 3, true},
      {"]]]]" + nested(2), 2, false},  // stray closers do not lend depth
      {"plain text", 0, false},
      {"", 0, false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(confighttp::json_nesting_exceeds(c.text, c.limit), c.exceeds) << c.text.substr(0, 80) << " limit " << c.limit;
    }
  }

}  // namespace
