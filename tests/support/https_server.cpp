#include "support/https_server.h"

#include <fstream>

namespace test_support {

  namespace {
    constexpr const char *script_head = R"PY(
import http.server, os, re, socketserver, ssl, sys, time
)PY";

    constexpr const char *script_tail = R"PY(
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print('PORT', server.server_address[1], flush=True)
server.serve_forever()
)PY";
  }  // namespace

  https_server_t::https_server_t(const std::string &dir, const tls_identity_t &identity, const std::string &handler,
                                 const std::vector<std::string> &args) {
    const auto cert = dir + "/server-cert.pem";
    const auto key = dir + "/server-key.pem";
    const auto script = dir + "/server.py";
    write_identity_files(identity, cert, key);
    std::ofstream {script, std::ios::trunc} << script_head << handler << script_tail;
    std::vector<std::string> argv {"python3", script, cert, key};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<host_process_t>(argv, dir);
  }

  https_server_t::~https_server_t() {
    stop();
  }

  bool https_server_t::wait_ready(std::chrono::seconds limit) {
    if (port_ > 0) {
      return true;
    }
    if (!process_ || !process_->wait_output("PORT ", limit)) {
      return false;
    }
    const auto out = process_->out();
    const auto at = out.find("PORT ") + 5;
    const auto end = out.find('\n', at);
    if (end == std::string::npos) {
      return false;
    }
    port_ = std::stoi(out.substr(at, end - at));
    return port_ > 0;
  }

  std::string https_server_t::error() const {
    return process_ ? process_->out() + process_->err() : std::string {};
  }

  void https_server_t::stop() {
    if (process_) {
      process_->stop();
    }
  }

}  // namespace test_support
