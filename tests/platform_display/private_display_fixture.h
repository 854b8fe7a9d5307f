// Shared set-up of the private display tests: a kscreen-doctor stand-in on
// PATH with its JSON state, a sysfs fixture of the own virtual device's
// connectors, a scripted virtual-KMS broker on a socket of the test's own,
// and a capture-ready list the test controls.
//
// In the device guest (QUILLMERE_DEVICE_GUEST=1: root on a machine of its
// own) the same tests use the host's fixed paths instead: the sysfs fixture
// mounted over /sys/class/drm, the broker on /run/kestrabel/vkms-control.sock
// and the session helper stand-in at its installed path.
#pragma once

#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/records/config.h"
#include "platform/linux/display/kscreen.h"
#include "platform/linux/display/kscreen_outputs.h"
#include "platform/linux/display/private_connectors.h"
#include "platform/linux/display/private_display.h"
#include "platform/linux/display/vkms_broker.h"

namespace display_fixture {

  namespace fs = std::filesystem;
  using json = nlohmann::json;

  // One KScreen output with a single current mode "<w>x<h>@<hz>".
  inline json output(const std::string &name, bool connected, bool enabled, int x = 0, int y = 0, int w = 1920, int h = 1080,
                     double scale = 1.0, int priority = 0, double hz = 60.0) {
    const auto id = std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(static_cast<int>(hz));
    return {{"name", name},
            {"connected", connected},
            {"enabled", enabled},
            {"currentModeId", id},
            {"modes", json::array({{{"id", id}, {"refreshRate", hz}, {"size", {{"width", w}, {"height", h}}}}})},
            {"size", {{"width", w}, {"height", h}}},
            {"scale", scale},
            {"pos", {{"x", x}, {"y", y}}},
            {"rotation", 1},
            {"priority", priority}};
  }

  // The same output with the numeric mode ids a real KScreen gives ("0", "1"...).
  inline json numbered_modes(json o) {
    for (std::size_t i = 0; i < o["modes"].size(); ++i) {
      auto &m = o["modes"][i];
      if (m["id"] == o["currentModeId"]) {
        o["currentModeId"] = std::to_string(i);
      }
      m["id"] = std::to_string(i);
    }
    return o;
  }

  inline void add_mode(json &o, int w, int h, double hz) {
    o["modes"].push_back({{"id", std::to_string(w) + "x" + std::to_string(h) + "@" + std::to_string(hz)}, {"refreshRate", hz},
                          {"size", {{"width", w}, {"height", h}}}});
  }

  // The scripted broker: one reply per request line; `on_request` may edit
  // the stand-in's state before the reply goes out.
  class broker_t {
  public:
    using handler_t = std::function<std::string(const std::string &line)>;

    broker_t(std::string path, handler_t handler): path_ {std::move(path)}, handler_ {std::move(handler)} {
      fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a {};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path_.c_str());
      ::unlink(path_.c_str());
      EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
      ::chmod(path_.c_str(), 0600);
      EXPECT_EQ(::listen(fd_, 8), 0);
      thread_ = std::thread {[this] { serve(); }};
    }

    ~broker_t() {
      stop_ = true;
      thread_.join();
      ::close(fd_);
      ::unlink(path_.c_str());
    }

    std::vector<std::string> requests() {
      std::lock_guard lk {m_};
      return requests_;
    }

