// The broker's frames byte by byte: the request checks of the broker and the
// reply checks of the client.
#include "common/frame.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

  using namespace session_frame;
  using bytes_t = std::vector<std::uint8_t>;

  bytes_t request_of(const std::vector<std::string> &strings, std::uint64_t generation = 7) {
    std::vector<std::string_view> views(strings.begin(), strings.end());
    return build_request(generation, views);
  }

  void patch32(bytes_t &frame, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      frame[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
  }

  TEST(session_frame, header_is_little_endian_at_fixed_offsets) {
    const auto frame = request_of({"display-query"}, 0x0102030405060708ull);
    ASSERT_EQ(frame.size(), 32u + 14u);
    const bytes_t head(frame.begin(), frame.begin() + 32);
    const bytes_t expected {'T', 'Z', 'Q', 'K', 1, 0, 1, 0, 14, 0, 0, 0, 1, 0, 0, 0,
                            8, 7, 6, 5, 4, 3, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(head, expected);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(frame.data() + 32), 14), std::string("display-query\0", 14));
  }

  struct request_case_t {
    const char *name;
    std::function<bytes_t()> make;
    bool accepted;
  };

  TEST(session_frame, broker_request_checks) {
    const std::string big(65535, 'a');
    const std::vector<request_case_t> cases {
      {"one string", [] { return request_of({"display-query"}); }, true},
      {"65 strings", [] { return request_of(std::vector<std::string>(65, "x")); }, true},
      {"66 strings", [] { return request_of(std::vector<std::string>(66, "x")); }, false},
      {"string count 0",
       [] {
         auto f = request_of({"x"});
         patch32(f, 12, 0);
         return f;
       },
       false},
      {"a trailing byte",
       [] {
         auto f = request_of({"x"});
         f.push_back('y');
         patch32(f, 8, static_cast<std::uint32_t>(f.size() - 32));
         return f;
       },
       false},
      {"last string without NUL",
       [] {
         auto f = request_of({"xy"});
         f.pop_back();
         patch32(f, 8, static_cast<std::uint32_t>(f.size() - 32));
         return f;
       },
       false},
      {"empty string", [] { return request_of({"app", ""}); }, true},
      {"tab", [] { return request_of({"a\tb"}); }, false},
      {"newline", [] { return request_of({"a\nb"}); }, false},
      {"0x7F", [] { return request_of({"a\x7f"}); }, false},
      {"UTF-8", [] { return request_of({"display-apply", "Bildschirm-\xc3\xa4\xc3\xb6"}); }, true},
      {"65535-byte string", [&] { return request_of({big}); }, true},
      {"65536-byte string", [&] { return request_of({big + "a"}); }, false},
      {"131072 bytes",
       [&] {
         // 32 + 65536 + 65504 = 131072
         return request_of({big, std::string(65503, 'b')});
       },
       true},
      {"131073 bytes", [&] { return request_of({big, std::string(65504, 'b')}); }, false},
      {"generation 0", [] { return request_of({"x"}, 0); }, false},
      {"wrong magic",
       [] {
         auto f = request_of({"x"});
         f[0] = 'X';
         return f;
       },
       false},
      {"version 2",
       [] {
         auto f = request_of({"x"});
         f[4] = 2;
         return f;
       },
       false},
      {"type 2",
       [] {
         auto f = request_of({"x"});
         f[6] = 2;
         return f;
       },
       false},
      {"status non-zero",
       [] {
         auto f = request_of({"x"});
         f[24] = 1;
         return f;
       },
       false},
      {"reserved non-zero",
       [] {
         auto f = request_of({"x"});
         f[31] = 1;
         return f;
       },
       false},
      {"payload length off by one",
       [] {
         auto f = request_of({"x"});
         patch32(f, 8, 3);
         return f;
       },
       false},
      {"header only",
       [] {
         auto f = request_of({"x"});
         f.resize(32);
         return f;
       },
       false},
      {"shorter than a header", [] { return bytes_t(20, 0); }, false},
    };
    for (const auto &c : cases) {
      const auto frame = c.make();
      request_t request;
      EXPECT_EQ(parse_request(frame.data(), frame.size(), request), c.accepted) << c.name;
    }
  }

  TEST(session_frame, parsed_strings_keep_order_and_bytes) {
    const auto frame = request_of({"display-apply", "", "output.DP-1.enable"});
    request_t request;
    ASSERT_TRUE(parse_request(frame.data(), frame.size(), request));
    EXPECT_EQ(request.generation, 7u);
    ASSERT_EQ(request.strings.size(), 3u);
    EXPECT_EQ(request.strings[0], "display-apply");
    EXPECT_EQ(request.strings[1], "");
    EXPECT_EQ(request.strings[2], "output.DP-1.enable");
  }

  TEST(session_frame, client_refuses_what_the_broker_would_drop) {
    const std::string big(65535, 'a');
    struct case_t {
      std::vector<std::string> strings;
      int error;
    } cases[] = {
      {{"display-query"}, 0},
      {std::vector<std::string>(65, "x"), 0},
      {std::vector<std::string>(66, "x"), E2BIG},
      {{big}, 0},
      {{big + "a"}, E2BIG},
      {{big, std::string(65503, 'b')}, 0},
      {{big, std::string(65504, 'b')}, E2BIG},
      {{"a\tb"}, EINVAL},
      {{"a\x7f"}, EINVAL},
      {{"\xc3\xa4"}, 0},
    };
    for (const auto &c : cases) {
      std::vector<std::string_view> views(c.strings.begin(), c.strings.end());
      EXPECT_EQ(check_request_strings(views), c.error) << c.strings.size() << " strings";
    }
  }

  bytes_t reply(std::uint16_t type, std::uint64_t generation, std::uint32_t status, std::size_t payload) {
    bytes_t frame(32 + payload, 'p');
    broker_frame_header header;
    header.type = type;
    header.payload_length = static_cast<std::uint32_t>(payload);
    header.generation = generation;
    header.status = status;
    encode_header(header, frame.data());
    return frame;
  }

  TEST(session_frame, client_reply_checks) {
    struct case_t {
      const char *name;
      bytes_t frame;
      bool truncated;
      reply_e kind;
    };
    auto bad_string_count = reply(2, 7, 0, 1);
    bad_string_count[12] = 1;
    auto bad_reserved = reply(4, 7, 0, 0);
    bad_reserved[28] = 1;
    auto short_length = reply(2, 7, 0, 5);
    patch32(short_length, 8, 4);
    const std::vector<case_t> cases {
      {"stdout 16384 bytes", reply(2, 7, 0, 16384), false, reply_e::output},
      {"stderr 1 byte", reply(3, 7, 0, 1), false, reply_e::output},
      {"stdout empty", reply(2, 7, 0, 0), false, reply_e::invalid_output},
      {"stdout 16385 bytes", reply(2, 7, 0, 16385), false, reply_e::invalid_output},
      {"stdout with a status", reply(2, 7, 1, 3), false, reply_e::invalid_output},
      {"exit 255", reply(4, 7, 255, 0), false, reply_e::exit},
      {"exit 256", reply(4, 7, 256, 0), false, reply_e::invalid_exit},
      {"exit with payload", reply(4, 7, 0, 1), false, reply_e::invalid_exit},
      {"generation mismatch", reply(4, 8, 0, 0), false, reply_e::invalid_response},
      {"truncated", reply(2, 7, 0, 10), true, reply_e::invalid_response},
      {"string count", bad_string_count, false, reply_e::invalid_response},
      {"reserved", bad_reserved, false, reply_e::invalid_response},
      {"length mismatch", short_length, false, reply_e::invalid_response},
      {"short datagram", bytes_t(31, 0), false, reply_e::invalid_response},
      {"type 1", reply(1, 7, 0, 0), false, reply_e::unknown},
      {"type 5", reply(5, 7, 0, 0), false, reply_e::unknown},
    };
    for (const auto &c : cases) {
      const auto r = check_reply(c.frame.data(), c.frame.size(), c.truncated, 7);
      EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind)) << c.name;
    }
    const auto exit = check_reply(reply(4, 7, 255, 0).data(), 32, false, 7);
    EXPECT_EQ(exit.status, 255u);
  }

}  // namespace
