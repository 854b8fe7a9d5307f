// The portal display against the desktop's own xdg-desktop-portal with its
// wlroots back end on a headless sway: PipeWire, sway, the session bus and
// both portal services run unprivileged in a private runtime folder, with
// the wlroots back end as the only one the portal may choose. The pixman
// output gives the back end nothing to copy, so Start is refused.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/records/config.h"
#include "foundation/log_capture.h"
#include "platform/linux/capture/portal.h"
#include "support/process.h"
#include "support/skip.h"
#include "session_user_child.h"

namespace {

  using namespace std::chrono_literals;

  using session_user::nobody;

  // dbus-run-session around PipeWire and sway, as the unprivileged user
  // when started by root; the portals are started by the bus on first use.
  class desktop_session_t {
  public:
    desktop_session_t(): dir_ {test_support::make_temp_dir("xdpw")} {}

    ~desktop_session_t() {
      if (pgid_ > 0) {
        kill(-pgid_, SIGTERM);
        int status = 0;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (waitpid(pgid_, &status, WNOHANG) == 0) {
          if (std::chrono::steady_clock::now() > end) {
            kill(-pgid_, SIGKILL);
            waitpid(pgid_, &status, 0);
            break;
          }
          std::this_thread::sleep_for(20ms);
        }
        // The portals were started by the bus in the same group; what ignored
        // SIGTERM goes now.
        kill(-pgid_, SIGKILL);
      }
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }

    desktop_session_t(const desktop_session_t &) = delete;
    desktop_session_t &operator=(const desktop_session_t &) = delete;

    static std::string missing() {
      for (const char *program : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-wlr"}) {
        if (access(program, X_OK) != 0) {
          return std::string {program} + " is not installed";
        }
      }
      if (std::system("command -v sway >/dev/null && command -v pipewire >/dev/null && command -v dbus-run-session >/dev/null") != 0) {
        return "sway, pipewire or dbus-run-session is not installed";
      }
      return {};
    }

    // The session bus address once everything is up; empty with the reason in error().
    std::string start() {
      std::filesystem::create_directories(dir_ + "/config/xdg-desktop-portal-wlr");
      std::ofstream {dir_ + "/config/xdg-desktop-portal-wlr/config"} << "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n";
      // Only the wlroots back end answers, whatever else is installed beside
      // it: the portal reads its back ends from this folder (and, from
      // version 1.17 on, its choice from the desktop's portals.conf).
      std::filesystem::create_directories(dir_ + "/portals");
      std::filesystem::copy_file("/usr/share/xdg-desktop-portal/portals/wlr.portal", dir_ + "/portals/wlr.portal");
      std::filesystem::create_directories(dir_ + "/config/xdg-desktop-portal");
      std::ofstream {dir_ + "/config/xdg-desktop-portal/sway-portals.conf"} << "[preferred]\ndefault=wlr\n";
      std::ofstream {dir_ + "/sway.conf"} << "xwayland disable\noutput HEADLESS-1 mode 640x360\n";
      // The session bus of the unprivileged user also lets this (root) test in.
      std::ofstream {dir_ + "/bus.conf"} << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                            "<busconfig>\n  <include>/usr/share/dbus-1/session.conf</include>\n"
                                            "  <policy context=\"default\"><allow user=\"root\"/></policy>\n</busconfig>\n";
      std::ofstream {dir_ + "/session.sh"} << "#!/bin/sh\n"
                                              "pipewire >\"$XDG_RUNTIME_DIR/pipewire.log\" 2>&1 &\n"
                                              "sway -c \"$XDG_RUNTIME_DIR/sway.conf\" >\"$XDG_RUNTIME_DIR/sway.log\" 2>&1 &\n"
                                              // The wlroots back end connects to PipeWire when it starts and
                                              // gives up without it: both sockets come first.
                                              "i=0\n"
                                              "while { [ ! -S \"$XDG_RUNTIME_DIR/wayland-1\" ] || [ ! -S \"$XDG_RUNTIME_DIR/pipewire-0\" ]; } && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
                                              "dbus-update-activation-environment WAYLAND_DISPLAY=wayland-1 XDG_CURRENT_DESKTOP=sway XDG_DESKTOP_PORTAL_DIR=\"$XDG_RUNTIME_DIR/portals\"\n"
                                              // The portals' first start can outlast a client's 25 s call
                                              // time-out on a loaded machine: they are started here, with
                                              // the bus's own bound.
                                              "for name in org.freedesktop.impl.portal.desktop.wlr org.freedesktop.portal.Desktop; do\n"
                                              "  dbus-send --session --print-reply --reply-timeout=120000 --dest=org.freedesktop.DBus "
                                              "/org/freedesktop/DBus org.freedesktop.DBus.StartServiceByName string:$name uint32:0 >/dev/null\n"
                                              "done\n"
                                              "echo \"$DBUS_SESSION_BUS_ADDRESS\" >\"$XDG_RUNTIME_DIR/bus.tmp\"\n"
                                              "mv \"$XDG_RUNTIME_DIR/bus.tmp\" \"$XDG_RUNTIME_DIR/bus\"\n"
                                              "wait\n";
      chmod((dir_ + "/session.sh").c_str(), 0755);
      std::vector<std::string> argv {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config",
                                     "XDG_CURRENT_DESKTOP=sway", "WLR_BACKENDS=headless", "WLR_RENDERER=pixman", "WLR_LIBINPUT_NO_DEVICES=1"};
      if (geteuid() == 0) {
        for (const auto &entry : std::filesystem::recursive_directory_iterator {dir_}) {
          if (lchown(entry.path().c_str(), nobody, nobody) != 0) {
            error_ = "cannot hand the session files to the unprivileged user";
            return {};
          }
        }
        if (chown(dir_.c_str(), nobody, nobody) != 0) {
          error_ = "cannot hand the runtime folder to the unprivileged user";
          return {};
        }
        for (const char *arg : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all", "--"}) {
          argv.emplace_back(arg);
        }
      }
      argv.insert(argv.end(), {"dbus-run-session", "--config-file=" + dir_ + "/bus.conf", "--", dir_ + "/session.sh"});
      const std::string log = dir_ + "/session.log";
      const pid_t pid = test_support::spawn_logged(argv, log, {.own_group = true});
      if (pid < 0) {
        error_ = "fork failed";
        return {};
      }
      pgid_ = pid;
      const auto end = std::chrono::steady_clock::now() + 150s;
      while (!std::filesystem::exists(dir_ + "/bus") && std::chrono::steady_clock::now() < end) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
          pgid_ = -1;
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      std::string address = test_support::slurp(dir_ + "/bus");
      while (!address.empty() && address.back() == '\n') {
        address.pop_back();
      }
      if (address.empty()) {
        error_ = "the session did not come up: " + test_support::slurp(log) + test_support::slurp(dir_ + "/sway.log");
      }
      return address;
    }

