// The receive thread of the shared video and audio sockets and the wait for
// a client's first UDP ping, which tells where its media must go.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>

#include "foundation/mail.h"

namespace stream {

  struct session_t;
  struct broadcast_ctx_t;

  // Which shared socket a registration or wait is about.
  enum class socket_e : int {
    video = 0,
    audio = 1,
  };

  // A client address (v1 pings) or a ping payload (v2 pings).
  using peer_key_t = std::variant<boost::asio::ip::address, std::string>;

  // Datagrams handed to one waiting session: source and bytes.
  using ping_queue_t = safe::queue_t<std::pair<boost::asio::ip::udp::endpoint, std::string>>;
  inline constexpr std::uint32_t ping_queue_bound = 30;

  // A non-null queue registers the key on that socket; a null one removes it.
  using peer_registration_t = std::tuple<socket_e, peer_key_t, std::shared_ptr<ping_queue_t>>;
  using peer_registration_queue_t = safe::queue_t<peer_registration_t>;
  // Registrations come from our own session threads, never from the
  // network, and each wait posts their application at once: a bound this
  // size is never reached, so none is dropped by a full queue.
  inline constexpr std::uint32_t peer_registration_bound = 1024;

  struct peer_key_less_t {
    bool operator()(const peer_key_t &a, const peer_key_t &b) const;
  };

  // The receive thread's tables: which waiting session a datagram from an
  // address, or with a payload, belongs to. Touched on the I/O thread only.
  struct peer_tables_t {
    std::map<peer_key_t, std::shared_ptr<ping_queue_t>, peer_key_less_t> video;
    std::map<peer_key_t, std::shared_ptr<ping_queue_t>, peer_key_less_t> audio;
  };

  // Moves the queued registrations into the tables (I/O thread only).
  void apply_peer_registrations(broadcast_ctx_t &ctx);

  // The advice logged when no UDP reached a stream socket at all.
  inline constexpr const char *udp_blocked_advice =
    "Inbound UDP is most likely being blocked before it reaches Marrowby. "
    "Check Windows Firewall, VPN clients with kill switches or LAN blocking "
    "(e.g. NordVPN, Private Internet Access - these filter traffic even while disconnected), "
    "and router/NAT port forwarding.";

  // Thread body: receives every datagram of both sockets and hands pings to
  // their waiting sessions, until the broadcast ends.
  void recvThread(broadcast_ctx_t &ctx);

  // Waits up to `ping_timeout` for the client's first ping on `socket`;
  // 0 with `peer` set to its source, -1 on time-out. On entry `peer` holds
  // the address the client is expected from (the RTSP peer).
  int wait_for_initial_ping(session_t &session, broadcast_ctx_t &ctx, socket_e socket, std::string_view payload,
                            boost::asio::ip::udp::endpoint &peer);

  // How a datagram of a waiting session is taken: a ping that carries the
  // session's payload (v2), the plain "PING" from the expected address (v1)
  // when the session also matches by address, or no ping at all.
  enum class ping_match_e {
    v2,
    v1,
    none,
  };
  ping_match_e classify_ping(std::string_view datagram, std::string_view payload, bool by_address);

}  // namespace stream
