// Server set-up, the accept loop, routing, the I/O loop and the orderly stop.
#include "http/server.h"

#include <pthread.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "foundation/logging.h"
#include "http/detail/connection.h"
#include "http/detail/core.h"
#include "http/detail/places.h"

namespace http::server {

  namespace detail {

    core_t::core_t(settings_t s):
        settings {std::move(s)} {}

    bool core_t::is_stopped() {
      std::lock_guard lock {gate_mutex};
      return stopped;
    }

    const route_t *core_t::find_route(const std::string &method, const std::string &path, std::vector<std::string> &match) const {
      for (const auto &[text, entry] : routes) {
        auto it = entry.methods.find(method);
        if (it == entry.methods.end()) {
          continue;
        }
        std::smatch m;
        if (std::regex_match(path, m, entry.regex)) {
          match.clear();
          for (const auto &group : m) {
            match.emplace_back(group.str());
          }
          return &it->second;
        }
      }
      auto it = default_routes.find(method);
      return it == default_routes.end() ? nullptr : &it->second;
    }

    void core_t::accept() {
      // The handler holds no owning reference: a pending accept must not keep
      // the core (and with it the I/O loop that holds the handler) alive.
      acceptor.async_accept([this](const boost::system::error_code &ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || is_stopped()) {
          return;
        }
        if (ec) {
          // Out of descriptors and the like: try again shortly, not in a spin.
          QM_LOG(debug) << "http: accept failed: " << ec.message();
          accept_retry.expires_after(std::chrono::milliseconds {100});
          accept_retry.async_wait([this](const boost::system::error_code &ec) {
            if (!ec && !is_stopped()) {
              accept();
            }
          });
          return;
        }
        accept();
        std::erase_if(connections, [](const auto &weak) {
          return weak.expired();
        });
        connections.push_back(make_connection(shared_from_this(), std::move(socket)));
      });
    }

    namespace {
      // Stalls older than this are forgotten; the table holds at most so
      // many addresses (beyond it new ones are not remembered).
      constexpr std::chrono::seconds stall_memory {60};
      constexpr std::size_t max_stalled_addresses = 4096;
    }  // namespace

    std::string core_t::group_of(const std::string &address) const {
      if (!settings.address_group) {
        return address;
      }
      try {
        return settings.address_group(address);
      } catch (const std::exception &e) {
        QM_LOG(warning) << "http: address group of " << address << " failed: " << e.what();
        return address;
      }
    }

    std::uint32_t core_t::stalls_of(const std::string &address, std::chrono::steady_clock::time_point now) {
      return stalls_of_group(group_of(address), now);
    }

    std::uint32_t core_t::stalls_of_group(const std::string &group, std::chrono::steady_clock::time_point now) {
      const auto found = stalled_by_address.find(group);
      if (found == stalled_by_address.end() || now - found->second.last > stall_memory) {
        return 0;
      }
      return found->second.count;
    }

    // Stalled handshakes hold about 80 kB each until their deadline, so their
    // number is capped in all and per address. When the server is full, a
    // newcomer takes the place of the handshake that deserves it least: the
    // one whose address stalled most lately, then holds most places, then
    // the oldest. Only a newcomer from an address without recent stalls may
    // push one out, and only one that stands worse (an address new to the
    // server beats any that holds a place); any other newcomer is closed at
    // once, before any TLS work. Each address of a flood pushes out at most
    // a few handshakes before it stalls itself and only gets what is free,
    // while a client whose handshakes finish gets in and stays in.
    bool core_t::take_handshake_place(const std::string &address, const std::shared_ptr<connection_t> &connection) {
      const auto now = std::chrono::steady_clock::now();
      // A connection gone without giving its place back holds none.
      for (auto it = handshaking.begin(); it != handshaking.end();) {
        if (!it->connection.expired()) {
          ++it;
          continue;
        }
        if (auto found = handshaking_by_address.find(it->address); found != handshaking_by_address.end() && --found->second == 0) {
          handshaking_by_address.erase(found);
        }
        it = handshaking.erase(it);
      }
      const auto count_of = [&](const std::string &a) -> std::size_t {
        const auto found = handshaking_by_address.find(a);
        return found == handshaking_by_address.end() ? 0 : found->second;
      };
      const std::size_t of_address = count_of(address);
      bool admitted = of_address < settings.max_handshakes_per_address;
      std::shared_ptr<connection_t> victim;
      if (admitted && handshaking.size() >= settings.max_handshakes) {
        std::pair<std::uint32_t, std::size_t> worst {0, 0};
        for (const auto &entry : handshaking) {
          const std::pair key {stalls_of(entry.address, now), count_of(entry.address)};
          if (!victim || key > worst) {
            if (auto open = entry.connection.lock()) {
              victim = std::move(open);
              worst = key;
            }
          }
        }
        const std::pair mine {stalls_of(address, now), of_address};
        admitted = victim && mine.first == 0 && mine < worst;
        if (!admitted) {
          victim.reset();
        }
      }
      if (!admitted || victim) {
        // One line now and then, not one per connection of a flood.
        if (const auto reported = refusals.note(now)) {
          QM_LOG(warning) << "http: too many connections in TLS handshake (" << handshaking.size() << " in all, " << of_address << " from "
                          << address << "); closed " << reported << " connection(s) since the last report";
        }
      }
      if (!admitted) {
        return false;
      }
      if (victim) {
        victim->close_now();  // gives its place back as a stalled one
      }
      handshaking.push_back({address, connection, connection.get()});
      ++handshaking_by_address[address];
      return true;
    }

