// What one HTTPS connection costs at the GameStream client-certificate gate
// with 1 and with 250 paired clients: the whole TLS connection over loopback
// (handshake, check, one reply) and the check alone. The paired-client count
// should not change either figure much.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging.h"
#include "http/server.h"
#include "nvhttp/cert_gate.h"
#include "nvhttp/client_store.h"
#include "support/gamestream_client.h"
#include "support/process.h"

namespace {

  using test_support::tls_identity_t;

  std::string uuid_for(int n) {
    char text[37];
    std::snprintf(text, sizeof(text), "%08X-0000-4000-8000-%012X", n, n);
    return text;
  }

  struct identities_t {
    tls_identity_t host = test_support::make_tls_identity({.common_name = "Marrowby Gamestream Host"});
    tls_identity_t paired = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    tls_identity_t stranger = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
  };

  const identities_t &identities() {
    static const identities_t made;
    return made;
  }

  // The paired client first, then count - 1 others (sharing one key: only
  // the certificates matter to the gate).
  void install_clients(int count) {
    const auto &ids = identities();
    std::lock_guard lock {nvhttp::client_store_mutex};
    nvhttp::client_store = {};
    nvhttp::client_cert_chain.clear();
    for (int i = 0; i < count; ++i) {
      auto record = std::make_shared<crypto::named_cert_t>();
      record->uuid = uuid_for(i + 1);
      record->name = "client " + std::to_string(i);
      record->cert = i == 0 ? ids.paired.cert_pem()
                            : test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client", .key_of = &ids.paired}).cert_pem();
      nvhttp::client_store.named_devices.push_back(record);
      nvhttp::add_to_cert_chain(record);
    }
  }

  // An HTTPS server with the gate and one route, on its own thread.
  class gated_server_t {
  public:
    gated_server_t() {
      dir_ = test_support::make_temp_dir("cert-gate-bench");
      test_support::write_identity_files(identities().host, dir_ + "/host.crt", dir_ + "/host.key");
      http::server::settings_t settings;
      settings.address = "127.0.0.1";
      settings.port = 0;
      settings.tls.emplace();
      settings.tls->certificate_chain_file = dir_ + "/host.crt";
      settings.tls->private_key_file = dir_ + "/host.key";
      settings.tls->check_client = nvhttp::verify_client_certificate;
      settings.tls->reply_refused = [](nvhttp::response_ptr response, nvhttp::request_ptr request) {
        nvhttp::reply_unauthorized_certificate(response, request);
      };
      server_.emplace(std::move(settings));
      server_->add_route("GET", "^/ping$", [](nvhttp::response_ptr response, nvhttp::request_ptr) {
        response->write(200, "pong");
      });
      if (!server_->listen().empty()) {
        return;
      }
      thread_ = std::thread {[this] {
        server_->run("bench-https");
      }};
    }

    ~gated_server_t() {
      server_->stop();
      if (thread_.joinable()) {
        thread_.join();
      }
      server_.reset();
      std::filesystem::remove_all(dir_);
    }

    std::uint16_t port() const { return server_->port(); }

  private:
    std::string dir_;
    std::optional<http::server::server_t> server_;
    std::thread thread_;
  };

  // One connection per iteration: handshake, check, the reply.
  void connection(benchmark::State &state, bool paired) {
    logging::min_level.store(6);  // no log lines in the timing
    install_clients(static_cast<int>(state.range(0)));
    gated_server_t server;
    const auto *identity = paired ? &identities().paired : &identities().stranger;
    for (auto _ : state) {
      auto reply = test_support::gamestream_get(server.port(), true, identity, "/ping");
      if (!reply.received || (paired != (reply.body == "pong"))) {
        state.SkipWithError("unexpected reply");
        break;
      }
    }
    state.counters["clients"] = static_cast<double>(state.range(0));
  }

  // The check alone, as the server calls it after a handshake.
  void check(benchmark::State &state, bool paired) {
    logging::min_level.store(6);  // no log lines in the timing
    install_clients(static_cast<int>(state.range(0)));
    const auto *identity = paired ? &identities().paired : &identities().stranger;
    auto certificate = std::make_shared<const http::server::peer_certificate_t>(identity->cert.get());
    std::uint16_t port = 1;
    for (auto _ : state) {
      http::server::client_check_t client;
      client.certificate = certificate;
      client.remote = {"127.0.0.1", port++};
      client.connection_id = port;
      if (nvhttp::verify_client_certificate(client) != paired) {
        state.SkipWithError("unexpected decision");
        break;
      }
    }
  }

  BENCHMARK_CAPTURE(connection, unpaired_certificate, false)->Arg(1)->Arg(250)->UseRealTime()->Unit(benchmark::kMicrosecond);
  BENCHMARK_CAPTURE(connection, paired_certificate, true)->Arg(1)->Arg(250)->UseRealTime()->Unit(benchmark::kMicrosecond);
  BENCHMARK_CAPTURE(check, unpaired_certificate, false)->Arg(1)->Arg(250)->Unit(benchmark::kMicrosecond);
  BENCHMARK_CAPTURE(check, paired_certificate, true)->Arg(1)->Arg(250)->Unit(benchmark::kMicrosecond);

}  // namespace
