// Ports for the tests: bind and connect probes, and the choice of a base port.
#include "support/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_support {

  namespace {
    // An IPv4 socket of `type` that no child started meanwhile inherits.
    class probe_socket_t {
    public:
      explicit probe_socket_t(int type): fd {::socket(AF_INET, type | SOCK_CLOEXEC, 0)} {}
      ~probe_socket_t() {
        if (fd >= 0) {
          ::close(fd);
        }
      }
      probe_socket_t(const probe_socket_t &) = delete;
      probe_socket_t &operator=(const probe_socket_t &) = delete;
      const int fd;
    };

    sockaddr_in ipv4(std::uint32_t address, std::uint16_t port) {
      sockaddr_in a {};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(address);
      return a;
    }
  }  // namespace

  bool port_free(int type, std::uint16_t port) {
    const probe_socket_t probe {type};
    const auto a = ipv4(INADDR_ANY, port);
    return probe.fd >= 0 && ::bind(probe.fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0;
  }

  bool tcp_port_listening(std::uint16_t port) {
    const probe_socket_t probe {SOCK_STREAM};
    const auto a = ipv4(INADDR_LOOPBACK, port);
    return probe.fd >= 0 && ::connect(probe.fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0;
  }

  bool tcp_port_listening(std::uint16_t port, const std::string &address) {
    const probe_socket_t probe {SOCK_STREAM};
    auto a = ipv4(INADDR_ANY, port);
    return probe.fd >= 0 && ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
           ::connect(probe.fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0;
  }

  port_holder_t::port_holder_t(std::uint16_t port):
      fd_ {::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)} {
    const auto a = ipv4(INADDR_LOOPBACK, port);
    // Connections an earlier test closed on this port may linger in
    // TIME_WAIT (the base ports are reused); they must not stop the hold,
    // and a listener still keeps every other bind out.
    const int on = 1;
    ok_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
          ::bind(fd_, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0 && ::listen(fd_, 4) == 0;
  }

  port_holder_t::~port_holder_t() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }

  namespace {
    // Ports for hosts come in blocks of 32 between 20000 and 32000, below
    // the kernel's ephemeral range (32768 up) that outgoing connections take
    // from. A test process owns a block while it holds a write lock on the
    // block's byte of one shared lock file (an open-file-description lock:
    // the kernel drops it when the process ends, however it ends), so two
    // test processes running at once never pick the same ports, and no
    // window is left between choosing a port and the host binding it.
    constexpr int first_block_port = 20000;
    constexpr int block_size = 32;
    constexpr int block_count = (32000 - first_block_port) / block_size;
    constexpr int below_base = 5;  // the span base-5 .. base+21 a host uses
    constexpr int above_base = 21;
    // Blocks one process takes before it reuses its own (whole test programs
    // run in one process start hundreds of hosts one after another).
    constexpr std::size_t blocks_per_process = 8;
    constexpr const char *lock_path = "/tmp/quillmere-test-ports.lock";

    std::uint16_t block_base(int block) {
      return static_cast<std::uint16_t>(first_block_port + block * block_size + below_base);
    }

    // As the host's listeners bind (address reuse on): connections that an
    // earlier host of this process closed and that now wait out TIME_WAIT
    // do not keep the port, a listener does.
    bool listener_port_free(std::uint16_t port) {
      const probe_socket_t probe {SOCK_STREAM};
      const int on = 1;
      const auto a = ipv4(INADDR_ANY, port);
      return probe.fd >= 0 && ::setsockopt(probe.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
             ::bind(probe.fd, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) == 0;
    }

    bool span_free(std::uint16_t base) {
      for (int offset = -below_base; offset <= above_base; ++offset) {
        const auto port = static_cast<std::uint16_t>(base + offset);
        if (!listener_port_free(port) || !port_free(SOCK_DGRAM, port)) {
          return false;
        }
      }
      return true;
    }

    class port_blocks_t {
    public:
      port_blocks_t() {
        fd_ = ::open(lock_path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd_ >= 0) {
          // Other users' test runs share the file whatever their umask.
          ::fchmod(fd_, 0666);
        }
      }

      std::uint16_t take() {
        std::lock_guard lock {mutex_};
        if (fd_ < 0) {
          throw std::runtime_error {std::string {"no free base port: cannot open "} + lock_path + ": " + std::strerror(errno)};
        }
        if (held_.size() < blocks_per_process) {
          const int start = std::uniform_int_distribution<int> {0, block_count - 1}(rng_);
          for (int i = 0; i < block_count; ++i) {
            const int block = (start + i) % block_count;
            if (lock_block(block, F_WRLCK)) {
              if (span_free(block_base(block))) {
                held_.push_back(block);
                return block_base(block);
              }
              lock_block(block, F_UNLCK);
            }
          }
        }
        // The blocks this process holds, in turn, the first whose ports its
        // earlier hosts have given back.
        for (std::size_t i = 0; i < held_.size(); ++i) {
          const int block = held_[next_reuse_++ % held_.size()];
          if (span_free(block_base(block))) {
            return block_base(block);
          }
        }
        throw std::runtime_error {"no free base port"};
      }

    private:
      bool lock_block(int block, short type) {
        struct flock range {};
        range.l_type = type;
        range.l_whence = SEEK_SET;
        range.l_start = block;
        range.l_len = 1;
        return ::fcntl(fd_, F_OFD_SETLK, &range) == 0;
      }

      std::mutex mutex_;
      int fd_ = -1;  // never closed: the locks last as long as the process
      std::vector<int> held_;  // guarded by mutex_
      std::size_t next_reuse_ = 0;  // guarded by mutex_
      std::mt19937 rng_ {std::random_device {}()};  // guarded by mutex_
    };
  }  // namespace

  std::uint16_t free_base_port() {
    static port_blocks_t blocks;
    return blocks.take();
  }

}  // namespace test_support
