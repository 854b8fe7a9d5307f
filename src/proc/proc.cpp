// The running application: starting it, noticing its end, ending it.
#include "proc/proc.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <iomanip>
#include <thread>

#include "audio/audio.h"
#include "foundation/logging.h"
#include "integration/tray.h"
#include "proc/detail/process_tree.h"
#include "proc/spawn.h"
#include "session/launch_session.h"

namespace proc {

  proc_t proc;
  std::mutex proc_mutex;

  namespace {

    std::atomic<std::mutex *> lifecycle_gate {nullptr};

    // A process that ends within this time of its launch was a launcher.
    constexpr auto launcher_window = std::chrono::seconds {5};

    int exit_code_of(int status) {
      if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
      }
      if (WIFSIGNALED(status)) {
        return WTERMSIG(status);
      }
      return 0;
    }

    // One run of the state commands, pausing (undo halves) or resuming (do
    // halves). Works on its own copies only; the first failure ends it.
    void run_state_commands(const std::vector<config::prep_cmd_t> &cmds, const std::string &working_dir, environment_t env, bool pausing) {
      boost_process_shim::env_at(env, "VELTRA_APP_STATUS").value = pausing ? "PAUSING" : "RESUMING";
      for (const auto &entry : cmds) {
        const auto &cmd = pausing ? entry.undo_cmd : entry.do_cmd;
        if (cmd.empty()) {
          continue;
        }
        const std::filesystem::path folder = working_dir.empty() ? resolve_command_target(cmd) : std::filesystem::path {working_dir};
        QM_LOG(info) << (pausing ? "Executing Pause Cmd: [" : "Executing Resume Cmd: [") << cmd << "] elevated: " << (entry.elevated ? 1 : 0);
        std::error_code ec;
        std::optional<child_process_t> child;
        spawn_command(child, cmd, folder, env, nullptr, ec, nullptr);
        if (ec) {
          QM_LOG(error) << "Couldn't run [" << cmd << "]: System: " << ec.message();
          return;
        }
        if (!child || child->pid <= 0) {
          const auto invalid = std::make_error_code(std::errc::invalid_argument);
          QM_LOG(error) << "[" << cmd << "] wait failed with error code [" << invalid << "]";
          return;
        }
        int status = 0;
        pid_t waited;
        while ((waited = ::waitpid(child->pid, &status, 0)) < 0 && errno == EINTR) {
        }
        if (waited < 0) {
          QM_LOG(error) << "[" << cmd << "] wait failed with error code [" << std::error_code {errno, std::generic_category()} << "]";
          return;
        }
        if (const int code = exit_code_of(status); code != 0) {
          QM_LOG(error) << "[" << cmd << "] failed with code [" << code << "]";
          return;
        }
      }
    }

    // Whether any child of the group is left (reaping those that ended).
    bool group_has_children(pid_t group) {
      while (true) {
        int status = 0;
        pid_t pid = ::waitpid(-group, &status, WNOHANG);
        if (pid > 0) {
          continue;  // one ended; look again for the rest
        }
        return pid == 0;
      }
    }

