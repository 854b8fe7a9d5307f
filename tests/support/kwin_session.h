// A private KWin Wayland session for integration tests: kwin_wayland with
// its virtual backend (N outputs Virtual-0..N-1) on a session bus and a
// runtime folder of its own, run without privileges, and the real
// kscreen-doctor reaching it. Stopped, with everything it started, when the
// object goes.
//
// The installed kwin_wayland carries a file capability that a test's
// bounding set may lack (exec then fails), so a copy of the binary runs; it
// keeps its name, since KWin's platform plugin refuses another program name.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace test_support {

  class kwin_session_t {
  public:
    struct companion_t {
      std::vector<std::string> argv;
      // Started before KWin, which waits (bounded) until this path exists;
      // empty: no wait.
      std::string ready_path;
    };

    struct options_t {
      int output_count = 1;
      int width = 1920;
      int height = 1080;
      // Added to KWin's environment (e.g. KWIN_WAYLAND_NO_PERMISSION_CHECKS=1
      // for clients that lack a desktop file granting restricted protocols).
      std::map<std::string, std::string> env;
      // Programs that must be up before KWin (a PipeWire daemon for
      // screencasts), run as the session's user with client_env(); they
      // end with the session.
      std::vector<companion_t> companions;
      std::chrono::seconds ready_timeout {90};
    };

    kwin_session_t();
    ~kwin_session_t();
    kwin_session_t(const kwin_session_t &) = delete;
    kwin_session_t &operator=(const kwin_session_t &) = delete;

    // Why this machine cannot run the session (a program is missing); empty
    // when it can.
    static std::string unavailable();

    // Starts the session and waits (bounded) until kscreen-doctor lists all
    // outputs; false with the reason (and KWin's log) in error() otherwise.
    bool start(const options_t &options);
    bool start() { return start(options_t {}); }

    // Ends the session and everything it started, and puts back what
    // export_environment() changed.
    void stop();

    // What a client of this session needs in its environment:
    // XDG_RUNTIME_DIR, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS,
    // QT_QPA_PLATFORM and HOME.
    std::map<std::string, std::string> client_env() const;

    // argv that runs `argv` as the session's user with only client_env().
    std::vector<std::string> as_user(const std::vector<std::string> &argv) const;

    // A folder holding a `kscreen-doctor` that runs the real one against
    // this session as its user; first on PATH, the host's calls reach KWin.
    std::string bin_dir() const;

    // Makes this session the process's desktop: bin_dir() first on PATH and
    // client_env(). stop() restores the previous values.
    void export_environment();

    // Runs the real kscreen-doctor against the session.
    process_result_t kscreen_doctor(const std::vector<std::string> &args,
                                    std::chrono::milliseconds timeout = std::chrono::seconds {30}) const;

    const std::string &runtime_dir() const { return runtime_dir_; }
    const std::string &socket_name() const { return socket_name_; }
    const std::string &error() const { return error_; }
    // KWin's (and the bus's) output so far.
    std::string log() const;
    pid_t pid() const { return pid_; }

  private:
    std::string dir_;
    std::string runtime_dir_;
    std::string socket_name_ = "wayland-kwin";
    std::string error_;
    pid_t pid_ = -1;  // leader of the session's process group
    std::optional<std::map<std::string, std::optional<std::string>>> saved_env_;
  };

}  // namespace test_support
