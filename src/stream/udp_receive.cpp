// The receive thread of the shared media sockets and the initial ping wait.
#include "stream/udp_receive.h"

#include <array>
#include <functional>
#include <map>
#include <shared_mutex>

#include <boost/asio/post.hpp>

#include <pthread.h>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "foundation/utility.h"
#include "stream/broadcast.h"
#include "stream/session.h"

namespace stream {

  namespace {
    namespace asio = boost::asio;
    using udp = asio::ip::udp;

    // Clients on a dual-stack socket arrive as IPv4-mapped addresses, while
    // the RTSP side writes them as IPv4: both are compared as IPv4.
    asio::ip::address plain(const asio::ip::address &address) {
      if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
      }
      return address;
    }

    using peer_table_t = std::map<peer_key_t, std::shared_ptr<ping_queue_t>, peer_key_less_t>;

    std::string endpoint_text(const udp::endpoint &e) {
      return plain(e.address()).to_string() + ":" + std::to_string(e.port());
    }

    std::int64_t configured_ping_timeout() {
      std::shared_lock lock {config::config_lock};
      return config::stream.ping_timeout;
    }

    // One socket's receive state; lives on the receive thread.
    struct receiver_t {
      udp::socket &sock;
      peer_table_t &table;
      std::atomic<std::uint64_t> &counter;
      const char *name;
      std::array<char, 2048> buffer {};
      udp::endpoint source {};
    };

  }  // namespace

  bool peer_key_less_t::operator()(const peer_key_t &a, const peer_key_t &b) const {
    if (a.index() != b.index()) {
      return a.index() < b.index();
    }
    if (a.index() == 1) {
      return std::get<1>(a) < std::get<1>(b);
    }
    const auto &x = std::get<0>(a);
    const auto &y = std::get<0>(b);
    if (x.is_v4() != y.is_v4()) {
      return x.is_v4();
    }
    if (x.is_v4()) {
      return x.to_v4().to_bytes() < y.to_v4().to_bytes();
    }
    const auto xb = x.to_v6().to_bytes();
    const auto yb = y.to_v6().to_bytes();
    if (xb != yb) {
      return xb < yb;
    }
    return x.to_v6().scope_id() < y.to_v6().scope_id();
  }

  void apply_peer_registrations(broadcast_ctx_t &ctx) {
    auto &queue = *ctx.peer_registrations;
    auto &tables = *ctx.peer_tables;
    while (queue.peek()) {
      auto item = queue.try_pop();
      if (!item) {
        break;
      }
      auto &[socket, key, ping_queue] = *item;
      auto *table = socket == socket_e::video ? &tables.video : socket == socket_e::audio ? &tables.audio : nullptr;
      if (table == nullptr) {
        continue;
      }
      if (ping_queue) {
        (*table)[key] = std::move(ping_queue);
      } else {
        table->erase(key);
      }
    }
  }

  ping_match_e classify_ping(std::string_view datagram, std::string_view payload, bool by_address) {
    // A payload ping carries the payload at its start and is at least 20
    // bytes long, as the receive thread matched it.
    if (!payload.empty() && datagram.size() >= 20 && datagram.substr(0, payload.size()) == payload) {
      return ping_match_e::v2;
    }
    if (by_address && datagram == "PING") {
      return ping_match_e::v1;
    }
    return ping_match_e::none;
  }

  void recvThread(broadcast_ctx_t &ctx) {
    pthread_setname_np(pthread_self(), "stream::recv");
    auto broadcast_shutdown = mail::process_mail->event<bool>(mail::broadcast_shutdown);

    receiver_t video {ctx.video_sock, ctx.peer_tables->video, ctx.video_datagrams, "VIDEO", {}, {}};
    receiver_t audio {ctx.audio_sock, ctx.peer_tables->audio, ctx.audio_datagrams, "AUDIO", {}, {}};

    std::function<void(receiver_t &)> arm;
    const auto on_datagram = [&](receiver_t &r, const boost::system::error_code &ec, std::size_t n) {
      // Re-armed whatever happens below, unless the socket is gone.
      struct rearm_t {
        std::function<void(receiver_t &)> &arm;
        receiver_t &r;
        const boost::system::error_code &ec;
        ~rearm_t() {
          if (ec != asio::error::operation_aborted && r.sock.is_open()) {
            arm(r);
          }
        }
      } rearm {arm, r, ec};

      QM_LOG(verbose) << "Recv: " << endpoint_text(r.source) << " :: " << r.name;
      apply_peer_registrations(ctx);
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset || ec == asio::error::operation_aborted) {
        return;
      }
      if (ec || n == 0) {
        QM_LOG(error) << "Couldn't receive data from udp socket: " << (ec ? ec.message() : std::string {"empty datagram"});
        return;
      }
      r.counter.fetch_add(1);

      std::shared_ptr<ping_queue_t> target;
      if (n == 4) {
        auto it = r.table.find(peer_key_t {plain(r.source.address())});
        if (it != r.table.end()) {
          target = it->second;
        }
      } else if (n >= 20) {
        auto it = r.table.find(peer_key_t {std::string {r.buffer.data(), 16}});
        if (it != r.table.end()) {
          target = it->second;
        }
      }
      if (target) {
        target->push({r.source, std::string {r.buffer.data(), n}});
      }
    };
    arm = [&](receiver_t &r) {
      r.sock.async_receive_from(asio::buffer(r.buffer), r.source, [&r, &on_datagram](const boost::system::error_code &ec, std::size_t n) {
        on_datagram(r, ec, n);
      });
    };

    arm(video);
    arm(audio);
    while (!broadcast_shutdown->peek()) {
      ctx.io.run();
      if (ctx.io.stopped() && !broadcast_shutdown->peek()) {
        // Out of work without an end: nothing is armed any more (both
        // sockets failed); wait for the end instead of spinning.
        broadcast_shutdown->view(std::chrono::milliseconds {100});
        ctx.io.restart();
      }
    }
  }

  int wait_for_initial_ping(session_t &session, broadcast_ctx_t &ctx, socket_e socket, std::string_view payload, udp::endpoint &peer) {
    auto queue = std::make_shared<ping_queue_t>(ping_queue_bound);
    {
      // Listed before the state is read: a stop from now on ends the wait.
      std::lock_guard lock {session.ping_waits_mutex};
      std::erase_if(session.ping_waits, [](const auto &wait) {
        return wait.expired();
      });
      session.ping_waits.push_back(queue);
    }
    if (session.state.load() == static_cast<int>(session::state_e::STOPPING)) {
      queue->stop();
    }
    const peer_key_t payload_key {std::string {payload}};
    const bool payload_only = session.config.ml_feature_flags & 0x02;
    const auto expected = plain(peer.address());
    const peer_key_t address_key {expected};
    auto &counter = socket == socket_e::video ? ctx.video_datagrams : ctx.audio_datagrams;
    const auto snapshot = counter.load();

    auto registrations = ctx.peer_registrations;
    if (!payload_only) {
      registrations->push({socket, address_key, queue});
    }
    registrations->push({socket, payload_key, queue});
    // Applied now rather than at the next datagram, so registrations never
    // pile up in their queue.
    boost::asio::post(ctx.io, [&ctx] {
      apply_peer_registrations(ctx);
    });

    // Removes the keys on every way out; a later datagram is dropped.
    struct cleanup_t {
      std::shared_ptr<ping_queue_t> &queue;
      std::shared_ptr<peer_registration_queue_t> &registrations;
      socket_e socket;
      bool payload_only;
      const peer_key_t &address_key;
      const peer_key_t &payload_key;
      ~cleanup_t() {
        queue->stop();
        if (!payload_only) {
          registrations->push({socket, address_key, nullptr});
        }
        registrations->push({socket, payload_key, nullptr});
      }
    } cleanup {queue, registrations, socket, payload_only, address_key, payload_key};

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      const auto elapsed = std::chrono::steady_clock::now() - start;
      const std::chrono::milliseconds timeout {configured_ping_timeout()};
      if (elapsed >= timeout) {
        break;
      }
      auto item = queue->pop(timeout - elapsed);
      if (!item) {
        break;
      }
      const auto &[source, datagram] = *item;
      const auto hex = util::hex_reversed(datagram.data(), datagram.data() + datagram.size());
      // The media destination moves only to a source that proved itself: the
      // RTSP peer's own address, or anywhere with a payload that was never
      // sent in the clear.
      const bool from_expected = plain(source.address()) == expected;
      const auto match = classify_ping(datagram, payload, !payload_only && from_expected);
      if (match == ping_match_e::v2 && (from_expected || session.ping_payload_secret)) {
        QM_LOG(debug) << "Received ping [v2] from " << endpoint_text(source) << " [" << hex << "]";
        peer = source;
        return 0;
      }
      if (match == ping_match_e::v1) {
        QM_LOG(debug) << "Received ping [v1] from " << endpoint_text(source) << " [" << hex << "]";
        peer = source;
        return 0;
      }
      QM_LOG(debug) << "Received non-ping from " << endpoint_text(source) << " [" << hex << "]";
    }

    if (!queue->running()) {
      // The session stopped: no time-out to report.
      return -1;
    }
    QM_LOG(error) << "Initial Ping Timeout";
    const auto reached = counter.load() - snapshot;
    const char *name = socket == socket_e::video ? "video" : "audio";
    if (reached == 0) {
      QM_LOG(error) << "No UDP datagrams reached the " << name << " socket while waiting for the client's ping. "
                    << udp_blocked_advice;
    } else {
      QM_LOG(error) << reached << " UDP datagram(s) reached the " << name << " socket, but none matched this session's ping. "
                    << "The client may be pinging from an unexpected address or with an unexpected payload.";
    }
    return -1;
  }

}  // namespace stream
