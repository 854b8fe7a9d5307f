// Socket QoS marking and send_udp on real loopback sockets.
#include "foundation/udp_send.h"

#include <array>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>

namespace {

  namespace ip = boost::asio::ip;
  using namespace std::chrono_literals;

  // Owns one descriptor.
  class fd_t {
  public:
    explicit fd_t(int fd = -1): fd_ {fd} {}
    fd_t(fd_t &&other) noexcept: fd_ {std::exchange(other.fd_, -1)} {}
    fd_t &operator=(fd_t &&other) noexcept {
      std::swap(fd_, other.fd_);
      return *this;
    }
    ~fd_t() {
      if (fd_ >= 0) {
        close(fd_);
      }
    }
    int get() const { return fd_; }

  private:
    int fd_;
  };

  ip::address sockaddr_to_address(const sockaddr_storage &storage) {
    if (storage.ss_family == AF_INET6) {
      const auto &in6 = reinterpret_cast<const sockaddr_in6 &>(storage);
      ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &in6.sin6_addr, bytes.size());
      return ip::address_v6 {bytes, in6.sin6_scope_id};
    }
    const auto &in4 = reinterpret_cast<const sockaddr_in &>(storage);
    return ip::address_v4 {ntohl(in4.sin_addr.s_addr)};
  }

  std::uint16_t sockaddr_port(const sockaddr_storage &storage) {
    if (storage.ss_family == AF_INET6) {
      return ntohs(reinterpret_cast<const sockaddr_in6 &>(storage).sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in &>(storage).sin_port);
  }

  // A UDP socket bound to `address` on a free port. `dual_stack` clears
  // IPV6_V6ONLY as the stream sockets do.
  fd_t bound_udp(const char *address, bool dual_stack = false) {
    const auto bind_to = ip::make_address(address);
    fd_t fd {socket(bind_to.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)};
    EXPECT_GE(fd.get(), 0) << std::strerror(errno);
    sockaddr_storage storage {};
    socklen_t size;
    if (bind_to.is_v6()) {
      int v6only = dual_stack ? 0 : 1;
      EXPECT_EQ(setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only)), 0);
      auto &in6 = reinterpret_cast<sockaddr_in6 &>(storage);
      in6.sin6_family = AF_INET6;
      const auto bytes = bind_to.to_v6().to_bytes();
      std::memcpy(&in6.sin6_addr, bytes.data(), bytes.size());
      size = sizeof(in6);
    }
    else {
      auto &in4 = reinterpret_cast<sockaddr_in &>(storage);
      in4.sin_family = AF_INET;
      in4.sin_addr.s_addr = htonl(bind_to.to_v4().to_uint());
      size = sizeof(in4);
    }
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr *>(&storage), size), 0) << std::strerror(errno);
    return fd;
  }

  std::uint16_t local_port(int fd) {
    sockaddr_storage storage {};
    socklen_t size = sizeof(storage);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&storage), &size), 0);
    return sockaddr_port(storage);
  }

  // A receiver that reports the traffic class of what it gets.
  fd_t udp_receiver(const char *address) {
    auto fd = bound_udp(address);
    int on = 1;
    if (ip::make_address(address).is_v6()) {
      EXPECT_EQ(setsockopt(fd.get(), IPPROTO_IPV6, IPV6_RECVTCLASS, &on, sizeof(on)), 0);
    }
    else {
      EXPECT_EQ(setsockopt(fd.get(), IPPROTO_IP, IP_RECVTOS, &on, sizeof(on)), 0);
    }
    return fd;
  }

  struct received_t {
    std::string bytes;
    ip::address from;
    std::uint16_t from_port = 0;
    std::optional<int> tos;
  };

  // One datagram, waiting at most 10 s for it.
  std::optional<received_t> receive(int fd) {
    pollfd descriptor {fd, POLLIN, 0};
    if (poll(&descriptor, 1, 10'000) != 1) {
      return std::nullopt;
    }
    std::array<char, 2048> buffer;
    alignas(cmsghdr) std::array<char, 256> control;
    sockaddr_storage from {};
    iovec io {buffer.data(), buffer.size()};
    msghdr message {};
    message.msg_name = &from;
    message.msg_namelen = sizeof(from);
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    const auto n = recvmsg(fd, &message, 0);
    if (n < 0) {
      return std::nullopt;
    }
    received_t result {std::string(buffer.data(), n), sockaddr_to_address(from), sockaddr_port(from), std::nullopt};
    for (auto *c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) {
        result.tos = *reinterpret_cast<const unsigned char *>(CMSG_DATA(c));
      }
      else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS) {
        int tclass;
        std::memcpy(&tclass, CMSG_DATA(c), sizeof(tclass));
        result.tos = tclass;
      }
    }
    return result;
  }

  const std::uint8_t *bytes_of(const std::string &text) {
    return reinterpret_cast<const std::uint8_t *>(text.data());
  }

  void send_text(int socket, const ip::address &target, std::uint16_t port, const ip::address &source, const std::string &payload, std::chrono::milliseconds max_wait = platf::send_udp_max_wait) {
    platf::send_udp({nullptr, 0, bytes_of(payload), payload.size(), socket, target, port, source}, max_wait);
  }

  int get_int_option(int fd, int level, int name) {
    int value = -12345;
    socklen_t size = sizeof(value);
    EXPECT_EQ(getsockopt(fd, level, name, &value, &size), 0) << std::strerror(errno);
    return value;
  }

  struct family_case_t {
    const char *name;
    const char *loopback;
  };

  void PrintTo(const family_case_t &c, std::ostream *os) {
    *os << c.loopback;
  }

  class send_udp_family: public ::testing::TestWithParam<family_case_t> {};

  TEST_P(send_udp_family, header_and_payload_arrive_as_one_datagram) {
    const auto loopback = ip::make_address(GetParam().loopback);
    auto receiver = udp_receiver(GetParam().loopback);
    auto sender = bound_udp(GetParam().loopback);
    const auto port = local_port(receiver.get());
    const auto dropped = platf::send_udp_dropped();

    const std::string header = "HEAD";
    const std::string payload = "payload \x01\x02\x00 end";
    const std::string empty;

    struct case_t {
      const std::uint8_t *header;
      std::uint64_t header_size;
      std::string expected;
    };

    const case_t cases[] {
      {bytes_of(header), header.size(), header + payload},
      {nullptr, 0, payload},
      // A non-null empty header is an empty first gather entry.
      {bytes_of(empty), 0, payload},
    };
    for (const auto &c : cases) {
      platf::send_udp({c.header, c.header_size, bytes_of(payload), payload.size(), sender.get(), loopback, port, loopback});
      auto got = receive(receiver.get());
      ASSERT_TRUE(got);
      EXPECT_EQ(got->bytes, c.expected);
      EXPECT_EQ(got->from, loopback);
      EXPECT_EQ(got->from_port, local_port(sender.get()));
    }
    EXPECT_EQ(platf::send_udp_dropped(), dropped);
  }

  TEST_P(send_udp_family, many_datagrams_each_intact) {
    const auto loopback = ip::make_address(GetParam().loopback);
    auto receiver = udp_receiver(GetParam().loopback);
    auto sender = bound_udp(GetParam().loopback);
    const auto port = local_port(receiver.get());

    // Rounds small enough for the default receive buffer.
    std::vector<bool> seen(256, false);
    for (int round = 0; round < 8; ++round) {
      for (int i = 0; i < 32; ++i) {
        const int n = round * 32 + i;
        const std::string header = "#" + std::to_string(n) + ":";
        const std::string payload(100 + n, static_cast<char>('a' + n % 26));
        platf::send_udp({bytes_of(header), header.size(), bytes_of(payload), payload.size(), sender.get(), loopback, port, loopback});
      }
      for (int i = 0; i < 32; ++i) {
        auto got = receive(receiver.get());
        ASSERT_TRUE(got) << "round " << round << " datagram " << i;
        const auto colon = got->bytes.find(':');
        ASSERT_NE(colon, std::string::npos);
        const int n = std::stoi(got->bytes.substr(1, colon - 1));
        ASSERT_TRUE(n >= 0 && n < 256);
        EXPECT_EQ(got->bytes.substr(colon + 1), std::string(100 + n, static_cast<char>('a' + n % 26)));
        EXPECT_FALSE(seen[n]) << "datagram " << n << " twice";
        seen[n] = true;
      }
    }
  }

  INSTANTIATE_TEST_SUITE_P(loopback, send_udp_family, ::testing::Values(family_case_t {"ipv4", "127.0.0.1"}, family_case_t {"ipv6", "::1"}), [](const auto &info) {
    return std::string {info.param.name};
  });

  TEST(send_udp, leaves_from_the_chosen_source_address) {
    auto receiver = udp_receiver("127.0.0.1");
    const auto target = ip::make_address("127.0.0.1");
    const auto port = local_port(receiver.get());

    // Every address of 127.0.0.0/8 is local, so a wildcard socket may use any.
    auto sender = bound_udp("0.0.0.0");
    for (const char *source : {"127.0.0.2", "127.0.0.3", "127.0.0.1"}) {
      send_text(sender.get(), target, port, ip::make_address(source), source);
      auto got = receive(receiver.get());
      ASSERT_TRUE(got);
      EXPECT_EQ(got->bytes, source);
      EXPECT_EQ(got->from, ip::make_address(source));
    }

    // A dual-stack IPv6 socket reaches an IPv4 peer through its mapped
    // address and still takes an IPv4 source.
    auto dual = bound_udp("::", true);
    send_text(dual.get(), ip::make_address("::ffff:127.0.0.1"), port, ip::make_address("127.0.0.4"), "mapped");
    auto got = receive(receiver.get());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "mapped");
    EXPECT_EQ(got->from, ip::make_address("127.0.0.4"));
  }

  TEST(send_udp, unsendable_datagram_is_dropped_and_counted) {
    auto receiver = udp_receiver("127.0.0.1");
    const auto target = ip::make_address("127.0.0.1");
    const auto port = local_port(receiver.get());
    auto sender = bound_udp("0.0.0.0");

    struct case_t {
      int socket;
      const char *source;
    };

    const case_t cases[] {
      {sender.get(), "192.0.2.1"},  // not an address of this machine
      {-1, "127.0.0.1"},  // no socket
    };
    for (const auto &c : cases) {
      const auto dropped = platf::send_udp_dropped();
      send_text(c.socket, target, port, ip::make_address(c.source), "lost");
      EXPECT_EQ(platf::send_udp_dropped(), dropped + 1) << c.source;
    }

    pollfd descriptor {receiver.get(), POLLIN, 0};
    EXPECT_EQ(poll(&descriptor, 1, 100), 0) << "nothing may arrive";
  }

  // UDP over loopback never stays full (the send buffer is released as soon
  // as the packet is handed over), so a stream socket to a peer that does not
  // read stands in for a full socket: sendmsg gives EAGAIN and poll does not
  // report it writable until the peer reads. TCP ignores the destination and
  // the source-address control message.
  struct full_socket_t {
    fd_t sender;
    fd_t peer;
    std::size_t queued = 0;  // bytes written before the socket filled up
  };

  full_socket_t make_full_socket() {
    full_socket_t full;
    fd_t listener {socket(AF_INET, SOCK_STREAM, 0)};
    int small = 4096;
    EXPECT_EQ(setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    EXPECT_EQ(listen(listener.get(), 1), 0);
    socklen_t size = sizeof(address);
    EXPECT_EQ(getsockname(listener.get(), reinterpret_cast<sockaddr *>(&address), &size), 0);

    full.sender = fd_t {socket(AF_INET, SOCK_STREAM, 0)};
    EXPECT_EQ(setsockopt(full.sender.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    EXPECT_EQ(connect(full.sender.get(), reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0) << std::strerror(errno);
    full.peer = fd_t {accept(listener.get(), nullptr, nullptr)};
    EXPECT_GE(full.peer.get(), 0);
    EXPECT_EQ(fcntl(full.sender.get(), F_SETFL, O_NONBLOCK), 0);

    // Fill until a round after a pause takes nothing more: the peer's stack
    // shrinks its queue once shortly after the window closes. Single bytes at
    // the end use up the room left in the last queued segment.
    const std::string chunk(4096, 'f');
    for (int round = 0; round < 20; ++round) {
      std::size_t taken = 0;
      for (const std::size_t size : {chunk.size(), std::size_t {1}}) {
        for (int i = 0; i < 100'000; ++i) {
          const auto n = send(full.sender.get(), chunk.data(), size, 0);
          if (n < 0) {
            EXPECT_EQ(errno, EAGAIN);
            break;
          }
          taken += n;
        }
      }
      full.queued += taken;
      if (round > 0 && taken == 0) {
        return full;
      }
      std::this_thread::sleep_for(300ms);
    }
    ADD_FAILURE() << "the stream socket never filled up";
    return full;
  }

  // Reads from the peer until `expected_total` bytes came (or 20 s passed),
  // keeping the count and the last 4 KiB.
  void drain_peer(const full_socket_t &full, std::size_t expected_total, std::size_t &total, std::string &tail) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::array<char, 65536> buffer;
    while (total < expected_total && std::chrono::steady_clock::now() < deadline) {
      pollfd descriptor {full.peer.get(), POLLIN, 0};
      if (poll(&descriptor, 1, 100) != 1) {
        continue;
      }
      const auto n = recv(full.peer.get(), buffer.data(), buffer.size(), 0);
      if (n <= 0) {
        break;
      }
      total += n;
      tail.append(buffer.data(), n);
      if (tail.size() > 4096) {
        tail.erase(0, tail.size() - 4096);
      }
    }
  }

  TEST(send_udp, full_socket_wait_is_bounded_and_counted) {
    auto full = make_full_socket();
    const auto loopback = ip::make_address("127.0.0.1");
    const auto dropped = platf::send_udp_dropped();

    const auto start = std::chrono::steady_clock::now();
    send_text(full.sender.get(), loopback, 9, loopback, "never sent", 300ms);
    const auto waited = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(platf::send_udp_dropped(), dropped + 1);
    EXPECT_GE(waited, 290ms);
    EXPECT_LT(waited, 30s);
  }

  TEST(send_udp, full_socket_is_waited_on_until_it_drains) {
    auto full = make_full_socket();
    const auto loopback = ip::make_address("127.0.0.1");
    const auto dropped = platf::send_udp_dropped();
    const std::string header = "HDR";
    const std::string payload = "the datagram after the backlog";
    const auto expected_total = full.queued + header.size() + payload.size();

    // The peer starts reading a little later and reads everything.
    std::string tail;
    std::size_t total = 0;
    std::thread drainer {[&] {
      std::this_thread::sleep_for(100ms);
      drain_peer(full, expected_total, total, tail);
    }};

    platf::send_udp({bytes_of(header), header.size(), bytes_of(payload), payload.size(), full.sender.get(), loopback, 9, loopback}, 30s);
    drainer.join();

    EXPECT_EQ(platf::send_udp_dropped(), dropped);
    EXPECT_EQ(total, expected_total);
    ASSERT_GE(tail.size(), header.size() + payload.size());
    EXPECT_EQ(tail.substr(tail.size() - header.size() - payload.size()), header + payload);
  }

  // A signal that ends the wait for room early is not the end of the bound:
  // the sender waits again for what is left and the datagram goes out.
  TEST(send_udp, interrupted_wait_goes_on_until_the_socket_drains) {
    struct sigaction quiet {};
    quiet.sa_handler = [](int) {};
    sigemptyset(&quiet.sa_mask);
    quiet.sa_flags = 0;  // no restart: poll returns EINTR
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGUSR1, &quiet, &saved), 0);

    auto full = make_full_socket();
    const auto loopback = ip::make_address("127.0.0.1");
    const auto dropped = platf::send_udp_dropped();
    const std::string payload = "sent after a signal";
    const auto expected_total = full.queued + payload.size();

    const pthread_t sender = pthread_self();
    std::atomic<bool> sent {false};
    std::size_t total = 0;
    std::string tail;
    std::thread helper {[&] {
      // Interrupt the wait a few times, then read everything.
      for (int i = 0; i < 3 && !sent; ++i) {
        std::this_thread::sleep_for(50ms);
        pthread_kill(sender, SIGUSR1);
      }
      std::this_thread::sleep_for(50ms);
      drain_peer(full, expected_total, total, tail);
    }};
    platf::send_udp({nullptr, 0, bytes_of(payload), payload.size(), full.sender.get(), loopback, 9, loopback}, 30s);
    sent = true;
    helper.join();
    sigaction(SIGUSR1, &saved, nullptr);

    EXPECT_EQ(platf::send_udp_dropped(), dropped);
    EXPECT_EQ(total, expected_total);
    ASSERT_GE(tail.size(), payload.size());
    EXPECT_EQ(tail.substr(tail.size() - payload.size()), payload);
  }

  // QoS marking as a receiver sees it.

  struct qos_case_t {
    const char *label;
    const char *sender_bind;
    const char *receiver;
    const char *peer;  // address the sender targets
    platf::stream_traffic_e traffic;
    int tos;
    int priority;
    int level;  // option that must carry the mark on the sender
    int name;
  };

  void PrintTo(const qos_case_t &c, std::ostream *os) {
    *os << c.label;
  }

  class qos_marking: public ::testing::TestWithParam<qos_case_t> {};

  TEST_P(qos_marking, receiver_sees_the_traffic_class) {
    const auto &c = GetParam();
    auto receiver = udp_receiver(c.receiver);
    auto sender = bound_udp(c.sender_bind, true);
    const auto port = local_port(receiver.get());
    const auto peer = ip::make_address(c.peer);
    const auto source = ip::make_address(c.receiver);

    {
      auto qos = platf::enable_socket_qos(sender.get(), peer, c.traffic, true);
      ASSERT_TRUE(qos);
      EXPECT_EQ(get_int_option(sender.get(), c.level, c.name), c.tos);
      EXPECT_EQ(get_int_option(sender.get(), SOL_SOCKET, SO_PRIORITY), c.priority);

      send_text(sender.get(), peer, port, source, "marked");
      auto got = receive(receiver.get());
      ASSERT_TRUE(got);
      EXPECT_EQ(got->bytes, "marked");
      ASSERT_TRUE(got->tos);
      EXPECT_EQ(*got->tos, c.tos);
    }

    // The options are back at their defaults once the object is gone.
    EXPECT_EQ(get_int_option(sender.get(), c.level, c.name), 0);
    EXPECT_EQ(get_int_option(sender.get(), SOL_SOCKET, SO_PRIORITY), 0);
    send_text(sender.get(), peer, port, source, "plain");
    auto got = receive(receiver.get());
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->tos);
    EXPECT_EQ(*got->tos, 0);
  }

  INSTANTIATE_TEST_SUITE_P(
    table,
    qos_marking,
    ::testing::Values(
      qos_case_t {"ipv4_video", "127.0.0.1", "127.0.0.1", "127.0.0.1", platf::stream_traffic_e::video, 0xA0, 5, IPPROTO_IP, IP_TOS},
      qos_case_t {"ipv4_audio", "127.0.0.1", "127.0.0.1", "127.0.0.1", platf::stream_traffic_e::audio, 0xC0, 6, IPPROTO_IP, IP_TOS},
      qos_case_t {"ipv6_video", "::1", "::1", "::1", platf::stream_traffic_e::video, 0xA0, 5, IPPROTO_IPV6, IPV6_TCLASS},
      qos_case_t {"ipv6_audio", "::1", "::1", "::1", platf::stream_traffic_e::audio, 0xC0, 6, IPPROTO_IPV6, IPV6_TCLASS},
      // An IPv4-mapped peer on an IPv6 socket gets IPv4 headers: IP_TOS.
      qos_case_t {"mapped_video", "::", "127.0.0.1", "::ffff:127.0.0.1", platf::stream_traffic_e::video, 0xA0, 5, IPPROTO_IP, IP_TOS},
      qos_case_t {"mapped_audio", "::", "127.0.0.1", "::ffff:127.0.0.1", platf::stream_traffic_e::audio, 0xC0, 6, IPPROTO_IP, IP_TOS}
    ),
    [](const auto &info) {
      return std::string {info.param.label};
    }
  );

  TEST(enable_socket_qos, mapped_peer_leaves_the_ipv6_traffic_class_alone) {
    auto sender = bound_udp("::", true);
    auto qos = platf::enable_socket_qos(sender.get(), ip::make_address("::ffff:192.0.2.1"), platf::stream_traffic_e::video, true);
    EXPECT_EQ(get_int_option(sender.get(), IPPROTO_IP, IP_TOS), 0xA0);
    EXPECT_EQ(get_int_option(sender.get(), IPPROTO_IPV6, IPV6_TCLASS), 0);
  }

  TEST(enable_socket_qos, flag_off_sets_only_the_priority) {
    for (const auto traffic : {platf::stream_traffic_e::audio, platf::stream_traffic_e::video}) {
      auto sender = bound_udp("127.0.0.1");
      {
        auto qos = platf::enable_socket_qos(sender.get(), ip::make_address("127.0.0.1"), traffic, false);
        EXPECT_EQ(get_int_option(sender.get(), IPPROTO_IP, IP_TOS), 0);
        EXPECT_EQ(get_int_option(sender.get(), SOL_SOCKET, SO_PRIORITY), traffic == platf::stream_traffic_e::audio ? 6 : 5);
      }
      EXPECT_EQ(get_int_option(sender.get(), SOL_SOCKET, SO_PRIORITY), 0);
    }
  }

  TEST(enable_socket_qos, shared_socket_keeps_its_marks_until_the_last_holder_goes) {
    auto video = bound_udp("127.0.0.1");
    auto audio = bound_udp("127.0.0.1");
    const auto peer = ip::make_address("127.0.0.1");

    // Two sessions on the shared sockets; the second does not mark the class.
    auto video_1 = platf::enable_socket_qos(video.get(), peer, platf::stream_traffic_e::video, true);
    auto audio_1 = platf::enable_socket_qos(audio.get(), peer, platf::stream_traffic_e::audio, true);
    auto video_2 = platf::enable_socket_qos(video.get(), peer, platf::stream_traffic_e::video, false);
    auto audio_2 = platf::enable_socket_qos(audio.get(), peer, platf::stream_traffic_e::audio, false);

    video_1.reset();
    audio_1.reset();
    EXPECT_EQ(get_int_option(video.get(), IPPROTO_IP, IP_TOS), 0xA0);
    EXPECT_EQ(get_int_option(audio.get(), IPPROTO_IP, IP_TOS), 0xC0);
    EXPECT_EQ(get_int_option(video.get(), SOL_SOCKET, SO_PRIORITY), 5);
    EXPECT_EQ(get_int_option(audio.get(), SOL_SOCKET, SO_PRIORITY), 6);

    // Each socket is put back when its own last holder goes, whatever the
    // order across sockets, including the class the remaining holder never set.
    video_2.reset();
    EXPECT_EQ(get_int_option(video.get(), IPPROTO_IP, IP_TOS), 0);
    EXPECT_EQ(get_int_option(video.get(), SOL_SOCKET, SO_PRIORITY), 0);
    EXPECT_EQ(get_int_option(audio.get(), IPPROTO_IP, IP_TOS), 0xC0);
    audio_2.reset();
    EXPECT_EQ(get_int_option(audio.get(), IPPROTO_IP, IP_TOS), 0);
    EXPECT_EQ(get_int_option(audio.get(), SOL_SOCKET, SO_PRIORITY), 0);
  }

  TEST(enable_socket_qos, failures_still_give_a_lifetime_object) {
    // Not a socket: both options fail.
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    fd_t read_end {pipe_ends[0]};
    fd_t write_end {pipe_ends[1]};
    auto none = platf::enable_socket_qos(read_end.get(), ip::make_address("127.0.0.1"), platf::stream_traffic_e::video, true);
    EXPECT_TRUE(none);
    none.reset();

    // An IPv4 socket cannot take an IPv6 traffic class; the priority still
    // applies and is put back.
    auto sender = bound_udp("127.0.0.1");
    {
      auto qos = platf::enable_socket_qos(sender.get(), ip::make_address("::1"), platf::stream_traffic_e::audio, true);
      ASSERT_TRUE(qos);
      EXPECT_EQ(get_int_option(sender.get(), IPPROTO_IP, IP_TOS), 0);
      EXPECT_EQ(get_int_option(sender.get(), SOL_SOCKET, SO_PRIORITY), 6);
    }
    EXPECT_EQ(get_int_option(sender.get(), SOL_SOCKET, SO_PRIORITY), 0);
  }

}  // namespace
