// RTSP message parser, serialiser, deleter and log dump.
#include "rtsp/message.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "foundation/logging.h"

namespace rtsp_stream {

  namespace {
    // strtok_r over a NUL-terminated copy: skips leading delimiters, ends the
    // token at the next delimiter (overwritten with NUL) or the end.
    char *next_token(char *&save, const char *delims) {
      char *p = save;
      while (*p && std::strchr(delims, *p)) {
        ++p;
      }
      if (!*p) {
        save = p;
        return nullptr;
      }
      char *start = p;
      while (*p && !std::strchr(delims, *p)) {
        ++p;
      }
      if (*p) {
        *p++ = '\0';
      }
      save = p;
      return start;
    }

    void free_options(rtsp_option_t *option) {
      while (option) {
        auto *next = option->next;
        if (option->flags & owns_strings) {
          std::free(option->name);
          std::free(option->value);
        }
        std::free(option);
        option = next;
      }
    }

    int print_length(int value) {
      char digits[16];
      return std::snprintf(digits, sizeof(digits), "%d", value);
    }
  }  // namespace

  int parse_rtsp_message(_RTSP_MESSAGE *msg, const char *input, int length) {
    if (length < 0) {
      return -2;
    }
    char *text = static_cast<char *>(std::malloc(static_cast<std::size_t>(length) + 1));
    if (!text) {
      return -1;
    }
    std::memcpy(text, input, static_cast<std::size_t>(length));
    text[length] = '\0';

    const auto malformed = [&](rtsp_option_t *options, int code) {
      free_options(options);
      std::free(text);
      return code;
    };

    _RTSP_MESSAGE out {};
    char *save = text;
    char *first = next_token(save, " \r\n");
    if (!first) {
      return malformed(nullptr, -2);
    }
    if (std::strncmp(first, "RTSP", 4) == 0) {
      out.kind = type_response;
      out.protocol = first;
      char *code = next_token(save, " \r\n");
      char *status = code ? next_token(save, "\r\n") : nullptr;
      if (!status) {
        return malformed(nullptr, -2);
      }
      out.message.response.code = static_cast<std::int32_t>(std::strtol(code, nullptr, 10));
      out.message.response.status = status;
    } else {
      out.kind = type_request;
      out.message.request.command = first;
      out.message.request.target = next_token(save, " \r\n");
      out.protocol = out.message.request.target ? next_token(save, " \r\n") : nullptr;
      if (!out.protocol) {
        return malformed(nullptr, -2);
      }
    }
    if (std::strcmp(out.protocol, "RTSP/1.0") != 0) {
      return malformed(nullptr, -2);
    }

    rtsp_option_t *options = nullptr;
    rtsp_option_t *last = nullptr;
    for (;;) {
      char *name = next_token(save, " :\r\n");
      char *value = name ? next_token(save, "\r\n") : nullptr;
      if (!value) {
        return malformed(options, -2);
      }
      // The blank after the colon is not part of the value.
      value += 1;
      rtsp_option_t *same = nullptr;
      for (auto *o = options; o; o = o->next) {
        if (std::strcmp(o->name, name) == 0) {
          same = o;
          break;
        }
      }
      if (same) {
        same->value = value;
      } else {
        auto *item = static_cast<rtsp_option_t *>(std::calloc(1, sizeof(rtsp_option_t)));
        if (!item) {
          return malformed(options, -1);
        }
        item->name = name;
        item->value = value;
        (last ? last->next : options) = item;
        last = item;
      }

      // `save` is the byte after the CR or LF that ended the value.
      const char *p = save;
      if (p[0] == '\n') {
        if (p[1] == '\0') {
          break;
        }
        if (p[1] == '\r' && p[2] == '\0') {
          break;
        }
        if (p[1] == '\r' && p[2] == '\n') {
          if (p[3] != '\0') {
            out.payload = const_cast<char *>(p + 3);
          }
          break;
        }
      }
    }

    if (out.payload) {
      out.payload_len = length - static_cast<std::int32_t>(out.payload - text);
      if (out.payload_len <= 0) {
        out.payload = nullptr;
        out.payload_len = 0;
      }
    }
    out.seq = -1;
    for (auto *o = options; o; o = o->next) {
      if (std::strcmp(o->name, "CSeq") == 0) {
        out.seq = static_cast<std::int32_t>(std::strtol(o->value, nullptr, 10));
        break;
      }
    }
    out.option_list = options;
    out.text = text;
    out.flags = owns_text | owns_options;
    *msg = out;
    return 0;
  }

