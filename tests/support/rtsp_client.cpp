// RTSP test client: plain and encrypted requests over loopback.
#include "support/rtsp_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <thread>

namespace test_support {

  namespace {
    std::array<unsigned char, 12> iv_of(std::uint32_t seq, char direction) {
      std::array<unsigned char, 12> iv {};
      for (int i = 0; i < 4; ++i) {
        iv[i] = static_cast<unsigned char>(seq >> (8 * i));
      }
      iv[10] = static_cast<unsigned char>(direction);
      iv[11] = 'R';
      return iv;
    }

    void put_be32(std::string &out, std::size_t at, std::uint32_t v) {
      for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<char>(v >> (24 - 8 * i));
      }
    }

    std::uint32_t get_be32(std::string_view in, std::size_t at) {
      std::uint32_t v = 0;
      for (int i = 0; i < 4; ++i) {
        v = (v << 8) | static_cast<unsigned char>(in[at + i]);
      }
      return v;
    }

    using ctx_t = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
  }  // namespace

  std::optional<std::string> rtsp_reply_t::option(std::string_view name) const {
    for (const auto &[n, v] : options) {
      if (n == name) {
        return v;
      }
    }
    return std::nullopt;
  }

  std::string seal_rtsp_frame(const std::vector<std::uint8_t> &key, std::uint32_t seq, char direction, std::string_view text) {
    std::string frame(24 + text.size(), '\0');
    put_be32(frame, 0, 0x80000000u | static_cast<std::uint32_t>(text.size()));
    put_be32(frame, 4, seq);
    ctx_t ctx {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
    const auto iv = iv_of(seq, direction);
    int len = 0;
    EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(frame.data() + 24), &len, reinterpret_cast<const unsigned char *>(text.data()),
                      static_cast<int>(text.size()));
    EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(frame.data() + 24 + len), &len);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, frame.data() + 8);
    return frame;
  }

  std::optional<std::string> open_rtsp_frame(const std::vector<std::uint8_t> &key, std::string_view frame, char direction,
                                             std::uint32_t *seq) {
    if (frame.size() < 24 || !(static_cast<unsigned char>(frame[0]) & 0x80)) {
      return std::nullopt;
    }
    const auto length = get_be32(frame, 0) & 0x7FFFFFFFu;
    if (frame.size() != 24 + length) {
      return std::nullopt;
    }
    const auto s = get_be32(frame, 4);
    if (seq) {
      *seq = s;
    }
    std::string plain(length, '\0');
    std::string tag {frame.substr(8, 16)};
    ctx_t ctx {EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free};
    const auto iv = iv_of(s, direction);
    int len = 0;
    EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr);
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr);
    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), iv.data());
    EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()), &len, reinterpret_cast<const unsigned char *>(frame.data() + 24),
                      static_cast<int>(length));
    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(plain.data()) + len, &len) <= 0) {
      return std::nullopt;
    }
    return plain;
  }

  std::string rtsp_exchange(std::uint16_t port, const std::vector<std::string> &pieces, std::chrono::milliseconds limit) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return {};
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string received;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0) {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds {50});
        }
        if (::send(fd, pieces[i].data(), pieces[i].size(), MSG_NOSIGNAL) < 0) {
          break;
        }
      }
      const auto until = std::chrono::steady_clock::now() + limit;
      char buf[4096];
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
        pollfd pfd {fd, POLLIN, 0};
        if (left <= 0) {
          break;
        }
        // A signal this process catches (SIGCHLD from a child an in-process
        // server ran) interrupts the wait: go on waiting until the deadline.
        const int ready = ::poll(&pfd, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) {
          continue;
        }
        if (ready <= 0) {
          break;
        }
        const auto n = ::recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n <= 0) {
          break;
        }
        received.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    return received;
  }

  rtsp_reply_t parse_rtsp_reply(std::string_view text) {
    rtsp_reply_t reply;
    reply.raw = text;
    const auto head_end = text.find("\r\n\r\n");
    if (head_end == std::string_view::npos || text.substr(0, 9) != "RTSP/1.0 ") {
      return reply;
    }
    auto head = text.substr(0, head_end + 2);
    auto line_end = head.find("\r\n");
    const auto start = head.substr(9, line_end - 9);
    const auto blank = start.find(' ');
    reply.code = std::atoi(std::string {start.substr(0, blank)}.c_str());
    reply.status = blank == std::string_view::npos ? std::string {} : std::string {start.substr(blank + 1)};
    head.remove_prefix(line_end + 2);
    while (!head.empty()) {
      line_end = head.find("\r\n");
      const auto line = head.substr(0, line_end);
      const auto colon = line.find(": ");
      if (colon != std::string_view::npos) {
        reply.options.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      }
      head.remove_prefix(line_end + 2);
    }
    reply.payload = text.substr(head_end + 4);
    reply.received = true;
    return reply;
  }

  rtsp_client_t::rtsp_client_t(std::uint16_t port, std::optional<std::vector<std::uint8_t>> key):
      port_ {port},
      key_ {std::move(key)} {}

  std::string rtsp_client_t::request_text(std::string_view method, std::string_view target, int seq,
                                          const std::vector<std::pair<std::string, std::string>> &options, std::string_view body) {
    std::string text;
    text.append(method).append(" ").append(target).append(" RTSP/1.0\r\n");
    text += "CSeq: " + std::to_string(seq) + "\r\n";
    for (const auto &[name, value] : options) {
      text += name + ": " + value + "\r\n";
    }
    if (!body.empty()) {
      text += "Content-length: " + std::to_string(body.size()) + "\r\n";
    }
    text += "\r\n";
    text.append(body);
    return text;
  }

  rtsp_reply_t rtsp_client_t::request(std::string_view method, std::string_view target, int seq,
                                      const std::vector<std::pair<std::string, std::string>> &options, std::string_view body) {
    const auto text = request_text(method, target, seq, options, body);
    if (!key_) {
      auto reply = parse_rtsp_reply(rtsp_exchange(port_, {text}));
      reply.closed_after = true;
      return reply;
    }
    const auto received = rtsp_exchange(port_, {seal_rtsp_frame(*key_, next_seq_++, 'C', text)});
    std::uint32_t seq_out = 0;
    const auto plain = open_rtsp_frame(*key_, received, 'H', &seq_out);
    if (!plain) {
      rtsp_reply_t reply;
      reply.raw = received;
      return reply;
    }
    auto reply = parse_rtsp_reply(*plain);
    reply.frame_seq = seq_out;
    reply.closed_after = true;
    return reply;
  }

}  // namespace test_support
