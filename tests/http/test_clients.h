// Helpers of the server-layer tests: a server running on its own thread, a
// raw TCP client that reads bytes as they come off the wire, certificates made
// at test time and a blocking OpenSSL client.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "http/server.h"
#include "support/loopback_socket.h"
#include "support/test_keys.h"

namespace http_test {

  using namespace std::chrono_literals;
  namespace hs = http::server;

  // Generous bound for anything the tests wait on (2-core machine under load).
  inline constexpr auto wait_limit = 20s;

  // A server listening on 127.0.0.1 (free port), run on a thread of its own.
  class running_server_t {
  public:
    explicit running_server_t(hs::settings_t settings, const std::function<void(hs::server_t &)> &routes = {}) {
      settings.address = "127.0.0.1";
      settings.port = 0;
      server_.emplace(std::move(settings));
      if (routes) {
        routes(*server_);
      }
      listen_error_ = server_->listen();
      if (listen_error_.empty()) {
        thread_ = std::thread([this] {
          run_result_ = server_->run("http-test");
          finished_ = true;
        });
      }
    }

    ~running_server_t() {
      stop_and_join();
    }

    void stop_and_join() {
      if (server_) {
        server_->stop();
      }
      if (thread_.joinable()) {
        thread_.join();
      }
    }

    const std::string &listen_error() const { return listen_error_; }
    std::uint16_t port() const { return server_->port(); }
    hs::server_t &server() { return *server_; }
    bool finished() const { return finished_; }
    const std::string &run_result() const { return run_result_; }

  private:
    std::optional<hs::server_t> server_;
    std::string listen_error_;
    std::string run_result_;
    std::atomic<bool> finished_ {false};
    std::thread thread_;
  };

