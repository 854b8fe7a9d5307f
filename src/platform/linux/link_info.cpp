// Link speed towards a peer, from the routing choice of a connected UDP
// socket and the interface's sysfs entries.
#include "platform/linux/link_info.h"

#include <arpa/inet.h>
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
    // Parses an IPv4 or IPv6 text (an IPv4-mapped IPv6 text stays IPv6).
    bool parse_address(const std::string &text, sockaddr_storage &out, socklen_t &len) {
      std::memset(&out, 0, sizeof(out));
      auto *v4 = reinterpret_cast<sockaddr_in *>(&out);
      if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        len = sizeof(sockaddr_in);
        return true;
      }
      auto *v6 = reinterpret_cast<sockaddr_in6 *>(&out);
      if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        len = sizeof(sockaddr_in6);
        return true;
      }
      return false;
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
        return std::memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                           &reinterpret_cast<const sockaddr_in6 *>(&b)->sin6_addr, sizeof(in6_addr)) == 0;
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

  std::uint64_t link_info_for_peer(const std::string &local_address, const std::string &peer_address, link_info_t *out) {
    if (out) {
      *out = {};
    }
    sockaddr_storage local {}, peer {};
    socklen_t local_len = 0, peer_len = 0;
    if (!parse_address(local_address, local, local_len) || !parse_address(peer_address, peer, peer_len) ||
        local.ss_family != peer.ss_family) {
      return 0;
    }
    // Connecting a UDP socket sends nothing; it only asks the kernel which
    // source address (and so which interface) reaches the peer.
    reinterpret_cast<sockaddr_in *>(&peer)->sin_port = htons(9);
    const int fd = ::socket(local.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return 0;
    }
    const fd_guard_t guard {fd};
    sockaddr_storage used {};
    socklen_t used_len = sizeof(used);
    if (::bind(fd, reinterpret_cast<sockaddr *>(&local), local_len) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&peer), peer_len) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&used), &used_len) != 0) {
      return 0;
    }
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0) {
      return 0;
    }
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> owned {list, ::freeifaddrs};
    for (auto *entry = list; entry != nullptr; entry = entry->ifa_next) {
      if (same_address(entry->ifa_addr, used) && entry->ifa_name != nullptr) {
        const std::string name {entry->ifa_name};
        const auto speed = detail::link_speed_from_sysfs("/sys/class/net/" + name);
        if (out) {
          *out = {name, speed};
        }
        return speed;
      }
    }
    return 0;
  }

}  // namespace platf
