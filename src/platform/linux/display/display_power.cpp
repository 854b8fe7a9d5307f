// Display-power lease: in machine-host mode one session helper, run as the
// desktop user through the session broker, holds the displays awake while any
// stream holds the lease.
#include "platform/linux/display/display_power.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include "foundation/logging.h"
#include "platform/linux/display/kscreen.h"

namespace platf::display_power {

  namespace {
    // Owns one helper process; destroying it kills and reaps the helper.
    struct lease_t {
      GSubprocess *process = nullptr;

      lease_t() = default;
      lease_t(const lease_t &) = delete;
      lease_t &operator=(const lease_t &) = delete;

      ~lease_t() {
        if (process != nullptr) {
          g_subprocess_force_exit(process);
          g_subprocess_wait(process, nullptr, nullptr);
          g_object_unref(process);
        }
      }

      int stdout_fd() const {
        GInputStream *out = g_subprocess_get_stdout_pipe(process);
        return out ? g_unix_input_stream_get_fd(G_UNIX_INPUT_STREAM(out)) : -1;
      }
    };

    struct shared_state_t {
      std::mutex mutex;  // serialises every machine-host acquisition
      std::weak_ptr<lease_t> live;  // guarded by mutex
    };

    shared_state_t &shared_state() {
      static shared_state_t s;
      return s;
    }

    std::shared_ptr<lease_t> start(const std::string &role) {
      auto lease = std::make_shared<lease_t>();
      const auto program = linux_private_display::detail::session_exec_path();
      const gchar *argv[] {program.c_str(), role.c_str(), nullptr};
      GError *error = nullptr;
      lease->process = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_STDOUT_PIPE, &error);
      if (lease->process == nullptr) {
        const std::string message = error && error->message && *error->message ? error->message : "could not start session helper";
        if (error) {
          g_error_free(error);
        }
        QM_LOG(error) << "Linux display power: " << message;
        return nullptr;
      }
      const int fd = lease->stdout_fd();
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {8};
      while (fd >= 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd p {fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 100);
        if (r < 0 && errno == EINTR) {
          continue;
        }
        if (r < 0) {
          break;
        }
        if (r == 0) {
          continue;
        }
        if ((p.revents & POLLIN) == 0) {
          break;  // hang-up or error without input
        }
        char byte = 0;
        const auto n = ::read(fd, &byte, 1);
        if (n < 0 && errno == EINTR) {
          continue;
        }
        if (n == 1 && byte == 'R') {
          return lease;
        }
        break;
      }
      QM_LOG(error) << "Linux display power: session wake/inhibition did not become ready.";
      return nullptr;
    }

    // The helper is still holding the inhibition: it has said nothing more
    // and its output is open.
    bool helper_alive(const lease_t &lease) {
      pollfd p {lease.stdout_fd(), POLLIN, 0};
      const int r = ::poll(&p, 1, 0);
      return r == 0 || (r < 0 && errno == EINTR);
    }
  }  // namespace

  std::shared_ptr<void> start_helper(const std::string &role) {
    return start(role);
  }

  std::shared_ptr<void> acquire() {
    if (std::getenv("QUILLMERE_MACHINE_HOST") == nullptr) {
      // Inside the desktop session the desktop is awake while it is used.
      static const std::shared_ptr<void> token = std::make_shared<int>(0);
      return token;
    }
    auto &s = shared_state();
    std::lock_guard lk {s.mutex};
    auto live = s.live.lock();
    if (!live) {
      auto fresh = start("display-power");
      s.live = fresh;
      return fresh;
    }
    if (helper_alive(*live)) {
      // A new stream: wake the displays once more; the lease stays.
      if (!start("display-wake")) {
        return nullptr;
      }
      return live;
    }
    // The helper is gone: every holder moves to a new one.
    auto replacement = start("display-power");
    if (!replacement) {
      return nullptr;
    }
    std::swap(live->process, replacement->process);
    return live;
  }

}  // namespace platf::display_power
