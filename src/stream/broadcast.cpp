// The shared broadcast context: its endpoints and threads, and the
// reference-counted holder that starts it with the first session and ends
// it with the last.
#include "stream/broadcast.h"

#include <shared_mutex>
#include <utility>

#include <boost/asio/ip/v6_only.hpp>

#include "audio/audio.h"
#include "config/records/config.h"
#include "foundation/logging.h"
#include "foundation/net.h"
#include "stream/audio_broadcast.h"
#include "stream/control_thread.h"
#include "stream/enet/enet.h"
#include "stream/video_broadcast.h"
#include "video/packets.h"

namespace stream {

  namespace {
    namespace asio = boost::asio;
    using udp = asio::ip::udp;

    // Opens and binds one media socket; false after the fatal line.
    bool open_media_socket(udp::socket &sock, const asio::ip::address &address, std::uint16_t port, const char *name, bool large_send_buffer) {
      boost::system::error_code ec;
      sock.open(address.is_v6() ? udp::v6() : udp::v4(), ec);
      if (ec) {
        QM_LOG(fatal) << "Couldn't open socket for " << name << " server: " << ec.message();
        return false;
      }
      if (address.is_v6()) {
        // IPv4 clients reach a wildcard IPv6 socket as mapped addresses.
        sock.set_option(asio::ip::v6_only {false}, ec);
      }
      if (large_send_buffer) {
        sock.set_option(asio::socket_base::send_buffer_size {1024 * 1024}, ec);
        if (ec) {
          QM_LOG(error) << "Failed to set video socket send buffer size (SO_SENDBUF)";
        }
      }
      sock.bind(udp::endpoint {address, port}, ec);
      if (ec) {
        QM_LOG(fatal) << "Couldn't bind " << name << " server to port [" << port << "]: " << ec.message();
        boost::system::error_code close_ec;
        sock.close(close_ec);
        return false;
      }
      return true;
    }

    void close_endpoints(broadcast_ctx_t &ctx) {
      boost::system::error_code ec;
      if (ctx.video_sock.is_open()) {
        ctx.video_sock.close(ec);
      }
      if (ctx.audio_sock.is_open()) {
        ctx.audio_sock.close(ec);
      }
      std::lock_guard lock {ctx.control_server.host_mutex};
      if (ctx.control_server.host != nullptr) {
        enet::enet_host_destroy(ctx.control_server.host);
        ctx.control_server.host = nullptr;
      }
    }

    void join(std::thread &thread, const char *line) {
      QM_LOG(debug) << line;
      if (thread.joinable()) {
        thread.join();
      }
    }
  }  // namespace

  int start_broadcast(broadcast_ctx_t &ctx) {
    auto broadcast_shutdown = mail::process_mail->event<bool>(mail::broadcast_shutdown);
    broadcast_shutdown->reset();
    auto video_packets = mail::process_mail->queue<video::packet_t>(mail::video_packets);
    auto audio_packets = mail::process_mail->queue<audio::packet_t>(mail::audio_packets);
    video_packets->reset();
    audio_packets->reset();
    // Held while the broadcast runs, so the queues stay registered in the
    // mail between the producers' lookups.
    ctx.video_packets = video_packets;
    ctx.audio_packets = audio_packets;

    net::af_e af;
    std::string configured;
    {
      std::shared_lock lock {config::config_lock};
      af = net::af_from_string(config::marrowby.address_family);
      configured = config::marrowby.bind_address;
    }
    const auto video_port = net::map_port(net::port_video);
    const auto control_port = net::map_port(net::port_control);
    const auto audio_port = net::map_port(net::port_audio);

    std::string bind_text;
    {
      std::shared_lock lock {config::config_lock};
      bind_text = net::get_bind_address(af);
    }
    boost::system::error_code ec;
    const auto bind_address = asio::ip::make_address(bind_text, ec);
    if (ec) {
      QM_LOG(fatal) << "Invalid bind address: " << bind_text << " - " << ec.message();
      return -1;
    }

    const auto control_text = net::normalize_bind_address(configured, af);
    enet::ENetAddress control_address;
    enet::ENetHost *host = nullptr;
    if (enet::enet_address_from_string(control_address, control_text.c_str(), control_port)) {
      host = enet::enet_host_create(control_address);
    }
    if (host == nullptr) {
      QM_LOG(error) << "Couldn't bind Control server to port [" << control_port << "], likely another process already bound to the port";
      return -1;
    }
    {
      std::lock_guard lock {ctx.control_server.host_mutex};
      if (ctx.control_server.host != nullptr) {
        enet::enet_host_destroy(ctx.control_server.host);
      }
      ctx.control_server.host = host;
    }

    if (!open_media_socket(ctx.video_sock, bind_address, video_port, "Video", true) ||
        !open_media_socket(ctx.audio_sock, bind_address, audio_port, "Audio", false)) {
      close_endpoints(ctx);
      return -1;
    }

    ctx.peer_registrations = std::make_shared<peer_registration_queue_t>(peer_registration_bound);
    ctx.io.restart();

    ctx.video_thread = std::thread {[&ctx] {
      videoBroadcastThread(ctx.video_sock);
    }};
    ctx.audio_thread = std::thread {[&ctx] {
      audioBroadcastThread(ctx.audio_sock);
    }};
    ctx.control_thread = std::thread {[&ctx] {
      controlBroadcastThread(&ctx.control_server);
      std::lock_guard lock {ctx.control_server.sessions_mutex};
      ctx.control_ended = true;
    }};
    ctx.recv_thread = std::thread {[&ctx] {
      try {
        recvThread(ctx);
      } catch (const std::exception &e) {
        QM_LOG(error) << "stream::recv failed: " << e.what();
        mail::process_mail->event<bool>(mail::broadcast_shutdown)->raise(true);
      }
    }};
    return 0;
  }

