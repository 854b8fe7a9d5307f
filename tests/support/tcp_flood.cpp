// The bounded connection flood of the hostile-load tests.
#include "support/tcp_flood.h"

#include "support/loopback_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <cerrno>

namespace test_support {

  namespace {

    // A connection from `source` to 127.0.0.1:port, connected and
    // non-blocking; -1 on failure.
    int open_from(const std::string &source, std::uint16_t port, const std::string &greeting) {
      const int fd = connect_loopback(port, source.c_str());
      if (fd < 0) {
        return -1;
      }
      if (!greeting.empty()) {
        (void) ::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    }

  }  // namespace

  tcp_flood_t::tcp_flood_t(options_t options):
      options_ {std::move(options)} {
    thread_ = std::thread {[this] {
      run();
    }};
  }

  tcp_flood_t::~tcp_flood_t() {
    stop();
  }

  void tcp_flood_t::stop() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  bool tcp_flood_t::wait_opened(std::size_t count, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (opened_ < count && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds {5});
    }
    return opened_ >= count;
  }

  void tcp_flood_t::run() {
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + options_.limit;
    struct slot_t {
      const std::string *source;
      int fd;
      clock::time_point retry_at;
      bool holding = false;  // closed by the server, kept open here until retry_at
    };
    std::vector<slot_t> slots;
    const auto reopen = [&](slot_t &slot) {
      slot.fd = -1;
      slot.retry_at = clock::now() + options_.reopen_pause;
      if (opened_ >= options_.max_opens || stop_) {
        return;
      }
      slot.fd = open_from(*slot.source, options_.port, options_.greeting);
      if (slot.fd >= 0) {
        ++opened_;
        ++held_;
      }
    };
    for (int round = 0; round < options_.per_source && !stop_; ++round) {
      for (const auto &source : options_.sources) {
        slots.push_back({&source, -1, {}, false});
        reopen(slots.back());
      }
    }
    std::vector<pollfd> fds;
    char sink[4096];
    while (!stop_ && clock::now() < until) {
      fds.clear();
      for (const auto &slot : slots) {
        fds.push_back({slot.holding ? -1 : slot.fd, POLLIN, 0});  // a negative descriptor is skipped
      }
      if (::poll(fds.data(), fds.size(), 10) < 0 && errno != EINTR) {
        break;
      }
      const auto now = clock::now();
      for (std::size_t i = 0; i < slots.size(); ++i) {
        auto &slot = slots[i];
        if (slot.holding) {
          if (now >= slot.retry_at) {
            ::close(slot.fd);
            slot.holding = false;
            --held_;
            reopen(slot);
          }
          continue;
        }
        if (slot.fd < 0) {
          if (now >= slot.retry_at) {
            reopen(slot);
          }
          continue;
        }
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
          continue;
        }
        // What the server says is read and dropped; a closed connection is
        // opened again after a pause.
        const auto got = ::recv(slot.fd, sink, sizeof(sink), 0);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR))) {
          continue;
        }
        ++closed_;
        if (options_.hold_after_close.count() > 0) {
          slot.holding = true;
          slot.retry_at = now + options_.hold_after_close;
          continue;
        }
        ::close(slot.fd);
        slot.fd = -1;
        slot.retry_at = now + options_.reopen_pause;
        --held_;
      }
    }
    for (auto &slot : slots) {
      if (slot.fd >= 0) {
        ::close(slot.fd);
        --held_;
      }
    }
  }

  std::string tls_client_hello() {
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    SSL *ssl = SSL_new(ctx);
    BIO *in = BIO_new(BIO_s_mem());
    BIO *out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    (void) SSL_do_handshake(ssl);  // wants to read: the hello is written
    char *data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string hello {data, static_cast<std::size_t>(size > 0 ? size : 0)};
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return hello;
  }

  bool raise_descriptor_limit(std::size_t count) {
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
      return false;
    }
    if (limit.rlim_cur >= count) {
      return true;
    }
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < count) {
      return false;
    }
    limit.rlim_cur = count;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
  }

}  // namespace test_support
