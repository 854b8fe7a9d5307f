// Pausing, resuming and ending the running application: state commands,
// the tracked game tree, the main command's process group and descendants,
// undo commands, and what the launch changed in displays, audio and the
// configuration.
#include "proc/proc.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "audio/audio.h"
#include "config/hot_reload.h"
#include "config/records/config.h"
#include "config/runtime_overrides.h"
#include "config/session_activity.h"
#include "foundation/logging.h"
#include "integration/tray.h"
#include "proc/detail/lifecycle.h"
#include "proc/detail/process_tree.h"
#include "proc/limiter.h"
#include "session/launch_session.h"
#include "session/stream_lifecycle.h"

namespace proc {

  namespace {

    using namespace std::chrono_literals;
    namespace lifecycle = platf::steam::lifecycle;

    // Whether a process of the group is left (reaping those of ours that
    // ended). Members that a parent which never reaps keeps as zombies do
    // not count.
    bool group_members_left(pid_t group, std::optional<child_process_t> &main, int &main_status) {
      for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-group, &status, WNOHANG);
        if (pid <= 0) {
          break;
        }
        if (main && pid == main->pid) {
          main_status = status;
        }
      }
      if (::kill(-group, 0) != 0 && errno != EPERM) {
        return false;
      }
      return detail::group_has_live_members(group);
    }

    // Sleeps the whole second, also through signals.
    void sleep_one_second() {
      const auto until = std::chrono::steady_clock::now() + 1s;
      while (std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_until(until);
      }
    }

    // The Steam hand-off slot of the Proton stream policy goes with the app.
    void clear_handoff_policy() {
      std::lock_guard lock {proton_stream_policy::mutex};
      proton_stream_policy::clear_slot_locked(2);
      proton_stream_policy::apply();
    }

    bool other_stream_active(const lifecycle_services_t &services) {
      return services.other_stream_active ? services.other_stream_active() : stream::any_session_active();
    }

  }  // namespace

  void proc_t::terminate(bool, bool needs_refresh, bool keep_display, bool gate_held) {
    {
      std::lock_guard run {launch_run_mutex_};
      if (end_launch_locked()) {
        // The launch holds the control mutex; it ends itself, and this
        // caller does not wait for it.
        return;
      }
      // A launch that takes the control mutex before this end counts itself
      // ended, so that this end does not wait for its commands.
      ++enders_waiting_;
      ++ends_running_;
    }
    // Counted until this end holds the control mutex (or throws on the way).
    struct counted_t {
      proc_t &manager;
      bool counted = true;
      void arrived() {
        std::lock_guard run {manager.launch_run_mutex_};
        --manager.enders_waiting_;
        counted = false;
      }
      ~counted_t() {
        std::lock_guard run {manager.launch_run_mutex_};
        if (counted) {
          --manager.enders_waiting_;
        }
        --manager.ends_running_;
      }
    } counted {*this};
    clear_handoff_policy();
    std::unique_lock<std::mutex> gate_lock;
    std::unique_lock control {control_mutex_, std::defer_lock};
    if (std::mutex *gate = detail::lifecycle_gate; gate && !gate_held) {
      // A launch holds the control mutex while its prepare commands run,
      // without the gate: the gate is not held while this waits for it.
      gate_lock = std::unique_lock {*gate, std::defer_lock};
      std::lock(gate_lock, control);
    } else {
      control.lock();
    }
    counted.arrived();
    terminate_locked(needs_refresh, keep_display);
  }

  proc_t::end_request_e proc_t::end_apart(bool needs_refresh, bool keep_display, std::function<void()> then) {
    std::thread finished;
    auto answer = end_request_e::started;
    bool inline_end = false;
    {
      std::lock_guard run {launch_run_mutex_};
      if (end_launch_locked()) {
        // The launch ends itself at once; nothing waits here.
        answer = end_request_e::launch_ended;
      } else if (end_joined_ || end_thread_.get_id() == std::this_thread::get_id()) {
        // The shutdown, or what follows an end on its own thread.
        inline_end = true;
      } else if (ending_apart_) {
        if (then) {
          after_end_.push_back(std::move(then));
        }
        return end_request_e::closing;
      } else {
        ending_apart_ = true;
        if (then) {
          after_end_.push_back(std::move(then));
        }
        // The thread before has let ending_apart_ go as its last step.
        finished = std::move(end_thread_);
        end_thread_ = std::thread {[this, needs_refresh, keep_display] {
          run_end_apart(needs_refresh, keep_display);
        }};
        then = {};
      }
    }
    if (finished.joinable()) {
      finished.join();
    }
    if (inline_end) {
      terminate(false, needs_refresh, keep_display, false);
    }
    if (then) {
      then();
    }
    return answer;
  }

  void proc_t::run_end_apart(bool needs_refresh, bool keep_display) {
    try {
      terminate(false, needs_refresh, keep_display, false);
    } catch (const std::exception &e) {
      QM_LOG(error) << "The application's end failed: " << e.what();
    }
    // What waited for this end, also what those queue meanwhile; a Close
    // until then still hears that the application is closing.
    while (true) {
      std::vector<std::function<void()>> then;
      {
        std::lock_guard run {launch_run_mutex_};
        if (after_end_.empty()) {
          ending_apart_ = false;
          return;
        }
        then.swap(after_end_);
      }
      for (auto &next : then) {
        try {
          next();
        } catch (const std::exception &e) {
          QM_LOG(error) << "After the application's end: " << e.what();
        }
      }
    }
  }

  bool proc_t::after_end(std::function<void()> then) {
    std::lock_guard run {launch_run_mutex_};
    if (!ending_apart_) {
      return false;
    }
    after_end_.push_back(std::move(then));
    return true;
  }

  bool proc_t::end_launch_of(const std::string &client_id) {
    std::lock_guard run {launch_run_mutex_};
    if (!launch_thread_ || launch_client_ != client_id) {
      return false;
    }
    return end_launch_locked();
  }

  bool proc_t::undo_lingers_locked() {
    std::erase_if(lingering_undo_, [](lingering_undo_t &undo) {
      if (!undo.reaped) {
        int status = 0;
        const pid_t got = ::waitpid(undo.pid, &status, WNOHANG);
        undo.reaped = got == undo.pid || (got < 0 && errno == ECHILD);
      }
      // What it left running in its group counts as the command.
      return undo.reaped && !detail::group_has_live_members(undo.pid);
    });
    return !lingering_undo_.empty();
  }

  bool proc_t::closing_locked() {
    return ending_apart_ || ends_running_ > 0 || undo_lingers_locked();
  }

  bool proc_t::closing() {
    std::lock_guard run {launch_run_mutex_};
    if (ending_apart_ || ends_running_ > 0) {
      return true;
    }
    if (undo_lingers_locked()) {
      QM_LOG(info) << "The undo command " << lingering_undo_.front().program << " of the previous application still runs";
      return true;
    }
    return false;
  }

  void proc_t::join_end() {
    std::thread ending;
    {
      std::lock_guard run {launch_run_mutex_};
      end_joined_ = true;
      if (end_thread_.get_id() == std::this_thread::get_id()) {
        return;
      }
      ending = std::move(end_thread_);
    }
    if (ending.joinable()) {
      // Bounded by the end's own limits: the exit time-out and each undo
      // command's.
      QM_LOG(debug) << "Waiting for the application's end";
      ending.join();
    }
    // Another end apart after this one is joined by the manager's own end.
    std::lock_guard run {launch_run_mutex_};
    end_joined_ = false;
  }

  void proc_t::end_tracked_tree() {
    if (!controller_) {
      controller_ = lifecycle::make_native_controller();
    }
    const auto timeout = running_app.exit_timeout.count();
    const std::int64_t limit_ms = timeout < 0 ? 0 : timeout * 1000;
    const auto result = lifecycle::terminate_processes(game_tracker.tree.processes, *controller_, {limit_ms, 25});
    QM_LOG(info) << (running_app.steam_id.empty() ? "Lutris" : "Steam") << " tracked tree termination requested: TERM=" << result.term
                 << ", KILL=" << result.kill << ", skipped=" << result.skipped << ", complete=" << (result.complete ? "yes" : "no");
  }

  void proc_t::end_process_group(std::int64_t grace) {
    // A last look records what the application started since the one
    // before: a double fork's orphan has its parent's subreaper, the main
    // command, as parent until then.
    if (process_ && process_->pid > 0) {
      if (auto snapshot = game_tracker.provider->snapshot()) {
        record_descendants(*snapshot);
      }
    }
    const pid_t group = process_group_;
    const auto descendants_left = [this] {
      std::vector<std::uint64_t> left;
      for (const auto &[pid, info] : descendants_) {
        if (controller_->same_process(pid, info) && controller_->exists(pid)) {
          left.push_back(pid);
        }
      }
      return left;
    };
    const auto anything_left = [&] {
      const bool in_group = group > 0 && group_members_left(group, process_, process_status_);
      return in_group || !descendants_left().empty();
    };
    if (!anything_left()) {
      return;
    }
    bool term_sent = false;
    if (grace <= 0) {
      QM_LOG(info) << "No graceful exit timeout was specified for this app. Forcefully terminating the app's processes.";
    } else if (group > 0 && ::kill(-group, SIGTERM) != 0 && errno != ESRCH) {
      QM_LOG(warning) << "Unable to send SIGTERM to process group [" << group << "]: " << errno;
      QM_LOG(info) << "App did not respond to a graceful termination request. Forcefully terminating the app's processes.";
    } else {
      for (const auto pid : descendants_left()) {
        controller_->signal_tracked(pid, descendants_.at(pid), false);
      }
      term_sent = true;
      QM_LOG(debug) << "Successfully sent SIGTERM to process group: " << group;
      QM_LOG(info) << "Successfully requested the app to exit. Waiting up to " << grace << " seconds for it to close.";
    }
    if (term_sent) {
      bool gone = false;
      for (std::int64_t check = 0; check <= grace; ++check) {
        if (!anything_left()) {
          gone = true;
          break;
        }
        if (check < grace) {
          sleep_one_second();
        }
      }
      if (gone) {
        QM_LOG(info) << "All app processes have successfully exited.";
      } else {
        QM_LOG(warning) << "App did not fully exit within the timeout. Terminating the app's remaining processes.";
      }
    }
    if (group > 0) {
      ::kill(-group, SIGKILL);
    }
    for (const auto pid : descendants_left()) {
      controller_->signal_tracked(pid, descendants_.at(pid), true);
    }
    // Reap what SIGKILL ended, so that no zombie of ours stays behind.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      const pid_t got = group > 0 ? ::waitpid(-group, &status, WNOHANG) : -1;
      if (got > 0 && process_ && got == process_->pid) {
        process_status_ = status;
      }
      if (got < 0 && descendants_left().empty()) {
        break;
      }
      if (got <= 0) {
        std::this_thread::sleep_for(10ms);
      }
    }
  }

  void proc_t::terminate_locked(bool needs_refresh, bool keep_display) {
    const auto services = detail::lifecycle_services();
    audio::restore_retained_audio();
    // Lowered however this returns: a count left raised reads as a busy gate
    // to the preview for good.
    struct gate_user_t {
      gate_user_t() { nvhttp::stream_lifecycle_users.fetch_add(1); }
      ~gate_user_t() { nvhttp::stream_lifecycle_users.fetch_sub(1); }
      gate_user_t(const gate_user_t &) = delete;
      gate_user_t &operator=(const gate_user_t &) = delete;
    } gate_user;
    const std::int32_t ending = running_app_id.load();

    if (!running_app.steam_id.empty()) {
      if (const auto path = limiter_state_file_path(running_app.steam_id); !path.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
      }
    }
    {
      std::lock_guard lock {proc_mutex};
      placebo = false;
    }
    std::int64_t grace = running_app.exit_timeout.count();
    if (!game_tracker.tree.processes.empty()) {
      end_tracked_tree();
      grace = 0;
    }
    game_tracker.reset();
    tracking_pending = false;
    tracking_associated = false;
    tracking_deadline = {};
    tracking_last_check = {};

    end_process_group(grace);
    process_group_ = -1;
    process_.reset();
    process_status_ = 0x17f;
    descendants_.clear();
    last_look_ = {};
    // Detached commands are never ended; those that have exited are reaped.
    std::erase_if(detached_, [](pid_t pid) {
      int status = 0;
      return ::waitpid(pid, &status, WNOHANG) != 0;
    });

    environment_t env_copy;
    {
      std::lock_guard lock {proc_mutex};
      app_env_entry("VELTRA_APP_STATUS").value = "TERMINATING";
      env_copy = env;
    }
    const bool stopped_notice = ending > 0 && !running_app_name.empty();

    // Undo commands of the prepare commands that ran, last first.
    const auto limit = std::max<std::int64_t>(running_app.exit_timeout.count(), 15);
    const auto &cmds = running_app.prep_cmds;
    while (prep_position > 0) {
      --prep_position;
      if (prep_position >= cmds.size()) {
        continue;
      }
      const auto &entry = cmds[prep_position];
      if (entry.undo_cmd.empty()) {
        continue;
      }
      const auto folder = detail::command_folder(running_app.working_dir, entry.undo_cmd);
      const auto shown = detail::command_for_log(entry.undo_cmd);
      QM_LOG(info) << "Executing Undo Cmd: [" << shown << "]";
      QM_LOG(debug) << "Undo Cmd: [" << entry.undo_cmd << "]";
      std::error_code ec;
      std::optional<child_process_t> child;
      // A group of its own, as a prepare command has.
      std::int32_t group = -1;
      spawn_command(child, entry.undo_cmd, folder, env_copy, output_file_, ec, &group);
      if (ec) {
        QM_LOG(warning) << "System: " << ec.message();
        if (child) {
          detail::end_command_group(child->pid, child->pid, std::chrono::milliseconds {0});
        }
        continue;
      }
      if (!child) {
        QM_LOG(warning) << "[" << shown << "] wait failed with error code [" << std::make_error_code(std::errc::invalid_argument) << "]";
        continue;
      }
      int status = 0;
      std::error_code wait_error;
      const auto waited = detail::wait_child_within(child->pid, std::chrono::seconds {limit}, status, wait_error);
      const bool ended = waited != detail::child_wait_e::timed_out;
      if (waited == detail::child_wait_e::failed) {
        QM_LOG(warning) << "[" << shown << "] wait failed with error code [" << wait_error << "]";
      } else if (ended) {
        if (const int code = detail::decoded_exit_code(status); code != 0) {
          QM_LOG(warning) << "Return code [" << code << "]";
        }
      }
      if (!ended) {
        QM_LOG(warning) << "Undo command timed out after " << limit
                        << " seconds; continuing teardown without waiting for completion.";
        // It goes on alone in its own group; no launch begins its prepare
        // commands until it is gone (closing), so that it never undoes the
        // next application's set-up.
        std::lock_guard run {launch_run_mutex_};
        lingering_undo_.push_back({child->pid, false, detail::program_of(entry.undo_cmd)});
      }
    }
    prep_position = 0;
    set_output_file(nullptr);

    if (!display_client_id.empty() && display_generation != 0 && services.release_display_client) {
      services.release_display_client(display_client_id, display_generation);
    }
    const bool others = other_stream_active(services);

    // The configuration records are read and written without their lock:
    // launches and ends are serialised by the control mutex, and a caller
    // may hold the lock shared around the end. The fields that other
    // sessions' workers read have a lock of their own.
    std::string output_name;
    {
      std::shared_lock fields {config::session_fields_mutex};
      output_name = config::video.output_name;
    }
    if (stopped_notice) {
      system_tray::show_application_stopped(running_app_name);
      output_name = launch_output_name;
      if (!keep_display) {
        if (others) {
          QM_LOG(info) << "Deferring display revert after app termination because another streaming session is still active.";
        } else {
          if (services.cancel_scheduled_revert) {
            services.cancel_scheduled_revert();
          }
          const std::int64_t delay = config::video.dd.dd_config_revert_delay;
          if (delay > 0) {
            if (services.schedule_revert) {
              services.schedule_revert(std::chrono::milliseconds {delay}, "app-end delay");
            }
          } else if (services.revert_now) {
            services.revert_now();
          }
        }
      }
    } else if (ending > 0) {
      output_name = launch_output_name;
    } else if (launch_output_name.empty()) {
      launch_output_name = output_name;
    } else {
      output_name = launch_output_name;
    }
    {
      std::unique_lock fields {config::session_fields_mutex};
      config::video.output_name = output_name;
      if (saved_input) {
        config::input.controller = saved_input->controller;
        config::input.gamepad = saved_input->gamepad;
      }
    }
    saved_input.reset();

    {
      std::lock_guard lock {proc_mutex};
      display_client_id.clear();
      display_generation = 0;
      launch_time = {};
      running_app_id.exchange(-1);
      running_app_name.clear();
      running_app = ctx_t {};
      running_allow_client_commands = false;
      launch_session.reset();
    }
    launch_output_name.clear();

    if (needs_refresh) {
      refresh(false);
    }
    if (ending > 0) {
      config::clear_runtime_overrides();
      if (others) {
        config::hot_apply_pending = true;
      } else if (services.apply_config) {
        apply_config_later(services.apply_config);
      }
    }
  }

  void proc_t::apply_config_later(std::function<void()> apply) {
    // The reload takes the configuration lock exclusively, and a launch's
    // caller may hold it shared until the launch is answered: the reload
    // waits for it on a thread of its own, and only reloads that have
    // finished are joined here (an earlier one may still wait for the lock
    // this caller holds).
    std::lock_guard lock {config_apply_mutex_};
    for (auto it = config_applies_.begin(); it != config_applies_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = config_applies_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    config_applies_.push_back({std::thread {[apply = std::move(apply), done] {
                                 apply();
                                 done->store(true);
                               }},
                               done});
  }

  void proc_t::join_config_apply() {
    std::list<config_apply_t> applies;
    {
      std::lock_guard lock {config_apply_mutex_};
      applies.swap(config_applies_);
    }
    for (auto &a : applies) {
      a.thread.join();
    }
  }

  void proc_t::start_state_commands(bool pausing) {
    std::vector<config::prep_cmd_t> cmds;
    std::string working_dir;
    environment_t env_copy;
    {
      std::lock_guard lock {proc_mutex};
      cmds = running_app.state_cmds;
      working_dir = running_app.working_dir;
      env_copy = env;
    }
    if (cmds.empty()) {
      return;
    }
    std::lock_guard lock {state_mutex_};
    if (state_stopping_) {
      return;
    }
    // Runs that have finished are joined here, so the list stays short.
    for (auto it = state_runs_.begin(); it != state_runs_.end();) {
      if ((*it)->done) {
        (*it)->thread.join();
        it = state_runs_.erase(it);
      } else {
        ++it;
      }
    }
    auto run = std::make_unique<state_run_t>();
    auto *self = run.get();
    run->thread = std::thread {[this, self, cmds = std::move(cmds), working_dir = std::move(working_dir), env_copy = std::move(env_copy), pausing]() mutable {
      boost_process_shim::env_at(env_copy, "VELTRA_APP_STATUS").value = pausing ? "PAUSING" : "RESUMING";
      for (const auto &entry : cmds) {
        const auto &cmd = pausing ? entry.undo_cmd : entry.do_cmd;
        if (cmd.empty()) {
          continue;
        }
        const auto folder = detail::command_folder(working_dir, cmd);
        const auto shown = detail::command_for_log(cmd);
        QM_LOG(info) << (pausing ? "Executing Pause Cmd: [" : "Executing Resume Cmd: [") << shown << "] elevated: " << (entry.elevated ? 1 : 0);
        QM_LOG(debug) << (pausing ? "Pause Cmd: [" : "Resume Cmd: [") << cmd << "]";
        std::error_code ec;
        std::optional<child_process_t> child;
        {
          // Started under the lock, so that the shutdown sees every child.
          std::lock_guard state_lock {state_mutex_};
          if (state_stopping_) {
            break;
          }
          // Its own group: what it leaves running ("x &") ends with it at
          // shutdown.
          std::int32_t group = -1;
          spawn_command(child, cmd, folder, env_copy, nullptr, ec, &group);
          if (!ec && child) {
            self->child = child->pid;
            if (group > 0) {
              // Groups nothing is left in are forgotten, so the list stays short.
              std::erase_if(state_groups_, [](pid_t g) { return ::kill(-g, 0) != 0 && errno == ESRCH; });
              state_groups_.push_back(group);
            }
          }
        }
        if (ec) {
          QM_LOG(error) << "Couldn't run [" << shown << "]: System: " << ec.message();
          break;
        }
        if (!child || child->pid <= 0) {
          QM_LOG(error) << "[" << shown << "] wait failed with error code [" << std::make_error_code(std::errc::invalid_argument) << "]";
          break;
        }
        int status = 0;
        pid_t waited;
        while ((waited = ::waitpid(child->pid, &status, 0)) < 0 && errno == EINTR) {
        }
        {
          std::lock_guard state_lock {state_mutex_};
          self->child = -1;
        }
        if (waited < 0) {
          QM_LOG(error) << "[" << shown << "] wait failed with error code [" << std::error_code {errno, std::system_category()} << "]";
          break;
        }
        if (const int code = detail::decoded_exit_code(status); code != 0) {
          QM_LOG(error) << "[" << shown << "] failed with code [" << code << "]";
          break;
        }
      }
      self->done = true;
    }};
    state_runs_.push_back(std::move(run));
  }

  void proc_t::stop_state_commands() {
    std::list<std::unique_ptr<state_run_t>> runs;
    {
      std::lock_guard lock {state_mutex_};
      state_stopping_ = true;
      for (auto &run : state_runs_) {
        if (run->child > 0) {
          ::kill(run->child, SIGKILL);
        }
      }
      // The commands' whole trees, also of those that have returned.
      for (const pid_t group : state_groups_) {
        ::kill(-group, SIGKILL);
      }
      state_groups_.clear();
      runs.swap(state_runs_);
    }
    for (auto &run : runs) {
      run->thread.join();
    }
    std::lock_guard lock {state_mutex_};
    state_stopping_ = false;
  }

  void proc_t::pause(bool) {
    std::string name;
    bool end_it;
    {
      std::lock_guard lock {proc_mutex};
      if (running_app_id.load() < 1) {
        QM_LOG(info) << "Session already stopped, do not run pause commands.";
        return;
      }
      name = running_app_name;
      end_it = running_app.terminate_on_pause;
    }
    if (end_it) {
      QM_LOG(info) << "Terminating app [" << name << "] when all clients are disconnected. Pause commands are skipped.";
      terminate(false, true, false, true);
      return;
    }
    QM_LOG(info) << "Session pausing for app [" << name << "].";
    start_state_commands(true);
    system_tray::show_streaming_paused(name);
  }

  void proc_t::resume() {
    {
      std::lock_guard lock {proc_mutex};
      QM_LOG(info) << "Session resuming for app [" << running_app_name << "].";
    }
    start_state_commands(false);
  }

}  // namespace proc
