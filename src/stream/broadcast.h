// The broadcast context every stream session shares: the control server
// with its ENet host, the video and audio UDP sockets and the four threads
// that serve them, alive while anyone holds a reference to it.
//
//   if (auto ctx = stream::broadcast_holder.ref()) {   // may start it
//     std::lock_guard lock {ctx->control_server.sessions_mutex};
//     ...
//   }  // the last reference ends the broadcast
//   if (auto ctx = stream::broadcast_holder.running()) {...}  // never starts it
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "foundation/mail.h"
#include "stream/control_server.h"
#include "stream/udp_receive.h"

namespace stream {

  struct broadcast_ctx_t {
    // Filled by the ping waits, drained by the receive thread.
    std::shared_ptr<peer_registration_queue_t> peer_registrations;
    std::unique_ptr<peer_tables_t> peer_tables = std::make_unique<peer_tables_t>();
    std::atomic<std::uint64_t> video_datagrams {0};
    std::atomic<std::uint64_t> audio_datagrams {0};

    std::thread recv_thread;
    std::thread video_thread;
    std::thread audio_thread;
    std::thread control_thread;

    boost::asio::io_context io;
    boost::asio::ip::udp::socket video_sock {io};
    boost::asio::ip::udp::socket audio_sock {io};

    control_server_t control_server;

    // The process mail's "video_packets" and "audio_packets" queues, held
    // while the broadcast runs.
    std::shared_ptr<void> video_packets;
    std::shared_ptr<void> audio_packets;

    // Set by the control thread as it leaves, under the control server's
    // sessions mutex: a context in this state serves no new session.
    std::atomic<bool> control_ended {false};
  };

  // 0 when all three endpoints are up and the four threads run; -1 after a
  // logged failure, with whatever it had opened closed again.
  int start_broadcast(broadcast_ctx_t &ctx);
  // Stops the threads, closes the sockets and the control host.
  void end_broadcast(broadcast_ctx_t &ctx);
  // False once the context's control thread has ended or the broadcast was
  // shut down: it takes no new session.
  bool broadcast_usable(broadcast_ctx_t &ctx);

  // A reference on the shared context; the context lives while one exists.
  using broadcast_ref_t = std::shared_ptr<broadcast_ctx_t>;

  // Reference-counted owner of the broadcast context. The first reference
  // builds the context and runs the start operation; the last release runs
  // the end operation and destroys it. A context that can no longer serve
  // (its control thread ended, or "broadcast_shutdown" was raised) is ended
  // at once and left to its remaining holders; the next reference builds a
  // fresh one. Must outlive its references.
  class broadcast_holder_t {
  public:
    using start_t = std::function<int(broadcast_ctx_t &)>;
    using end_t = std::function<void(broadcast_ctx_t &)>;
    // Whether a running context can still take new sessions.
    using usable_t = std::function<bool(broadcast_ctx_t &)>;

    broadcast_holder_t(start_t start, end_t end, usable_t usable = {});
    broadcast_holder_t(const broadcast_holder_t &) = delete;
    broadcast_holder_t &operator=(const broadcast_holder_t &) = delete;

    // Empty when the start operation failed; nothing is then held.
    broadcast_ref_t ref();

    // A reference on the context only when one runs; never starts one.
    broadcast_ref_t running();

    // References on the current context (0 when none runs).
    int use_count();

  private:
    struct generation_t {
      std::unique_ptr<broadcast_ctx_t> ctx;
      int count = 0;  // guarded by mutex_
      bool ended = false;  // guarded by mutex_
    };

    broadcast_ref_t hand_out(const std::shared_ptr<generation_t> &generation);
    void release(const std::shared_ptr<generation_t> &generation);

    std::mutex mutex_;
    start_t start_;
    end_t end_;
    usable_t usable_;
    std::shared_ptr<generation_t> current_;  // guarded by mutex_
  };

  // The process-wide holder, with start_broadcast and end_broadcast.
  extern broadcast_holder_t broadcast_holder;

}  // namespace stream
