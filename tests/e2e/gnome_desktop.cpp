// The GNOME desktop of the portal tests and the answerer of its dialog.
#include "gnome_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/process.h"

extern char **environ;

namespace e2e {

  namespace fs = std::filesystem;
  using namespace std::chrono_literals;

  namespace {

    constexpr uid_t nobody = 65534;

    bool light(const std::array<int, 3> &c) {
      return c[0] > 0xc0 && c[1] > 0xc0 && c[2] > 0xc0;
    }

  }  // namespace

  gnome_desktop_t::gnome_desktop_t(): dir_ {test_support::make_temp_dir("gnome")} {}

  gnome_desktop_t::~gnome_desktop_t() {
    if (pgid_ > 0) {
      ::kill(-pgid_, SIGTERM);
      const auto end = std::chrono::steady_clock::now() + 10s;
      int status = 0;
      while (::waitpid(pgid_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
      }
      // The portals were started by the bus in the same group; what ignored
      // SIGTERM goes now.
      ::kill(-pgid_, SIGKILL);
      ::waitpid(pgid_, &status, WNOHANG);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string gnome_desktop_t::missing() {
    for (const char *program : {"/usr/bin/mutter", "/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome", "/usr/bin/pipewire",
                                "/usr/bin/wireplumber", "/usr/bin/dbus-run-session", "/usr/bin/setpriv", "/usr/bin/python3"}) {
      if (::access(program, X_OK) != 0) {
        return std::string {program} + " is not installed (scripts/install-deps)";
      }
    }
    return {};
  }

  bool gnome_desktop_t::start(int width, int height) {
    // The GNOME back end alone answers, whatever else is installed: the
    // portal reads its back ends from this folder (from version 1.17 on, its
    // choice from the desktop's portals.conf as well).
    fs::create_directories(dir_ + "/portals");
    fs::copy_file("/usr/share/xdg-desktop-portal/portals/gnome.portal", dir_ + "/portals/gnome.portal");
    fs::create_directories(dir_ + "/config/xdg-desktop-portal");
    std::ofstream {dir_ + "/config/xdg-desktop-portal/gnome-portals.conf"} << "[preferred]\ndefault=gnome\n";
    // The bus of the unprivileged user also lets this (root) test in.
    std::ofstream {dir_ + "/bus.conf"} << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                          "<busconfig>\n  <include>/usr/share/dbus-1/session.conf</include>\n"
                                          "  <policy context=\"default\"><allow user=\"root\"/></policy>\n</busconfig>\n";
    const auto mode = std::to_string(width) + "x" + std::to_string(height);
    std::ofstream {dir_ + "/session.sh"}
      << "#!/bin/sh\n"
         "cd \"$XDG_RUNTIME_DIR\"\n"
         "pipewire >pipewire.log 2>&1 &\n"
         "i=0; while [ ! -S pipewire-0 ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
         "wireplumber >wireplumber.log 2>&1 &\n"
         "mutter --headless --virtual-monitor "
      << mode
      << " --wayland --no-x11 --wayland-display=wayland-g >mutter.log 2>&1 &\n"
         "echo $! >mutter.pid\n"
         "i=0; while [ ! -S wayland-g ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n"
         "dbus-update-activation-environment WAYLAND_DISPLAY=wayland-g XDG_CURRENT_DESKTOP=GNOME XDG_DESKTOP_PORTAL_DIR=\"$XDG_RUNTIME_DIR/portals\"\n"
         // The portals' first start can outlast a client's call time-out on
         // a loaded machine: started here, with the bus's own bound.
         "for name in org.freedesktop.impl.portal.desktop.gnome org.freedesktop.portal.Desktop; do\n"
         "  dbus-send --session --print-reply --reply-timeout=120000 --dest=org.freedesktop.DBus "
         "/org/freedesktop/DBus org.freedesktop.DBus.StartServiceByName string:$name uint32:0 >/dev/null\n"
         "done\n"
         "echo \"$DBUS_SESSION_BUS_ADDRESS\" >bus.tmp\n"
         "mv bus.tmp bus\n"
         "wait\n";
    ::chmod((dir_ + "/session.sh").c_str(), 0755);
    std::vector<std::string> argv {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_ + "/config",
                                   "XDG_CURRENT_DESKTOP=GNOME", "XDG_DESKTOP_PORTAL_DIR=" + dir_ + "/portals", "GSETTINGS_BACKEND=memory"};
    if (::geteuid() == 0) {
      for (const auto &entry : fs::recursive_directory_iterator {dir_}) {
        if (::lchown(entry.path().c_str(), nobody, nobody) != 0) {
          error_ = "cannot hand the session files to the unprivileged user";
          return false;
        }
      }
      if (::chown(dir_.c_str(), nobody, nobody) != 0) {
        error_ = "cannot hand the runtime folder to the unprivileged user";
        return false;
      }
      for (const char *arg : {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all", "--"}) {
        argv.emplace_back(arg);
      }
    }
    argv.insert(argv.end(), {"dbus-run-session", "--config-file=" + dir_ + "/bus.conf", "--", dir_ + "/session.sh"});
    const pid_t pid = test_support::spawn_logged(argv, dir_ + "/session.log", {.own_group = true});
    if (pid < 0) {
      error_ = "fork failed";
      return false;
    }
    pgid_ = pid;
    const auto end = std::chrono::steady_clock::now() + 150s;
    while (!fs::exists(dir_ + "/bus") && std::chrono::steady_clock::now() < end) {
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pgid_ = -1;
        break;
      }
      std::this_thread::sleep_for(20ms);
    }
    address_ = test_support::slurp(dir_ + "/bus");
    while (!address_.empty() && address_.back() == '\n') {
      address_.pop_back();
    }
    if (address_.empty()) {
      error_ = "the session did not come up: " + logs();
      return false;
    }
    return true;
  }

  bool gnome_desktop_t::kill_compositor() {
    return signal_compositor(SIGKILL);
  }

  bool gnome_desktop_t::signal_compositor(int signal) {
    const auto text = test_support::slurp(dir_ + "/mutter.pid");
    const pid_t pid = text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
    return pid > 0 && ::kill(pid, signal) == 0;
  }

  std::map<std::string, std::string> gnome_desktop_t::host_env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", address_},
            {"XDG_RUNTIME_DIR", dir_},
            {"PIPEWIRE_RUNTIME_DIR", dir_},
            {"WAYLAND_DISPLAY", "wayland-g"},
            {"XDG_CURRENT_DESKTOP", "GNOME"}};
  }

  std::string gnome_desktop_t::logs() const {
    std::string text;
    for (const char *name : {"session.log", "mutter.log", "pipewire.log", "wireplumber.log"}) {
      text += std::string {"--- "} + name + " ---\n" + test_support::slurp(dir_ + "/" + name);
    }
    return text;
  }

  void gnome_param_changed(void *data, std::uint32_t id, const spa_pod *param) {
    auto &self = *static_cast<share_dialog_answerer_t *>(data);
    if (param != nullptr && id == SPA_PARAM_Format) {
      spa_format_video_raw_parse(param, &self.format_);
    }
  }

  void gnome_process(void *data) {
    auto &self = *static_cast<share_dialog_answerer_t *>(data);
    pw_buffer *b = pw_stream_dequeue_buffer(self.stream_);
    if (b == nullptr) {
      return;
    }
    const spa_data &d = b->buffer->datas[0];
    const int width = static_cast<int>(self.format_.size.width);
    const int height = static_cast<int>(self.format_.size.height);
    if (d.data != nullptr && d.chunk != nullptr && width > 0 && height > 0 && d.chunk->size > 0) {
      screen_picture_t picture;
      picture.width = width;
      picture.height = height;
      picture.bgrx.resize(static_cast<std::size_t>(width) * height * 4);
      const auto *src = static_cast<const std::uint8_t *>(d.data) + d.chunk->offset;
      const int stride = d.chunk->stride > 0 ? d.chunk->stride : width * 4;
      for (int y = 0; y < height; ++y) {
        std::copy_n(src + static_cast<std::size_t>(y) * stride, width * 4, picture.bgrx.begin() + static_cast<std::ptrdiff_t>(y) * width * 4);
      }
      self.on_frame(picture);
    }
    pw_stream_queue_buffer(self.stream_, b);
  }

  namespace {
    const pw_stream_events stream_events = [] {
      pw_stream_events e {};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.param_changed = gnome_param_changed;
      e.process = gnome_process;
      return e;
    }();
  }  // namespace

  share_dialog_answerer_t::share_dialog_answerer_t(const gnome_desktop_t &desktop): desktop_ {desktop} {}

  share_dialog_answerer_t::~share_dialog_answerer_t() {
    stop_ = true;
    if (thread_.joinable()) {
      thread_.join();
    }
    if (loop_ != nullptr) {
      pw_thread_loop_stop(loop_);
      if (stream_ != nullptr) {
        pw_stream_destroy(stream_);
      }
      pw_thread_loop_destroy(loop_);
    }
    if (to_helper_ >= 0) {
      ::close(to_helper_);  // the helper ends at the end of its input
    }
    if (from_helper_ >= 0) {
      ::close(from_helper_);
    }
    if (helper_ > 0) {
      int status = 0;
      const auto end = std::chrono::steady_clock::now() + 5s;
      while (::waitpid(helper_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
          ::kill(helper_, SIGKILL);
          ::waitpid(helper_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
    }
  }

  bool share_dialog_answerer_t::start() {
    int in[2], out[2];
    // Its input is a socket, so that a helper gone with mutter is a failed
    // send, not a SIGPIPE.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 || ::pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<std::string> env_text {"PATH=/usr/bin:/bin", "DBUS_SESSION_BUS_ADDRESS=" + desktop_.bus_address()};
    std::vector<char *> envp;
    for (auto &e : env_text) {
      envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    std::string python = "/usr/bin/python3", script = QUILLMERE_MUTTER_POINTER;
    char *argv[] {python.data(), script.data(), nullptr};
    const int spawned = posix_spawn(&helper_, argv[0], &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_helper_ = in[1];
    from_helper_ = out[0];
    if (spawned != 0) {
      helper_ = -1;
      error_ = "cannot start the pointer helper";
      return false;
    }
    std::string node_line;
    if (!command("") || (node_line = reply()).empty()) {
      error_ = "the pointer helper gave no screen cast";
      return false;
    }
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("gnome-screen", nullptr);
    auto *props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen", PW_KEY_REMOTE_NAME,
                                    (desktop_.runtime_dir() + "/pipewire-0").c_str(), nullptr);
    pw_thread_loop_lock(loop_);
    stream_ = pw_stream_new_simple(pw_thread_loop_get_loop(loop_), "gnome-screen", props, &stream_events, this);
    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
    spa_rectangle def = SPA_RECTANGLE(1280, 720), least = SPA_RECTANGLE(1, 1), most = SPA_RECTANGLE(8192, 8192);
    spa_fraction none = SPA_FRACTION(0, 1), rate = SPA_FRACTION(30, 1), top = SPA_FRACTION(1000, 1);
    const spa_pod *params[] {static_cast<const spa_pod *>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA), SPA_FORMAT_VIDEO_size,
      SPA_POD_CHOICE_RANGE_Rectangle(&def, &least, &most), SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &none, &top)))};
    const auto node = static_cast<std::uint32_t>(std::stoul(node_line));
    const int connected = pw_stream_connect(stream_, PW_DIRECTION_INPUT, node, static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    pw_thread_loop_unlock(loop_);
    if (connected < 0 || pw_thread_loop_start(loop_) < 0) {
      error_ = "cannot read mutter's screen cast";
      return false;
    }
    thread_ = std::thread {[this] {
      run();
    }};
    return true;
  }

  void share_dialog_answerer_t::on_frame(const screen_picture_t &picture) {
    std::lock_guard lock {mutex_};
    latest_ = picture;
    ++pictures_;
  }

  std::optional<screen_picture_t> share_dialog_answerer_t::picture(std::chrono::milliseconds limit) {
    std::uint64_t seen;
    {
      std::lock_guard lock {mutex_};
      seen = pictures_;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock {mutex_};
        if (pictures_ > seen) {
          return latest_;
        }
      }
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  // One line to the helper ("" sends nothing), then its one-line answer.
  bool share_dialog_answerer_t::command(const std::string &line) {
    if (line.empty()) {
      return true;
    }
    const std::string text = line + "\n";
    return ::send(to_helper_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size()) && !reply().empty();
  }

  std::string share_dialog_answerer_t::reply() {
    std::string line;
    const auto end = std::chrono::steady_clock::now() + 30s;
    char c;
    while (std::chrono::steady_clock::now() < end) {
      pollfd p {from_helper_, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) {
        continue;
      }
      if (::read(from_helper_, &c, 1) != 1) {
        return {};
      }
      if (c == '\n') {
        return line;
      }
      line += c;
    }
    return {};
  }

  // Mutter paints only on a change: a jiggle of the pointer in a corner
  // brings a fresh picture, which shows whether the dialog is up (its body
  // covers the middle of the monitor).
  void share_dialog_answerer_t::run() {
    while (!stop_) {
      if (!command("jiggle")) {
        return;  // mutter is gone, and the helper with it
      }
      const auto shot = picture(2s);
      if (!shot || !light(shot->rgb(shot->width / 2, shot->height / 2))) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      // The dialog's edges: left and right along the middle, the top along
      // its left margin; the monitor's row sits below the "Remember" check,
      // "Share" at the header's right end, "Cancel" at its left end.
      const int cx = shot->width / 2, cy = shot->height / 2;
      int left = cx;
      while (left > 0 && light(shot->rgb(left - 1, cy))) {
        --left;
      }
      int top = cy;
      while (top > 0 && light(shot->rgb(left + 10, top - 1))) {
        --top;
      }
      int right = cx;
      while (right < shot->width - 1 && light(shot->rgb(right + 1, cy))) {
        ++right;
      }
      if (refusals_.load() > 0) {
        --refusals_;
        command("click " + std::to_string(left + 48) + " " + std::to_string(top + 22));
      } else {
        command("click " + std::to_string(cx) + " " + std::to_string(top + 176));
        std::this_thread::sleep_for(500ms);
        command("click " + std::to_string(right - 48) + " " + std::to_string(top + 22));
      }
      ++dialogs_;
      // Gone before the next look.
      const auto end = std::chrono::steady_clock::now() + 10s;
      while (!stop_ && std::chrono::steady_clock::now() < end) {
        command("jiggle");
        const auto after = picture(2s);
        if (after && !light(after->rgb(after->width / 2, after->height / 2))) {
          break;
        }
      }
    }
  }

}  // namespace e2e