  bool append_rtsp_text(char *buffer, int &offset, int &remaining, const char *text) {
    const int n = std::snprintf(buffer + offset, static_cast<std::size_t>(remaining), "%s", text);
    if (n < 0 || n >= remaining) {
      return false;
    }
    offset += n;
    remaining -= n;
    return true;
  }

  char *serialize_rtsp_message(const _RTSP_MESSAGE *msg, int &length) {
    const auto len = [](const char *s) {
      return s ? static_cast<long>(std::strlen(s)) : 0L;
    };
    long size = 0;
    if (msg->kind == type_request) {
      size += len(msg->message.request.command) + len(msg->message.request.target) + len(msg->protocol) + 5;
    } else {
      size += len(msg->protocol) + print_length(msg->message.response.code) + len(msg->message.response.status) + 5;
    }
    for (auto *o = msg->option_list; o; o = o->next) {
      size += len(o->name) + len(o->value) + 4;
    }
    const long payload_len = msg->payload ? std::max<long>(msg->payload_len, 0) : 0;
    size += payload_len + 2;
    if (size > 0x7FFFFFFF) {
      return nullptr;
    }
    char *buffer = static_cast<char *>(std::malloc(static_cast<std::size_t>(size)));
    if (!buffer) {
      return nullptr;
    }
    int offset = 0;
    int remaining = static_cast<int>(size);
    const auto put = [&](const char *s) {
      return append_rtsp_text(buffer, offset, remaining, s ? s : "");
    };
    bool ok;
    if (msg->kind == type_request) {
      ok = put(msg->message.request.command) && put(" ") && put(msg->message.request.target) && put(" ") && put(msg->protocol) &&
           put("\r\n");
    } else {
      char code[16];
      std::snprintf(code, sizeof(code), "%d", msg->message.response.code);
      ok = put(msg->protocol) && put(" ") && put(code) && put(" ") && put(msg->message.response.status) && put("\r\n");
    }
    for (auto *o = msg->option_list; ok && o; o = o->next) {
      ok = put(o->name) && put(": ") && put(o->value) && put("\r\n");
    }
    ok = ok && put("\r\n");
    if (!ok) {
      std::free(buffer);
      return nullptr;
    }
    if (payload_len > 0) {
      std::memcpy(buffer + offset, msg->payload, static_cast<std::size_t>(payload_len));
      offset += static_cast<int>(payload_len);
    }
    length = offset;
    return buffer;
  }

  void free_msg(_RTSP_MESSAGE *msg) {
    if (!msg) {
      return;
    }
    if (msg->flags & owns_text) {
      std::free(msg->text);
    }
    if (msg->flags & owns_options) {
      free_options(msg->option_list);
    }
    if (msg->flags & owns_payload) {
      std::free(msg->payload);
    }
    delete msg;
  }

  const rtsp_option_t *find_option(const _RTSP_MESSAGE *msg, const char *name) {
    for (auto *o = msg->option_list; o; o = o->next) {
      if (std::strcmp(o->name, name) == 0) {
        return o;
      }
    }
    return nullptr;
  }

  void dump_message(const _RTSP_MESSAGE *msg) {
    const std::string_view body {msg->payload ? msg->payload : "", msg->payload ? static_cast<std::size_t>(msg->payload_len) : 0};
    QM_LOG(verbose) << "payload :: " << body;
    if (msg->kind == type_response) {
      QM_LOG(verbose) << "statuscode :: " << msg->message.response.code;
      QM_LOG(verbose) << "status :: " << msg->message.response.status;
    } else {
      QM_LOG(verbose) << "command :: " << msg->message.request.command;
      QM_LOG(verbose) << "target :: " << msg->message.request.target;
    }
    for (auto *o = msg->option_list; o; o = o->next) {
      QM_LOG(verbose) << o->name << " :: " << o->value;
    }
    if (msg->kind == type_response) {
      QM_LOG(debug) << "RTSP RESPONSE seq=" << msg->seq << " protocol=" << msg->protocol << " status=" << msg->message.response.status
                    << " code=" << msg->message.response.code;
    } else {
      QM_LOG(debug) << "RTSP REQUEST seq=" << msg->seq << " protocol=" << msg->protocol << " command=" << msg->message.request.command
                    << " target=" << msg->message.request.target;
    }
    QM_LOG(verbose) << "---Begin MessageBuffer---\n" << (msg->text ? msg->text : "") << "\n---End MessageBuffer---\n";
  }

}  // namespace rtsp_stream