    void core_t::release_handshake_place(const std::string &address, const connection_t *connection, bool stalled) {
      const auto entry = std::find_if(handshaking.begin(), handshaking.end(), [&](const handshake_t &h) {
        return h.id == connection;
      });
      if (entry == handshaking.end()) {
        return;
      }
      handshaking.erase(entry);
      auto found = handshaking_by_address.find(address);
      if (found != handshaking_by_address.end() && --found->second == 0) {
        handshaking_by_address.erase(found);
      }
      if (stalled) {
        note_stall(address);
      }
    }

    void core_t::note_stall(const std::string &address) {
      const auto now = std::chrono::steady_clock::now();
      const auto group = group_of(address);
      if (stalled_by_address.size() >= max_stalled_addresses && !stalled_by_address.contains(group)) {
        std::erase_if(stalled_by_address, [&](const auto &item) {
          return now - item.second.last > stall_memory;
        });
        if (stalled_by_address.size() >= max_stalled_addresses) {
          return;
        }
      }
      auto &stalls = stalled_by_address[group];
      stalls.count = stalls_of_group(group, now) + 1;
      stalls.last = now;
    }

    namespace {
      constexpr std::size_t max_cap_reports = 4096;
    }  // namespace

    void core_t::report_cap(const std::string &address, std::string_view why) {
      const auto now = std::chrono::steady_clock::now();
      if (cap_reports.size() >= max_cap_reports && !cap_reports.contains(address)) {
        cap_reports.clear();
      }
      auto [it, added] = cap_reports.try_emplace(address, std::chrono::minutes {1});
      if (const auto count = it->second.note(now)) {
        QM_LOG(warning) << "http: " << why << " from " << address << "; closed " << count << " connection(s) of that address in the last minute";
      }
    }

    namespace {
      // A reply the peer has taken nothing of for this long no longer
      // protects its connection (a client's link moves every round trip).
      constexpr std::chrono::seconds write_stall {1};
    }  // namespace

    // Who gives way is choose_place's rule (places.cpp). A stranger pushed
    // out counts a stall of its own group (an idle kept-alive one too, so
    // a flood of idle waits stands worse for it); one that was answered
    // and waits for its close lost nothing.
    bool core_t::admit_connection(const std::string &address) {
      if (settings.admit_address && !settings.admit_address(address)) {
        report_cap(address, "refused connections from an address outside the allowed reach");
        return false;
      }
      if (settings.max_connections == 0 && settings.max_connections_per_address == 0) {
        return true;
      }
      std::erase_if(connections, [](const auto &weak) {
        return weak.expired();
      });
      const auto now = std::chrono::steady_clock::now();
      std::vector<std::shared_ptr<connection_t>> open;
      std::vector<place_t> places;
      open.reserve(connections.size());
      places.reserve(connections.size());
      for (const auto &weak : connections) {
        if (auto connection = weak.lock(); connection && !connection->is_closed()) {
          places.push_back(connection->place());
          open.push_back(std::move(connection));
        }
      }
      const place_rules_t rules {.max_connections = settings.max_connections,
                                 .max_per_address = settings.max_connections_per_address,
                                 .write_stall = write_stall,
                                 .stranger_time = settings.stranger_time,
                                 .stranger_requests = settings.stranger_requests,
                                 .max_stranger_places_per_group = settings.max_stranger_places_per_group,
                                 .max_stranger_places = settings.max_stranger_places};
      const auto choice = choose_place(places, address, group_of(address), now, rules, [&](const std::string &group) {
        return stalls_of_group(group, now);
      });
      if (choice.admitted && !choice.victim) {
        return true;
      }
      if (!choice.victim) {
        report_cap(address, choice.why);
        return false;
      }
      const auto &victim = open[*choice.victim];
      if (victim->phase() != connection_t::phase_e::closing) {
        report_cap(victim->address(), choice.why);
        // A handshake pushed out counts its stall as it gives its place back.
        const auto &place = places[*choice.victim];
        if ((!place.kept_alive || !place.credentialed) && victim->phase() != connection_t::phase_e::handshake) {
          note_stall(victim->address());
        }
      }
      victim->close_now();
      return true;
    }

