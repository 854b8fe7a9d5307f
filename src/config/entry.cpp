// Program entry: the order of start-up and shutdown.
#include "config/entry.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <pthread.h>
#include <system_error>

#include "config/capabilities.h"
#include "config/maintenance.h"
#include "config/records/config.h"
#include "config/shutdown.h"
#include "foundation/log_file.h"
#include "foundation/logging.h"
#include "foundation/mail.h"
#include "platform/linux/display/private_display.h"
#include "quillmere_version.h"

namespace entry {

  int run_main(int argc, char *argv[]) {
    // Maintenance words need neither capabilities nor a configuration.
    if (auto code = cmdline::answer_maintenance_word(argc, argv)) {
      return *code;
    }

    if (!sanitize_startup_capabilities()) {
      int err = errno != 0 ? errno : 1;
      std::fprintf(stderr, "Quillmere: failed to sanitize Linux startup capabilities: %s\n", std::strerror(err));
      return 1;
    }

    // No other thread exists yet: every later thread inherits the mask, and
    // only the termination signal monitor takes these signals.
    sigset_t termination_signals;
    sigemptyset(&termination_signals);
    sigaddset(&termination_signals, SIGINT);
    sigaddset(&termination_signals, SIGTERM);
    if (int rc = pthread_sigmask(SIG_BLOCK, &termination_signals, nullptr); rc != 0) {
      std::fprintf(stderr, "Quillmere: failed to block termination signals: %s\n", std::strerror(rc));
      return 1;
    }

    const bool machine_host = platf::is_machine_host();
    platf::saved_argv = argv;

    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
      std::printf("%s version: %s commit: %s\n", "Quillmere", QUILLMERE_VERSION, QUILLMERE_COMMIT);
      return 0;
    }

    mail::process_mail = std::make_shared<safe::mail_raw_t>();

    // The configuration is not read yet at this point: the records hold
    // their built-in values.
    auto log_guard = logging::init(config::marrowby.min_log_level, config::marrowby.log_path);

    auto shutdown_event = mail::process_mail->event<bool>(mail::shutdown);

    termination_monitor_t monitor {termination_signals, *shutdown_event, machine_host};

    std::optional<shutdown_deadline_t> watchdog;
    try {
      watchdog.emplace(&monitor.signal_seen, machine_host);
    } catch (const std::system_error &e) {
      QM_LOG(error) << "Unable to create the shutdown deadline watchdog: " << e.what();
    }

    try {
      start_signal_monitor(monitor);
    } catch (const std::system_error &e) {
      QM_LOG(error) << "Unable to create the termination signal monitor: " << e.what();
      watchdog.reset();
      log_guard.reset();
      return 1;
    }

    shutdown_event->view();

    // Orderly shutdown.
    if (machine_host) {
      platf::linux_private_display::begin_shutdown();
    }
    stop_signal_monitor(monitor.thread, monitor.stop_requested, monitor.monitor_exited);
    if (watchdog) {
      watchdog->arm();
    }

    const int exit_code = shutdown_exit_code.load();

    watchdog.reset();
    shutdown_event.reset();
    log_guard.reset();
    return exit_code;
  }

}  // namespace entry
