// The capture helper's wire format and the client's transaction, against a
// scripted helper on the other end of a real SEQPACKET pair.
#include "platform/linux/capture/kms_capture_client.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

  using namespace platf::kms_capture;

  void put32(reply_bytes_t &r, std::size_t at, std::uint32_t v) {
    std::memcpy(&r[at], &v, 4);
  }

  void put64(reply_bytes_t &r, std::size_t at, std::uint64_t v) {
    std::memcpy(&r[at], &v, 8);
  }

  reply_bytes_t reply_for(const request_bytes_t &request) {
    reply_bytes_t r {};
    std::memcpy(r.data(), request.data(), 8);
    return r;
  }

  // A kind 2 reply of one XR24 plane at descriptor index 0.
  reply_bytes_t frame_reply(const request_bytes_t &request, std::uint32_t descriptors = 1) {
    auto r = reply_for(request);
    put32(r, 12, descriptors);
    put32(r, 16, 1);
    put32(r, 20, read_u32(request, 16));
    put32(r, 40, 1);
    put32(r, 44, 64);
    put32(r, 48, 32);
    put32(r, 52, 0x34325258);
    put64(r, 56, 0);
    put32(r, 64, 1);
    put32(r, 68, 0);
    put32(r, 84, 256);
    for (std::size_t i = 1; i < 4; ++i) {
      put32(r, 68 + 4 * i, static_cast<std::uint32_t>(-1));
    }
    for (std::size_t i = 0; i < 4; ++i) {
      put32(r, 116 + 4 * i, static_cast<std::uint32_t>(-1));
    }
    return r;
  }

  const request_t read_fb {.kind = read_framebuffer, .crtc_id = 31, .plane_id = 40, .fb_id = 77};
  const request_t wait {.kind = wait_presentation, .crtc_id = 31, .timeout_ms = 100, .sequence = 9};
  const request_t export_frame {.kind = export_presented, .crtc_id = 31};

  TEST(kms_capture_protocol, requests_table) {
    struct case_t {
      const char *what;
      request_t request;
      bool valid;
    };
    const case_t cases[] {
      {"open card", {.kind = open_card, .major = 226, .minor = 0}, true},
      {"open card without major", {.kind = open_card, .minor = 1}, false},
      {"open card with a CRTC", {.kind = open_card, .major = 226, .crtc_id = 3}, false},
      {"read framebuffer", read_fb, true},
      {"read framebuffer without fb", {.kind = read_framebuffer, .crtc_id = 31, .plane_id = 40}, false},
      {"wait 1000 ms", {.kind = wait_presentation, .crtc_id = 31, .timeout_ms = 1000}, true},
      {"wait 1001 ms", {.kind = wait_presentation, .crtc_id = 31, .timeout_ms = 1001}, false},
      {"wait without CRTC", {.kind = wait_presentation, .timeout_ms = 10}, false},
      {"export", export_frame, true},
      {"export with a sequence", {.kind = export_presented, .crtc_id = 31, .sequence = 1}, false},
      {"kind 5", {.kind = 5, .crtc_id = 31}, false},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(valid_request(encode(c.request)), c.valid) << c.what;
    }
    auto bytes = encode(read_fb);
    EXPECT_EQ(read_u32(bytes, 0), 0x4A4E4F47u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(bytes.data()), 4), "GONJ");
    bytes[50] = 1;  // reserved
    EXPECT_FALSE(valid_request(bytes));
  }

  TEST(kms_capture_protocol, replies_table) {
    const auto q2 = encode(read_fb);
    const auto q4 = encode(export_frame);
    const auto q3 = encode(wait);
    struct case_t {
      const char *what;
      request_bytes_t request;
      std::function<void(reply_bytes_t &)> edit;
      std::size_t descriptors;
      int result;
    };
    const auto kind4 = [](reply_bytes_t &r) {
      put64(r, 24, 5);
      put64(r, 32, 6);
    };
    const case_t cases[] {
      {"a framebuffer", q2, [](reply_bytes_t &) {}, 1, 0},
      {"another magic", q2, [](reply_bytes_t &r) { r[0] = 'X'; }, 1, EPROTO},
      {"another kind", q2, [](reply_bytes_t &r) { r[6] = 4; }, 1, EPROTO},
      {"count differs from the attached", q2, [](reply_bytes_t &) {}, 2, EPROTO},
      {"record version 2", q2, [](reply_bytes_t &r) { put32(r, 16, 2); }, 1, EPROTO},
      {"another CRTC", q2, [](reply_bytes_t &r) { put32(r, 20, 32); }, 1, EPROTO},
      {"identity in kind 2", q2, [](reply_bytes_t &r) { put64(r, 24, 1); }, 1, EPROTO},
      {"no framebuffer in kind 2", q2, [](reply_bytes_t &r) { put32(r, 40, 2); }, 1, EPROTO},
      {"width 0", q2, [](reply_bytes_t &r) { put32(r, 44, 0); }, 1, EPROTO},
      {"height 32769", q2, [](reply_bytes_t &r) { put32(r, 48, 32769); }, 1, EPROTO},
      {"fourcc 0", q2, [](reply_bytes_t &r) { put32(r, 52, 0); }, 1, EPROTO},
      {"five planes", q2, [](reply_bytes_t &r) { put32(r, 64, 5); }, 1, EPROTO},
      {"pitch 0", q2, [](reply_bytes_t &r) { put32(r, 84, 0); }, 1, EPROTO},
      {"index past the attached", q2, [](reply_bytes_t &r) { put32(r, 68, 1); }, 1, EPROTO},
      {"a stray descriptor", q2, [](reply_bytes_t &r) { put32(r, 12, 2); }, 2, EPROTO},
      {"a third plane beyond the count", q2, [](reply_bytes_t &r) { put32(r, 76, 0); }, 1, EPROTO},
      {"an unused plane with a pitch", q2, [](reply_bytes_t &r) { put32(r, 92, 4); }, 1, EPROTO},
      {"a secondary index in kind 2", q2, [](reply_bytes_t &r) { put32(r, 12, 2); put32(r, 116, 1); }, 2, EPROTO},
      {"reserved 132", q2, [](reply_bytes_t &r) { put32(r, 132, 1); }, 1, EPROTO},
      {"reserved 160", q2, [](reply_bytes_t &r) { r[160] = 1; }, 1, EPROTO},
      {"event bytes in a frame reply", q2, [](reply_bytes_t &r) { r[170] = 1; }, 1, EPROTO},
      {"an error reply", q2, [](reply_bytes_t &r) { std::fill(r.begin() + 12, r.end(), 0); put32(r, 8, 13); }, 0, 13},
      {"an error reply with a descriptor", q2, [](reply_bytes_t &r) { std::fill(r.begin() + 16, r.end(), 0); put32(r, 8, 13); }, 1, EPROTO},
      {"an error reply with a record", q2, [](reply_bytes_t &r) { put32(r, 8, 13); put32(r, 12, 0); }, 0, EPROTO},
      {"status 4096", q2, [](reply_bytes_t &r) { std::fill(r.begin() + 12, r.end(), 0); put32(r, 8, 4096); }, 0, EPROTO},
      {"a presented frame", q4, kind4, 1, 0},
      {"a presented frame without identity", q4, [](reply_bytes_t &) {}, 1, EPROTO},
      {"a presented frame with a secondary plane", q4, [&](reply_bytes_t &r) { kind4(r); put32(r, 12, 2); put32(r, 116, 1); }, 2, 0},
      {"nothing presented", q4, [](reply_bytes_t &r) {
         std::fill(r.begin() + 40, r.begin() + 132, 0);
         for (std::size_t i = 0; i < 4; ++i) {
           put32(r, 68 + 4 * i, static_cast<std::uint32_t>(-1));
           put32(r, 116 + 4 * i, static_cast<std::uint32_t>(-1));
         }
         put32(r, 40, 2);
         put32(r, 12, 0);
       }, 0, 0},
    };
    for (const auto &c : cases) {
      auto r = c.request == q4 || c.request == q2 ? frame_reply(c.request) : reply_for(c.request);
      c.edit(r);
      std::vector<int> order;
      EXPECT_EQ(check_reply(c.request, r, c.descriptors, order), c.result) << c.what;
    }

    // A presentation event echoes the CRTC and the timeout.
    auto event = reply_for(q3);
    put32(event, 168, 1);
    put32(event, 172, 31);
    put64(event, 176, 123);
    put64(event, 184, 456);
    put32(event, 192, 100);
    put32(event, 196, 7);
    std::vector<int> order;
    EXPECT_EQ(check_reply(q3, event, 0, order), 0);
    for (auto [at, value] : {std::pair {192u, 99u}, {196u, 8u}, {172u, 30u}, {168u, 2u}}) {
      auto bad = event;
      put32(bad, at, value);
      EXPECT_EQ(check_reply(q3, bad, 0, order), EPROTO) << at;
    }
  }

  // The scripted helper end: answers each request with what `script` makes.
  struct helper_t {
    int host = -1;
    int helper = -1;

    helper_t() {
      int pair[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
      host = pair[0];
      helper = pair[1];
    }

    ~helper_t() {
      if (helper >= 0) {
        close(helper);
      }
    }

    request_bytes_t receive() {
      request_bytes_t request {};
      EXPECT_EQ(recv(helper, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
      return request;
    }

    void send_reply(const reply_bytes_t &reply, const std::vector<int> &fds = {}) {
      iovec iov {const_cast<std::uint8_t *>(reply.data()), reply.size()};
      msghdr msg {};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] {};
      if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        auto *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
      }
      EXPECT_EQ(sendmsg(helper, &msg, 0), static_cast<ssize_t>(reply.size()));
    }

    bool request_waiting() const {
      char byte;
      return recv(helper, &byte, 1, MSG_DONTWAIT | MSG_PEEK) > 0;
    }
  };

  int memfd() {
    int fd = memfd_create("plane", MFD_CLOEXEC);
    EXPECT_EQ(ftruncate(fd, 4096), 0);
    return fd;
  }

  bool open_fd(int fd) {
    return fcntl(fd, F_GETFD) >= 0;
  }

  TEST(kms_capture_client, a_framebuffer_comes_with_its_descriptor) {
    helper_t h;
    client_t client {h.host, -1};
    std::thread helper {[&] {
      const auto request = h.receive();
      int fd = memfd();
      h.send_reply(frame_reply(request), {fd});
      close(fd);
    }};
    reply_bytes_t reply;
    std::vector<int> fds;
    ASSERT_EQ(client.transact(encode(read_fb), reply, fds), 0) << std::strerror(errno);
    helper.join();
    ASSERT_EQ(fds.size(), 1u);
    EXPECT_TRUE(open_fd(fds[0]));
    EXPECT_TRUE(fcntl(fds[0], F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(read_u32(reply, 84), 256u);
    close(fds[0]);
    EXPECT_EQ(client.sock, h.host);
  }

  std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator {"/proc/self/fd"}) {
      ++n;
    }
    return n;
  }

  TEST(kms_capture_client, an_unreferenced_descriptor_is_closed_and_ends_the_link) {
    helper_t h;
    client_t client {h.host, -1};
    const auto before = open_descriptors();
    std::thread helper {[&] {
      const auto request = h.receive();
      // The record names one plane; two descriptors come along.
      auto reply = frame_reply(request, 2);
      int a = memfd();
      int b = memfd();
      h.send_reply(reply, {a, b});
      close(a);
      close(b);
    }};
    reply_bytes_t reply;
    std::vector<int> fds;
    EXPECT_EQ(client.transact(encode(read_fb), reply, fds), -1);
    EXPECT_EQ(errno, EPROTO);
    helper.join();
    EXPECT_TRUE(fds.empty());
    EXPECT_EQ(client.sock, -1);
    // Both received descriptors and the host's socket are closed.
    EXPECT_EQ(open_descriptors(), before - 1);
    // Further requests find no connection.
    EXPECT_EQ(client.transact(encode(read_fb), reply, fds), -1);
    EXPECT_EQ(errno, ENOTCONN);
  }

  TEST(kms_capture_client, an_error_reply_keeps_the_link) {
    helper_t h;
    client_t client {h.host, -1};
    std::thread helper {[&] {
      for (int i = 0; i < 2; ++i) {
        const auto request = h.receive();
        auto reply = reply_for(request);
        put32(reply, 8, 13);
        h.send_reply(reply);
      }
    }};
    reply_bytes_t reply;
    std::vector<int> fds;
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(client.transact(encode(read_fb), reply, fds), -1);
      EXPECT_EQ(errno, 13);
      EXPECT_EQ(client.sock, h.host);
    }
    helper.join();
  }

  TEST(kms_capture_client, a_bad_request_is_not_sent) {
    helper_t h;
    client_t client {h.host, -1};
    reply_bytes_t reply;
    std::vector<int> fds;
    EXPECT_EQ(client.transact(encode({.kind = wait_presentation, .crtc_id = 31, .timeout_ms = 1001}), reply, fds), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(h.request_waiting());
    EXPECT_EQ(client.sock, h.host);
  }

  TEST(kms_capture_client, a_reply_after_the_deadline_times_out) {
    helper_t h;
    client_t client {h.host, -1};
    reply_bytes_t reply;
    std::vector<int> fds;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.transact(encode(wait), reply, fds), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    const auto waited = std::chrono::steady_clock::now() - start;
    // The wait's own 100 ms plus 1.5 s, never shorter.
    EXPECT_GE(waited, std::chrono::milliseconds {1600});
    EXPECT_LT(waited, std::chrono::seconds {20});
    EXPECT_EQ(client.sock, -1);
  }

  TEST(kms_capture_client, a_closed_helper_resets_the_link) {
    helper_t h;
    client_t client {h.host, -1};
    std::thread helper {[&] {
      h.receive();
      close(h.helper);
      h.helper = -1;
    }};
    reply_bytes_t reply;
    std::vector<int> fds;
    EXPECT_EQ(client.transact(encode(export_frame), reply, fds), -1);
    helper.join();
    // Readable without data is the hang-up itself, not a malformed reply.
    EXPECT_EQ(errno, ECONNRESET) << std::strerror(errno);
    EXPECT_EQ(client.sock, -1);
  }

}  // namespace
