// The watcher that shuts an X11 capture display's connections down when a
// wait for its server overruns.
#include "platform/linux/capture/x11_deadline.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/logging.h"

namespace platf {

  x11_deadline_t::x11_deadline_t(std::chrono::milliseconds bound, std::string name):
      bound_ {bound},
      name_ {std::move(name)},
      watcher_ {[this](std::stop_token stop) {
        watch(stop);
      }} {
  }

  x11_deadline_t::~x11_deadline_t() {
    watcher_.request_stop();
    watcher_.join();
    for (const int fd : fds_) {
      ::close(fd);
    }
  }

  void x11_deadline_t::add_connection(int fd) {
    if (fd < 0) {
      return;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      return;
    }
    std::lock_guard lock {mutex_};
    if (expired_) {
      ::shutdown(copy, SHUT_RDWR);
    }
    fds_.push_back(copy);
  }

  bool x11_deadline_t::expired() {
    std::lock_guard lock {mutex_};
    return expired_;
  }

  x11_deadline_t::wait_t::wait_t(x11_deadline_t &owner):
      owner_ {owner} {
    const auto deadline = std::chrono::steady_clock::now() + owner.bound_;
    {
      std::lock_guard lock {owner.mutex_};
      auto &slots = owner.deadlines_;
      const auto free = std::find(slots.begin(), slots.end(), time_point::max());
      if (free == slots.end()) {
        slot_ = slots.size();
        slots.push_back(deadline);
      } else {
        slot_ = static_cast<std::size_t>(free - slots.begin());
        *free = deadline;
      }
    }
    owner.changed_.notify_all();
  }

  x11_deadline_t::wait_t::~wait_t() {
    // The watcher wakes at the old deadline and finds the slot free; no
    // notification per frame.
    std::lock_guard lock {owner_.mutex_};
    owner_.deadlines_[slot_] = time_point::max();
  }

  void x11_deadline_t::watch(std::stop_token stop) {
    std::unique_lock lock {mutex_};
    while (!stop.stop_requested() && !expired_) {
      const auto earliest = deadlines_.empty() ? time_point::max() : *std::min_element(deadlines_.begin(), deadlines_.end());
      if (earliest == time_point::max()) {
        changed_.wait(lock, stop, [&] {
          return std::any_of(deadlines_.begin(), deadlines_.end(), [](auto d) { return d != time_point::max(); });
        });
        continue;
      }
      if (std::chrono::steady_clock::now() < earliest) {
        changed_.wait_until(lock, stop, earliest, [] { return false; });
        continue;
      }
      expired_ = true;
      for (const int fd : fds_) {
        ::shutdown(fd, SHUT_RDWR);
      }
      QM_LOG(error) << "The X server " << name_ << " did not answer within " << bound_.count() << " ms; its capture connection is closed and a new one is made once it answers again";
    }
  }

}  // namespace platf
