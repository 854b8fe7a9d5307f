// The shared broadcast context and its reference-counted holder.
#include "stream/broadcast.h"

#include <utility>

namespace stream {

  int start_broadcast(broadcast_ctx_t &) {
    return 0;
  }

  void end_broadcast(broadcast_ctx_t &) {}

  broadcast_holder_t::broadcast_holder_t(start_t start, end_t end):
      start_ {std::move(start)},
      end_ {std::move(end)} {}

  broadcast_ref_t broadcast_holder_t::ref() {
    broadcast_ctx_t *ctx;
    {
      std::lock_guard lock {mutex_};
      if (count_ == 0) {
        auto fresh = std::make_unique<broadcast_ctx_t>();
        if (start_(*fresh) != 0) {
          return {};
        }
        ctx_ = std::move(fresh);
      }
      ++count_;
      ctx = ctx_.get();
    }
    // Made outside the mutex: should the handle's allocation fail, its
    // deleter releases the count taken above and needs the mutex.
    return broadcast_ref_t {ctx, [this](broadcast_ctx_t *) {
                              release();
                            }};
  }

  int broadcast_holder_t::use_count() {
    std::lock_guard lock {mutex_};
    return count_;
  }

  void broadcast_holder_t::release() {
    std::lock_guard lock {mutex_};
    if (--count_ == 0) {
      end_(*ctx_);
      ctx_.reset();
    }
  }

  broadcast_holder_t broadcast_holder {start_broadcast, end_broadcast};

}  // namespace stream
