// The test program's private session bus.
#include "support/session_bus.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/process.h"

extern char **environ;

namespace test_support {

  namespace {

    // The bus runs under a shell that holds the read end of a pipe whose
    // only writer is this process: when the process ends, normally or not,
    // the shell stops the bus and removes its folder.
    class bus_t {
    public:
      std::string start() {
        dir_ = make_temp_dir("bus");
        const std::string socket = dir_ + "/bus";
        const std::string conf = dir_ + "/session.conf";
        std::ofstream {conf} << "<busconfig><type>session</type><listen>unix:path=" << socket
                             << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                                "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
          return std::string {"pipe: "} + std::strerror(errno);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        const std::string script = "dbus-daemon --nofork --config-file=\"$1\" </dev/null & bus=$!\n"
                                   "read -r _\n"
                                   "kill $bus; wait $bus; rm -rf \"$2\"\n";
        std::string arg0 = "sh", arg1 = "-c", arg3 = "quillmere-test-bus";
        std::string arg4 = conf, arg5 = dir_;
        std::string script_copy = script;
        char *argv[] {arg0.data(), arg1.data(), script_copy.data(), arg3.data(), arg4.data(), arg5.data(), nullptr};
        pid_t pid = -1;
        const int err = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
        if (err != 0) {
          ::close(fds[1]);
          return std::string {"starting the session bus: "} + std::strerror(err);
        }
        keep_alive_ = fds[1];
        // Bounded wait for the socket.
        struct stat st {};
        for (int i = 0; i < 1000 && ::stat(socket.c_str(), &st) != 0; ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds {10});
        }
        if (::stat(socket.c_str(), &st) != 0) {
          return "the session bus did not listen within 10 s";
        }
        address_ = "unix:path=" + socket;
        return {};
      }

      ~bus_t() {
        if (keep_alive_ >= 0) {
          ::close(keep_alive_);
        }
      }

      const std::string &address() const { return address_; }

    private:
      std::string dir_;
      std::string address_;
      int keep_alive_ = -1;
    };

  }  // namespace

  std::string session_bus_variable_t::set() {
    static std::mutex mutex;
    static bus_t bus;
    static std::string failure;
    static bool started = false;
    std::lock_guard lock {mutex};
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) {
      return {};
    }
    if (!started) {
      started = true;
      failure = bus.start();
    }
    if (!failure.empty()) {
      return failure;
    }
    environment_.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
    return {};
  }

}  // namespace test_support
