// The web console's server thread, its task pools and the hourly purge of
// login sessions.
#include "confighttp/confighttp.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "config/records/config.h"
#include "config/shutdown.h"
#include "confighttp/api_tokens.h"
#include "confighttp/auth.h"
#include "confighttp/auth_pool.h"
#include "confighttp/login_limiter.h"
#include "confighttp/handlers.h"
#include "confighttp/host_control_endpoints.h"
#include "confighttp/routes.h"
#include "confighttp/static_files.h"
#include "confighttp/session_tokens.h"
#include "http/web_ui_url.h"
#include "foundation/logging.h"
#include "foundation/mail.h"
#include "foundation/net.h"
#include "foundation/task_pool.h"

namespace confighttp {

  namespace {

    namespace hs = http::server;

    // Bodies above this are refused before any gate or handler runs.
    constexpr std::size_t max_head_bytes = 16 * 1024;
    constexpr std::size_t max_request_bytes = 4 * 1024 * 1024 + max_head_bytes;
    // Bodies above this are read only from a peer whose credentials are
    // known; the login and the first set-up need a few hundred bytes.
    constexpr std::size_t small_body_bytes = 8 * 1024;
    // A body must arrive at this rate at least (256 kbit/s: a 4 MB cover in
    // about two minutes on a poor Wi-Fi link).
    constexpr std::size_t min_body_rate = 32 * 1024;
    // Open connections in all and per address: a browser keeps about six
    // per host, and every tab's event streams more. Each one that waits for
    // a request holds well under 100 kB.
    constexpr std::size_t max_connections = 256;
    constexpr std::size_t max_connections_per_address = 32;
    // Places the peers without credentials may keep while they read their
    // replies, per IPv4 address or IPv6 /64 and in all: a fresh browser
    // loading the pages needs about six; past either share, and past four
    // seconds or eight requests on one connection, a stranger's reading
    // holds nothing a newcomer may not take, so the owner still gets in.
    constexpr std::size_t max_stranger_places_per_group = 16;
    constexpr std::size_t max_stranger_places = max_connections * 3 / 4;
    constexpr std::chrono::hours purge_interval {1};
    // Requests that may wait long run this many at once; the live status
    // and statistics have a lane of their own beside them.
    constexpr std::size_t work_workers = 4;
    constexpr std::size_t status_workers = 2;
    // Password checks: each takes a fifth of a second of one core.
    constexpr auth_pool_settings_t password_lane {.workers = 2, .max_waiting = 16, .max_per_address = 2};

  }  // namespace

  void set_connection_caps(http::server::settings_t &settings) {
    settings.max_connections = max_connections;
    settings.max_connections_per_address = max_connections_per_address;
    settings.max_stranger_places_per_group = max_stranger_places_per_group;
    settings.max_stranger_places = max_stranger_places;
    // Counted as the login lane counts attempts: an IPv6 /64 is one source.
    settings.address_group = [](const std::string &address) {
      return address_group(address);
    };
    // The owner's known browser holds its places as a logged-in one does
    // from its first request, as the login lane ranks it ahead of strangers.
    settings.known_peer = [](const hs::request_t &head) {
      return !device_cookie_id(head).empty();
    };
  }