  // A connected blocking TCP socket with bounded reads.
  class tcp_client_t {
  public:
    // From `source` (a loopback address such as "127.0.0.2") when given.
    explicit tcp_client_t(std::uint16_t port, const char *source = nullptr):
        fd_ {test_support::connect_loopback(port, source)},
        connected_ {fd_ >= 0} {
      timeval tv {10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }

    // To 127.0.0.1 with a receive buffer of about `receive_buffer` bytes, set
    // before the connect so that the window the server sees is that small.
    tcp_client_t(std::uint16_t port, int receive_buffer) {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
      sockaddr_in to {};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<const sockaddr *>(&to), sizeof to) == 0;
      timeval tv {10, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    }

    ~tcp_client_t() {
      if (fd_ >= 0) {
        ::close(fd_);
      }
    }

    tcp_client_t(const tcp_client_t &) = delete;
    tcp_client_t &operator=(const tcp_client_t &) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    bool send(std::string_view bytes) {
      while (!bytes.empty()) {
        auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) {
          return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }

    // Reads until the peer closes (true) or the time is up (false).
    bool read_to_eof(std::string &out, std::chrono::milliseconds limit = wait_limit) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      char buf[65536];
      for (int rounds = 0; rounds < 1'000'000; ++rounds) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          return false;
        }
        pollfd p {fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
          return false;
        }
        auto n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) {
          return true;  // EOF or reset
        }
        out.append(buf, static_cast<std::size_t>(n));
      }
      return false;
    }

    // Reads until out holds at least `size` bytes or the time is up.
    bool read_at_least(std::string &out, std::size_t size, std::chrono::milliseconds limit = wait_limit) {
      auto deadline = std::chrono::steady_clock::now() + limit;
      char buf[65536];
      while (out.size() < size) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          return false;
        }
        pollfd p {fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
          return false;
        }
        auto n = ::recv(fd_, buf, sizeof(buf), 0);
        if (n <= 0) {
          return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
      }
      return true;
    }

    // Reads one reply whose end is given by Content-Length.
    std::string read_reply() {
      std::string out;
      for (int rounds = 0; rounds < 10000; ++rounds) {
        auto end = out.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto pos = out.find("Content-Length: ");
          std::size_t length = pos != std::string::npos && pos < end ? std::stoul(out.substr(pos + 16)) : 0;
          read_at_least(out, end + 4 + length);
          return out;
        }
        if (!read_at_least(out, out.size() + 1)) {
          return out;
        }
      }
      return out;
    }

    // True when the server ends the connection within the limit.
    bool closed_by_peer(std::chrono::milliseconds limit = wait_limit) {
      std::string ignored;
      return read_to_eof(ignored, limit);
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
  };

  // One request on a new connection; returns everything up to EOF.
  inline std::string exchange(std::uint16_t port, std::string_view request) {
    tcp_client_t client {port};
    EXPECT_TRUE(client.connected());
    EXPECT_TRUE(client.send(request));
    std::string out;
    EXPECT_TRUE(client.read_to_eof(out)) << "no EOF; got: " << out;
    return out;
  }

  // ---- certificates ----

  struct key_deleter_t {
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
  };

  struct x509_deleter_t {
    void operator()(X509 *p) const { X509_free(p); }
  };

  using key_t = std::unique_ptr<EVP_PKEY, key_deleter_t>;
  using cert_t = std::unique_ptr<X509, x509_deleter_t>;

  struct identity_t {
    key_t key;
    cert_t cert;
    std::string cert_file;
    std::string key_file;

    std::string der() const {
      unsigned char *der = nullptr;
      int n = i2d_X509(cert.get(), &der);
      std::string out(reinterpret_cast<const char *>(der), static_cast<std::size_t>(n > 0 ? n : 0));
      OPENSSL_free(der);
      return out;
    }
  };

  // RSA 2048 (a key of test_keys.h), SHA-256, self-signed, valid from `from_days` to `to_days` around now.
  inline identity_t make_identity(const std::string &common_name, long from_days = -1, long to_days = 365) {
    identity_t id;
    id.key.reset(test_support::next_test_key());
    id.cert.reset(X509_new());
    X509 *x = id.cert.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), from_days * 86400L);
    X509_gmtime_adj(X509_getm_notAfter(x), to_days * 86400L);
    X509_set_pubkey(x, id.key.get());
    X509_NAME *name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(common_name.c_str()), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_sign(x, id.key.get(), EVP_sha256());
    return id;
  }

  inline void write_identity(identity_t &id, const std::filesystem::path &dir, const std::string &stem) {
    id.cert_file = (dir / (stem + ".crt")).string();
    id.key_file = (dir / (stem + ".key")).string();
    FILE *f = std::fopen(id.cert_file.c_str(), "w");
    PEM_write_X509(f, id.cert.get());
    std::fclose(f);
    f = std::fopen(id.key_file.c_str(), "w");
    PEM_write_PrivateKey(f, id.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
  }

  // ---- TLS client ----

  struct tls_result_t {
    bool handshake = false;
    bool clean_close = false;  // the server sent its close-notify
    std::string bytes;
  };

  // Connects, handshakes with an optional client identity, sends each request
  // in turn (reading one Content-Length reply after each but the last), then
  // reads until the connection ends.
  inline tls_result_t tls_exchange(std::uint16_t port, const identity_t *client, const std::vector<std::string> &requests, std::vector<std::string> *replies = nullptr) {
    tls_result_t result;
    tcp_client_t tcp {port};
    if (!tcp.connected()) {
      return result;
    }
    timeval tv {10, 0};
    ::setsockopt(tcp.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx {SSL_CTX_new(TLS_client_method()), SSL_CTX_free};
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    if (client) {
      SSL_CTX_use_certificate(ctx.get(), client->cert.get());
      SSL_CTX_use_PrivateKey(ctx.get(), client->key.get());
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl {SSL_new(ctx.get()), SSL_free};
    SSL_set_fd(ssl.get(), tcp.fd());
    if (SSL_connect(ssl.get()) != 1) {
      ERR_clear_error();
      return result;
    }
    result.handshake = true;
    auto read_some = [&](std::string &out) {
      char buf[16384];
      int n = SSL_read(ssl.get(), buf, sizeof(buf));
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
        return true;
      }
      result.clean_close = SSL_get_error(ssl.get(), n) == SSL_ERROR_ZERO_RETURN;
      ERR_clear_error();
      return false;
    };
    for (std::size_t i = 0; i < requests.size(); ++i) {
      if (SSL_write(ssl.get(), requests[i].data(), static_cast<int>(requests[i].size())) <= 0) {
        ERR_clear_error();
        break;
      }
      if (i + 1 == requests.size()) {
        break;
      }
      std::string reply;
      for (int rounds = 0; rounds < 10000; ++rounds) {
        auto end = reply.find("\r\n\r\n");
        if (end != std::string::npos) {
          auto pos = reply.find("Content-Length: ");
          std::size_t length = pos != std::string::npos && pos < end ? std::stoul(reply.substr(pos + 16)) : 0;
          if (reply.size() >= end + 4 + length) {
            break;
          }
        }
        if (!read_some(reply)) {
          break;
        }
      }
      if (replies) {
        replies->push_back(reply);
      }
    }
    for (int rounds = 0; rounds < 100000 && read_some(result.bytes); ++rounds) {
    }
    return result;
  }

}  // namespace http_test
