// Raw ENet 1.3 datagrams for the tests, written from the protocol's wire
// format (big-endian fields, 4-byte command headers), and a loopback UDP
// socket that sends and reads them. Lets a test say exactly which bytes reach
// the host: duplicates, bad fields, other sender addresses.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support::enet_wire {

  using bytes_t = std::vector<std::uint8_t>;

  inline void put16(bytes_t &out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }

  inline void put32(bytes_t &out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v >> 16));
    put16(out, static_cast<std::uint16_t>(v));
  }

  inline std::uint16_t get16(const bytes_t &in, std::size_t at) {
    return static_cast<std::uint16_t>((in.at(at) << 8) | in.at(at + 1));
  }

  inline std::uint32_t get32(const bytes_t &in, std::size_t at) {
    return (static_cast<std::uint32_t>(get16(in, at)) << 16) | get16(in, at + 2);
  }

  // Datagram header: peer id (4095 = none), session bits, optional sent time.
  inline bytes_t header(std::uint16_t peer_id, std::uint8_t session, std::optional<std::uint16_t> sent_time) {
    bytes_t out;
    std::uint16_t word = static_cast<std::uint16_t>(peer_id | (session << 12));
    if (sent_time) {
      word |= 0x8000;
    }
    put16(out, word);
    if (sent_time) {
      put16(out, *sent_time);
    }
    return out;
  }

  inline void command_header(bytes_t &out, std::uint8_t command, std::uint8_t channel, std::uint16_t seq) {
    out.push_back(command);
    out.push_back(channel);
    put16(out, seq);
  }

  struct connect_t {
    std::uint16_t outgoing_peer_id = 0;
    std::uint8_t incoming_session = 0xFF;
    std::uint8_t outgoing_session = 0xFF;
    std::uint32_t mtu = 1400;
    std::uint32_t window = 65536;
    std::uint32_t channels = 2;
    std::uint32_t incoming_bandwidth = 0;
    std::uint32_t connect_id = 0x11223344;
    std::uint32_t data = 0;
  };

  inline void connect(bytes_t &out, const connect_t &c, std::uint16_t seq = 1) {
    command_header(out, 0x82, 0xFF, seq);
    put16(out, c.outgoing_peer_id);
    out.push_back(c.incoming_session);
    out.push_back(c.outgoing_session);
    put32(out, c.mtu);
    put32(out, c.window);
    put32(out, c.channels);
    put32(out, c.incoming_bandwidth);
    put32(out, 0);
    put32(out, 5000);
    put32(out, 2);
    put32(out, 2);
    put32(out, c.connect_id);
    put32(out, c.data);
  }

  inline void ack(bytes_t &out, std::uint8_t channel, std::uint16_t seq, std::uint16_t sent_time) {
    command_header(out, 0x01, channel, seq);
    put16(out, seq);
    put16(out, sent_time);
  }

  inline void reliable(bytes_t &out, std::uint8_t channel, std::uint16_t seq, const bytes_t &payload) {
    command_header(out, 0x86, channel, seq);
    put16(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
  }

  inline void unreliable(bytes_t &out, std::uint8_t channel, std::uint16_t seq, std::uint16_t unreliable_seq, const bytes_t &payload) {
    command_header(out, 0x07, channel, seq);
    put16(out, unreliable_seq);
    put16(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
  }

  inline void unsequenced(bytes_t &out, std::uint8_t channel, std::uint16_t group, const bytes_t &payload) {
    command_header(out, 0x49, channel, 0);
    put16(out, group);
    put16(out, static_cast<std::uint16_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
  }

  struct fragment_t {
    std::uint8_t channel = 0;
    std::uint16_t seq = 1;
    std::uint16_t start = 1;
    std::uint32_t count = 1;
    std::uint32_t number = 0;
    std::uint32_t total = 0;
    std::uint32_t offset = 0;
    std::optional<std::uint16_t> data_length;  // defaults to the payload size
  };

  inline void fragment(bytes_t &out, const fragment_t &f, const bytes_t &payload) {
    command_header(out, 0x88, f.channel, f.seq);
    put16(out, f.start);
    put16(out, f.data_length.value_or(static_cast<std::uint16_t>(payload.size())));
    put32(out, f.count);
    put32(out, f.number);
    put32(out, f.total);
    put32(out, f.offset);
    out.insert(out.end(), payload.begin(), payload.end());
  }

  inline void disconnect(bytes_t &out, std::uint16_t seq, std::uint32_t data, bool acknowledge) {
    command_header(out, acknowledge ? 0x84 : 0x44, 0xFF, seq);
    put32(out, data);
  }

  inline void ping(bytes_t &out, std::uint16_t seq) {
    command_header(out, 0x85, 0xFF, seq);
  }

  // One command of a received datagram.
  struct command_t {
    std::uint8_t command = 0;  // with its flags
    std::uint8_t channel = 0;
    std::uint16_t seq = 0;
    bytes_t fields;  // the bytes after the 4-byte header, up to the command size
    bytes_t payload;  // data commands only

    std::uint8_t number() const { return command & 0x0F; }
  };

  struct datagram_t {
    std::uint16_t peer_id = 0;
    std::uint8_t session = 0;
    std::optional<std::uint16_t> sent_time;
    std::vector<command_t> commands;
    std::chrono::steady_clock::time_point when;  // when the test read it
    // When the kernel received it (SO_TIMESTAMPNS): a reader slowed by load
    // does not move it.
    std::chrono::system_clock::time_point arrived;
    int tos = -1;  // the IP TOS byte when the socket asked for it
  };

  inline std::size_t command_size(std::uint8_t number) {
    static constexpr std::size_t sizes[16] {0, 8, 48, 44, 8, 4, 6, 8, 24, 8, 12, 16, 24, 0, 0, 0};
    return sizes[number & 0x0F];
  }

  inline datagram_t parse(const bytes_t &in) {
    datagram_t out;
    std::uint16_t word = get16(in, 0);
    out.peer_id = word & 0x0FFF;
    out.session = (word >> 12) & 3;
    std::size_t at = 2;
    if (word & 0x8000) {
      out.sent_time = get16(in, 2);
      at = 4;
    }
    while (at + 4 <= in.size()) {
      command_t c;
      c.command = in[at];
      c.channel = in[at + 1];
      c.seq = get16(in, at + 2);
      std::size_t size = command_size(c.command);
      if (size == 0 || at + size > in.size()) {
        throw std::runtime_error("malformed datagram from the host");
      }
      c.fields.assign(in.begin() + at + 4, in.begin() + at + size);
      at += size;
      std::size_t data_length = 0;
      switch (c.number()) {
        case 6:
          data_length = get16(c.fields, 0);
          break;
        case 7:
        case 9:
        case 8:
        case 12:
          data_length = get16(c.fields, 2);
          break;
        default:
          break;
      }
      if (at + data_length > in.size()) {
        throw std::runtime_error("data past the datagram from the host");
      }
      c.payload.assign(in.begin() + at, in.begin() + at + data_length);
      at += data_length;
      out.commands.push_back(std::move(c));
    }
    return out;
  }

  // A UDP socket on a loopback address that talks raw ENet to the host.
  class raw_socket_t {
  public:
    explicit raw_socket_t(const char *ip = "127.0.0.1", bool v6 = false) {
      family_ = v6 ? AF_INET6 : AF_INET;
      fd_ = socket(family_, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      int one = 1;
      setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof(one));
      if (!v6) {
        setsockopt(fd_, IPPROTO_IP, IP_RECVTOS, &one, sizeof(one));
        sockaddr_in a {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &a.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
          throw std::runtime_error("raw socket bind");
        }
      } else {
        setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVTCLASS, &one, sizeof(one));
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &a.sin6_addr);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
          throw std::runtime_error("raw socket bind");
        }
      }
    }

    ~raw_socket_t() { close(fd_); }
    raw_socket_t(const raw_socket_t &) = delete;
    raw_socket_t &operator=(const raw_socket_t &) = delete;

    std::uint16_t port() const {
      sockaddr_storage a {};
      socklen_t length = sizeof(a);
      getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &length);
      return family_ == AF_INET ? ntohs(reinterpret_cast<sockaddr_in &>(a).sin_port) : ntohs(reinterpret_cast<sockaddr_in6 &>(a).sin6_port);
    }

    void send_to(const char *ip, std::uint16_t port, const bytes_t &bytes) {
      if (family_ == AF_INET) {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        inet_pton(AF_INET, ip, &a.sin_addr);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
      } else {
        sockaddr_in6 a {};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        inet_pton(AF_INET6, ip, &a.sin6_addr);
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
      }
    }

    // Every datagram waiting now (after waiting up to `wait` for the first).
    std::vector<std::pair<datagram_t, std::string>> receive(std::chrono::milliseconds wait = std::chrono::milliseconds {0}) {
      std::vector<std::pair<datagram_t, std::string>> out;
      pollfd p {fd_, POLLIN, 0};
      if (wait.count() > 0) {
        poll(&p, 1, static_cast<int>(wait.count()));
      }
      for (;;) {
        bytes_t buffer(65536);
        sockaddr_storage from {};
        iovec v {buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[256];
        msghdr m {};
        m.msg_name = &from;
        m.msg_namelen = sizeof(from);
        m.msg_iov = &v;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        ssize_t n = recvmsg(fd_, &m, 0);
        if (n < 0) {
          break;
        }
        buffer.resize(static_cast<std::size_t>(n));
        auto datagram = parse(buffer);
        datagram.when = std::chrono::steady_clock::now();
        for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
          if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts {};
            std::memcpy(&ts, CMSG_DATA(c), sizeof(ts));
            datagram.arrived = std::chrono::system_clock::time_point {std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds {ts.tv_sec} + std::chrono::nanoseconds {ts.tv_nsec})};
          }
          if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TOS) || (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_TCLASS)) {
            datagram.tos = c->cmsg_level == IPPROTO_IP ? *reinterpret_cast<unsigned char *>(CMSG_DATA(c)) : *reinterpret_cast<int *>(CMSG_DATA(c));
          }
        }
        char text[INET6_ADDRSTRLEN] {};
        if (from.ss_family == AF_INET) {
          inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in &>(from).sin_addr, text, sizeof(text));
        } else {
          inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 &>(from).sin6_addr, text, sizeof(text));
        }
        out.emplace_back(std::move(datagram), text);
      }
      return out;
    }

  private:
    int fd_ = -1;
    int family_ = AF_INET;
  };

}  // namespace test_support::enet_wire
