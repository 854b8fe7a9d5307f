// A loopback HTTPS server for tests that download: python3's http.server
// over ssl with a certificate the test makes, on a kernel-chosen port. The
// test writes only the request handler; the server ends with the object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/gamestream_client.h"
#include "support/host_process.h"

namespace test_support {

  class https_server_t {
  public:
    // `handler` is Python source defining `class Handler` (an
    // http.server.BaseHTTPRequestHandler); the modules os, re, sys and time
    // are imported, and sys.argv[3:] are `args`. The script, the
    // certificate, its key and the server's output go into `dir`.
    https_server_t(const std::string &dir, const tls_identity_t &identity, const std::string &handler, const std::vector<std::string> &args = {});
    ~https_server_t();
    https_server_t(const https_server_t &) = delete;
    https_server_t &operator=(const https_server_t &) = delete;

    // Waits (bounded) until it listens; false with its output in error().
    bool wait_ready(std::chrono::seconds limit = std::chrono::seconds {30});

    // The listening port once ready, else 0.
    int port() const { return port_; }
    std::string error() const;
    void stop();

  private:
    std::unique_ptr<host_process_t> process_;
    int port_ = 0;
  };

}  // namespace test_support
