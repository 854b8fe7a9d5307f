// Start-up, running and teardown of the two GameStream servers.
#include "nvhttp/nvhttp.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "config/records/config.h"
#include "config/shutdown.h"
#include "foundation/file_handler.h"
#include "foundation/logging.h"
#include "foundation/mail.h"
#include "foundation/net.h"
#include "foundation/task_pool.h"
#include "nvhttp/admission.h"
#include "nvhttp/cert_gate.h"
#include "nvhttp/pairing.h"
#include "nvhttp/pairing_state.h"
#include "nvhttp/remote_monitor_runtime.h"
#include "nvhttp/routes.h"
#include "platform/linux/display/private_display.h"
#include "rtsp/rtsp.h"
#include "session/remote_ownership.h"

namespace nvhttp {

  std::string host_key_pem;
  std::string host_cert_pem;

  namespace {

    namespace hs = http::server;

    // Plain HTTP carries only small GET requests (pairing, server info),
    // with no body; HTTPS also takes the clipboard text a client posts.
    constexpr std::size_t max_head_bytes = 16 * 1024;
    constexpr std::size_t http_max_request_bytes = 32 * 1024;
    constexpr std::size_t http_max_body_bytes = 1024;
    constexpr std::size_t https_max_request_bytes = 1024 * 1024 + max_head_bytes;

    // Covers the TLS handshake, an idle keep-alive connection and a request
    // head; a body being read gets content_timeout, so a client that
    // trickles bytes is cut off. A reply the client takes nothing of for
    // send_timeout ends its connection (box art or the bandwidth probe on a
    // slow link takes long, but moves).
    constexpr std::chrono::seconds request_timeout {5};
    constexpr std::chrono::seconds content_timeout {30};
    constexpr std::chrono::seconds send_timeout {5};
    // A body must come at this rate at least (a 1 MB clipboard text within
    // the content timeout).
    constexpr std::size_t min_body_rate = 32 * 1024;

    // Open connections of each server, in all and per address. A client
    // holds a few at once (server info, the application list, box art
    // fetched in parallel, a pairing request held for its PIN); several
    // clients may share an address behind NAT. Each server's share of the
    // process's descriptors leaves room for the console (256), RTSP (64),
    // the stream sockets, devices and files.
    constexpr std::size_t max_connections_cap = 512;
    constexpr std::size_t min_connections = 32;
    constexpr std::size_t max_connections_per_address = 32;
    constexpr std::size_t reserved_descriptors = 768;

    std::size_t connection_cap() {
      rlimit limit {};
      if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return max_connections_cap;
      }
      const std::size_t descriptors = static_cast<std::size_t>(limit.rlim_cur);
      const std::size_t share = descriptors > reserved_descriptors ? (descriptors - reserved_descriptors) / 2 : 0;
      return std::clamp(share, min_connections, max_connections_cap);
    }

    hs::settings_t server_settings(const std::string &address, std::uint16_t port, std::size_t max_request_bytes) {
      hs::settings_t settings;
      settings.address = address;
      settings.port = port;
      settings.backlog = 4096;
      settings.request_timeout = request_timeout;
      settings.content_timeout = content_timeout;
      settings.send_timeout = send_timeout;
      settings.max_head_bytes = max_head_bytes;
      settings.max_request_bytes = max_request_bytes;
      settings.min_body_rate = min_body_rate;
      settings.max_connections = connection_cap();
      settings.max_connections_per_address = std::min(max_connections_per_address, settings.max_connections / 4);
      return settings;
    }

    void name_thread(const std::string &name) {
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    }

    bool machine_host_mode() {
      const char *value = std::getenv("QUILLMERE_MACHINE_HOST");
      return value && std::strcmp(value, "1") == 0;
    }

    // What one server thread needs to report a failure.
    struct failure_report_t {
      safe::event_t<bool> &shutdown_event;
      std::uint16_t https_port;
      std::uint16_t http_port;
    };

