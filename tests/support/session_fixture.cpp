// The desktop-session fixture of the session helper programs.
#include "support/session_fixture.h"

#include "support/account_reach.h"
#include "support/skip.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace test_support {

  namespace {

    constexpr const char *records_dir = "/run/quillmere-test/records";
    constexpr const char *behaviour_dir = "/run/quillmere-test/behaviour";

    std::string read_whole(const std::string &path) {
      std::ifstream in {path, std::ios::binary};
      std::ostringstream out;
      out << in.rdbuf();
      return out.str();
    }

    bool single_threaded() {
      std::error_code ec;
      std::size_t count = 0;
      for (auto it = std::filesystem::directory_iterator {"/proc/self/task", ec};
           !ec && it != std::filesystem::directory_iterator {}; it.increment(ec)) {
        ++count;
      }
      return count == 1;
    }

    std::string overlay(const std::string &scratch, const std::string &target, const std::string &tag) {
      const auto upper = scratch + "/overlay/" + tag + "/upper";
      const auto work = scratch + "/overlay/" + tag + "/work";
      std::filesystem::create_directories(upper);
      std::filesystem::create_directories(work);
      const auto data = "lowerdir=" + target + ",upperdir=" + upper + ",workdir=" + work;
      if (::mount("overlay", target.c_str(), "overlay", 0, data.c_str()) != 0) {
        return "overlay on " + target + ": " + std::strerror(errno);
      }
      return {};
    }

    void write_file_plain(const std::filesystem::path &path, const char *text) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) {
        [[maybe_unused]] const auto n = ::write(fd, text, std::strlen(text));
        ::close(fd);
      }
    }

    void make_dir(const std::string &path, mode_t mode, uid_t uid, gid_t gid) {
      std::filesystem::create_directories(path);
      ::chown(path.c_str(), uid, gid);
      ::chmod(path.c_str(), mode);
    }

    int take_descriptor(int channel) {
      char byte = 0;
      iovec part {&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message {};
      message.msg_iov = &part;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
      }
      cmsghdr *c = CMSG_FIRSTHDR(&message);
      if (!c || c->cmsg_type != SCM_RIGHTS) {
        return -1;
      }
      int fd;
      std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      return fd;
    }

  }  // namespace

  bool session_fixture_t::send_with_descriptor(int socket, const void *bytes, std::size_t length, int passed) {
    iovec part {const_cast<void *>(bytes), length};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof passed);
    return ::sendmsg(socket, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
  }

  session_fixture_t::~session_fixture_t() {
    stop();
  }

  std::string session_fixture_t::unavailable() {
    if (::geteuid() != 0) {
      return "the session fixture needs root (mount namespace, accounts, file capabilities)";
    }
    // CAP_SYS_ADMIN (21) for the namespace and mounts, CAP_SETFCAP (31) for
    // the broker copy's file capabilities: a container may withhold them.
    std::istringstream status {read_whole("/proc/self/status")};
    unsigned long long effective = 0;
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("CapEff:", 0) == 0) {
        effective = std::stoull(line.substr(7), nullptr, 16);
      }
    }
    if (!(effective & (1ull << 21)) || !(effective & (1ull << 31))) {
      return "the session fixture needs CAP_SYS_ADMIN and CAP_SETFCAP, which this process lacks";
    }
    if (const auto &why = test_support::no_private_mount_namespace(); !why.empty()) {
      return why;
    }
    return {};
  }

  std::string session_fixture_t::missing_program() {
    for (const char *tool : {"/usr/bin/systemd-socket-activate", "/usr/bin/setpriv", "/usr/sbin/setcap"}) {
      if (::access(tool, X_OK) != 0) {
        return std::string {tool} + " is missing (make deps)";
      }
    }
    return {};
  }

  std::vector<std::pair<std::string, std::string>> session_fixture_t::session_values(const std::string &home) {
    return {
      {"session", "quillmere-test.1"},
      {"generation", std::to_string(generation)},
      {"role", "desktop"},
      {"user", "deskuser"},
      {"uid", "1001"},
      {"gid", "1001"},
      {"home", home},
      {"runtime", runtime},
      {"display", "wayland-0"},
      {"xdisplay", ":0"},
      {"xauthority", xauthority},
      {"groups", "1001,2001,2002"},
    };
  }

  std::string session_fixture_t::format_values(const std::vector<std::pair<std::string, std::string>> &values) {
    std::string text;
    for (const auto &[key, value] : values) {
      text += key + "=" + value + "\n";
    }
    return text;
  }

  void session_fixture_t::write_file(const std::string &path, const std::string &text, mode_t mode, uid_t owner,
                                     gid_t group) {
    const auto temporary = path + ".new";
    {
      std::ofstream out {temporary, std::ios::binary | std::ios::trunc};
      out << text;
    }
    ::chown(temporary.c_str(), owner, group);
    ::chmod(temporary.c_str(), mode);
    std::filesystem::rename(temporary, path);
  }

  void session_fixture_t::write_session(const std::string &text) const {
    write_file(state_file, text, 0640, 0, service_gid);
  }

  void session_fixture_t::write_allowlist(const std::string &text) const {
    write_file(allowlist, text, 0640, 0, service_gid);
  }

  std::string session_fixture_t::start(const options_t &options) {
    if (auto why = unavailable() + missing_program(); !why.empty()) {
      return why;
    }
    if (!single_threaded()) {
      return "the session fixture must start before the test process has threads";
    }
    char pattern[] = "/tmp/quillmere-session-XXXXXX";
    if (!::mkdtemp(pattern)) {
      return "mkdtemp failed";
    }
    // The namespace and working folder the process goes back to at stop():
    // what a test mounts in the session's namespace (a bind over the user
    // units, a tmpfs on /var/lib) ends with it, and the next start copies
    // the machine's mounts, not the last session's.
    home_namespace_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    home_folder_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (home_namespace_ < 0 || home_folder_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
      const auto error = std::string {"entering a private mount namespace: "} + std::strerror(errno);
      close_home();
      ::rmdir(pattern);
      return error;
    }
    scratch_ = pattern;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string {"making mounts private: "} + std::strerror(errno);
    }
    // No nosuid: the broker copy's file capabilities must count.
    if (::mount("tmpfs", pattern, "tmpfs", 0, "mode=0755") != 0) {
      return std::string {"tmpfs scratch: "} + std::strerror(errno);
    }
    mounted_ = true;
    for (const auto &[target, tag] : {std::pair {"/etc", "etc"}, {"/usr/bin", "bin"}, {"/usr/libexec", "libexec"}}) {
      if (auto error = overlay(scratch_, target, tag); !error.empty()) {
        return error;
      }
    }
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      return std::string {"tmpfs on /run: "} + std::strerror(errno);
    }

    // Accounts.
    home_ = scratch_ + "/home/deskuser";
    {
      std::ofstream passwd {"/etc/passwd", std::ios::app};
      passwd << "quillmere:x:991:991:Quillmere game-streaming host:/var/lib/quillmere:/usr/sbin/nologin\n"
             << "deskuser:x:1001:1001:Desktop user:" << home_ << ":/bin/sh\n";
      std::ofstream group {"/etc/group", std::ios::app};
      group << "quillmere:x:991:\n"
            << "deskuser:x:1001:\n"
            << "deskmedia:x:2001:deskuser\n"
            << "deskgames:x:2002:deskuser\n";
    }
    make_dir(scratch_ + "/home", 0755, 0, 0);
    make_dir(home_, 0700, desk_uid, desk_gid);

    // The session's runtime folder and the service's folder.
    make_dir("/run/user", 0755, 0, 0);
    make_dir(runtime, 0700, desk_uid, desk_gid);
    make_dir("/run/quillmere", 0755, 0, 0);
    make_dir("/run/quillmere-test", 0755, 0, 0);
    make_dir(records_dir, 01777, 0, 0);
    make_dir(behaviour_dir, 0755, 0, 0);
    make_dir("/etc/quillmere", 0755, 0, 0);
    make_dir("/usr/libexec/kestrabel", 0755, 0, 0);
    write_file(xauthority, "", 0600, desk_uid, desk_gid);
    write_session(format_values(session_values()));
    write_allowlist("# quillmere-session-commands-v2\n");

    // A listening Wayland socket: the broker only checks that it is there.
    wayland_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string wayland = std::string {runtime} + "/wayland-0";
    std::strcpy(address.sun_path, wayland.c_str());
    if (wayland_fd_ < 0 || ::bind(wayland_fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(wayland_fd_, 4) != 0) {
      return "wayland-0 socket";
    }
    ::chown(wayland.c_str(), desk_uid, desk_gid);

    const std::vector<std::string> desk_env {
      "HOME=" + home_, "USER=deskuser", "LOGNAME=deskuser", "PATH=/usr/local/bin:/usr/bin:/bin",
      std::string {"XDG_RUNTIME_DIR="} + runtime, "LANG=C.UTF-8"};
    if (options.dbus) {
      const std::string bus = std::string {runtime} + "/bus";
      spawn_background({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus},
                       desk_env, desk_uid, desk_gid, true, scratch_ + "/dbus.log");
      if (!wait_for_path(bus, 20)) {
        return "deskuser's dbus-daemon did not start: " + read_whole(scratch_ + "/dbus.log");
      }
    }
    if (options.pulseaudio) {
      if (::access("/usr/bin/pulseaudio", X_OK) != 0) {
        return "pulseaudio is not installed";
      }
      spawn_background({"/usr/bin/pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit",
                        "--use-pid-file=no", "--log-target=stderr", "--load=module-native-protocol-unix",
                        "--load=module-null-sink sink_name=desk_speakers"},
                       desk_env, desk_uid, desk_gid, true, scratch_ + "/pulseaudio.log");
      if (!wait_for_path(std::string {runtime} + "/pulse/native", 30)) {
        return "deskuser's pulseaudio did not start: " + read_whole(scratch_ + "/pulseaudio.log");
      }
    }
    if (options.user_manager) {
      return start_user_manager(desk_env);
    }
    return {};
  }

  // A cgroup of its own for a manager, delegated to `uid`, on the unified
  // hierarchy mounted over /sys/fs/cgroup of this namespace only (as on a
  // unified host); empty on failure with `error` set.
  std::string session_fixture_t::delegated_cgroup(const std::string &tag, uid_t uid, gid_t gid, std::string &error) {
    if (!cgroup_mounted_) {
      if (::mount("cgroup2", "/sys/fs/cgroup", "cgroup2", 0, nullptr) != 0) {
        error = std::string {"cgroup2 on /sys/fs/cgroup: "} + std::strerror(errno);
        return {};
      }
      cgroup_mounted_ = true;
    }
    const std::string cgroup = "/quillmere-" + tag + "-" + std::to_string(::getpid());
    const auto dir = "/sys/fs/cgroup" + cgroup;
    if (::mkdir(dir.c_str(), 0755) != 0) {
      error = std::string {"cgroup "} + dir + ": " + std::strerror(errno);
      return {};
    }
    for (const char *file : {"", "/cgroup.procs", "/cgroup.threads", "/cgroup.subtree_control"}) {
      ::chown((dir + file).c_str(), uid, gid);
    }
    return cgroup;
  }

  std::string session_fixture_t::start_user_manager(const std::vector<std::string> &desk_env) {
    if (::access("/usr/lib/systemd/systemd", X_OK) != 0 || ::access("/usr/bin/systemd-run", X_OK) != 0) {
      return "systemd is not installed";
    }
    std::string error;
    user_cgroup_ = delegated_cgroup("session", desk_uid, desk_gid, error);
    if (user_cgroup_.empty()) {
      return error;
    }
    const auto dir = "/sys/fs/cgroup" + user_cgroup_;
    // Without system/ the manager takes this for a machine without systemd.
    make_dir("/run/systemd/system", 0755, 0, 0);
    auto env = desk_env;
    env.push_back(std::string {"DBUS_SESSION_BUS_ADDRESS=unix:path="} + runtime + "/bus");
    user_manager_ = spawn_background({"/usr/lib/systemd/systemd", "--user"}, env, desk_uid, desk_gid, true,
                                     scratch_ + "/systemd-user.log", dir + "/cgroup.procs");
    if (!wait_for_path(std::string {runtime} + "/systemd/private", 30)) {
      return "deskuser's systemd --user did not start: " + read_whole(scratch_ + "/systemd-user.log");
    }
    // Ready once it answers and has finished its start-up job.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {30};
    while (true) {
      const auto r = user_systemctl({"is-system-running", "--wait"});
      if ((r.out.find("running") != std::string::npos || r.out.find("degraded") != std::string::npos) &&
          manager_on_session_bus()) {
        return {};
      }
      if (std::chrono::steady_clock::now() > deadline) {
        const bool up = r.out.find("running") != std::string::npos || r.out.find("degraded") != std::string::npos;
        return (up ? "deskuser's systemd --user runs but never took its name on deskuser's bus (is dbus-user-session "
                     "installed?): "
                   : "deskuser's systemd --user is not running: ") +
               r.out + r.err + read_whole(scratch_ + "/systemd-user.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {50});
    }
  }

  // systemctl answers on the manager's private socket before the manager
  // has taken its name on deskuser's bus; systemd-run and
  // dbus-update-activation-environment go through the bus, which would
  // meanwhile start its activation stand-in for the name and fail.
  bool session_fixture_t::manager_on_session_bus() const {
    const std::string bus = std::string {runtime} + "/bus";
    if (::access(bus.c_str(), F_OK) != 0) {
      return true;
    }
    process_options_t options;
    options.env["XDG_RUNTIME_DIR"] = runtime;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + bus;
    options.timeout = std::chrono::seconds {20};
    const auto r = run_as(desk_uid, desk_gid,
                          {"/usr/bin/busctl", "--user", "call", "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "NameHasOwner", "s", "org.freedesktop.systemd1"},
                          options);
    return r.out.find("b true") != std::string::npos;
  }

  process_result_t session_fixture_t::user_systemctl(const std::vector<std::string> &args) const {
    std::vector<std::string> argv {"/usr/bin/systemctl", "--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_options_t options;
    options.env["XDG_RUNTIME_DIR"] = runtime;
    options.env["DBUS_SESSION_BUS_ADDRESS"] = std::string {"unix:path="} + runtime + "/bus";
    options.timeout = std::chrono::seconds {20};
    return run_as(desk_uid, desk_gid, argv, options);
  }

  void session_fixture_t::remove_user_cgroup() {
    for (auto *cgroup : {&user_cgroup_, &units_cgroup_}) {
      if (!cgroup->empty()) {
        remove_cgroup(*cgroup);
        cgroup->clear();
      }
    }
    if (cgroup_mounted_) {
      ::umount2("/sys/fs/cgroup", MNT_DETACH);
      cgroup_mounted_ = false;
    }
  }

  void session_fixture_t::remove_cgroup(const std::string &cgroup) {
    // The cgroup outlives this namespace: everything in it ends, then the
    // tree goes, deepest folders first.
    const std::filesystem::path root = "/sys/fs/cgroup" + cgroup;
    write_file_plain(root / "cgroup.kill", "1");
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator {root, ec};
         !ec && it != std::filesystem::recursive_directory_iterator {}; it.increment(ec)) {
      if (it->is_directory(ec)) {
        folders.push_back(it->path());
      }
    }
    folders.push_back(root);
    std::sort(folders.begin(), folders.end(),
              [](const auto &a, const auto &b) { return a.native().size() > b.native().size(); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {10};
    for (const auto &folder : folders) {
      while (::rmdir(folder.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds {20});
      }
    }
  }

  bool session_fixture_t::wait_for_path(const std::string &path, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {seconds};
    struct stat st {};
    while (::lstat(path.c_str(), &st) != 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds {20});
    }
    return true;
  }

  pid_t session_fixture_t::spawn_background(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                                            uid_t uid, gid_t gid, bool with_desk_groups, const std::string &log,
                                            const std::string &cgroup) {
    std::vector<char *> args;
    for (const auto &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char *> envp;
    for (const auto &e : env) {
      envp.push_back(const_cast<char *>(e.c_str()));
    }
    envp.push_back(nullptr);
    const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int null_fd = ::open("/dev/null", O_RDONLY);
      ::dup2(null_fd, 0);
      ::dup2(log_fd, 1);
      ::dup2(log_fd, 2);
      ::setpgid(0, 0);
      if (!cgroup.empty()) {
        const int procs = ::open(cgroup.c_str(), O_WRONLY | O_CLOEXEC);
        if (procs < 0 || ::write(procs, "0", 1) != 1) {
          ::_exit(125);
        }
        ::close(procs);
      }
      // The broker's unit checks have a 250 ms limit per systemctl run; a
      // raised priority for the daemons and everything they start keeps that
      // limit measuring them rather than the tests running beside them.
      (void) ::setpriority(PRIO_PROCESS, 0, daemon_nice);
      if (uid != 0) {
        gid_t groups[3] = {gid, desk_groups[0], desk_groups[1]};
        if (::setgroups(with_desk_groups ? 3 : 0, groups) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0) {
          ::_exit(126);
        }
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    if (log_fd >= 0) {
      ::close(log_fd);
    }
    if (pid > 0) {
      daemons_.push_back(pid);
    }
    return pid;
  }

  void session_fixture_t::install_recorder(const std::string &recorder_binary, const std::string &path) const {
    std::filesystem::copy_file(recorder_binary, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), 0755);
  }

  void session_fixture_t::set_behaviour(const std::string &name, const std::string &script) {
    write_file(std::string {behaviour_dir} + "/" + name + ".sh", script, 0644, 0, 0);
  }

  std::string session_fixture_t::record_of(const std::string &name) {
    return read_whole(std::string {records_dir} + "/" + name);
  }

  std::string session_fixture_t::broker_copy(const std::string &broker_binary, const std::string &caps,
                                             const std::string &name) const {
    const auto copy = scratch_ + "/" + name;
    std::filesystem::copy_file(broker_binary, copy, std::filesystem::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0755);
    if (!caps.empty()) {
      run_process({"/usr/sbin/setcap", caps, copy});
    }
    return copy;
  }

  std::string session_fixture_t::serve_broker(const std::string &broker_binary, const std::string &caps) {
    const auto copy = broker_copy(broker_binary, caps, "quillmere-session-broker");
    const auto status = run_process({"/usr/sbin/getcap", copy});
    if (status.out.find("cap_kill") == std::string::npos && caps.find("cap_kill") != std::string::npos) {
      return "setcap on the broker copy did not hold: " + status.out + status.err;
    }
    ::unlink(socket_path);
    std::vector<std::string> env {"PATH=/usr/bin:/bin"};
    // In sanitizer builds: the leak check at exit needs ptrace, which the
    // broker's file capabilities (a non-dumpable process) rule out.
    if (const char *asan = std::getenv("ASAN_OPTIONS")) {
      env.push_back(std::string {"ASAN_OPTIONS="} + asan + ":detect_leaks=0");
    }
    if (const char *ubsan = std::getenv("UBSAN_OPTIONS")) {
      env.push_back(std::string {"UBSAN_OPTIONS="} + ubsan);
    }
    activator_ = spawn_background({"/usr/bin/systemd-socket-activate", "--inetd", "-a", "--seqpacket", "-l", socket_path,
                                   "/usr/bin/setpriv", "--securebits=+noroot,+noroot_locked", copy},
                                  env, 0, 0, false, scratch_ + "/broker.log");
    if (!wait_for_path(socket_path, 20)) {
      return "systemd-socket-activate did not listen: " + broker_log();
    }
    ::chown(socket_path, 0, service_gid);
    ::chmod(socket_path, 0660);
    return {};
  }

  std::string session_fixture_t::broker_log() const {
    return read_whole(scratch_ + "/broker.log");
  }

  std::string session_fixture_t::serve_broker_units(const std::string &broker_binary, const std::string &unit_dir) {
    if (::access("/usr/lib/systemd/systemd", X_OK) != 0) {
      return "systemd is not installed";
    }
    // The broker where the units expect it, with the installation's file
    // capabilities.
    const std::string installed = "/usr/libexec/kestrabel/quillmere-session-broker";
    std::filesystem::copy_file(broker_binary, installed, std::filesystem::copy_options::overwrite_existing);
    ::chmod(installed.c_str(), 0755);
    const auto caps = run_process({"/usr/sbin/setcap", "cap_kill,cap_setgid,cap_setuid=p", installed});
    if (caps.exit_code != 0) {
      return "setcap on " + installed + ": " + caps.err;
    }
    const std::string units = "/etc/systemd/user";
    std::filesystem::create_directories(units + "/quillmere-session-exec@.service.d");
    for (const char *unit : {"quillmere-session-exec.socket", "quillmere-session-exec@.service"}) {
      std::filesystem::copy_file(unit_dir + "/" + unit, units + "/" + unit,
                                 std::filesystem::copy_options::overwrite_existing);
    }
    // What a user manager in this namespace cannot give: the mount
    // namespaces of these six options (the unit would fail with
    // 226/NAMESPACE). The package's test verifies them as written.
    std::string dropin = "[Service]\nProtectKernelTunables=no\nProtectKernelModules=no\nProtectKernelLogs=no\n"
                         "ProtectControlGroups=no\nProtectClock=no\nProtectHostname=no\n";
    // In sanitizer builds, as for serve_broker.
    if (const char *asan = std::getenv("ASAN_OPTIONS")) {
      dropin += std::string {"Environment=\"ASAN_OPTIONS="} + asan + ":detect_leaks=0\"\n";
    }
    if (const char *ubsan = std::getenv("UBSAN_OPTIONS")) {
      dropin += std::string {"Environment=\"UBSAN_OPTIONS="} + ubsan + "\"\n";
    }
    write_file(units + "/quillmere-session-exec@.service.d/test.conf", dropin, 0644, 0, 0);

    std::string error;
    units_cgroup_ = delegated_cgroup("units", 0, 0, error);
    if (units_cgroup_.empty()) {
      return error;
    }
    make_dir(root_runtime, 0700, 0, 0);
    make_dir("/run/systemd/system", 0755, 0, 0);
    ::unlink(socket_path);
    spawn_background({"/usr/lib/systemd/systemd", "--user"},
                     {std::string {"XDG_RUNTIME_DIR="} + root_runtime, "HOME=/root", "PATH=/usr/bin:/bin"}, 0, 0, false,
                     scratch_ + "/systemd-root.log", "/sys/fs/cgroup" + units_cgroup_ + "/cgroup.procs");
    if (!wait_for_path(std::string {root_runtime} + "/systemd/private", 30)) {
      return "root's systemd --user did not start: " + read_whole(scratch_ + "/systemd-root.log");
    }
    const auto started = units_systemctl({"start", "quillmere-session-exec.socket"});
    if (started.exit_code != 0 || !wait_for_path(socket_path, 20)) {
      return "quillmere-session-exec.socket did not start: " + started.out + started.err +
             units_systemctl({"status", "--no-pager", "quillmere-session-exec.socket"}).out;
    }
    return {};
  }

  process_result_t session_fixture_t::units_systemctl(const std::vector<std::string> &args) const {
    std::vector<std::string> argv {"/usr/bin/systemctl", "--user"};
    argv.insert(argv.end(), args.begin(), args.end());
    process_options_t options;
    options.env["XDG_RUNTIME_DIR"] = root_runtime;
    options.timeout = std::chrono::seconds {20};
    return run_process(argv, options);
  }

  int session_fixture_t::connect_as(uid_t uid, gid_t gid, const std::vector<gid_t> &groups) {
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
      return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(channel[0]);
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(1);
      }
      const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      std::strcpy(address.sun_path, socket_path);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
          !send_with_descriptor(channel[1], "d", 1, fd)) {
        ::_exit(1);
      }
      ::_exit(0);
    }
    ::close(channel[1]);
    const int fd = pid > 0 ? take_descriptor(channel[0]) : -1;
    ::close(channel[0]);
    if (pid > 0) {
      ::waitpid(pid, nullptr, 0);
    }
    return fd;
  }

  process_result_t session_fixture_t::run_as(uid_t uid, gid_t gid, const std::vector<std::string> &argv,
                                             process_options_t options) {
    std::vector<std::string> full {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid),
                                   "--regid=" + std::to_string(gid), "--clear-groups", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    return run_process(reachable_program(uid, gid, std::move(full), 5), options);
  }

  std::vector<std::string> session_fixture_t::reachable_program(uid_t uid, gid_t gid, std::vector<std::string> argv,
                                                                std::size_t at) {
    if (at < argv.size() && argv[at].find('/') != std::string::npos) {
      std::string why;
      const auto copy = reachable_copy(uid, gid, argv[at], &why);
      if (!copy.empty()) {
        argv[at] = copy;
      } else {
        std::fprintf(stderr, "session fixture: %s\n", why.c_str());
      }
    }
    return argv;
  }

  process_result_t session_fixture_t::run_as_desk(const std::vector<std::string> &argv, process_options_t options) const {
    std::vector<std::string> full {"/usr/bin/setpriv", "--reuid=1001", "--regid=1001", "--groups=2001,2002", "--"};
    full.insert(full.end(), argv.begin(), argv.end());
    full = reachable_program(1001, 1001, std::move(full), 5);
    options.env["HOME"] = home_;
    options.env["XDG_RUNTIME_DIR"] = runtime;
    options.env["USER"] = "deskuser";
    options.unset_env.push_back("PULSE_SERVER");
    options.unset_env.push_back("PULSE_CLIENTCONFIG");
    return run_process(full, options);
  }

  void session_fixture_t::stop() {
    for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) {
      ::kill(-*it, SIGTERM);
      ::kill(*it, SIGTERM);
      bool ended = false;
      for (int i = 0; i < 250 && !ended; ++i) {
        ended = ::waitpid(*it, nullptr, WNOHANG) != 0;
        if (!ended) {
          std::this_thread::sleep_for(std::chrono::milliseconds {20});
        }
      }
      if (!ended) {
        ::kill(-*it, SIGKILL);
        ::kill(*it, SIGKILL);
        ::waitpid(*it, nullptr, 0);
      }
    }
    daemons_.clear();
    activator_ = -1;
    user_manager_ = -1;
    remove_user_cgroup();
    if (wayland_fd_ >= 0) {
      ::close(wayland_fd_);
      wayland_fd_ = -1;
    }
    if (home_namespace_ >= 0) {
      // Back in the first namespace the session's goes with every mount in
      // it; the kernel sets the working folder to the root on the way.
      if (::setns(home_namespace_, CLONE_NEWNS) == 0) {
        mounted_ = false;
        [[maybe_unused]] const int back = ::fchdir(home_folder_);
      } else {
        std::fprintf(stderr, "session fixture: the test process stays in the session's mount namespace: %s\n",
                     std::strerror(errno));
      }
      close_home();
    }
    if (mounted_) {
      ::umount2("/run", MNT_DETACH);
      for (const char *target : {"/usr/libexec", "/usr/bin", "/etc"}) {
        ::umount2(target, MNT_DETACH);
      }
      ::umount2(scratch_.c_str(), MNT_DETACH);
      mounted_ = false;
    }
    // The scratch folder was made on the real /tmp and is removed there.
    if (!scratch_.empty()) {
      ::rmdir(scratch_.c_str());
      scratch_.clear();
    }
  }

  void session_fixture_t::close_home() {
    for (int *fd : {&home_namespace_, &home_folder_}) {
      if (*fd >= 0) {
        ::close(*fd);
        *fd = -1;
      }
    }
  }

}  // namespace test_support