    namespace {
      // The ticker's period, and the lateness below which a tick counts
      // as on time.
      constexpr std::chrono::milliseconds tick_period {50};
      constexpr std::chrono::milliseconds tick_slack {20};
    }  // namespace

    void core_t::watch_away() {
      ++away_watchers;
      if (ticking || is_stopped()) {
        return;
      }
      ticking = true;
      tick_due = std::chrono::steady_clock::now() + tick_period;
      away_ticker.expires_at(tick_due);
      // No owning reference, as with the accept: close_all() cancels it.
      away_ticker.async_wait([this](const boost::system::error_code &ec) {
        if (!ec) {
          tick_away();
        }
      });
    }

    void core_t::unwatch_away() {
      if (away_watchers > 0) {
        --away_watchers;
      }
    }

    std::chrono::steady_clock::duration core_t::away_until(std::chrono::steady_clock::time_point now) const {
      auto away = away_total;
      if (ticking && now - tick_due > tick_slack) {
        away += now - tick_due;
      }
      return away;
    }

    void core_t::tick_away() {
      const auto now = std::chrono::steady_clock::now();
      if (now - tick_due > tick_slack) {
        away_total += now - tick_due;
      }
      if (away_watchers == 0 || is_stopped()) {
        ticking = false;
        return;
      }
      tick_due = now + tick_period;
      away_ticker.expires_at(tick_due);
      away_ticker.async_wait([this](const boost::system::error_code &ec) {
        if (!ec) {
          tick_away();
        }
      });
    }

