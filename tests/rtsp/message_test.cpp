// RTSP message parser and serialiser: the text forms, ownership and codes.
#include "rtsp/message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

  using rtsp_stream::msg_owner_t;

  msg_owner_t parse(const std::string &text, int *code = nullptr) {
    msg_owner_t msg {new _RTSP_MESSAGE {}};
    const int result = rtsp_stream::parse_rtsp_message(msg.get(), text.data(), static_cast<int>(text.size()));
    if (code) {
      *code = result;
    }
    return result == 0 ? std::move(msg) : msg_owner_t {};
  }

  std::string options_of(const _RTSP_MESSAGE *msg) {
    std::string out;
    for (auto *o = msg->option_list; o; o = o->next) {
      out += std::string {o->name} + "=" + o->value + ";";
    }
    return out;
  }

  TEST(rtsp_message, parse_table) {
    struct case_t {
      const char *name;
      std::string text;
      int code;
      int kind = 0;
      const char *first = nullptr;  // method or status text
      const char *second = nullptr;  // target, or the code as text
      const char *options = nullptr;
      int seq = 0;
      const char *payload = nullptr;
    } const cases[] {
      {"options request", "OPTIONS rtsp://h:48010 RTSP/1.0\r\nCSeq: 1\r\n\r\n", 0, 0, "OPTIONS", "rtsp://h:48010", "CSeq=1;", 1, nullptr},
      {"no final blank line", "OPTIONS rtsp://h:48010 RTSP/1.0\r\nCSeq: 1\r\n", 0, 0, "OPTIONS", "rtsp://h:48010", "CSeq=1;", 1, nullptr},
      {"final CR only", "OPTIONS x RTSP/1.0\r\nCSeq: 2\r\n\r", 0, 0, "OPTIONS", "x", "CSeq=2;", 2, nullptr},
      {"wrong protocol", "OPTIONS x RTSP/1.1\r\nCSeq: 1\r\n\r\n", -2},
      {"no option line", "OPTIONS x RTSP/1.0\r\n\r\n", -2},
      {"header runs out", "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\nA: b", -2},
      {"empty", "", -2},
      {"missing target", "OPTIONS\r\nCSeq: 1\r\n\r\n", -2},
      {"status line", "RTSP/1.0 404 NOT FOUND\r\nCSeq: 7\r\n\r\n", 0, 1, "NOT FOUND", "404", "CSeq=7;", 7, nullptr},
      {"no CSeq", "PLAY x RTSP/1.0\r\nSession: s\r\n\r\n", 0, 0, "PLAY", "x", "Session=s;", -1, nullptr},
      {"no blank after colon", "PLAY x RTSP/1.0\r\nName:value\r\n\r\n", 0, 0, "PLAY", "x", "Name=alue;", -1, nullptr},
      {"duplicate names", "PLAY x RTSP/1.0\r\nA: 1\r\nB: x\r\nA: 2\r\n\r\n", 0, 0, "PLAY", "x", "A=2;B=x;", -1, nullptr},
      {"body", "ANNOUNCE x RTSP/1.0\r\nCSeq: 3\r\n\r\nv=0\r\n", 0, 0, "ANNOUNCE", "x", "CSeq=3;", 3, "v=0\r\n"},
      {"non-numeric CSeq", "PLAY x RTSP/1.0\r\nCSeq: abc\r\n\r\n", 0, 0, "PLAY", "x", "CSeq=abc;", 0, nullptr},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      int code = 0;
      auto msg = parse(c.text, &code);
      ASSERT_EQ(code, c.code);
      if (c.code != 0) {
        continue;
      }
      EXPECT_EQ(msg->flags, rtsp_stream::owns_text | rtsp_stream::owns_options);
      EXPECT_EQ(msg->kind, c.kind);
      EXPECT_STREQ(msg->protocol, "RTSP/1.0");
      if (c.kind == 0) {
        EXPECT_STREQ(msg->message.request.command, c.first);
        EXPECT_STREQ(msg->message.request.target, c.second);
      } else {
        EXPECT_STREQ(msg->message.response.status, c.first);
        EXPECT_EQ(std::to_string(msg->message.response.code), c.second);
      }
      EXPECT_EQ(options_of(msg.get()), c.options);
      EXPECT_EQ(msg->seq, c.seq);
      if (c.payload) {
        ASSERT_NE(msg->payload, nullptr);
        EXPECT_EQ(std::string(msg->payload, msg->payload_len), c.payload);
      } else {
        EXPECT_EQ(msg->payload, nullptr);
        EXPECT_EQ(msg->payload_len, 0);
      }
    }
  }

  TEST(rtsp_message, failed_parse_leaves_the_record_untouched) {
    _RTSP_MESSAGE msg {};
    msg.seq = 42;
    const std::string text = "OPTIONS x RTSP/1.0\r\nCSeq: 1\r\nA: b";
    EXPECT_EQ(rtsp_stream::parse_rtsp_message(&msg, text.data(), static_cast<int>(text.size())), -2);
    EXPECT_EQ(msg.seq, 42);
    EXPECT_EQ(msg.text, nullptr);
    EXPECT_EQ(msg.option_list, nullptr);
  }

  TEST(rtsp_message, embedded_nul_ends_the_text_but_not_the_length) {
    const std::string text {"ANNOUNCE x RTSP/1.0\r\nCSeq: 1\r\n\r\nab\0cd", 37};
    auto msg = parse(text);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->payload_len, 5);
    EXPECT_EQ(std::string(msg->payload, msg->payload_len), std::string("ab\0cd", 5));
  }

  TEST(rtsp_message, serialise_response) {
    std::string seq = "3";
    std::string session = "x";
    rtsp_option_t second {0, const_cast<char *>("Session"), session.data(), nullptr};
    rtsp_option_t first {0, const_cast<char *>("CSeq"), seq.data(), &second};
    _RTSP_MESSAGE msg {};
    msg.kind = rtsp_stream::type_response;
    msg.protocol = const_cast<char *>("RTSP/1.0");
    msg.option_list = &first;
    msg.message.response.code = 200;
    msg.message.response.status = const_cast<char *>("OK");
    int length = 0;
    char *raw = rtsp_stream::serialize_rtsp_message(&msg, length);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(raw, length), "RTSP/1.0 200 OK\r\nCSeq: 3\r\nSession: x\r\n\r\n");
    EXPECT_EQ(length, 40);
    std::free(raw);

    std::string body = "v=0\n";
    msg.payload = body.data();
    msg.payload_len = static_cast<int>(body.size());
    msg.message.response.code = -1;
    raw = rtsp_stream::serialize_rtsp_message(&msg, length);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(raw, length), "RTSP/1.0 -1 OK\r\nCSeq: 3\r\nSession: x\r\n\r\nv=0\n");
    std::free(raw);
  }

  TEST(rtsp_message, parsed_request_serialises_back) {
    const std::string text = "DESCRIBE rtsp://10.0.0.2:48010 RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
    auto msg = parse(text);
    ASSERT_TRUE(msg);
    int length = 0;
    char *raw = rtsp_stream::serialize_rtsp_message(msg.get(), length);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(std::string(raw, length), text);
    std::free(raw);
  }

  TEST(rtsp_message, append_refuses_what_does_not_fit) {
    char buffer[8];
    int offset = 0;
    int remaining = sizeof(buffer);
    EXPECT_TRUE(rtsp_stream::append_rtsp_text(buffer, offset, remaining, "1234567"));
    EXPECT_EQ(offset, 7);
    EXPECT_EQ(remaining, 1);
    EXPECT_FALSE(rtsp_stream::append_rtsp_text(buffer, offset, remaining, "x"));
    EXPECT_EQ(offset, 7);
    EXPECT_TRUE(rtsp_stream::append_rtsp_text(buffer, offset, remaining, ""));
  }

  TEST(rtsp_message, free_msg_releases_only_what_it_owns) {
    rtsp_stream::free_msg(nullptr);
    auto *msg = new _RTSP_MESSAGE {};
    rtsp_option_t stack_option {};
    msg->option_list = &stack_option;  // flags 0: the caller's
    rtsp_stream::free_msg(msg);

    auto *owning = new _RTSP_MESSAGE {};
    owning->flags = rtsp_stream::owns_options | rtsp_stream::owns_payload;
    auto *item = static_cast<rtsp_option_t *>(std::calloc(1, sizeof(rtsp_option_t)));
    item->flags = rtsp_stream::owns_strings;
    item->name = strdup("A");
    item->value = strdup("b");
    owning->option_list = item;
    owning->payload = strdup("body");
    rtsp_stream::free_msg(owning);  // the sanitizer runs catch a leak or a double free
  }

}  // namespace
