// One RTSP/1.0 message in memory: the parser that cuts received text into
// it, the serialiser of response records, the deleter and the log dump.
// Plain routines without state; any thread may use them.
//
//   rtsp_stream::msg_owner_t msg {new _RTSP_MESSAGE {}};
//   if (rtsp_stream::parse_rtsp_message(msg.get(), text, length) == 0) { ... }
#pragma once

#include <cstdint>
#include <memory>

extern "C" {
  // One "name: value" line; items come from malloc.
  struct rtsp_option_t {
    std::uint8_t flags;  // owns_strings: free name and value with the item
    char *name;
    char *value;
    rtsp_option_t *next;
  };

  struct _RTSP_MESSAGE {
    std::uint8_t kind;  // 0 request, 1 response
    std::uint8_t flags;  // owns_text, owns_options, owns_payload
    std::int32_t seq;  // CSeq, -1 without one
    char *protocol;
    rtsp_option_t *option_list;
    char *payload;  // first body byte, null without a body
    std::int32_t payload_len;
    char *text;  // the parser's own copy; everything above points into it

    union {
      struct {
        char *command;
        char *target;
      } request;

      struct {
        char *status;
        std::int32_t code;
      } response;
    } message;
  };
}

namespace rtsp_stream {

  inline constexpr std::uint8_t type_request = 0;
  inline constexpr std::uint8_t type_response = 1;

  inline constexpr std::uint8_t owns_strings = 1;
  inline constexpr std::uint8_t owns_text = 2;
  inline constexpr std::uint8_t owns_options = 4;
  inline constexpr std::uint8_t owns_payload = 8;

  // Releases what the ownership bits name, then the record; null is fine.
  void free_msg(_RTSP_MESSAGE *msg);

  struct msg_deleter_t {
    void operator()(_RTSP_MESSAGE *msg) const { free_msg(msg); }
  };

  using msg_owner_t = std::unique_ptr<_RTSP_MESSAGE, msg_deleter_t>;

  // Parses `length` bytes of text into the zero-filled record: 0 on success,
  // -1 when memory runs out, -2 for malformed text. On failure the record is
  // untouched and nothing leaks.
  int parse_rtsp_message(_RTSP_MESSAGE *msg, const char *text, int length);

  // The message as text (free with free()), its length in `length`; null
  // when memory runs out or an append does not fit.
  char *serialize_rtsp_message(const _RTSP_MESSAGE *msg, int &length);

  // Formats `text` at `offset` into at most `remaining` bytes (NUL
  // included); false and nothing changed when it does not fit.
  bool append_rtsp_text(char *buffer, int &offset, int &remaining, const char *text);

  // The first option named exactly `name`, or null.
  const rtsp_option_t *find_option(const _RTSP_MESSAGE *msg, const char *name);

  // Logs a received message (verbose details, one debug summary).
  void dump_message(const _RTSP_MESSAGE *msg);

}  // namespace rtsp_stream
