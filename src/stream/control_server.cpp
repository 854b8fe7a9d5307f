// The control server: binding peers to sessions, turning ENet events into
// work for their session, and dispatching messages by type.
#include "stream/control_server.h"

#include "config/records/config.h"
#include "foundation/logging.h"
#include "foundation/utility.h"
#include "platform/linux/services.h"
#include "stream/control_hooks.h"
#include "stream/control_messages.h"
#include "stream/enet/enet.h"
#include "stream/session.h"

#include <boost/asio/ip/address.hpp>

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>

#include <algorithm>
#include <shared_mutex>

namespace stream {

  namespace {

    std::string address_text(const enet::ENetAddress &address) {
      return platf::sockaddr_to_string(reinterpret_cast<const sockaddr *>(&address.address));
    }

    std::uint16_t address_port(const enet::ENetAddress &address) {
      const auto &storage = address.address;
      if (storage.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in &>(storage).sin_port);
      }
      if (storage.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6 &>(storage).sin6_port);
      }
      return 0;
    }

    // The local address as the UDP senders use it: IPv4-mapped addresses
    // as IPv4; empty when the family is neither.
    std::string local_address_text(const enet::ENetAddress &address) {
      const auto &storage = address.address;
      if (storage.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(storage);
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
          char text[INET_ADDRSTRLEN] {};
          inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof(text));
          return text;
        }
      }
      return address_text(address);
    }

    std::int64_t configured_ping_timeout() {
      std::shared_lock lock {config::config_lock};
      return config::stream.ping_timeout;
    }

  }  // namespace

  void control_server_t::install_address_verifier() {
    host->verifyNewAddress = [this](enet::ENetPeer *peer, std::span<const std::uint8_t> payload) {
      session_t *session = nullptr;
      {
        std::lock_guard lock {peers_mutex};
        auto it = peer_to_session.find(peer);
        if (it != peer_to_session.end()) {
          session = it->second;
        }
      }
      return session != nullptr && control_wrapper_authentic(*session, payload);
    };
  }

  void control_server_t::handle_connection(std::uint32_t timeout) {
    // Wait for the socket without host_mutex: this loop runs back to back,
    // and a mutex held across the wait starves every other thread that sends
    // on the host or reads its counters (session start waited minutes).
    std::uint32_t wait = 0;
    int descriptor = -1;
    {
      std::lock_guard host_lock {host_mutex};
      wait = enet::enet_host_service_wait(host, timeout);
      descriptor = host->socket;
    }
    if (wait > 0) {
      // The socket lives as long as the host, which outlives this thread.
      pollfd readable {descriptor, POLLIN, 0};
      ::poll(&readable, 1, static_cast<int>(wait));  // EINTR: service early
    }

    std::unique_lock host_lock {host_mutex};
    enet::ENetEvent event;
    if (enet::enet_host_service(host, &event, 0) <= 0) {
      return;
    }

    // A closing peer's session has left: its packets are dropped, and its
    // disconnect (acknowledged or timed out) ends the close.
    if (const auto it = std::find_if(closing.begin(), closing.end(), [&](const closing_peer_t &entry) {
          return entry.peer == event.peer;
        });
        it != closing.end()) {
      if (event.type == enet::ENET_EVENT_TYPE_RECEIVE) {
        enet::enet_packet_destroy(event.packet);
      } else if (event.type == enet::ENET_EVENT_TYPE_DISCONNECT) {
        it->session->control_end.raise(true);
        closing.erase(it);
      }
      return;
    }

    session_t *session = nullptr;
    {
      std::lock_guard lock {peers_mutex};
      auto it = peer_to_session.find(event.peer);
      if (it != peer_to_session.end()) {
        session = it->second;
      }
    }

    if (session == nullptr) {
      const std::string address = address_text(event.peer->address);
      const std::uint16_t port = address_port(event.peer->address);
      std::uint32_t launch_session_id = 0;
      {
        std::lock_guard lock {sessions_mutex};
        for (session_t *candidate : sessions) {
          if (candidate->control.peer != nullptr) {
            continue;
          }
          const bool by_connect_data = candidate->config.ml_feature_flags & 0x02;
          if (by_connect_data ? candidate->control.connect_data == event.data : candidate->control.expected_peer_address == address) {
            session = candidate;
            break;
          }
        }
        if (session != nullptr) {
          const std::string local = local_address_text(event.peer->localAddress);
          boost::system::error_code ec;
          auto local_address = boost::asio::ip::make_address(local, ec);
          if (ec) {
            // Nothing to send the session's media from: refused like any
            // other unusable input, and the client may connect again.
            QM_LOG(error) << "boost::system::system_error in address parsing: " << ec.message() << " (code: " << ec.category().name() << ":" << ec.value() << ")";
            session = nullptr;
          } else {
            const bool by_connect_data = session->config.ml_feature_flags & 0x02;
            QM_LOG(debug) << (by_connect_data ? "Initialized new control stream session by connect data match [v2]" : "Initialized new control stream session by IP address match [v1]");
            session->control.peer = event.peer;
            session->set_local_address(local_address);
            QM_LOG(debug) << "Control local address [" << local << "]";
            QM_LOG(debug) << "Control peer address [" << address << ":" << port << "]";
            std::lock_guard peers_lock {peers_mutex};
            peer_to_session.emplace(event.peer, session);
            launch_session_id = session->launch_session_id;
          }
        }
      }
      if (session == nullptr) {
        QM_LOG(warning) << "Rejected connection from [" << address << "]: it's not properly set up";
        enet::enet_peer_disconnect_now(event.peer);
        if (event.type == enet::ENET_EVENT_TYPE_RECEIVE) {
          enet::enet_packet_destroy(event.packet);
        }
        return;
      }
      host_lock.unlock();
      if (control_hooks.clear_launch_session != nullptr) {
        control_hooks.clear_launch_session(launch_session_id);
      }
    }
    // The session stays until this thread lets it go; what follows touches
    // the host no more.
    if (host_lock.owns_lock()) {
      host_lock.unlock();
    }

    session->ping_timeout = std::chrono::steady_clock::now() + std::chrono::milliseconds {configured_ping_timeout()};

    switch (event.type) {
      case enet::ENET_EVENT_TYPE_DISCONNECT:
        QM_LOG(info) << "CLIENT DISCONNECTED";
        session->client_disconnected = true;
        if (session->state.load() == static_cast<int>(session::state_e::RUNNING)) {
          session::stop(*session);
        }
        break;
      case enet::ENET_EVENT_TYPE_RECEIVE: {
        enet::ENetPacket *packet = event.packet;
        if (packet->dataLength < 2) {
          QM_LOG(warning) << "Ignoring runt control packet (" << packet->dataLength << " bytes)";
        } else {
          const auto *bytes = packet->data;
          const std::uint16_t type = static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
          try {
            dispatch(type, session, {reinterpret_cast<const char *>(bytes) + 2, packet->dataLength - 2}, false);
          } catch (const std::exception &e) {
            // A message must never end the control thread.
            QM_LOG(error) << "Control: handler of type " << type_hex(type) << " failed: " << e.what();
          }
        }
        enet::enet_packet_destroy(packet);
        break;
      }
      case enet::ENET_EVENT_TYPE_CONNECT:
        QM_LOG(info) << "CLIENT CONNECTED";
        break;
      default:
        break;
    }
  }

  void control_server_t::dispatch(std::uint16_t type, session_t *session, std::string_view payload, bool reinjected) {
    if (session->config.control_protocol_type == control_protocol_encrypted && !reinjected && type != IDX_ENCRYPTED) {
      QM_LOG(error) << "Dropping unencrypted message on encrypted control stream: " << type_hex(type);
      return;
    }
    auto it = handlers.find(type);
    if (it != handlers.end()) {
      it->second(session, payload);
      return;
    }
    if (logging::enabled(logging::debug.level)) {
      QM_LOG(debug) << "type [Unknown] { " << type_hex(type) << " }\n---data---\n"
                    << util::hex_reversed(payload.data(), payload.data() + payload.size()) << "\n---end data---";
    }
  }

  void control_server_t::release_peer(session_t &session, std::chrono::steady_clock::time_point now) {
    enet::ENetPeer *peer = session.control.peer;
    if (peer == nullptr) {
      session.control_end.raise(true);
      return;
    }
    {
      std::lock_guard peers_lock {peers_mutex};
      peer_to_session.erase(peer);
    }
    const bool connected = peer->state == enet::ENET_PEER_STATE_CONNECTED;
    if (connected && session.control.termination_due.load() && !session.control.termination_sent) {
      send_termination_t send;
      send(session);
    }
    if (connected && session.control.termination_sent) {
      enet::enet_peer_disconnect_later(peer, 0);
      enet::enet_host_flush(host);
      if (peer->state != enet::ENET_PEER_STATE_DISCONNECTED) {
        closing.push_back({peer, &session, now + closing_bound});
        return;
      }
    } else {
      enet::enet_peer_disconnect_now(peer);
    }
    session.control_end.raise(true);
  }

  void control_server_t::end_closing_peers(std::chrono::steady_clock::time_point now, bool all) {
    std::erase_if(closing, [&](const closing_peer_t &entry) {
      const bool gone = entry.peer->state == enet::ENET_PEER_STATE_DISCONNECTED;
      if (!all && !gone && now < entry.deadline) {
        return false;
      }
      if (!gone) {
        QM_LOG(debug) << "Control peer [" << address_text(entry.peer->address) << "] did not acknowledge the end of its stream in time";
        enet::enet_peer_disconnect_now(entry.peer);
      }
      entry.session->control_end.raise(true);
      return true;
    });
  }

  bool stop_with_termination(session_t &session) {
    // Set before the stop: the control thread that sees the session
    // stopping sees this too.
    session.control.termination_due = true;
    return session::stop(session);
  }

}  // namespace stream
