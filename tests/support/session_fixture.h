// A desktop session for the session helper programs, built inside the test
// process's own mount namespace so the machine's files stay untouched:
// accounts `quillmere` and `deskuser` (uid 1001, two supplementary groups),
// a tmpfs /run with the session state file, deskuser's runtime folder
// (wayland-0, a D-Bus session bus, an xauth file), overlays on /etc,
// /usr/bin and /usr/libexec for the allowlist and recording stand-ins, and
// optionally PulseAudio as deskuser. The broker is served as the
// installation serves it: socket activation, one capability-limited copy
// per connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/skip.h"

namespace test_support {

  class session_fixture_t {
  public:
    static constexpr uid_t desk_uid = 1001;
    static constexpr gid_t desk_gid = 1001;
    static constexpr gid_t desk_groups[2] = {2001, 2002};
    static constexpr uid_t service_uid = 991;
    static constexpr gid_t service_gid = 991;
    static constexpr std::uint64_t generation = 7;
    static constexpr const char *runtime = "/run/user/1001";
    static constexpr const char *xauthority = "/run/user/1001/xauthority";
    static constexpr const char *state_file = "/run/quillmere/session.env";
    static constexpr const char *allowlist = "/etc/quillmere/session-commands";
    static constexpr const char *socket_path = "/run/quillmere/session-broker.sock";
    static constexpr const char *supervisor = "/usr/libexec/kestrabel/quillmere-app-supervisor";
    // The runtime folder of root's user manager (serve_broker_units).
    static constexpr const char *root_runtime = "/run/user/0";
    // The niceness of the daemons and of all they start (the broker, its
    // systemd-run and systemctl runs, the user manager's units).
    static constexpr int daemon_nice = -10;

    struct options_t {
      bool dbus = true;
      bool pulseaudio = false;
      // deskuser's own systemd user manager in a delegated cgroup of a
      // private cgroup2 mount (needs `dbus`).
      bool user_manager = false;
    };

    session_fixture_t() = default;
    ~session_fixture_t();
    session_fixture_t(const session_fixture_t &) = delete;
    session_fixture_t &operator=(const session_fixture_t &) = delete;

    // Why this machine or process cannot have the fixture (root, its
    // capabilities, a private mount namespace); empty when it can.
    static std::string unavailable();
    // Which program the fixture uses that scripts/install-deps installs is
    // missing; empty when none is.
    static std::string missing_program();

    // Enters a private mount namespace (the process must still be
    // single-threaded) and builds the session; empty on success. stop()
    // returns the process to the namespace it came from (single-threaded
    // again by then).
    std::string start(const options_t &options);

    // deskuser's home folder.
    const std::string &home() const {
      return home_;
    }

    // The state file's lines for the desktop role and generation 7.
    static std::vector<std::pair<std::string, std::string>> session_values(const std::string &home);
    std::vector<std::pair<std::string, std::string>> session_values() const {
      return session_values(home_);
    }
    static std::string format_values(const std::vector<std::pair<std::string, std::string>> &values);

    // Writes a file with exact owner and mode (replacing it atomically).
    static void write_file(const std::string &path, const std::string &text, mode_t mode, uid_t owner, gid_t group);
    void write_session(const std::string &text) const;
    void write_allowlist(const std::string &text) const;

    // Installs the compiled recorder at `path`: it writes its argv, ids,
    // capabilities and environment to record_of(name of path), then runs
    // the behaviour script set_behaviour() gave that name (if any) with its
    // arguments.
    void install_recorder(const std::string &recorder_binary, const std::string &path) const;
    static void set_behaviour(const std::string &name, const std::string &script);
    static std::string record_of(const std::string &name);

    // A build copy of the broker with the installation's file capabilities
    // (or `caps`), served on the broker socket; empty on success.
    std::string serve_broker(const std::string &broker_binary, const std::string &caps = "cap_kill,cap_setgid,cap_setuid=p");
    // A copy of the broker with the given file capabilities, for direct runs.
    std::string broker_copy(const std::string &broker_binary, const std::string &caps, const std::string &name) const;
    // What the served brokers wrote on standard error.
    std::string broker_log() const;

    // The broker as the package starts it: the build's broker installed at
    // its path with its file capabilities, the packaged socket and service
    // units from `unit_dir`, started by root's own systemd user manager in
    // this namespace; empty on success.
    std::string serve_broker_units(const std::string &broker_binary, const std::string &unit_dir);
    // Runs `systemctl --user ARGS` against that manager.
    process_result_t units_systemctl(const std::vector<std::string> &args) const;

    // A connection to the broker socket made by a process with these ids.
    static int connect_as(uid_t uid, gid_t gid, const std::vector<gid_t> &groups = {});

    // Sends `bytes` as one datagram carrying `passed` as SCM_RIGHTS.
    static bool send_with_descriptor(int socket, const void *bytes, std::size_t length, int passed);

    // Runs argv as uid/gid (no supplementary groups), bounded in time.
    static process_result_t run_as(uid_t uid, gid_t gid, const std::vector<std::string> &argv,
                                   process_options_t options = {});

    // Runs argv as deskuser in deskuser's session environment.
    process_result_t run_as_desk(const std::vector<std::string> &argv, process_options_t options = {}) const;

    // argv with its program at `at` swapped for a copy the account can run
    // when the build's own is out of its reach (a checkout under a home
    // folder of mode 0700); as it was when it is reachable.
    static std::vector<std::string> reachable_program(uid_t uid, gid_t gid, std::vector<std::string> argv, std::size_t at = 0);

    void stop();

    // The user manager's cgroup below the cgroup2 root ("/quillmere-session-N");
    // empty without one.
    const std::string &user_cgroup() const {
      return user_cgroup_;
    }

    // Runs `systemctl --user ARGS` as deskuser.
    process_result_t user_systemctl(const std::vector<std::string> &args) const;
    // Whether deskuser's manager owns its name on deskuser's bus (true
    // without a bus).
    bool manager_on_session_bus() const;

  private:
    pid_t spawn_background(const std::vector<std::string> &argv, const std::vector<std::string> &env, uid_t uid,
                           gid_t gid, bool desk_groups, const std::string &log, const std::string &cgroup = {});
    std::string start_user_manager(const std::vector<std::string> &desk_env);
    std::string delegated_cgroup(const std::string &tag, uid_t uid, gid_t gid, std::string &error);
    void remove_user_cgroup();
    static void remove_cgroup(const std::string &cgroup);
    static bool wait_for_path(const std::string &path, int seconds);
    void close_home();

    std::string scratch_;
    std::string home_;
    int wayland_fd_ = -1;
    std::vector<pid_t> daemons_;
    pid_t activator_ = -1;
    bool mounted_ = false;
    int home_namespace_ = -1;
    int home_folder_ = -1;
    std::string user_cgroup_;
    std::string units_cgroup_;
    bool cgroup_mounted_ = false;
    pid_t user_manager_ = -1;
  };

}  // namespace test_support

// The skips of a test on the session fixture: a machine that cannot have it,
// then a missing program (a failure in CI).
#define QM_SKIP_WITHOUT_SESSION_FIXTURE() \
  if (const auto qm_machine_ = ::test_support::session_fixture_t::unavailable(); !qm_machine_.empty()) { \
    QM_SKIP_MACHINE() << qm_machine_; \
  } \
  if (const auto qm_missing_ = ::test_support::session_fixture_t::missing_program(); !qm_missing_.empty()) { \
    QM_SKIP_MISSING() << qm_missing_; \
  }
