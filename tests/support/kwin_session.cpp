#include "support/kwin_session.h"
#include "support/account_reach.h"
#include "support/process_group.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace test_support {

  namespace fs = std::filesystem;

  namespace {
    // KWin refuses nothing to root, but the desktop user is never root, and
    // a session that root owns would hide permission faults.
    constexpr uid_t session_uid = 65534;
    constexpr gid_t session_gid = 65534;

    std::string find_program(const std::string &name) {
      const char *path = std::getenv("PATH");
      std::stringstream dirs {path ? path : "/usr/bin:/bin"};
      for (std::string d; std::getline(dirs, d, ':');) {
        const auto candidate = d + "/" + name;
        if (!d.empty() && ::access(candidate.c_str(), X_OK) == 0) {
          return candidate;
        }
      }
      // A test may have put a stand-in first on PATH and dropped /usr/bin.
      const auto fallback = "/usr/bin/" + name;
      return ::access(fallback.c_str(), X_OK) == 0 ? fallback : std::string {};
    }

    std::string quote(const std::string &s) {
      std::string q = "'";
      for (const char c : s) {
        q += c == '\'' ? std::string {"'\\''"} : std::string {c};
      }
      return q + "'";
    }

    std::string quote_all(const std::vector<std::string> &argv) {
      std::string line;
      for (const auto &a : argv) {
        line += (line.empty() ? "" : " ") + quote(a);
      }
      return line;
    }

    std::vector<std::string> user_prefix() {
      if (::geteuid() != 0) {
        return {};
      }
      return {"setpriv", "--reuid=" + std::to_string(session_uid), "--regid=" + std::to_string(session_gid), "--clear-groups",
              "--inh-caps=-all", "--ambient-caps=-all", "--bounding-set=-all", "--"};
    }

    void write_file(const fs::path &path, const std::string &text, fs::perms mode) {
      std::ofstream {path, std::ios::trunc} << text;
      fs::permissions(path, mode);
    }

    bool connectable(const std::string &path) {
      sockaddr_un addr {};
      addr.sun_family = AF_UNIX;
      if (path.size() >= sizeof(addr.sun_path)) {
        return false;
      }
      path.copy(addr.sun_path, path.size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
      ::close(fd);
      return ok;
    }

    // Connected outputs in a `kscreen-doctor -j` text; -1 when unreadable.
    int connected_outputs(const std::string &text) {
      const auto doc = nlohmann::json::parse(text, nullptr, false);
      if (!doc.is_object() || !doc.contains("outputs") || !doc["outputs"].is_array()) {
        return -1;
      }
      int n = 0;
      for (const auto &o : doc["outputs"]) {
        n += o.is_object() && o.value("connected", false) ? 1 : 0;
      }
      return n;
    }
  }  // namespace

  kwin_session_t::kwin_session_t(): dir_ {make_temp_dir("kwin")} {
    runtime_dir_ = dir_ + "/run";
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
    for (const char *sub : {"/run", "/home"}) {
      fs::create_directory(dir_ + sub);
      fs::permissions(dir_ + sub, fs::perms::owner_all);
      if (::geteuid() == 0 && ::chown((dir_ + sub).c_str(), session_uid, session_gid) != 0) {
        error_ = "cannot hand " + dir_ + sub + " to the session's user";
      }
    }
    fs::create_directory(dir_ + "/bin");
  }

  kwin_session_t::~kwin_session_t() {
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string kwin_session_t::unavailable() {
    for (const char *program : {"kwin_wayland", "kscreen-doctor", "dbus-run-session"}) {
      if (find_program(program).empty()) {
        return std::string {program} + " is not installed (make deps)";
      }
    }
    if (::geteuid() == 0 && find_program("setpriv").empty()) {
      return "setpriv is not installed (make deps)";
    }
    return {};
  }

  std::map<std::string, std::string> kwin_session_t::client_env() const {
    return {{"XDG_RUNTIME_DIR", runtime_dir_},
            {"WAYLAND_DISPLAY", socket_name_},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + runtime_dir_ + "/bus"},
            {"QT_QPA_PLATFORM", "wayland"},
            {"HOME", dir_ + "/home"}};
  }

  std::vector<std::string> kwin_session_t::as_user(const std::vector<std::string> &argv) const {
    auto full = user_prefix();
    full.insert(full.end(), {"env", "-i", "PATH=/usr/bin:/bin"});
    for (const auto &[k, v] : client_env()) {
      full.push_back(k + "=" + v);
    }
    // A sanitizer build's program run as the session's user keeps the test
    // run's sanitizer options (their suppressions file in reach of that
    // user): without them the host reported what the test run suppresses.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      const char *value = std::getenv(name);
      if (!value) {
        continue;
      }
      std::string options = value;
      static const std::string key = "suppressions=";
      if (const auto at = options.find(key); at != std::string::npos) {
        const auto start = at + key.size();
        const auto end = options.find(':', start);
        const auto path = options.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const auto reachable = reachable_copy(session_uid, session_gid, path);
        if (!reachable.empty()) {
          options.replace(start, path.size(), reachable);
        }
      }
      full.push_back(std::string {name} + "=" + options);
    }
    full.insert(full.end(), argv.begin(), argv.end());
    return full;
  }

  std::string kwin_session_t::bin_dir() const {
    return dir_ + "/bin";
  }

  bool kwin_session_t::start(const options_t &options) {
    if (!error_.empty()) {
      return false;
    }
    if (const auto why = unavailable(); !why.empty()) {
      error_ = why;
      return false;
    }
    const fs::path dir {dir_};
    const auto exec_mode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec;
    const auto read_mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
    std::error_code ec;
    // The copy drops the installed binary's file capability.
    fs::copy_file(find_program("kwin_wayland"), dir / "kwin_wayland", fs::copy_options::overwrite_existing, ec);
    if (ec) {
      error_ = "cannot copy kwin_wayland: " + ec.message();
      return false;
    }
    fs::permissions(dir / "kwin_wayland", exec_mode);

    // A bus whose address is known before it runs, inside the runtime folder.
    write_file(dir / "bus.conf",
               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <keep_umask/>\n"
               "  <listen>unix:path=" +
                 runtime_dir_ +
                 "/bus</listen>\n"
                 "  <standard_session_servicedirs/>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n",
               read_mode);

    std::string script = "#!/bin/sh\n";
    for (const auto &c : options.companions) {
      script += "WAYLAND_DISPLAY=" + quote(socket_name_) + " QT_QPA_PLATFORM=wayland " + quote_all(c.argv) + " &\n";
      if (!c.ready_path.empty()) {
        script += "i=0; while [ ! -e " + quote(c.ready_path) + " ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n";
      }
    }
    script += "exec " +
              quote_all({(dir / "kwin_wayland").string(), "--virtual", "--socket", socket_name_, "--output-count",
                         std::to_string(options.output_count), "--width", std::to_string(options.width), "--height",
                         std::to_string(options.height), "--no-lockscreen", "--no-global-shortcuts", "--no-kactivities"}) +
              "\n";
    write_file(dir / "session.sh", script, read_mode);

    // kscreen-doctor as the session's user: the desktop user, not the
    // host, owns the compositor's runtime folder and bus.
    const auto real_doctor = find_program("kscreen-doctor");
    auto doctor = as_user({real_doctor});
    write_file(dir / "bin" / "kscreen-doctor", "#!/bin/sh\nexec " + quote_all(doctor) + " \"$@\"\n", exec_mode);

    auto argv = user_prefix();
    argv.insert(argv.end(), {"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + dir_ + "/home", "XDG_RUNTIME_DIR=" + runtime_dir_});
    for (const auto &[k, v] : options.env) {
      argv.push_back(k + "=" + v);
    }
    argv.insert(argv.end(), {"dbus-run-session", "--config-file=" + (dir / "bus.conf").string(), "--", "/bin/sh",
                             (dir / "session.sh").string()});

    const auto log_path = (dir / "kwin.log").string();
    std::vector<char *> args;  // built before fork: the child only execs
    for (auto &a : argv) {
      args.push_back(a.data());
    }
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // A group of its own: stop() ends the bus, KWin and whatever they
      // started in one signal.
      ::setpgid(0, 0);
      const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    if (pid_ < 0) {
      error_ = "fork failed";
      return false;
    }
    ::setpgid(pid_, pid_);
    end_group_with_this_program(pid_);

    const auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
    std::string last;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "the KWin session exited: " + log();
        return false;
      }
      if (connectable(runtime_dir_ + "/" + socket_name_)) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const auto r = kscreen_doctor({"-j"}, std::max(remaining, std::chrono::milliseconds {1000}));
        if (r.exit_code == 0 && connected_outputs(r.out) == options.output_count) {
          return true;
        }
        last = "kscreen-doctor -j exited " + std::to_string(r.exit_code) + ": " + r.err;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {50});
    }
    error_ = "KWin did not list its outputs in time (" + (last.empty() ? "no Wayland socket" : last) + "): " + log();
    stop();
    return false;
  }

  void kwin_session_t::stop() {
    if (saved_env_) {
      for (const auto &[k, v] : *saved_env_) {
        if (v) {
          ::setenv(k.c_str(), v->c_str(), 1);
        } else {
          ::unsetenv(k.c_str());
        }
      }
      saved_env_.reset();
    }
    if (pid_ <= 0) {
      return;
    }
    ::kill(-pid_, SIGTERM);
    // The leader stays a zombie (not reaped) until the group is finished,
    // so the group's id cannot pass to anyone else meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {10};
    siginfo_t info {};
    while (std::chrono::steady_clock::now() < deadline) {
      info.si_pid = 0;
      if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid_) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    // Whatever is left of the group (a companion, a bus-activated helper).
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Members that were not our children are reaped by init; until then
    // the group still exists. Once it is gone, nothing of the session runs.
    for (int i = 0; i < 250 && ::kill(-pid_, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    pid_ = -1;
  }

  void kwin_session_t::export_environment() {
    auto env = client_env();
    env.erase("HOME");
    const char *path = std::getenv("PATH");
    env["PATH"] = bin_dir() + ":" + (path ? path : "/usr/bin:/bin");
    if (!saved_env_) {
      saved_env_.emplace();
      for (const auto &[k, v] : env) {
        const char *old = std::getenv(k.c_str());
        (*saved_env_)[k] = old ? std::optional<std::string> {old} : std::nullopt;
      }
    }
    for (const auto &[k, v] : env) {
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }

  process_result_t kwin_session_t::kscreen_doctor(const std::vector<std::string> &args, std::chrono::milliseconds timeout) const {
    std::vector<std::string> argv {bin_dir() + "/kscreen-doctor"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_options_t options;
    options.timeout = timeout;
    return run_process(argv, options);
  }

  std::string kwin_session_t::log() const {
    return slurp(dir_ + "/kwin.log");
  }

}  // namespace test_support
