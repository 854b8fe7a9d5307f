// XML reply documents, query lookup and the request dump.
#include "nvhttp/replies.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/log_capture.h"

namespace {

  namespace pt = boost::property_tree;
  const std::string decl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

  struct xml_case_t {
    const char *what;
    void (*build)(pt::ptree &);
    std::string expected;
  };

  TEST(replies, xml_document_shapes_and_escaping) {
    const xml_case_t cases[] {
      {"attributes only: an empty-element root",
       [](pt::ptree &t) {
         t.put("root.<xmlattr>.status_code", 404);
       },
       decl + "<root status_code=\"404\"/>"},
      {"attributes keep the order they were put in",
       [](pt::ptree &t) {
         t.put("root.<xmlattr>.status_message", "later");
         t.put("root.<xmlattr>.status_code", 400);
       },
       decl + "<root status_message=\"later\" status_code=\"400\"/>"},
      {"attribute values are escaped",
       [](pt::ptree &t) {
         t.put("root.<xmlattr>.status_code", 400);
         t.put("root.<xmlattr>.status_message", "a<b>&\"c'");
       },
       decl + "<root status_code=\"400\" status_message=\"a&lt;b&gt;&amp;&quot;c&apos;\"/>"},
      {"element text is escaped; elements follow in tree order on one line",
       [](pt::ptree &t) {
         t.put("root.<xmlattr>.status_code", 200);
         t.put("root.hostname", "tom & <jerry>");
         t.put("root.bitrate", 20000);
       },
       decl + "<root status_code=\"200\"><hostname>tom &amp; &lt;jerry&gt;</hostname><bitrate>20000</bitrate></root>"},
      {"booleans as words, an empty string as an empty-element tag",
       [](pt::ptree &t) {
         t.put("root.yes", true);
         t.put("root.no", false);
         t.put("root.nothing", "");
       },
       decl + "<root><yes>true</yes><no>false</no><nothing/></root>"},
      {"a put again replaces the value in place",
       [](pt::ptree &t) {
         t.put("root.a", 1);
         t.put("root.b", 2);
         t.put("root.a", 3);
       },
       decl + "<root><a>3</a><b>2</b></root>"},
      {"repeated children with one name",
       [](pt::ptree &t) {
         auto &root = t.put_child("root", {});
         root.add("ServerCommand", "one");
         root.add("ServerCommand", "two");
       },
       decl + "<root><ServerCommand>one</ServerCommand><ServerCommand>two</ServerCommand></root>"},
      {"no root: the declaration line alone", [](pt::ptree &) {}, decl},
    };
    for (const auto &c : cases) {
      pt::ptree tree;
      c.build(tree);
      EXPECT_EQ(nvhttp::xml_document(tree), c.expected) << c.what;
    }
  }

  TEST(replies, query_param_lookup) {
    auto params = http::server::parse_query("UniqueID=abc&x=1&X=2&empty=&%41=pct");
    EXPECT_EQ(nvhttp::query_param(params, "uniqueid"), "abc");
    EXPECT_EQ(nvhttp::query_param(params, "x"), "2") << "the later of two parameters counts";
    EXPECT_EQ(nvhttp::query_param(params, "empty"), "");
    EXPECT_EQ(nvhttp::query_param(params, "%41"), "pct") << "names are not decoded";
    EXPECT_EQ(nvhttp::query_param(params, "missing", "fallback"), "fallback");
    try {
      nvhttp::query_param(params, "missing");
      ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range &e) {
      EXPECT_STREQ(e.what(), "missing");
    }
  }

  TEST(replies, escape_for_log) {
    EXPECT_EQ(nvhttp::escape_for_log("plain text"), "plain text");
    EXPECT_EQ(nvhttp::escape_for_log(std::string {"a\nb\r\x01\x7F\x1B"}), "a\\x0Ab\\x0D\\x01\\x7F\\x1B");
  }

  bool has_line(const std::vector<std::string> &lines, const std::string &line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  TEST(replies, request_dump_hides_secrets_and_escapes) {
    test_support::log_capture_t logs {0, "nvhttp-dump"};
    http::server::request_t request;
    request.method = "GET";
    request.path = "/launch";
    request.secure = true;
    request.query_string = "uniqueid=a%0Ab&rikey=00112233445566778899AABBCCDDEEFF&RiKeY=FEEDFACE&otpAuth=5EC12E7&rikeyid=7";
    request.headers.emplace("Host", "127.0.0.1");
    request.headers.emplace("authorization", "Bearer T0KEN");
    request.headers.emplace("Cookie", "__Host-veltra_session=C00K1E");
    request.headers.emplace("X-Odd", std::string {"one\r\ntwo"});
    nvhttp::print_request(request);

    auto lines = logs.lines();
    EXPECT_TRUE(has_line(lines, "Verbose: HTTP GET /launch tunnel=HTTPS"));
    EXPECT_TRUE(has_line(lines, "Verbose: Headers:"));
    EXPECT_TRUE(has_line(lines, "Verbose: Host -- 127.0.0.1"));
    EXPECT_TRUE(has_line(lines, "Verbose: authorization -- [redacted]"));
    EXPECT_TRUE(has_line(lines, "Verbose: Cookie -- [redacted]"));
    EXPECT_TRUE(has_line(lines, "Verbose: X-Odd -- one\\x0D\\x0Atwo"));
    EXPECT_TRUE(has_line(lines, "Verbose: Query Params:"));
    EXPECT_TRUE(has_line(lines, "Verbose: uniqueid -- a\\x0Ab"));
    EXPECT_TRUE(has_line(lines, "Verbose: rikeyid -- 7"));
    const std::string all = logs.out();
    for (const char *secret : {"00112233", "FEEDFACE", "5EC12E7", "T0KEN", "C00K1E", "otpAuth", "RiKeY"}) {
      EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    }
  }

  TEST(replies, request_dump_without_headers_or_query) {
    test_support::log_capture_t logs {0, "nvhttp-dump-plain"};
    http::server::request_t request;
    request.method = "GET";
    request.path = "/serverinfo";
    nvhttp::print_request(request);
    auto lines = logs.lines();
    EXPECT_TRUE(has_line(lines, "Verbose: HTTP GET /serverinfo tunnel=NONE"));
    EXPECT_FALSE(has_line(lines, "Verbose: Headers:"));
    EXPECT_FALSE(has_line(lines, "Verbose: Query Params:"));
  }

}  // namespace
