// State one server shares with its connections: the I/O loop, the listening
// socket, the TLS context and the route table. Connections hold it, so the
// I/O loop outlives every socket that uses it.
#pragma once

#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/report_throttle.h"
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
    // Connections in their TLS handshake, oldest first, and their count per
    // source address (an address leaves the map at zero).
    struct handshake_t {
      std::string address;
      std::weak_ptr<connection_t> connection;
      const connection_t *id;
    };
    std::list<handshake_t> handshaking;
    std::unordered_map<std::string, std::size_t> handshaking_by_address;
    // Stalls of a group (see note_stall) lately; such a group gives way
    // first. Bounded in size.
    struct stalls_t {
      std::uint32_t count = 0;
      std::chrono::steady_clock::time_point last;
    };
    std::unordered_map<std::string, stalls_t> stalled_by_address;
    logging::report_throttle_t refusals;
    // How long the I/O loop was away (busy with other work) while bodies
    // were read: a ticker runs while any body reads and adds up how late it
    // fired. A body's deadline does not count this time against its peer.
    asio::steady_timer away_ticker {ioc};
    std::chrono::steady_clock::duration away_total {};
    std::chrono::steady_clock::time_point tick_due {};
    std::size_t away_watchers = 0;
    bool ticking = false;
    // Connections refused or pushed out for the connection caps, reported
    // once a minute per address. Bounded in size.
    std::unordered_map<std::string, logging::report_throttle_t> cap_reports;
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

    // Whether a new connection from the address may stay: its address is
    // admitted and the connection caps hold, after pushing out the
    // connection that deserves its place least if needed (see the
    // definition). False: close it at once.
    bool admit_connection(const std::string &address);
    void report_cap(const std::string &address, std::string_view why);

    // Takes a handshake place for the connection (see the definition for
    // who gives way when the server is full); false when it must close.
    bool take_handshake_place(const std::string &address, const std::shared_ptr<connection_t> &connection);
    // stalled: the handshake ran out of time or was pushed out.
    void release_handshake_place(const std::string &address, const connection_t *connection, bool stalled);
    // What the caps count an address under (settings.address_group).
    std::string group_of(const std::string &address) const;
    // Recent stalls of the address's group, or of a group.
    std::uint32_t stalls_of(const std::string &address, std::chrono::steady_clock::time_point now);
    std::uint32_t stalls_of_group(const std::string &group, std::chrono::steady_clock::time_point now);
    // Counts a stall of the address's group: a handshake, or a request
    // begun and not finished, that was pushed out or ran out of time.
    void note_stall(const std::string &address);

    // A body read starts or ends watching how long the loop is away.
    void watch_away();
    void unwatch_away();
    // The loop's time away so far, the lateness of a tick not yet run
    // included.
    std::chrono::steady_clock::duration away_until(std::chrono::steady_clock::time_point now) const;
    void tick_away();
  };

}  // namespace http::server::detail