  void start() {
    pthread_setname_np(pthread_self(), "confighttp");
    // A build tree's pages instead of the installed ones (`make run`, tests).
    if (const char *root = std::getenv("QUILLMERE_WEB_ROOT"); root && *root) {
      set_web_root(root);
      QM_LOG(info) << "Configuration UI pages from " << root;
    }
    if (!mail::process_mail) {
      QM_LOG(fatal) << "Configuration UI cannot start without the process mail";
      return;
    }
    auto shutdown_event = mail::process_mail->event<bool>(mail::shutdown);

    hs::settings_t settings;
    {
      std::shared_lock lock {config::config_lock};
      settings.port = net::map_port(net::port_web_console);
      settings.address = net::get_bind_address(net::af_from_string(config::marrowby.address_family));
      settings.tls.emplace();
      settings.tls->certificate_chain_file = config::nvhttp.cert;
      settings.tls->private_key_file = config::nvhttp.pkey;
    }
    settings.request_timeout = std::chrono::seconds {5};
    settings.content_timeout = std::chrono::seconds {300};
    // A reply nobody takes (a peer that asks and never reads) gives its
    // place back within seconds, however big; one that moves takes as long
    // as the link needs.
    settings.send_timeout = std::chrono::seconds {5};
    settings.max_head_bytes = max_head_bytes;
    settings.max_request_bytes = max_request_bytes;
    set_connection_caps(settings);
    settings.min_body_rate = min_body_rate;
    settings.small_body_bytes = small_body_bytes;
    const auto port = settings.port;

    std::optional<auth_pool_t> passwords;
    passwords.emplace(password_lane, [](const std::string &address) {
      return login_limiter().attempt_rank(address);
    }, [](const std::string &address) {
      login_limiter().record_refusal(address);
    });
    settings.admit_address = [](const std::string &address) {
      return address_allowed(normalized_address(address));
    };
    // A small body of a peer without known credentials (a login, the first
    // set-up) holds its place no better than a head does.
    settings.trusted_head = [](const hs::request_t &head) {
      return credentials_known(head);
    };
    settings.admit_large_body = [&passwords](const hs::request_t &head, std::function<void(int status)> done) {
      if (credentials_known(head)) {
        done(0);
        return;
      }
      if (!needs_password_check(head)) {
        done(413);
        return;
      }
      auto request = std::make_shared<const hs::request_t>(head);
      passwords->submit(peer_address(head), [request, done] {
        done(authenticate(*request).allowed ? 0 : 401);
      }, [done](int status) {
        done(status);
      });
    };

    std::optional<hs::server_t> server;
    server.emplace(std::move(settings));
    std::optional<thread_pool_util::ThreadPool> pool;
    pool.emplace();
    pool->start(work_workers);
    std::optional<thread_pool_util::ThreadPool> status_pool;
    status_pool.emplace();
    status_pool->start(status_workers);
    passwords->start();

    std::thread server_thread;
    std::jthread purge_thread;
    try {
      if (!register_console_routes(*server, console_pools_t {*pool, *status_pool, *passwords})) {
        throw std::runtime_error {"route table refused"};
      }
      api_tokens().load_state();
      session_tokens().load_state();
      prepare_first_setup_secret();
      allow_event_streams();
      allow_quit_replies();

      server_thread = std::thread {[&server, &shutdown_event, port] {
        mark_serving_thread();
        std::string error = server->listen();
        if (error.empty()) {
          QM_LOG(info) << "Configuration UI available at [" << http::web_ui_url("") << "]";
          error = server->run("confighttp::tcp");
        }
        if (error.empty() || shutdown_event->peek()) {
          return;
        }
        QM_LOG(fatal) << "Couldn't start Configuration HTTPS server on port [" << port << "]: " << error;
        shutdown::fail(*shutdown_event);
      }};

      purge_thread = std::jthread {[](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock {mutex};
        while (!stop.stop_requested()) {
          if (wake.wait_for(lock, stop, purge_interval, [] {
                return false;
              })) {
            break;
          }
          if (stop.stop_requested()) {
            break;
          }
          if (session_tokens().prune_expired() > 0) {
            session_tokens().save_state();
          }
        }
      }};
    } catch (const std::exception &e) {
      QM_LOG(fatal) << "Couldn't start Configuration HTTPS server on port [" << port << "]: " << e.what();
      shutdown::fail(*shutdown_event);
    }

    shutdown_event->view();

    // The preview's event streams and the quit replies end first: none may
    // write to a response once the server is gone.
    stop_event_streams();
    stop_quit_replies();
    server->stop();
    if (server_thread.joinable()) {
      server_thread.join();
    }
    pool->stop();
    status_pool->stop();
    // Its tasks may still hand requests to the server's thread.
    passwords->stop();
    if (purge_thread.joinable()) {
      purge_thread.request_stop();
      purge_thread.join();
    }
    status_pool.reset();
    pool.reset();
    server.reset();
    passwords.reset();
  }

}  // namespace confighttp
