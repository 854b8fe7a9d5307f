// The broadcast context every stream session shares (the control server
// with its session list, and later the sockets and sending threads), alive
// while anyone holds a reference to it.
//
//   if (auto ctx = stream::broadcast_holder.ref()) {
//     std::lock_guard lock {ctx->control_server.sessions_mutex};
//     ...
//   }  // the last reference ends the broadcast
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "stream/control_server.h"

namespace stream {

  struct broadcast_ctx_t {
    control_server_t control_server;
  };

  // 0 when the broadcast is up. Nothing is bound or started yet, so both
  // always succeed.
  int start_broadcast(broadcast_ctx_t &ctx);
  void end_broadcast(broadcast_ctx_t &ctx);

  // A reference on the shared context; the context lives while one exists.
  using broadcast_ref_t = std::shared_ptr<broadcast_ctx_t>;

  // Reference-counted owner of one broadcast context. The first reference
  // builds the context and runs the start operation; the last release runs
  // the end operation and destroys it. Must outlive its references.
  class broadcast_holder_t {
  public:
    using start_t = std::function<int(broadcast_ctx_t &)>;
    using end_t = std::function<void(broadcast_ctx_t &)>;

    broadcast_holder_t(start_t start, end_t end);
    broadcast_holder_t(const broadcast_holder_t &) = delete;
    broadcast_holder_t &operator=(const broadcast_holder_t &) = delete;

    // Empty when the start operation failed; the count then stays 0.
    broadcast_ref_t ref();

    int use_count();

  private:
    void release();

    std::mutex mutex_;
    start_t start_;
    end_t end_;
    std::unique_ptr<broadcast_ctx_t> ctx_;  // guarded by mutex_; set while count_ > 0
    int count_ = 0;  // guarded by mutex_
  };

  // The process-wide holder, with start_broadcast and end_broadcast.
  extern broadcast_holder_t broadcast_holder;

}  // namespace stream
