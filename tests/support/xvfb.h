// A private virtual X server for integration tests: Xvfb picks a free display
// number itself (-displayfd) and is stopped when the object goes. Starting
// one gives the test program its own session bus (see session_bus.h) unless
// it has one, for the life of the object.
#pragma once

#include "support/process.h"
#include "support/session_bus.h"

#include <chrono>
#include <string>
#include <vector>
#include <sys/types.h>

namespace test_support {

  class xvfb_t {
  public:
    xvfb_t() = default;
    ~xvfb_t();
    xvfb_t(const xvfb_t &) = delete;
    xvfb_t &operator=(const xvfb_t &) = delete;

    // True when an Xvfb program is on PATH.
    static bool available();

    // Starts the server and waits (bounded) until it accepts clients; false
    // with a reason in error() otherwise.
    bool start();

    // The same with the screen given as WxHxD and further server arguments
    // (e.g. {"-extension", "MIT-SHM"} to run without shared memory).
    bool start(const std::string &screen, const std::vector<std::string> &extra_args);

    // The same on a display number of its own choice far above the ones
    // Xvfb picks for itself, so that no other test's server takes the
    // number while this one is away (see kill and restart).
    bool start_apart(const std::string &screen, const std::vector<std::string> &extra_args);

    // Ends the server with `signal` (as a logout or a crash would) and
    // reaps it; display() keeps the number for restart().
    void kill(int signal);

    // Starts a server again on the same display number with the same
    // screen and arguments; false with a reason in error() otherwise.
    bool restart();

    // ":N" once started.
    const std::string &display() const { return display_; }
    // Options for a child process that must see this X server as its only
    // desktop (no Wayland display, no session's runtime folder).
    process_options_t child_options(std::chrono::seconds timeout) const;
    const std::string &error() const { return error_; }
    // The server's process id once started (-1 before).
    pid_t pid() const { return pid_; }

  private:
    // Spawns Xvfb on `display` (empty: a free number of its choice) and
    // waits until it accepts clients.
    bool spawn(const std::string &display);

    pid_t pid_ = -1;
    std::string screen_;
    std::vector<std::string> extra_args_;
    std::string display_;
    std::string error_;
    session_bus_variable_t bus_;
  };

}  // namespace test_support
