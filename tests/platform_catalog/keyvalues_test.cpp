// The KeyValues text parser and the decimal readers.
#include "platform/linux/catalog/keyvalues.h"

#include <gtest/gtest.h>

#include <string>

namespace {

  namespace st = platf::steam;

  // The tree as compact text: key=value, key{...}, in order.
  std::string kv_shape(const st::vdf_node &node) {
    std::string out;
    for (const auto &[key, child] : node.children) {
      if (!out.empty()) {
        out += ' ';
      }
      out += key;
      if (child.children.empty() && !child.value.empty()) {
        out += "=" + child.value;
      } else if (!child.children.empty()) {
        out += "{" + kv_shape(child) + "}";
      } else {
        out += "=";
      }
    }
    return out;
  }

  TEST(KeyValues, TextBecomesTheTreeItSays) {
    struct case_t {
      const char *name;
      std::string text;
      std::string shape;
    };
    const case_t cases[] = {
      {"empty", "", ""},
      {"blanks and comments only", "  \n// a comment\n\t// another", ""},
      {"duplicate keys stay", "\"a\" \"1\" \"a\" \"2\"", "a=1 a=2"},
      {"object", "\"AppState\" { \"appid\" \"10\" }", "AppState{appid=10}"},
      {"unquoted pair", "key value", "key=value"},
      {"unquoted key opens object", "obj{ k v }", "obj{k=v}"},
      {"escapes", R"("k" "a\"b\\c\nd\qe\tf\rg")", std::string {"k=a\"b\\c\nd"} + "qe\tf\rg"},
      {"comment between key and value", "\"k\" // note\n \"v\"", "k=v"},
      {"slashes inside tokens", "\"k\" \"http://x\" u a//b", "k=http://x u=a//b"},
      {"single slash is a token", "/k /v", "/k=/v"},
      {"key at the end", "\"a\" \"1\" \"last\"", "a=1 last="},
      {"object holding only a key", "o { lonely }", "o{lonely=}"},
      {"missing closing brace", "o { a 1 b { c 2", "o{a=1 b{c=2}}"},
      {"stray closing brace at top", "} a 1 }", "a=1"},
      {"object opened twice", "o { { a 1 } }", "o{a=1}"},
      {"unterminated quote", "\"k\" \"runs on", "k=runs on"},
      {"backslash at the very end", "\"k\" \"x\\", "k=x\\"},
      {"quotes inside an unquoted token", "a\"b c", "a\"b=c"},
      {"carriage returns are blanks", "a\r\n1\r\n", "a=1"},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(kv_shape(st::parse_vdf_text(c.text)), c.shape) << c.name;
    }
  }

  TEST(KeyValues, LookupIsExactAndFirst) {
    const auto root = st::parse_vdf_text("\"AppState\" { \"appid\" \"10\" \"appid\" \"11\" }");
    ASSERT_NE(root.child("AppState"), nullptr);
    EXPECT_EQ(root.child("appstate"), nullptr);
    EXPECT_EQ(root.child("AppState "), nullptr);
    EXPECT_EQ(st::child_value(*root.child("AppState"), "appid"), "10");
    EXPECT_FALSE(st::child_value(root, "missing"));
    EXPECT_EQ(st::child_value(root, "AppState"), "") << "an object's value is empty";
  }

  TEST(KeyValues, DeepNestingIsSkippedWithoutRecursion) {
    // Objects up to the bound are kept; what lies deeper is skipped up to its
    // closing brace and the pairs after it are still read.
    std::string text;
    for (int i = 0; i < st::vdf_max_depth + 10; ++i) {
      text += "k" + std::to_string(i) + " { ";
    }
    text += "deep \"}{\" ";
    for (int i = 0; i < st::vdf_max_depth + 10; ++i) {
      text += "} ";
    }
    text += "after 1";
    const auto root = st::parse_vdf_text(text);
    const st::vdf_node *at = &root;
    int levels = 0;
    while (!at->children.empty() && !at->children.front().second.children.empty()) {
      at = &at->children.front().second;
      ++levels;
    }
    EXPECT_EQ(levels, st::vdf_max_depth - 1);
    EXPECT_EQ(st::child_value(root, "after"), "1");

    // A million opening braces neither crash nor take long.
    const auto huge = st::parse_vdf_text(std::string(1000000, '{') + " a 1");
    EXPECT_EQ(st::child_value(huge, "a"), "1") << "stray opening braces at the top are skipped";
    const auto nested = st::parse_vdf_text("x " + std::string(1000000, '{'));
    EXPECT_EQ(nested.children.size(), 1u);
  }

  TEST(KeyValues, DecimalReaders) {
    struct u64_case_t {
      std::optional<std::string_view> text;
      std::optional<std::uint64_t> value;
    };
    const u64_case_t u64_cases[] = {
      {"42", 42},
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"4x", std::nullopt},
      {" 7", 7},
      {"+7", 7},
      {"-1", UINT64_MAX},
      {"-0", 0},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"-", std::nullopt},
      {"7 ", std::nullopt},
      {"0x10", std::nullopt},
    };
    for (const auto &c : u64_cases) {
      EXPECT_EQ(st::parse_u64(c.text), c.value) << (c.text ? *c.text : "(nothing)");
    }
    struct u32_case_t {
      std::string_view text;
      bool ok;
      std::uint32_t value;
    };
    const u32_case_t u32_cases[] = {
      {"0", true, 0},
      {"0042", true, 42},
      {"4294967295", true, 4294967295u},
      {"", false, 0},
      {"+1", false, 0},
      {"-1", false, 0},
      {"1 ", false, 0},
      {"4294967296", false, 0},
      {"99999999999999999999", false, 0},
    };
    for (const auto &c : u32_cases) {
      std::uint32_t value = 0;
      EXPECT_EQ(st::parse_u32(c.text, value), c.ok) << c.text;
      if (c.ok) {
        EXPECT_EQ(value, c.value) << c.text;
      }
    }
  }

}  // namespace