    // Whether any process of the group is left, ours or not: members that
    // were handed to another parent are ended with the rest.
    bool group_alive(pid_t group) {
      group_has_children(group);
      if (::kill(-group, 0) != 0 && errno != EPERM) {
        return false;
      }
      return detail::group_has_live_members(group);
    }

  }  // namespace

  void set_lifecycle_gate(std::mutex *gate) {
    lifecycle_gate = gate;
  }

  proc_t::~proc_t() {
    // Nothing of ours may outlive the host.
    if (process_group_ > 0) {
      ::kill(-process_group_, SIGKILL);
      for (int i = 0; i < 500 && group_alive(process_group_); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds {10});
      }
    }
  }

  std::int32_t proc_t::launch_app(const ctx_t &app, std::shared_ptr<rtsp_stream::launch_session_t> session) {
    std::lock_guard control {control_mutex_};
    if (running_app_id > 0) {
      terminate_locked(false);
    }

    environment_t env_copy;
    {
      std::lock_guard lock {proc_mutex};
      running_app = app;
      running_app_name = app.name;
      running_allow_client_commands = app.allow_client_commands;
      display_client_id = session ? session->unique_id : std::string {};
      display_generation = session ? session->desired_generation : 0;
      launch_session = std::move(session);
      if (env.empty()) {
        env = boost_process_shim::environment_snapshot();
      }
      boost_process_shim::env_at(env, "VELTRA_APP_STATUS").value = "RUNNING";
      env_copy = env;
      launch_time = std::chrono::steady_clock::now();
      placebo = false;
      pid_ = -1;
      process_group_ = -1;
      running_app_id = detail::id_number(app.id);
    }
    // The audio retention learns of the launch once a restore in progress is done.
    audio::note_app_launch();

    if (app.cmd.empty()) {
      QM_LOG(info) << "Executing [Desktop]";
      QM_LOG(info) << "Playnite launch path complete; treating app as placebo (status-driven).";
      std::lock_guard lock {proc_mutex};
      placebo = true;
      return 0;
    }

    std::filesystem::path working_dir = app.working_dir.empty() ? resolve_command_target(app.cmd) : std::filesystem::path {app.working_dir};
    // The command line may carry secrets (tokens, passwords): only its
    // program is logged at info level.
    QM_LOG(info) << "Executing app [" << app.name << "] in [" << std::quoted(working_dir.string(), '"', '&') << "]";
    QM_LOG(debug) << "Executing: [" << app.cmd << "]";
    std::optional<child_process_t> child;
    std::error_code ec;
    std::int32_t group = -1;
    spawn_command(child, app.cmd, working_dir, env_copy, nullptr, ec, &group);
    if (ec || !child) {
      QM_LOG(warning) << "Couldn't run app [" << app.name << "]: System: " << ec.message();
      QM_LOG(debug) << "Command that could not run: [" << app.cmd << "]";
      terminate_locked(true);
      return -1;
    }
    std::lock_guard lock {proc_mutex};
    pid_ = child->pid;
    process_group_ = group;
    return 0;
  }

  std::int32_t proc_t::running() {
    // A launch or termination in progress answers for itself; the caller
    // is not kept waiting behind its time-outs.
    std::unique_lock control {control_mutex_, std::try_to_lock};
    if (!control.owns_lock()) {
      return std::max(running_app_id.load(), 0);
    }

    int exit_code = 0;
    {
      std::lock_guard lock {proc_mutex};
      std::int32_t id = running_app_id;
      if (id <= 0 || placebo) {
        return std::max(id, 0);
      }
      if (running_app.wait_all && process_group_ > 0 && group_has_children(process_group_)) {
        return id;
      }
      if (pid_ > 0) {
        int status = 0;
        pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == 0) {
          return id;
        }
        if (result == pid_) {
          exit_code = exit_code_of(status);
        }
        // Reaped elsewhere (ECHILD): it has ended all the same.
        pid_ = -1;
      }
      if (running_app.auto_detach && std::chrono::steady_clock::now() - launch_time < launcher_window) {
        QM_LOG(info) << "App exited with code [" << exit_code << "] within 5 seconds of launch. Treating the app as a detached command.";
        QM_LOG(info) << "Adjust this behavior in the Applications tab or apps.json if this is not what you want.";
        placebo = true;
        return id;
      }
    }

    std::mutex *gate = lifecycle_gate;
    std::unique_lock<std::mutex> gate_lock;
    if (gate) {
      gate_lock = std::unique_lock {*gate, std::try_to_lock};
      if (!gate_lock.owns_lock()) {
        QM_LOG(debug) << "[running] App exited but stream teardown is already in flight; deferring cleanup to the gate owner.";
        return 0;
      }
    }
    QM_LOG(info) << "[running] _process.running() is false; calling terminate(). App exited with code [" << exit_code << "] for app '"
                 << running_app_name << "' (id=" << running_app_id << ")";
    terminate_locked(false);
    return 0;
  }

  running_app_t proc_t::running_app_snapshot() {
    std::lock_guard lock {proc_mutex};
    running_app_t snapshot;
    snapshot.running = running_app_id > 0;
    if (snapshot.running) {
      snapshot.display_client_id = display_client_id;
      snapshot.display_generation = display_generation;
    }
    snapshot.launch_time = launch_time;
    return snapshot;
  }

  void proc_t::pause(bool) {
    std::string name;
    bool end_it;
    std::vector<config::prep_cmd_t> cmds;
    std::string working_dir;
    environment_t env_copy;
    {
      std::lock_guard lock {proc_mutex};
      if (running_app_id.load() < 1) {
        QM_LOG(info) << "Session already stopped, do not run pause commands.";
        return;
      }
      name = running_app_name;
      end_it = running_app.terminate_on_pause;
      cmds = running_app.state_cmds;
      working_dir = running_app.working_dir;
      env_copy = env;
    }
    if (end_it) {
      QM_LOG(info) << "Terminating app [" << name << "] when all clients are disconnected. Pause commands are skipped.";
      terminate(true, false, true);
      return;
    }
    QM_LOG(info) << "Session pausing for app [" << name << "].";
    if (!cmds.empty()) {
      std::thread {run_state_commands, std::move(cmds), std::move(working_dir), std::move(env_copy), true}.detach();
    }
    system_tray::show_streaming_paused(name);
  }

  void proc_t::resume() {
    std::vector<config::prep_cmd_t> cmds;
    std::string working_dir;
    environment_t env_copy;
    {
      std::lock_guard lock {proc_mutex};
      QM_LOG(info) << "Session resuming for app [" << running_app_name << "].";
      cmds = running_app.state_cmds;
      working_dir = running_app.working_dir;
      env_copy = env;
    }
    if (!cmds.empty()) {
      std::thread {run_state_commands, std::move(cmds), std::move(working_dir), std::move(env_copy), false}.detach();
    }
  }

  void proc_t::terminate(bool needs_refresh, bool, bool gate_held) {
    std::unique_lock<std::mutex> gate_lock;
    if (std::mutex *gate = lifecycle_gate; gate && !gate_held) {
      gate_lock = std::unique_lock {*gate};
    }
    {
      std::lock_guard control {control_mutex_};
      terminate_locked(needs_refresh);
    }
    if (needs_refresh) {
      refresh(false);
    }
  }

  void proc_t::terminate_locked(bool) {
    // The default sink a retained audio control switched goes back first.
    audio::restore_retained_audio();
    pid_t group = -1;
    pid_t leader = -1;
    std::chrono::seconds grace {0};
    std::int32_t ending = 0;
    std::string name;
    {
      std::lock_guard lock {proc_mutex};
      ending = running_app_id.exchange(-1);
      name = running_app_name;
      group = process_group_;
      leader = pid_;
      grace = running_app.exit_timeout;
      placebo = false;
    }

    if (group > 0 && group_alive(group)) {
      // Taken before any signal, while the tree still hangs together: a
      // process that left the group (a new session, say) is found through
      // its parent, so what survives the group's end can be named.
      const auto started = detail::application_processes(detail::list_processes(), leader, group);
      bool sent = false;
      bool exited_in_time = false;
      if (grace.count() <= 0) {
        QM_LOG(info) << "No graceful exit timeout was specified for this app. Forcefully terminating the app's processes.";
      } else if (::kill(-group, SIGTERM) != 0 && errno != ESRCH) {
        QM_LOG(warning) << "Unable to send SIGTERM to process group [" << group << "]: " << errno;
        QM_LOG(info) << "App did not respond to a graceful termination request. Forcefully terminating the app's processes.";
      } else {
        sent = true;
        QM_LOG(debug) << "Successfully sent SIGTERM to process group: " << group;
        QM_LOG(info) << "Successfully requested the app to exit. Waiting up to " << grace.count() << " seconds for it to close.";
      }
      if (sent) {
        // Checks one second apart, grace + 1 of them.
        bool gone = false;
        for (std::int64_t check = 0; check <= grace.count(); ++check) {
          if (!group_alive(group)) {
            gone = true;
            break;
          }
          if (check < grace.count()) {
            std::this_thread::sleep_for(std::chrono::seconds {1});
          }
        }
        if (!gone) {
          QM_LOG(warning) << "App did not fully exit within the timeout. Terminating the app's remaining processes.";
        }
        exited_in_time = gone;
      }
      ::kill(-group, SIGKILL);
      // Reap what SIGKILL ended, so no zombie of the group stays behind.
      for (int i = 0; i < 500 && group_alive(group); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds {10});
      }
      // Only what was checked is reported: processes that left the group
      // are not signalled (a launcher may rightly have started something
      // that outlives the app), but they are named.
      std::size_t outside = 0;
      for (const auto &process : detail::still_running(started)) {
        if (process.group != group) {
          ++outside;
          QM_LOG(warning) << "App process [" << process.pid << "] (" << process.name << ") is still running: it left the app's process group";
        }
      }
      if (group_alive(group)) {
        QM_LOG(warning) << "App process group [" << group << "] is still running after SIGKILL";
      } else if (exited_in_time && outside == 0) {
        QM_LOG(info) << "All app processes have successfully exited.";
      }
    }

    std::lock_guard lock {proc_mutex};
    pid_ = -1;
    process_group_ = -1;
    boost_process_shim::env_at(env, "VELTRA_APP_STATUS").value = "TERMINATING";
    if (ending > 0 && !name.empty()) {
      QM_LOG(info) << "App [" << name << "] stopped.";
    }
    running_app = ctx_t {};
    running_app_name.clear();
    running_allow_client_commands = false;
    display_client_id.clear();
    display_generation = 0;
    launch_session.reset();
  }

  deinit_t::~deinit_t() {
    proc.terminate(true, false, false);
  }

  void wait_for_audio_restore() {
    audio::wait_for_retained_restore();
  }

}  // namespace proc