  void end_broadcast(broadcast_ctx_t &ctx) {
    auto broadcast_shutdown = mail::process_mail->event<bool>(mail::broadcast_shutdown);
    broadcast_shutdown->raise(true);
    mail::process_mail->queue<video::packet_t>(mail::video_packets)->stop();
    mail::process_mail->queue<audio::packet_t>(mail::audio_packets)->stop();
    if (ctx.peer_registrations) {
      ctx.peer_registrations->stop();
    }
    ctx.io.stop();

    boost::system::error_code ec;
    if (ctx.video_sock.is_open()) {
      ctx.video_sock.close(ec);
    }
    if (ctx.audio_sock.is_open()) {
      ctx.audio_sock.close(ec);
    }

    join(ctx.recv_thread, "Waiting for main listening thread to end...");
    join(ctx.video_thread, "Waiting for main video thread to end...");
    join(ctx.audio_thread, "Waiting for main audio thread to end...");
    join(ctx.control_thread, "Waiting for main control thread to end...");
    QM_LOG(debug) << "All broadcasting threads ended";

    // The control port is released with the threads, so a context built
    // right after this one can bind it again.
    close_endpoints(ctx);
    ctx.video_packets.reset();
    ctx.audio_packets.reset();
    broadcast_shutdown->reset();
  }

  bool broadcast_usable(broadcast_ctx_t &ctx) {
    return !ctx.control_ended.load() && !mail::process_mail->event<bool>(mail::broadcast_shutdown)->peek();
  }

  broadcast_holder_t::broadcast_holder_t(start_t start, end_t end, usable_t usable):
      start_ {std::move(start)},
      end_ {std::move(end)},
      usable_ {std::move(usable)} {}

  broadcast_ref_t broadcast_holder_t::ref() {
    std::shared_ptr<generation_t> generation;
    {
      std::lock_guard lock {mutex_};
      if (current_ && usable_ && !usable_(*current_->ctx)) {
        // Its threads are gone or going: end it now (its endpoints free
        // for the next one) and leave it to its remaining holders.
        QM_LOG(info) << "Broadcast context can no longer serve sessions; starting a fresh one";
        end_(*current_->ctx);
        current_->ended = true;
        current_.reset();
      }
      if (!current_) {
        auto fresh = std::make_shared<generation_t>();
        fresh->ctx = std::make_unique<broadcast_ctx_t>();
        if (start_(*fresh->ctx) != 0) {
          return {};
        }
        current_ = std::move(fresh);
      }
      ++current_->count;
      generation = current_;
    }
    return hand_out(generation);
  }

  broadcast_ref_t broadcast_holder_t::running() {
    std::shared_ptr<generation_t> generation;
    {
      std::lock_guard lock {mutex_};
      if (!current_) {
        return {};
      }
      ++current_->count;
      generation = current_;
    }
    return hand_out(generation);
  }

  broadcast_ref_t broadcast_holder_t::hand_out(const std::shared_ptr<generation_t> &generation) {
    // Made outside the mutex: should the handle's allocation fail, its
    // deleter releases the count taken above and needs the mutex.
    return broadcast_ref_t {generation->ctx.get(), [this, generation](broadcast_ctx_t *) {
                              release(generation);
                            }};
  }

  int broadcast_holder_t::use_count() {
    std::lock_guard lock {mutex_};
    return current_ ? current_->count : 0;
  }

  void broadcast_holder_t::release(const std::shared_ptr<generation_t> &generation) {
    std::unique_ptr<broadcast_ctx_t> done;
    {
      std::lock_guard lock {mutex_};
      if (--generation->count != 0) {
        return;
      }
      if (!generation->ended) {
        end_(*generation->ctx);
        generation->ended = true;
      }
      if (current_ == generation) {
        current_.reset();
      }
      done = std::move(generation->ctx);
      // Destroyed under the mutex too, so its sockets and host are gone
      // before the next start binds the same ports.
      done.reset();
    }
  }

  broadcast_holder_t broadcast_holder {start_broadcast, end_broadcast, broadcast_usable};

}  // namespace stream
