// Who gives way when a server with connection caps is full: the rule on
// its own, over a snapshot of the open connections and a given time, so
// that it can be shown with any clock. The I/O loop builds the snapshot and
// acts on the choice (core_t::admit_connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace http::server::detail {

  using clock_t = std::chrono::steady_clock;

  // What a connection is doing, for the connection caps.
  enum class phase_e {
    handshake,  // TLS handshake in progress
    waiting,  // for a request, reading its head, or a small body nobody vouched for
    request,  // reading a vouched-for body or waiting for its handler (or its next piece)
    writing,  // a reply's bytes leaving; phase_since is the peer's last progress
    closing,  // answered; waiting for the peer's close (close-notify or drain)
  };

  // One open connection as the caps see it.
  struct place_t {
    std::string address;
    std::string group;  // what shares are counted under (an IPv6 /64, an IPv4 address)
    phase_e phase = phase_e::waiting;
    clock_t::time_point phase_since {};
    clock_t::time_point opened {};
    std::size_t requests = 0;  // heads read on it
    bool kept_alive = false;  // answered, waits for its next request with nothing of it read
    bool credentialed = false;  // its last request showed credentials the server knows
  };

  struct place_rules_t {
    std::size_t max_connections = 0;  // 0: no cap
    std::size_t max_per_address = 0;  // 0: no cap
    // A reply the peer took nothing of for this long protects nothing.
    clock_t::duration write_stall = std::chrono::seconds {1};
    // A stranger's connection (no credentials) keeps its reply's place only
    // this long from its accept and for this many requests.
    clock_t::duration stranger_time = std::chrono::seconds {4};
    std::size_t stranger_requests = 8;
    // Places strangers may hold, per group and in all, before none of their
    // replies keeps its place (0: no bound).
    std::size_t max_stranger_places_per_group = 0;
    std::size_t max_stranger_places = 0;
  };

  struct place_choice_t {
    bool admitted = false;
    std::optional<std::size_t> victim;  // index into the snapshot: the one that gives way
    const char *why = nullptr;  // the cap that was met, when one was
  };

  // Whether a newcomer from `address` (counted under `group`) gets a place
  // among `open`, and whose it takes. `stalls` gives a group's recent
  // stalls. See the definition for the order.
  place_choice_t choose_place(const std::vector<place_t> &open, const std::string &address, const std::string &group, clock_t::time_point now,
                              const place_rules_t &rules, const std::function<std::uint32_t(const std::string &group)> &stalls);

}  // namespace http::server::detail
