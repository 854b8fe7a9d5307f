// A small HTTPS server on loopback for the update check's tests: a test CA
// and a server certificate made with the openssl command, canned replies,
// and a record of the requests it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace integration_test {

  // A CA and a server certificate for 127.0.0.1 signed by it; `other_ca` is
  // a second CA that signed nothing here.
  struct test_pki_t {
    explicit test_pki_t(const std::string &dir): dir_ {dir} {
      const auto run = [&](const std::vector<std::string> &argv) {
        auto r = test_support::run_process(argv, {{}, {}, {}, std::chrono::seconds {60}, dir_});
        ok = ok && r.exit_code == 0;
      };
      for (const char *ca : {"ca", "other_ca"}) {
        run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", std::string {ca} + ".key", "-out",
             std::string {ca} + ".pem", "-days", "2", "-subj", std::string {"/CN=Test "} + ca});
      }
      run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1"});
      test_support::run_process({"sh", "-c", "printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\n' > san.ext"}, {{}, {}, {}, std::chrono::seconds {5}, dir_});
      run({"openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem",
           "-days", "2", "-extfile", "san.ext"});
    }

    std::string ca() const { return dir_ + "/ca.pem"; }
    std::string other_ca() const { return dir_ + "/other_ca.pem"; }
    std::string cert() const { return dir_ + "/server.pem"; }
    std::string key() const { return dir_ + "/server.key"; }

    bool ok = true;

  private:
    std::string dir_;
  };

  struct reply_t {
    int status = 200;
    std::string body;
    bool silent = false;  // accept, read the request, answer nothing
  };

  class https_server_t {
  public:
    https_server_t(const test_pki_t &pki) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate_chain_file(ctx_, pki.cert().c_str());
      SSL_CTX_use_PrivateKey_file(ctx_, pki.key().c_str(), SSL_FILETYPE_PEM);
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr {};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
      ::listen(fd_, 32);
      socklen_t len = sizeof(addr);
      ::getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
      port_ = ntohs(addr.sin_port);
      ::pipe(wake_);
      thread_ = std::thread {[this] {
        serve();
      }};
    }

    ~https_server_t() {
      {
        std::lock_guard lk {mutex_};
        held_ = false;
      }
      cv_.notify_all();
      ::write(wake_[1], "x", 1);
      thread_.join();
      ::close(fd_);
      ::close(wake_[0]);
      ::close(wake_[1]);
      SSL_CTX_free(ctx_);
    }

    std::uint16_t port() const { return port_; }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    void set_reply(reply_t r) {
      std::lock_guard lk {mutex_};
      reply_ = std::move(r);
    }

    // While held, a request is read but not answered until release().
    void hold() {
      std::lock_guard lk {mutex_};
      held_ = true;
    }

    void release() {
      {
        std::lock_guard lk {mutex_};
        held_ = false;
      }
      cv_.notify_all();
    }

    std::vector<std::string> requests() {
      std::lock_guard lk {mutex_};
      return requests_;
    }

  private:
    void serve() {
      while (true) {
        pollfd fds[2] {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, 20000) <= 0 || (fds[1].revents & POLLIN)) {
          return;
        }
        const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
          continue;
        }
        timeval tv {5, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
          answer(ssl);
        }
        SSL_free(ssl);
        ::close(client);
      }
    }

    void answer(SSL *ssl) {
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const int n = SSL_read(ssl, buffer, sizeof(buffer));
        if (n <= 0) {
          return;
        }
        request.append(buffer, static_cast<std::size_t>(n));
      }
      reply_t r;
      {
        std::unique_lock lk {mutex_};
        requests_.push_back(request);
        cv_.wait_for(lk, std::chrono::seconds {20}, [this] {
          return !held_;
        });
        r = reply_;
      }
      if (r.silent) {
        // Nothing comes back; the client's own time-out ends the wait.
        pollfd p {wake_[0], POLLIN, 0};
        ::poll(&p, 1, 10000);
        return;
      }
      const std::string head = "HTTP/1.1 " + std::to_string(r.status) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
      const std::string all = head + r.body;
      SSL_write(ssl, all.data(), static_cast<int>(all.size()));
      SSL_shutdown(ssl);
    }

    SSL_CTX *ctx_ = nullptr;
    int fd_ = -1;
    int wake_[2] {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    reply_t reply_;  // guarded by mutex_
    bool held_ = false;  // guarded by mutex_
    std::vector<std::string> requests_;  // guarded by mutex_
  };

}  // namespace integration_test
