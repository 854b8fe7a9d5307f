// A private headless sway for the Wayland capture tests: started without
// privileges (sway refuses root) on a runtime folder of its own, with one
// 1280x720 output (or more, side by side), and stopped when the object goes.
// Its outputs can show a quadrant pattern of known colours as wallpaper.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.h"
#include "support/process.h"
#include "support/skip.h"

namespace wayland_test {

  using rgb_t = std::array<std::uint8_t, 3>;

  // Four colours, one per quadrant: top left, top right, bottom left,
  // bottom right; a picture upside down or mirrored reads differently.
  using quadrants_t = std::array<rgb_t, 4>;

  inline rgb_t quadrant_colour(const quadrants_t &q, int x, int y, int width, int height) {
    return q[(y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0)];
  }

  // The pattern as a binary PPM, which swaybg reads through gdk-pixbuf.
  inline void write_quadrants_ppm(const std::string &path, const quadrants_t &q, int width, int height) {
    std::ofstream out {path, std::ios::binary};
    out << "P6\n" << width << ' ' << height << "\n255\n";
    std::vector<char> row(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const auto c = quadrant_colour(q, x, y, width, height);
        std::copy(c.begin(), c.end(), row.begin() + static_cast<std::ptrdiff_t>(x) * 3);
      }
      out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
    out.close();
    chmod(path.c_str(), 0644);
  }

  // The wallpapers of start_with_patterns: HEADLESS-1's and HEADLESS-2's.
  inline constexpr quadrants_t left_pattern {{{220, 40, 40}, {40, 200, 60}, {50, 60, 230}, {240, 240, 240}}};
  inline constexpr quadrants_t right_pattern {{{240, 220, 30}, {30, 210, 220}, {200, 40, 200}, {20, 20, 20}}};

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
    // `outputs` headless outputs are made (HEADLESS-1, HEADLESS-2, ...).
    bool start(const std::string &extra_config = {}, int outputs = 1) {
      {
        std::ofstream conf {dir_ + "/conf"};
        conf << "xwayland disable\noutput HEADLESS-1 mode 1280x720\n" << extra_config;
      }
      chmod((dir_ + "/conf").c_str(), 0644);
      std::vector<std::string> argv {"env", "-i", "PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=" + dir_, "HOME=" + dir_,
                                     "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman",
                                     "WLR_HEADLESS_OUTPUTS=" + std::to_string(outputs)};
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
      // A group of its own that goes with the test program.
      pid_ = test_support::spawn_logged(argv, log, {.own_group = true});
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

    // Two 1280x720 outputs side by side, HEADLESS-2 at x=1280, showing
    // left_pattern and right_pattern as wallpaper.
    bool start_with_patterns() {
      write_quadrants_ppm(dir_ + "/left.ppm", left_pattern, 1280, 720);
      write_quadrants_ppm(dir_ + "/right.ppm", right_pattern, 1280, 720);
      return start("output HEADLESS-1 position 0 0 bg " + dir_ + "/left.ppm stretch\n"
                   "output HEADLESS-2 mode 1280x720 position 1280 0 bg " + dir_ + "/right.ppm stretch\n",
                   2);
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

    // Makes this sway the process's Wayland desktop, until the session
    // object goes.
    // sway's process id (the leader of its group) once started, else -1.
    pid_t pid() const { return pid_; }

    void export_environment() const {
      environment_.set("XDG_RUNTIME_DIR", dir_);
      environment_.set("WAYLAND_DISPLAY", socket_name);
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
    mutable test_support::environment_restore_t environment_;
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
