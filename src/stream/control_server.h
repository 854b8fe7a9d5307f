// The control server: the one ENet host of the control port shared by all
// sessions, the sessions that take part in the control stream, the binding
// of each client's ENet peer to its session, and the message dispatch.
//
// Lock order: host_mutex, then sessions_mutex, then peers_mutex.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace enet {
  struct ENetHost;
  struct ENetPeer;
}  // namespace enet

namespace stream {

  struct session_t;

  struct control_server_t {
    using handler_t = std::function<void(session_t *session, std::string_view payload)>;

    // Filled once by the control thread when it starts; read by dispatch on
    // the same thread.
    std::unordered_map<std::uint16_t, handler_t> handlers;

    std::mutex sessions_mutex;
    // Sessions taking part in the control stream, in the order they joined;
    // guarded by sessions_mutex. Owns nothing.
    std::vector<session_t *> sessions;

    std::mutex peers_mutex;
    // Bound peers; guarded by peers_mutex.
    std::map<enet::ENetPeer *, session_t *> peer_to_session;

    // The control port's host (set before the control thread starts, gone
    // after it ended). Every transport call on it or its peers holds
    // host_mutex: the control thread around each service, pass and flush,
    // other threads around their sends.
    enet::ENetHost *host = nullptr;
    std::mutex host_mutex;

    // A peer told of its stream's end, kept until its client acknowledged
    // the termination (then disconnected gracefully) or `deadline` passed:
    // a disconnect at once would drop the reliable packet from the queues
    // of both ends. Its session's control_end is raised when it goes.
    struct closing_peer_t {
      enet::ENetPeer *peer;
      session_t *session;
      std::chrono::steady_clock::time_point deadline;
    };
    static constexpr std::chrono::milliseconds closing_bound {1000};
    // Guarded by host_mutex.
    std::vector<closing_peer_t> closing;

    // Lets the session's peer go (the session has left `sessions`): with a
    // termination due or sent, it is sent first and the peer closes
    // gracefully within closing_bound; else the peer is disconnected and
    // the session's control_end raised at once. Caller holds host_mutex.
    void release_peer(session_t &session, std::chrono::steady_clock::time_point now);

    // Ends the closing peers whose disconnect completed or whose bound
    // passed (all of them with `all`). Caller holds host_mutex.
    void end_closing_peers(std::chrono::steady_clock::time_point now, bool all = false);

    // Lets a peer follow its client to a new address only when the datagram
    // from there carries a wrapper that authenticates with the session's key.
    void install_address_verifier();

    // Services the host once (waiting up to `timeout` ms) and handles the
    // event it returned. Control thread only; takes host_mutex itself and
    // lets it go before the event's handler runs (handlers read the
    // configuration, and config_lock comes before host_mutex).
    void handle_connection(std::uint32_t timeout);

    // Hands one message to the handler of its type. On an encrypted control
    // stream only wrappers are taken from the network (`reinjected` false).
    void dispatch(std::uint16_t type, session_t *session, std::string_view payload, bool reinjected);
  };

  // Ends a running session from a thread other than the control thread
  // (the web console) so that its client hears the termination message:
  // the control thread sends it before it lets the peer go. False when the
  // session was not running.
  bool stop_with_termination(session_t &session);

}  // namespace stream
