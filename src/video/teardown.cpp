// Bounded teardown: a destruction that blocks in a driver costs a thread,
// not the caller.
#include <atomic>
#include <future>
#include <system_error>
#include <thread>

#include "video/encode_session.h"

namespace amf::lifecycle {

  namespace {
    std::atomic<bool> fail_thread_creation {false};

    // Shared by the caller and the worker; whoever lets go last frees it.
    struct pending_work_t {
      std::function<void()> work;
      std::promise<void> done;
    };
  }  // namespace

  void fail_thread_creation_for_test(bool fail) {
    fail_thread_creation.store(fail);
  }

  bool run_with_timeout(std::function<void()> work, int timeout_seconds) {
    auto pending = std::make_shared<pending_work_t>();
    pending->work = std::move(work);
    auto future = pending->done.get_future();

    std::thread worker;
    try {
      if (fail_thread_creation.load()) {
        throw std::system_error {std::make_error_code(std::errc::resource_unavailable_try_again)};
      }
      worker = std::thread {[pending] {
        pending->work();
        // The captured state goes with the work, before anyone is told.
        pending->work = nullptr;
        pending->done.set_value();
      }};
    } catch (const std::system_error &) {
      pending->work();
      pending->work = nullptr;
      return true;
    }

    if (future.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds {timeout_seconds}) == std::future_status::ready) {
      worker.join();
      return true;
    }
    worker.detach();
    return false;
  }

}  // namespace amf::lifecycle

namespace video {

  std::mutex encoder_teardown_mutex;

  void destroy_encode_session_bounded(encode_session_ptr &session, std::string_view label) {
    if (!session) {
      return;
    }
    // std::function needs a copyable callable; the only owner is moved into it,
    // so the session dies on the worker, under the mutex.
    auto owned = std::shared_ptr<encode_session_t> {session.release()};
    const bool finished = amf::lifecycle::run_with_timeout(
      [owned = std::move(owned)]() mutable {
        std::lock_guard lock {encoder_teardown_mutex};
        owned.reset();
      },
      5
    );
    if (!finished) {
      QM_LOG(error) << "Encoder " << label << " teardown exceeded 5 seconds; abandoning that session";
    }
  }

}  // namespace video
