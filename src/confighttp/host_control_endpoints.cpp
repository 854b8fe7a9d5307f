// Host control from the console: restart, quit, forgetting the remembered
// display state, and the two endpoints of a Windows-only gamepad driver.
#include "confighttp/host_control_endpoints.h"

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

#include "config/shutdown.h"
#include "confighttp/auth.h"
#include "confighttp/detail/entry_checks.h"
#include "foundation/logging.h"
#include "platform/linux/display/display_backend.h"
#include "proc/proc.h"

namespace confighttp {

  namespace {

    // How long the quit reply waits: the shutdown normally closes the
    // connection first.
    constexpr std::chrono::seconds quit_reply_delay {5};

    std::mutex quit_replies_mutex;
    bool quit_replies_stopping = false;  // guarded by quit_replies_mutex
    std::list<std::jthread> quit_replies;  // guarded by quit_replies_mutex

    // Ends the running application with its undo steps, as the GameStream
    // cancel does.
    void end_running_application() {
      proc::proc.terminate(false, true, false, false);
    }

    void write_quit_reply(std::stop_token stop, const response_ptr &response) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock {mutex};
      wake.wait_for(lock, stop, quit_reply_delay, [] {
        return false;
      });
      response->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }

  }  // namespace

  void allow_quit_replies() {
    std::lock_guard lock {quit_replies_mutex};
    quit_replies_stopping = false;
  }

  void stop_quit_replies() {
    std::list<std::jthread> ending;
    {
      std::lock_guard lock {quit_replies_mutex};
      quit_replies_stopping = true;
      ending.swap(quit_replies);
    }
    // The jthreads' destructors request the stop and join.
    ending.clear();
  }

  std::size_t running_quit_replies() {
    std::lock_guard lock {quit_replies_mutex};
    return quit_replies.size();
  }

  void Restart(response_ptr response, request_ptr request) {
    if (!detail::json_request_admitted(response, request)) {
      return;
    }
    // Outside machine-host mode the program comes back at exit; the
    // connection ends with the program, so nothing is answered. The
    // application ends first, on the application manager's thread, which
    // then asks for the restart: this worker waits for neither.
    proc::proc.end_apart(true, false, [] {
      shutdown::request_restart();
    });
  }

  void quit(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    QM_LOG(warning) << "Requested quit from config page!";
    end_running_application();
    shutdown::request();
    std::lock_guard lock {quit_replies_mutex};
    if (quit_replies_stopping) {
      // The console is already stopping: the reply goes now.
      response->write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    quit_replies.emplace_back([response = std::move(response)](std::stop_token stop) {
      write_quit_reply(stop, response);
    });
  }

  void ResetDisplayDevicePersistence(response_ptr response, request_ptr request) {
    if (!detail::json_request_admitted(response, request)) {
      return;
    }
    send_json(response, {{"status", platf::linux_display::active_backend().clear_saved_scales()}});
  }

  void GetViGEmBusStatus(response_ptr response, request_ptr request) {
    if (!require_auth(response, request)) {
      return;
    }
    log_request(request);
    send_json(response, {
                          {"error", "ViGEmBus is only available on Windows"},
                          {"installed", false},
                          {"version", ""},
                          {"version_compatible", false},
                          {"packaged_version", ""},
                          {"required", false},
                        });
  }

  void InstallViGEmBus(response_ptr response, request_ptr request) {
    if (!detail::json_request_admitted(response, request)) {
      return;
    }
    send_json(response, {{"status", false}, {"error", "ViGEmBus installation is only available on Windows"}});
  }

}  // namespace confighttp