    void core_t::close_all() {
      boost::system::error_code ec;
      acceptor.close(ec);
      accept_retry.cancel();
      away_ticker.cancel();
      ticking = false;
      auto all = std::move(connections);
      connections.clear();
      for (auto &weak : all) {
        if (auto connection = weak.lock()) {
          connection->close_now();
        }
      }
    }

  }  // namespace detail

  namespace {

    using detail::asio::ip::tcp;
    namespace asio = boost::asio;

    std::string step_error(std::string_view step, const boost::system::error_code &ec) {
      std::string text {step};
      text += ": ";
      text += ec.message();
      return text;
    }

    std::string make_tls_context(detail::core_t &core) {
      const auto &tls = *core.settings.tls;
      boost::system::error_code ec;
      auto &context = core.tls.emplace(asio::ssl::context::tls_server);
      context.set_options(asio::ssl::context::no_compression | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1, ec);
      if (ec) {
        return step_error("context", ec);
      }
      context.use_certificate_chain_file(tls.certificate_chain_file, ec);
      if (ec) {
        return step_error("use_certificate_chain_file", ec);
      }
      context.use_private_key_file(tls.private_key_file, asio::ssl::context::pem, ec);
      if (ec) {
        return step_error("use_private_key_file", ec);
      }
      if (tls.check_client) {
        // Every client must show a certificate; any one completes the
        // handshake and the check decides afterwards.
        context.set_verify_mode(asio::ssl::verify_peer | asio::ssl::verify_fail_if_no_peer_cert | asio::ssl::verify_client_once);
        context.set_verify_callback([](bool, asio::ssl::verify_context &) {
          return true;
        });
        // No resumption: each connection proves its certificate again.
        SSL_CTX *native = context.native_handle();
        SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_num_tickets(native, 0);
        SSL_CTX_set_options(native, SSL_OP_NO_TICKET);
      }
      return {};
    }

    void name_thread(std::string_view name) {
      std::string text {name.substr(0, 15)};
      pthread_setname_np(pthread_self(), text.c_str());
    }

  }  // namespace

  server_t::server_t(settings_t settings):
      core_ {std::make_shared<detail::core_t>(std::move(settings))} {}

  server_t::~server_t() {
    stop();
    // Runs what the stop left queued (closing, aborted operations), so no
    // queued handler keeps a connection, and through it the core, alive.
    try {
      core_->ioc.restart();
      core_->ioc.poll();
    } catch (const std::exception &e) {
      QM_LOG(warning) << "http: server stop: " << e.what();
    }
  }

  bool server_t::add_route(std::string_view method, const std::string &pattern, handler_t handler, executor_t executor) {
    try {
      auto [it, inserted] = core_->routes.try_emplace(pattern);
      if (inserted) {
        try {
          it->second.regex = std::regex {pattern, std::regex::ECMAScript};
        } catch (...) {
          core_->routes.erase(it);
          throw;
        }
      }
      it->second.methods[std::string {method}] = {std::move(handler), std::move(executor)};
      return true;
    } catch (const std::regex_error &e) {
      QM_LOG(error) << "http: bad route pattern \"" << pattern << "\": " << e.what();
      return false;
    }
  }

  void server_t::set_default_route(std::string_view method, handler_t handler, executor_t executor) {
    core_->default_routes[std::string {method}] = {std::move(handler), std::move(executor)};
  }

  std::string server_t::listen() {
    auto &core = *core_;
    if (core.is_stopped()) {
      return "server stopped";
    }
    if (core.listening) {
      return "already listening";
    }
    if (core.settings.tls) {
      if (auto error = make_tls_context(core); !error.empty()) {
        return error;
      }
    }

    boost::system::error_code ec;
    tcp::endpoint endpoint;
    auto address = asio::ip::make_address(core.settings.address, ec);
    if (!ec) {
      endpoint = {address, core.settings.port};
    } else {
      tcp::resolver resolver {core.ioc};
      auto results = resolver.resolve(core.settings.address, std::to_string(core.settings.port), tcp::resolver::passive, ec);
      if (ec || results.empty()) {
        return step_error("resolve", ec ? ec : asio::error::host_not_found);
      }
      endpoint = results.begin()->endpoint();
    }

    auto &acceptor = core.acceptor;
    auto fail = [&](std::string_view step) {
      boost::system::error_code ignored;
      acceptor.close(ignored);
      return step_error(step, ec);
    };
    acceptor.open(endpoint.protocol(), ec);
    if (ec) {
      return fail("open");
    }
    acceptor.set_option(tcp::acceptor::reuse_address {true}, ec);
    if (ec) {
      return fail("reuse_address");
    }
    if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
      // "::" stands for both families, whatever the system default is.
      boost::system::error_code ignored;
      acceptor.set_option(asio::ip::v6_only {false}, ignored);
    }
    acceptor.bind(endpoint, ec);
    if (ec) {
      return fail("bind");
    }
    acceptor.listen(core.settings.backlog, ec);
    if (ec) {
      return fail("listen");
    }
    core.bound_port = acceptor.local_endpoint(ec).port();
    core.listening = true;
    core.accept();
    return {};
  }

  std::uint16_t server_t::port() const noexcept {
    return core_->listening ? core_->bound_port : core_->settings.port;
  }

  std::string server_t::run(std::string_view thread_name) {
    if (!thread_name.empty()) {
      name_thread(thread_name);
    }
    auto &core = *core_;
    if (core.ran) {
      return "server already ran";
    }
    core.ran = true;
    if (!core.listening && !core.is_stopped()) {
      return "server not listening";
    }
    try {
      core.ioc.run();
    } catch (const std::exception &e) {
      return e.what();
    }
    return {};
  }

  void server_t::stop() {
    auto *core = core_.get();
    std::lock_guard lock {core->gate_mutex};
    if (core->stopped) {
      return;
    }
    core->stopped = true;
    asio::post(core->ioc, [core]() {
      core->close_all();
    });
  }

  bool server_t::post(std::function<void()> fn) {
    return core_->post(std::move(fn));
  }

}  // namespace http::server