    const std::string &error() const { return error_; }

    std::string logs() const { return test_support::slurp(dir_ + "/session.log"); }

    const std::string &runtime_dir() const { return dir_; }

  private:
    std::string dir_;
    std::string error_;
    pid_t pgid_ = -1;
  };

  // Runs the portal display in a child as the session's user, as the host
  // runs on a desktop (the portal refuses callers whose /proc entry it
  // cannot open), and hands back the child's log and whether a display came.
  // The child executes this program afresh: GLib's D-Bus worker of an
  // earlier test would not exist in a plain fork.
  struct child_run_t {
    bool finished = false;
    bool display_made = true;
    std::string log;
    bool token_written = true;
  };

  TEST(portal_desktop_child, DISABLED_make_display) {
    const char *out_env = std::getenv(session_user::child_output_variable);
    ASSERT_NE(out_env, nullptr);
    const std::string out = out_env;
    config::computed_defaults_t defaults;
    defaults.config_dir = out;
    config::install_defaults(defaults);
    // Bus activation of both portals on a loaded machine is slow.
    portal::set_response_timeout(60s);
    bool made = false;
    std::string text;
    {
      test_support::log_capture_t log {0, "xdpw"};
      video::config_t config;
      config.width = 640;
      config.height = 360;
      config.framerate = 30;
      made = portal::make_display(platf::mem_type_e::system, "", config) != nullptr;
      text = log.out();
    }
    std::ofstream {out + "/log"} << text;
    std::ofstream {out + "/made"} << (made ? "1" : "0");
  }

  child_run_t run_display_as_session_user(const std::string &runtime_dir) {
    const std::string out = session_user::make_output_dir(runtime_dir + "/host");
    if (out.empty()) {
      return {};
    }
    std::string why;
    const int code = session_user::run_test("portal_desktop_child.DISABLED_make_display", out, why);
    child_run_t run;
    run.finished = code == 0;
    run.display_made = test_support::slurp(out + "/made") == "1";
    run.log = why + test_support::slurp(out + "/log");
    run.token_written = std::filesystem::exists(out + "/portal_token");
    return run;
  }

  // The variables the test points at its desktop, put back afterwards.
  class saved_env_t {
  public:
    explicit saved_env_t(std::vector<std::string> names) {
      for (auto &name : names) {
        const char *value = std::getenv(name.c_str());
        saved_.emplace_back(std::move(name), value ? std::optional<std::string> {value} : std::nullopt);
      }
    }

    ~saved_env_t() {
      for (const auto &[name, value] : saved_) {
        if (value) {
          setenv(name.c_str(), value->c_str(), 1);
        } else {
          unsetenv(name.c_str());
        }
      }
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  };

  bool has(const std::string &log, const std::string &fragment) {
    return log.find(fragment) != std::string::npos;
  }

  TEST(portal_desktop, wlroots_portal_refuses_the_start_of_a_screencast_session) {
    if (const auto why = desktop_session_t::missing(); !why.empty()) {
      QM_SKIP_MISSING() << why;
    }
    const saved_env_t env {{"DBUS_SESSION_BUS_ADDRESS", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR"}};
    desktop_session_t session;
    const auto address = session.start();
    ASSERT_FALSE(address.empty()) << session.error();
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    setenv("WAYLAND_DISPLAY", (session.runtime_dir() + "/wayland-1").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", session.runtime_dir().c_str(), 1);
    setenv("PIPEWIRE_RUNTIME_DIR", session.runtime_dir().c_str(), 1);

    const auto run = run_display_as_session_user(session.runtime_dir());
    ASSERT_TRUE(run.finished) << run.log << session.logs();
    EXPECT_FALSE(run.display_made);
    const auto &log = run.log;
    // A ScreenCast-only session; the real portal accepts this program's
    // tokens and persistence, and a refused Start tries nothing else.
    EXPECT_FALSE(has(log, "RemoteDesktop")) << log;
    EXPECT_TRUE(has(log, "[portalgrab] ScreenCast CreateSession: got session handle: /org/freedesktop/portal/desktop/session/")) << log;
    EXPECT_TRUE(has(log, "/Marrowby")) << log;
    EXPECT_TRUE(has(log, "[portalgrab] SelectSources response_code: 0")) << log;
    EXPECT_TRUE(has(log, "[portalgrab] ScreenCast Start failed with response code: 2")) << log << session.logs();
    EXPECT_FALSE(run.token_written);
  }

}  // namespace