  private:
    void serve() {
      while (!stop_) {
        pollfd p {fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) {
          continue;
        }
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          continue;
        }
        std::string line;
        char ch;
        // Bounded: a request line is short.
        while (line.size() < 256 && ::recv(c, &ch, 1, 0) == 1 && ch != '\n') {
          line.push_back(ch);
        }
        {
          std::lock_guard lk {m_};
          requests_.push_back(line);
        }
        const auto reply = handler_(line);
        if (reply == "<silence>") {
          // Hold the connection open without answering until the client gives up.
          pollfd q {c, POLLIN, 0};
          for (int i = 0; i < 600 && !stop_ && ::poll(&q, 1, 20) == 0; ++i) {
          }
        } else if (!reply.empty()) {
          (void) ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        }
        ::close(c);
      }
    }

    std::string path_;
    handler_t handler_;
    int fd_ = -1;
    std::atomic<bool> stop_ {false};
    std::mutex m_;
    std::vector<std::string> requests_;  // guarded by m_
    std::thread thread_;
  };

  inline bool in_device_guest() {
    const char *v = std::getenv("QUILLMERE_DEVICE_GUEST");
    return v && std::string_view {v} == "1";
  }

  inline const fs::path fixed_drm_class {"/sys/class/drm"};
  inline const fs::path fixed_broker_socket {"/run/kestrabel/vkms-control.sock"};
  inline const fs::path fixed_session_exec {"/usr/libexec/kestrabel/quillmere-session-exec"};

  class private_display_test: public testing::Test {
  protected:
    void SetUp() override {
      // Short: the broker's socket lives here, and a socket path has at
      // most 107 bytes (a long test name and a seven-digit pid went past).
      static int made = 0;
      root_ = fs::temp_directory_path() / ("quillmere-display-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
      left_at_exit().push_back(root_);
      fs::remove_all(root_);
      fs::create_directories(root_ / "bin");
      fs::create_symlink(QUILLMERE_TEST_KSCREEN_DOCTOR, root_ / "bin" / "kscreen-doctor");
      old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
      ::setenv("PATH", ((root_ / "bin").string() + ":" + old_path_).c_str(), 1);
      ::setenv("KSCREEN_STAND_IN_DIR", root_.c_str(), 1);
      ::unsetenv("QUILLMERE_MACHINE_HOST");
      if (in_device_guest()) {
        mount_drm_tree();
        drm_root_ = fixed_drm_class;
        broker_path_ = fixed_broker_socket.string();
        fs::create_directories(fixed_broker_socket.parent_path());
        fs::permissions(fixed_broker_socket.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                             fs::perms::others_read | fs::perms::others_exec);
      } else {
        drm_root_ = root_ / "drm";
        broker_path_ = (root_ / "broker.sock").string();
        fs::create_directories(drm_root_);
      }
      platf::linux_private_display::detail::set_drm_class_root(drm_root_.string());
      platf::linux_private_display::detail::set_broker_socket_path(broker_path_);
      platf::linux_private_display::set_capture_ready_source([this] {
        std::lock_guard lk {ready_mutex_};
        return ready_;
      });
      {
        std::unique_lock lk {config::config_lock};
        saved_video_ = config::video;
        config::video.dd.virtual_display_outputs.clear();
      }
      reset_manager();
      write_state(json {{"outputs", json::array()}});
    }

    void TearDown() override {
      broker_.reset();
      reset_manager();
      platf::linux_private_display::set_capture_ready_source(nullptr);
      platf::linux_private_display::detail::set_drm_class_root("/sys/class/drm");
      platf::linux_private_display::detail::set_broker_socket_path("/run/kestrabel/vkms-control.sock");
      platf::linux_private_display::detail::set_kscreen_time_limit(std::chrono::seconds {10});
      platf::linux_private_display::detail::set_session_exec_path(fixed_session_exec.string());
      if (in_device_guest()) {
        std::error_code ec;
        fs::remove(fixed_session_exec, ec);
      }
      if (!mounted_.empty()) {
        ::umount2(mounted_.c_str(), MNT_DETACH);
        mounted_.clear();
      }
      ::setenv("PATH", old_path_.c_str(), 1);
      ::unsetenv("KSCREEN_STAND_IN_DIR");
      ::unsetenv("QUILLMERE_MACHINE_HOST");
      {
        std::unique_lock lk {config::config_lock};
        config::video = saved_video_;
      }
      std::error_code ec;
      fs::remove_all(root_, ec);
      std::erase(left_at_exit(), root_);
    }

    // A death test's child ends in std::exit, so its TearDown never runs:
    // the folders it made are removed as the process exits. Only by the
    // process that made them (a forked child shares the list).
    static std::vector<fs::path> &left_at_exit() {
      static const pid_t owner = ::getpid();
      static std::vector<fs::path> folders;
      static const bool registered = [] {
        std::atexit([] {
          if (::getpid() != owner) {
            return;
          }
          for (const auto &f : folders) {
            std::error_code ec;
            fs::remove_all(f, ec);
          }
        });
        return true;
      }();
      (void) registered;
      return folders;
    }

    // An empty tmpfs over /sys/class/drm for this test's connectors (over
    // /sys/class when no DRM driver made the folder); the kernel's own
    // entries come back when it is unmounted.
    void mount_drm_tree() {
      std::error_code ec;
      mounted_ = fs::is_directory(fixed_drm_class, ec) ? fixed_drm_class.string() : fixed_drm_class.parent_path().string();
      ASSERT_EQ(::mount("tmpfs", mounted_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=755"), 0)
        << mounted_ << ": " << std::strerror(errno);
      fs::create_directories(fixed_drm_class);
    }

    // The session helper the machine-host runs go through: a stand-in at
    // `program`; in the guest it is copied to the helper's installed path,
    // and a `program` that does not exist leaves no helper there.
    void use_session_exec(const fs::path &program) {
      if (!in_device_guest()) {
        platf::linux_private_display::detail::set_session_exec_path(program.string());
        return;
      }
      std::error_code ec;
      fs::remove(fixed_session_exec, ec);
      if (fs::exists(program)) {
        fs::create_directories(fixed_session_exec.parent_path());
        fs::copy_file(program, fixed_session_exec);
        fs::permissions(fixed_session_exec, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                              fs::perms::others_read | fs::perms::others_exec);
      }
    }

    // Machine-host mode through a stand-in of the session helper that
    // accepts only what the installed one accepts: "display-query" alone,
    // and "display-apply" with 1 to 64 settings of its allowed forms
    // (rotation words included). Anything else exits 126, the refused
    // setting noted in refused.log; what passes runs the kscreen-doctor
    // stand-in.
    void use_checking_session_exec() {
      const auto helper = root_ / "checking-session-exec";
      {
        std::ofstream script {helper};
        script << "#!/bin/sh\n"
               << "form='^output\\.[A-Za-z0-9_-]+\\.(enable|disable|vrrpolicy\\.always|hdr\\.(enable|disable)|mode\\.[A-Za-z0-9_-]+|"
                  "scale\\.[0-9]+(\\.[0-9]+)?|position\\.-?[0-9]+,-?[0-9]+|priority\\.[0-9]+|"
                  "rotation\\.(none|left|inverted|right|flipped|flipped90|flipped180|flipped270)|"
                  "addCustomMode\\.[1-9][0-9]*\\.[1-9][0-9]*\\.[1-9][0-9]*\\.reduced)$'\n"
               << "refuse() { printf '%s\\n' \"$1\" >> '" << (root_ / "refused.log").string() << "'; exit 126; }\n"
               << "case \"$1\" in\n"
               << "  display-query) [ $# -eq 1 ] || refuse \"$*\"; exec kscreen-doctor -j ;;\n"
               << "  display-apply) shift; { [ $# -ge 1 ] && [ $# -le 64 ]; } || refuse \"$# settings\"\n"
               << "    for a in \"$@\"; do printf '%s\\n' \"$a\" | grep -Eqx \"$form\" || refuse \"$a\"; done\n"
               << "    exec kscreen-doctor \"$@\" ;;\n"
               << "esac\n"
               << "refuse \"$*\"\n";
      }
      fs::permissions(helper, fs::perms::owner_all);
      use_session_exec(helper);
      ::setenv("QUILLMERE_MACHINE_HOST", "1", 1);
    }

    // What the checking helper refused, one line each.
    std::vector<std::string> refused() {
      return lines_of(root_ / "refused.log");
    }

    // A log's lines; none when it does not exist.
    static std::vector<std::string> lines_of(const fs::path &file) {
      std::vector<std::string> lines;
      std::ifstream in {file};
      for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
      }
      return lines;
    }

    static void reset_manager() {
      auto &s = platf::linux_private_display::state();
      std::lock_guard lk {s.mutex};
      s.saved_topology.reset();
      s.reservations.clear();
      s.remembered_scales.clear();
      s.connected_keys.clear();
    }

    // card1-<name> under the own device (or, when `own` is false, under a
    // PCI device), with an optional EDID.
    void add_connector(const std::string &name, bool own = true, const std::string &edid = {}) {
      const auto device = own ? root_ / "devices/faux/kestrabel/drm/card1" / ("card1-" + name)
                              : root_ / "devices/pci0000:00/drm/card0" / ("card0-" + name);
      fs::create_directories(device);
      std::ofstream {device / "status"} << "connected\n";
      std::ofstream {device / "edid", std::ios::binary} << edid;
      fs::create_symlink(device, drm_root_ / (own ? "card1-" + name : "card0-" + name));
    }

    // By rename, as the stand-in writes it: the stand-in processes read the
    // file meanwhile and must never see half of it.
    void write_state(const json &state) {
      const auto temporary = root_ / "state.json.fixture";
      std::ofstream {temporary} << state.dump(2);
      fs::rename(temporary, root_ / "state.json");
    }

    json read_state() {
      std::ifstream in {root_ / "state.json"};
      return json::parse(in);
    }

    void set_outputs(const json &outputs, const json &control = json::object()) {
      json state {{"outputs", outputs}};
      if (!control.empty()) {
        state["stand_in"] = control;
      }
      write_state(state);
    }

    // Every kscreen-doctor run so far, one line of arguments each.
    std::vector<std::string> runs() {
      return lines_of(root_ / "argv.log");
    }

    std::vector<std::string> applies() {
      std::vector<std::string> result;
      for (const auto &r : runs()) {
        if (r != "-j") {
          result.push_back(r);
        }
      }
      return result;
    }

    void clear_runs() {
      fs::remove(root_ / "argv.log");
    }

    void set_ready(std::vector<std::string> names) {
      std::lock_guard lk {ready_mutex_};
      ready_ = std::move(names);
    }

    // Edits the stand-in's output `name` (connect/disconnect by the broker).
    void edit_output(const std::string &name, const std::function<void(json &)> &edit) {
      auto state = read_state();
      for (auto &o : state["outputs"]) {
        if (o.value("name", "") == name) {
          edit(o);
        }
      }
      write_state(state);
    }

    // A broker that connects and disconnects in the stand-in's state.
    void start_connecting_broker() {
      broker_ = std::make_unique<broker_t>(broker_path_, [this](const std::string &line) -> std::string {
        std::istringstream words {line};
        std::string op;
        std::string name;
        words >> op >> name;
        if (op == "connect" || op == "disconnect") {
          const bool on = op == "connect";
          // On the broker's thread: a state that cannot be read fails the
          // test, not the test process.
          try {
            edit_output(name, [&](json &o) {
              o["connected"] = on;
              o["enabled"] = on;
            });
          } catch (const std::exception &e) {
            ADD_FAILURE() << "the stand-in's state could not be edited: " << e.what();
            return "ERR state\n";
          }
          return "OK " + std::string {on ? "connected " : "disconnected "} + name + "\n";
        }
        return "ERR unknown\n";
      });
    }

    fs::path root_;
    fs::path drm_root_;        // where the connectors are listed
    std::string broker_path_;  // the broker's socket
    std::string mounted_;      // the guest's tmpfs over the kernel's sysfs
    std::string old_path_;
    config::video_t saved_video_;
    std::mutex ready_mutex_;
    std::vector<std::string> ready_;  // guarded by ready_mutex_
    std::unique_ptr<broker_t> broker_;
  };

}  // namespace display_fixture
