// Link speed towards a peer, from the routing choice of a connected UDP
// socket and the interface's sysfs entries.
#include "platform/linux/link_info.h"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <net/if.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace platf {

  namespace {
    namespace ip = boost::asio::ip;

    ip::address unmapped(const ip::address &a) {
      if (a.is_v6() && a.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, a.to_v6());
      }
      return a;
    }

    // The socket address of `a` at `port`; its length.
    socklen_t to_sockaddr(const ip::address &a, std::uint16_t port, sockaddr_storage &out) {
      std::memset(&out, 0, sizeof(out));
      if (a.is_v4()) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        const auto bytes = a.to_v4().to_bytes();
        std::memcpy(&v4->sin_addr, bytes.data(), bytes.size());
        return sizeof(sockaddr_in);
      }
      auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      const auto bytes = a.to_v6().to_bytes();
      std::memcpy(&v6->sin6_addr, bytes.data(), bytes.size());
      v6->sin6_scope_id = a.to_v6().scope_id();
      return sizeof(sockaddr_in6);
    }

    bool same_address(const sockaddr *a, const sockaddr_storage &b) {
      if (a == nullptr || a->sa_family != b.ss_family) {
        return false;
      }
      if (a->sa_family == AF_INET) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in *>(a)->sin_addr, &reinterpret_cast<const sockaddr_in *>(&b)->sin_addr,
                           sizeof(in_addr)) == 0;
      }
      if (a->sa_family == AF_INET6) {
        const auto *x = reinterpret_cast<const sockaddr_in6 *>(a);
        const auto *y = reinterpret_cast<const sockaddr_in6 *>(&b);
        return std::memcmp(&x->sin6_addr, &y->sin6_addr, sizeof(in6_addr)) == 0 &&
               (x->sin6_scope_id == y->sin6_scope_id || x->sin6_scope_id == 0 || y->sin6_scope_id == 0);
      }
      return false;
    }

    struct fd_guard_t {
      int fd;
      ~fd_guard_t() { ::close(fd); }
    };

    std::string first_line(const std::filesystem::path &file) {
      std::ifstream in {file};
      std::string line;
      std::getline(in, line);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) {
        line.pop_back();
      }
      return line;
    }
  }  // namespace

  namespace detail {
    std::uint64_t link_speed_from_sysfs(const std::string &interface_dir) {
      namespace fs = std::filesystem;
      const fs::path dir {interface_dir};
      std::error_code ec;
      if (!fs::exists(dir / "device", ec) || fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) {
        return 0;
      }
      if (first_line(dir / "type") != "1" || first_line(dir / "duplex") != "full") {
        return 0;
      }
      const auto speed_text = first_line(dir / "speed");
      if (speed_text.empty() || speed_text.size() > 6 || speed_text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
      }
      const auto mbps = std::stoull(speed_text);
      if (mbps < 1 || mbps > 400000) {
        return 0;
      }
      return mbps * 1000000ULL;
    }
  }  // namespace detail

  std::uint64_t link_info_for_peer(const ip::address &local_in, const ip::address &peer_in, link_info_t *out) {
    if (out) {
      *out = {};
    }
    const auto local = unmapped(local_in);
    const auto peer = unmapped(peer_in);
    if (local.is_v4() != peer.is_v4()) {
      return 0;
    }
    const int family = local.is_v4() ? AF_INET : AF_INET6;
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return 0;
    }
    const fd_guard_t guard {fd};
    sockaddr_storage address {};
    if (!local.is_unspecified()) {
      const auto len = to_sockaddr(local, 0, address);
      if (::bind(fd, reinterpret_cast<sockaddr *>(&address), len) != 0) {
        return 0;
      }
    }
    // Connecting a UDP socket sends nothing; it only asks the kernel which
    // source address (and so which interface) reaches the peer.
    const auto peer_len = to_sockaddr(peer, 9, address);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), peer_len) != 0) {
      return 0;
    }
    sockaddr_storage used {};
    socklen_t used_len = sizeof(used);
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&used), &used_len) != 0) {
      return 0;
    }
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0 || list == nullptr) {
      return 0;
    }
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> owned {list, ::freeifaddrs};
    for (auto *entry = list; entry != nullptr; entry = entry->ifa_next) {
      const auto flags = entry->ifa_flags;
      if (!same_address(entry->ifa_addr, used) || !(flags & IFF_UP) || !(flags & IFF_RUNNING) || (flags & IFF_LOOPBACK) ||
          entry->ifa_name == nullptr) {
        continue;
      }
      const std::string name {entry->ifa_name};
      const auto speed = detail::link_speed_from_sysfs("/sys/class/net/" + name);
      if (out) {
        out->if_index = static_cast<std::int32_t>(::if_nametoindex(name.c_str()));
        out->if_name = name;
        out->link_bps = speed;
      }
      return speed;
    }
    return 0;
  }

}  // namespace platf
