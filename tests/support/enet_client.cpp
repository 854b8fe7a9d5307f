// The libenet-backed test client.
#include "support/enet_client.h"

#include <deque>
#include <mutex>
#include <stdexcept>

#include <enet/enet.h>

namespace test_support {

  namespace {

    std::once_flag init_once;

    enet_client_event_t convert(const ENetEvent &event) {
      enet_client_event_t out;
      switch (event.type) {
        case ENET_EVENT_TYPE_CONNECT:
          out.type = enet_client_event_t::connect;
          break;
        case ENET_EVENT_TYPE_DISCONNECT:
          out.type = enet_client_event_t::disconnect;
          break;
        case ENET_EVENT_TYPE_RECEIVE:
          out.type = enet_client_event_t::receive;
          out.payload.assign(event.packet->data, event.packet->data + event.packet->dataLength);
          enet_packet_destroy(event.packet);
          break;
        default:
          break;
      }
      out.channel = event.channelID;
      out.data = event.data;
      return out;
    }

  }  // namespace

  struct enet_client_t::impl_t {
    ENetHost *host = nullptr;
    ENetPeer *peer = nullptr;
    bool connected = false;
    std::deque<enet_client_event_t> kept;
  };

  enet_client_t::enet_client_t(std::uint16_t local_port):
      impl_ {std::make_unique<impl_t>()} {
    std::call_once(init_once, [] {
      if (enet_initialize() != 0) {
        throw std::runtime_error("enet_initialize failed");
      }
    });
    ENetAddress address {};
    address.host = ENET_HOST_ANY;
    address.port = local_port;
    impl_->host = enet_host_create(&address, 1, 255, 0, 0);
    if (impl_->host == nullptr) {
      throw std::runtime_error("libenet client host could not be created");
    }
  }

  enet_client_t::~enet_client_t() {
    if (impl_->host != nullptr) {
      enet_host_destroy(impl_->host);
    }
  }

  bool enet_client_t::connect(const std::string &ipv4, std::uint16_t port, std::size_t channels, std::uint32_t data, std::chrono::milliseconds timeout) {
    ENetAddress address {};
    if (enet_address_set_host_ip(&address, ipv4.c_str()) != 0) {
      return false;
    }
    address.port = port;
    impl_->peer = enet_host_connect(impl_->host, &address, channels, data);
    if (impl_->peer == nullptr) {
      return false;
    }
    impl_->connected = wait_for(enet_client_event_t::connect, timeout).has_value();
    // libenet reports the connection before it acknowledges the host's
    // VERIFY_CONNECT; send that acknowledgement now so the host connects too.
    enet_host_flush(impl_->host);
    return impl_->connected;
  }

  bool enet_client_t::send(std::uint8_t channel, const std::vector<std::uint8_t> &bytes, enet_delivery_e delivery) {
    if (impl_->peer == nullptr) {
      return false;
    }
    std::uint32_t flags = 0;
    switch (delivery) {
      case enet_delivery_e::reliable:
        flags = ENET_PACKET_FLAG_RELIABLE;
        break;
      case enet_delivery_e::unsequenced:
        flags = ENET_PACKET_FLAG_UNSEQUENCED;
        break;
      case enet_delivery_e::unreliable_fragment:
        flags = ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT;
        break;
      case enet_delivery_e::unreliable:
        break;
    }
    ENetPacket *packet = enet_packet_create(bytes.data(), bytes.size(), flags);
    if (enet_peer_send(impl_->peer, channel, packet) != 0) {
      enet_packet_destroy(packet);
      return false;
    }
    return true;
  }

  void enet_client_t::flush() {
    enet_host_flush(impl_->host);
  }

  enet_client_event_t enet_client_t::service(std::chrono::milliseconds timeout) {
    if (!impl_->kept.empty()) {
      auto event = std::move(impl_->kept.front());
      impl_->kept.pop_front();
      return event;
    }
    ENetEvent event {};
    int result = enet_host_service(impl_->host, &event, static_cast<enet_uint32>(timeout.count()));
    if (result <= 0) {
      return {};
    }
    auto converted = convert(event);
    if (converted.type == enet_client_event_t::disconnect) {
      impl_->connected = false;
      impl_->peer = nullptr;
    }
    return converted;
  }

  std::optional<enet_client_event_t> enet_client_t::wait_for(enet_client_event_t::type_e type, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::deque<enet_client_event_t> others;
    std::optional<enet_client_event_t> found;
    while (std::chrono::steady_clock::now() < deadline) {
      ENetEvent event {};
      int result = enet_host_service(impl_->host, &event, 10);
      if (result < 0) {
        break;
      }
      if (result == 0) {
        continue;
      }
      auto converted = convert(event);
      if (converted.type == enet_client_event_t::disconnect) {
        impl_->connected = false;
        impl_->peer = nullptr;
      }
      if (converted.type == type) {
        found = std::move(converted);
        break;
      }
      others.push_back(std::move(converted));
    }
    for (auto &event : others) {
      impl_->kept.push_back(std::move(event));
    }
    return found;
  }

  bool enet_client_t::disconnect(std::uint32_t data, std::chrono::milliseconds timeout) {
    if (impl_->peer == nullptr) {
      return false;
    }
    enet_peer_disconnect(impl_->peer, data);
    return wait_for(enet_client_event_t::disconnect, timeout).has_value();
  }

  bool enet_client_t::connected() const {
    return impl_->connected;
  }

  std::uint32_t enet_client_t::round_trip_time() const {
    return impl_->peer != nullptr ? impl_->peer->roundTripTime : 0;
  }

  std::uint16_t enet_client_t::local_port() const {
    ENetAddress address {};
    enet_socket_get_address(impl_->host->socket, &address);
    return address.port;
  }

}  // namespace test_support
