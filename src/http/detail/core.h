// State one server shares with its connections: the I/O loop, the listening
// socket, the TLS context and the route table. Connections hold it, so the
// I/O loop outlives every socket that uses it.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/detail/beast.h"
#include "http/server.h"

namespace http::server::detail {

  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;

  class connection_t;

  struct route_t {
    handler_t handler;
    executor_t executor;
  };

  struct pattern_routes_t {
    std::regex regex;
    std::map<std::string, route_t> methods;
  };

  struct core_t: std::enable_shared_from_this<core_t> {
    explicit core_t(settings_t s);

    // First member: destroyed last, after everything that runs on it.
    asio::io_context ioc {1};
    settings_t settings;

    // Written before listen(), only read afterwards.
    std::map<std::string, pattern_routes_t> routes;  // ordered by pattern text
    std::map<std::string, route_t> default_routes;
    std::optional<asio::ssl::context> tls;

    // I/O thread only (and the owner's thread before run()).
    tcp::acceptor acceptor {ioc};
    asio::steady_timer accept_retry {ioc};
    std::vector<std::weak_ptr<connection_t>> connections;
    // Connections in their TLS handshake, in all and per source address;
    // an address leaves the map when its count drops to zero.
    std::size_t handshaking = 0;
    std::unordered_map<std::string, std::size_t> handshaking_by_address;
    std::uint64_t handshakes_refused = 0;  // since the last log line about it
    std::chrono::steady_clock::time_point refusal_logged;
    bool listening = false;
    std::uint16_t bound_port = 0;
    bool ran = false;

    // Guarded by gate_mutex: once stopped is set nothing more is posted to the
    // I/O loop, so run() can drain it and return.
    std::mutex gate_mutex;
    bool stopped = false;

    bool is_stopped();

    // Posts fn to the I/O loop; false (and fn dropped) once the server stopped.
    template<class F>
    bool post(F &&fn) {
      std::lock_guard lock {gate_mutex};
      if (stopped) {
        return false;
      }
      asio::post(ioc, std::forward<F>(fn));
      return true;
    }

    // The route for a method and path, or null; fills match.
    const route_t *find_route(const std::string &method, const std::string &path, std::vector<std::string> &match) const;

    void accept();
    void close_all();

    // Takes a handshake place for the address; false when a cap is reached.
    bool take_handshake_place(const std::string &address);
    void release_handshake_place(const std::string &address);
  };

}  // namespace http::server::detail