    void run_server(hs::server_t &server, std::uint16_t port, const failure_report_t &report) {
      name_thread("nvhttp::" + std::to_string(port));
      std::string error;
      try {
        error = server.listen();
        if (error.empty()) {
          error = server.run();
        }
      } catch (const std::exception &e) {
        error = e.what();
      }
      if (error.empty() || report.shutdown_event.peek()) {
        // Ended by the stop, or failed only because the stop came first.
        return;
      }
      QM_LOG(fatal) << "Couldn't start http server on ports [" << report.https_port << ", " << report.http_port << "]: " << error;
      shutdown::fail(report.shutdown_event);
    }

  }  // namespace

  namespace {

    // How long a stream operation under way at the shutdown (a launch whose
    // prepare command the shutdown ends) gets to write its answer.
    constexpr std::chrono::seconds operation_answer_bound {1};

    // Waits (operation_answer_bound at most) until the admitted operation
    // has let go of its lease, then for each server's I/O thread to have
    // taken up what was sent before: its reply is then on the wire.
    void let_the_operation_answer(const single_flight::admission_t *admission, std::initializer_list<hs::server_t *> servers) {
      if (!admission || !admission->busy()) {
        return;
      }
      const auto deadline = std::chrono::steady_clock::now() + operation_answer_bound;
      if (!admission->wait_idle_until(deadline)) {
        QM_LOG(warning) << "A stream operation under way was not answered within " << operation_answer_bound.count()
                        << " s of the shutdown; the GameStream servers stop without its reply";
        return;
      }
      for (auto *server : servers) {
        auto taken = std::make_shared<std::promise<void>>();
        auto future = taken->get_future();
        // Two turns of the loop: the write the reply started, then this.
        const bool posted = server->post([server, taken] {
          if (!server->post([taken] {
                taken->set_value();
              })) {
            taken->set_value();
          }
        });
        if (posted) {
          future.wait_until(deadline);
        }
      }
    }

  }  // namespace

  void start() {
    name_thread("nvhttp");
    register_remote_monitor_runtime();
    if (!mail::process_mail) {
      QM_LOG(fatal) << "HTTP interface cannot start without the process mail";
      return;
    }
    auto shutdown_event = mail::process_mail->event<bool>(mail::shutdown);

    std::uint16_t http_port;
    std::uint16_t https_port;
    std::string address;
    std::string cert_path;
    std::string key_path;
    {
      std::shared_lock lock {config::config_lock};
      http_port = net::map_port(net::port_http);
      https_port = net::map_port(net::port_https);
      address = net::get_bind_address(net::af_from_string(config::marrowby.address_family));
      cert_path = config::nvhttp.cert;
      key_path = config::nvhttp.pkey;
    }

    if (fresh_state_mode()) {
      durable_state_available = true;
    } else if (!load_state()) {
      QM_LOG(fatal) << "HTTP interface is stopping because durable pairing state could not be loaded.";
      shutdown::fail(*shutdown_event);
      return;
    }

    host_key_pem = file_handler::read_file(key_path);
    host_cert_pem = file_handler::read_file(cert_path);

    auto https_settings = server_settings(address, https_port, https_max_request_bytes);
    https_settings.tls.emplace();
    https_settings.tls->certificate_chain_file = cert_path;
    https_settings.tls->private_key_file = key_path;
    https_settings.tls->check_client = verify_client_certificate;
    https_settings.tls->reply_refused = [](response_ptr response, request_ptr request) {
      reply_unauthorized_certificate(response, request);
    };
    std::optional<hs::server_t> https_server;
    https_server.emplace(std::move(https_settings));
    std::optional<hs::server_t> http_server;
    auto http_settings = server_settings(address, http_port, http_max_request_bytes);
    http_settings.max_body_bytes = http_max_body_bytes;
    http_server.emplace(std::move(http_settings));

    std::optional<thread_pool_util::ThreadPool> stream_ops_pool;
    std::optional<thread_pool_util::ThreadPool> query_pool;
    stream_ops_pool.emplace();
    query_pool.emplace();

    bool host_audio = false;
    std::shared_ptr<single_flight::admission_t> routes_admission;
    failure_report_t report {*shutdown_event, https_port, http_port};
    std::thread https_thread;
    std::thread http_thread;

    try {
      stream_ops_pool->start();
      query_pool->start();

      auto executor_for = [&](runs_on_e runs_on) -> hs::executor_t {
        auto &pool = runs_on == runs_on_e::stream_ops_pool ? *stream_ops_pool : *query_pool;
        return [&pool](std::function<void()> task) {
          pool.push(std::move(task));
        };
      };
      // /launch, /resume and /cancel share one admission; /launch and
      // /resume share the host-audio flag.
      routes_admission = std::make_shared<single_flight::admission_t>();
      auto handlers = [&host_audio](handler_e handler) {
        return handler_for(handler, host_audio);
      };
      if (!register_routes(*https_server, https_routes, handlers, executor_for, routes_admission) ||
          !register_routes(*http_server, http_routes, handlers, executor_for, routes_admission)) {
        throw std::runtime_error {"route table refused"};
      }

      https_thread = std::thread {[&] {
        run_server(*https_server, https_port, report);
      }};
      http_thread = std::thread {[&] {
        run_server(*http_server, http_port, report);
      }};
    } catch (const std::exception &e) {
      QM_LOG(fatal) << "Couldn't start http server on ports [" << https_port << ", " << http_port << "]: " << e.what();
      shutdown::fail(*shutdown_event);
    }

    std::optional<pairing_expiry_t> pair_expiry;
    pair_expiry.emplace();

    shutdown_event->view();

    if (machine_host_mode()) {
      platf::linux_private_display::begin_shutdown();
    }

    // A launch the shutdown ends (main ends its prepare command now) is
    // answered in its words before the servers stop.
    let_the_operation_answer(routes_admission.get(), {&*https_server, &*http_server});

    https_server->stop();
    http_server->stop();
    if (https_thread.joinable()) {
      https_thread.join();
    }
    if (http_thread.joinable()) {
      http_thread.join();
    }
    // Then the pairing requests still waiting go, without replies.
    pair_expiry.reset();

    // Queued handlers still run; their replies go nowhere.
    stream_ops_pool->stop();
    query_pool->stop();

    // Then the streams, the remote displays and their owners.
    rtsp_stream::stop_sessions(true, false);
    std::function<void()> release_all;
    {
      std::lock_guard lock {remote_monitor_hooks_mutex};
      release_all = remote_monitor_hooks.release_all;
    }
    if (release_all) {
      release_all();
    }
    {
      std::lock_guard lock {remote_ownership_mutex};
      remote_ownerships.clear();
    }
    cleanup_private_display();
    set_remote_monitor_hooks({});

    // Pools before servers: a task that never ran may still hold a reply
    // of its server.
    stream_ops_pool.reset();
    query_pool.reset();
    http_server.reset();
    https_server.reset();
  }

}  // namespace nvhttp
