// A private headless sway for the Wayland capture tests: started without
// privileges (sway refuses root) on a runtime folder of its own, with one
// 1280x720 output, and stopped when the object goes.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/skip.h"

namespace wayland_test {

  class sway_session_t {
  public:
    sway_session_t(): dir_ {test_support::make_temp_dir("sway")} {}

    ~sway_session_t() {
      stop();
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }

    sway_session_t(const sway_session_t &) = delete;
    sway_session_t &operator=(const sway_session_t &) = delete;

    static bool available() {
      return std::system("command -v sway >/dev/null 2>&1") == 0;
    }

    // Starts sway and waits (bounded) until its socket accepts clients;
    // false with the reason in error() otherwise.
    bool start(const std::string &extra_config = {}) {
      {
        std::ofstream conf {dir_ + "/conf"};
        conf << "xwayland disable\noutput HEADLESS-1 mode 1280x720\n" << extra_config;
      }
      chmod((dir_ + "/conf").c_str(), 0644);
      std::vector<std::string> argv {"env", "-i", "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + dir_, "HOME=" + dir_,
                                     "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman"};
      if (geteuid() == 0) {
        // The runtime folder belongs to the user sway runs as.
        if (chown(dir_.c_str(), nobody, nobody) != 0) {
          error_ = "cannot hand the runtime folder to the unprivileged user";
          return false;
        }
        for (const char *arg : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all", "--"}) {
          argv.emplace_back(arg);
        }
      }
      for (const char *arg : {"sway", "-c"}) {
        argv.emplace_back(arg);
      }
      argv.push_back(dir_ + "/conf");

      const std::string log = dir_ + "/sway.log";
      pid_ = test_support::spawn_logged(argv, log);
      if (pid_ < 0) {
        error_ = "fork failed";
        return false;
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {30};
      while (std::chrono::steady_clock::now() < deadline) {
        if (connectable()) {
          return true;
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          error_ = "sway exited: " + test_support::slurp(log);
          return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {20});
      }
      error_ = "sway's socket did not appear: " + test_support::slurp(log);
      return false;
    }

    // Ends sway as a crash or a logout would and reaps it.
    void stop(int signal = SIGTERM) {
      if (pid_ <= 0) {
        return;
      }
      ::kill(pid_, signal);
      // sway sometimes sits on SIGTERM for seconds while it starts helper
      // processes; it owns nothing the tests need back, so it is not waited for long.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {2};
      int status = 0;
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
          ::kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {10});
      }
      pid_ = -1;
    }

    // Makes this sway the process's Wayland desktop.
    void export_environment() const {
      setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
      setenv("WAYLAND_DISPLAY", socket_name, 1);
    }

    const std::string &runtime_dir() const { return dir_; }
    const std::string &error() const { return error_; }

    static constexpr const char *socket_name = "wayland-1";

  private:
    static constexpr uid_t nobody = 65534;

    bool connectable() const {
      const std::string path = dir_ + "/" + socket_name;
      sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof(addr.sun_path)) {
        return false;
      }
      path.copy(addr.sun_path, path.size());
      const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
      close(fd);
      return ok;
    }

    std::string dir_;
    pid_t pid_ = -1;
    std::string error_;
  };

  // A test on its own sway, which is the process's Wayland desktop.
  class sway_test_t: public ::testing::Test {
  protected:
    void SetUp() override {
      if (!sway_session_t::available()) {
        QM_SKIP_MISSING() << "sway is not installed (make deps)";
      }
      ASSERT_TRUE(sway.start()) << sway.error();
      sway.export_environment();
    }

    sway_session_t sway;
  };

}  // namespace wayland_test
