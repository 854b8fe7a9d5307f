// The command runner of a launch: prepare commands one after another,
// detached commands, then the main command (or none), with the process
// baseline a game tracker needs.
#include "proc/proc.h"

#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <iomanip>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/logging.h"
#include "integration/tray.h"
#include "proc/detail/lifecycle.h"
#include "proc/detail/process_tree.h"

namespace proc {

  namespace detail {

    std::string quoted_folder(const std::filesystem::path &folder) {
      std::ostringstream out;
      out << std::quoted(folder.string(), '"', '&');
      return out.str();
    }

    std::filesystem::path command_folder(const std::string &working_dir, const std::string &cmd) {
      return working_dir.empty() ? resolve_command_target(cmd) : std::filesystem::path {working_dir};
    }

    std::string command_for_log(const std::string &cmd) {
      const auto words = split_command_line(cmd);
      if (!words || words->empty()) {
        return "?";
      }
      return words->size() > 1 ? words->front() + " ..." : words->front();
    }

    std::string program_of(const std::string &cmd) {
      const auto words = split_command_line(cmd);
      return words && !words->empty() ? words->front() : std::string {"?"};
    }

    child_wait_e wait_child_within(pid_t pid, std::chrono::seconds limit, int &status, std::error_code &error) {
      const auto deadline = std::chrono::steady_clock::now() + limit;
      while (true) {
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) {
          return child_wait_e::ended;
        }
        if (got < 0 && errno != EINTR) {
          error = {errno, std::system_category()};
          return child_wait_e::failed;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          return child_wait_e::timed_out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {100});
      }
    }

  }  // namespace detail

  namespace detail {

    void end_command_group(pid_t leader, pid_t group, std::chrono::milliseconds grace) {
      const auto reap_leader = [leader] {
        int status = 0;
        return ::waitpid(leader, &status, WNOHANG) != 0;
      };
      if (::kill(-group, SIGTERM) != 0 && errno == ESRCH) {
        reap_leader();
        return;
      }
      // Nothing tells when a group's last member is gone: looked at every
      // 20 ms, for the grace at most.
      const auto deadline = std::chrono::steady_clock::now() + grace;
      bool leader_gone = false;
      while (true) {
        leader_gone = leader_gone || reap_leader();
        if (!group_has_live_members(group) || std::chrono::steady_clock::now() >= deadline) {
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds {20});
      }
      // Also when the group looks empty: a member may have just been made.
      ::kill(-group, SIGKILL);
      if (!leader_gone) {
        int status = 0;
        while (::waitpid(leader, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }

  }  // namespace detail

  bool proc_t::end_launch_under_way() {
    std::lock_guard lock {launch_run_mutex_};
    return end_launch_locked();
  }

  bool proc_t::end_launch_locked() {
    if (!launch_thread_ || *launch_thread_ == std::this_thread::get_id()) {
      return false;
    }
    if (!launch_ended_) {
      launch_ended_ = true;
      QM_LOG(info) << "Ending the launch under way";
      if (launch_group_ > 0) {
        ::kill(-launch_group_, SIGTERM);
      }
    }
    launch_run_wake_.notify_all();
    return true;
  }

  bool proc_t::launch_was_ended() {
    std::lock_guard lock {launch_run_mutex_};
    return launch_ended_ && launch_thread_ == std::this_thread::get_id();
  }

  bool proc_t::wait_prepare_command(pid_t pid, int &status, std::error_code &error) {
    error.clear();
    std::unique_lock lock {launch_run_mutex_};
    const bool ours = launch_thread_ == std::this_thread::get_id();
    if (ours) {
      launch_group_ = pid;
    }
    bool exited = false;
    while (true) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        exited = true;
        break;
      }
      if (got < 0 && errno != EINTR) {
        error = {errno, std::system_category()};
        break;
      }
      if (ours && launch_ended_) {
        break;
      }
      // An end wakes this at once; the child's exit is looked for every 50 ms.
      launch_run_wake_.wait_for(lock, std::chrono::milliseconds {50});
    }
    // Ended by the host (its SIGTERM may have ended the leader first).
    const bool ended = ours && launch_ended_;
    if (ours) {
      launch_group_ = -1;
    }
    lock.unlock();
    // A command that failed fails its launch as well: what it left in the
    // background is no set-up the launch keeps.
    const bool failed = exited && detail::decoded_exit_code(status) != 0;
    if (!exited || ended || failed) {
      // The whole group goes, so that nothing it started acts after its
      // launch gave up.
      detail::end_command_group(pid, pid, detail::command_group_grace);
    }
    return exited && !ended;
  }

  std::int32_t proc_t::execute() {
    std::lock_guard control {control_mutex_};
    return execute_locked();
  }

  std::string proc_t::launch_failure() {
    std::lock_guard control {control_mutex_};
    return launch_failure_;
  }

  std::int32_t proc_t::execute_locked() {
    const auto fail = [this](std::string reason) {
      launch_failure_ = std::move(reason);
      terminate(false, true, false, true);
      return -1;
    };
    const auto ended = [&] {
      QM_LOG(warning) << "The launch of [" << running_app.name << "] was ended on the host";
      return fail(launch_ended_text);
    };
    launch_failure_.clear();
    try {
      ctx_t app;
      environment_t env_copy;
      {
        std::lock_guard lock {proc_mutex};
        app = running_app;
        prep_position = 0;
        env_copy = env;
      }
      // Command lines may carry secrets: the info lines name the program
      // only, the debug lines the whole line.
      for (std::size_t at = 0; at < app.prep_cmds.size(); ++at) {
        const auto &entry = app.prep_cmds[at];
        if (launch_was_ended()) {
          return ended();
        }
        if (entry.do_cmd.empty()) {
          prep_position = at + 1;
          continue;
        }
        const auto folder = detail::command_folder(app.working_dir, entry.do_cmd);
        const auto shown = detail::command_for_log(entry.do_cmd);
        QM_LOG(info) << "Executing Do Cmd: [" << shown << "] elevated: " << (entry.elevated ? 1 : 0);
        QM_LOG(debug) << "Do Cmd: [" << entry.do_cmd << "]";
        std::error_code ec;
        std::optional<child_process_t> child;
        // A group of its own: ending it ends what it started too.
        std::int32_t group = -1;
        spawn_command(child, entry.do_cmd, folder, env_copy, output_file_, ec, &group);
        if (ec || !child) {
          if (!ec) {
            ec = std::make_error_code(std::errc::invalid_argument);
          }
          QM_LOG(error) << "Couldn't run [" << shown << "]: System: " << ec.message();
          // The system's words for a folder it could not enter are those of a
          // missing program; the person is shown which of the two it was.
          if (auto problem = working_folder_problem(app.working_dir); !problem.empty()) {
            return fail(std::move(problem));
          }
          return fail("The prepare command " + detail::program_of(entry.do_cmd) + " could not run: " + ec.message());
        }
        int status = 0;
        std::error_code wait_error;
        if (!wait_prepare_command(child->pid, status, wait_error)) {
          if (!wait_error) {
            return ended();
          }
          QM_LOG(error) << "[" << shown << "] wait failed with error code [" << wait_error << "]";
          return fail("The prepare command " + detail::program_of(entry.do_cmd) + " could not be waited for: " + wait_error.message());
        }
        if (const int code = detail::decoded_exit_code(status); code != 0) {
          QM_LOG(error) << "[" << shown << "] exited with code [" << code << "]";
          return fail("The prepare command " + detail::program_of(entry.do_cmd) + " ended with exit code " + std::to_string(code));
        }
        prep_position = at + 1;
      }

      if (launch_was_ended()) {
        return ended();
      }
      {
        std::lock_guard lock {proc_mutex};
        app_env_entry("VELTRA_APP_STATUS").value = "RUNNING";
        env_copy = env;
      }

      for (const auto &cmd : app.detached) {
        const auto folder = detail::command_folder(app.working_dir, cmd);
        const auto shown = detail::command_for_log(cmd);
        QM_LOG(info) << "Spawning [" << shown << "] in [" << detail::quoted_folder(folder) << "]";
        QM_LOG(debug) << "Detached command: [" << cmd << "]";
        std::error_code ec;
        std::optional<child_process_t> child;
        spawn_command(child, cmd, folder, env_copy, output_file_, ec, nullptr);
        if (ec || !child) {
          QM_LOG(warning) << "Couldn't spawn [" << shown << "]: System: " << ec.message();
          continue;
        }
        // Never waited for by the application's end and never ended with it;
        // only reaped once it exits.
        detached_.push_back(child->pid);
      }

      if (app.cmd.empty()) {
        QM_LOG(info) << "Executing [Desktop]";
        QM_LOG(info) << "Playnite launch path complete; treating app as placebo (status-driven).";
        std::lock_guard lock {proc_mutex};
        placebo = true;
      } else {
        const auto folder = detail::command_folder(app.working_dir, app.cmd);
        const bool steam = !app.steam_id.empty();
        const auto &game_id = steam ? app.steam_id : app.lutris_id;
        const auto &game_dir = !app.steam_install_dir.empty() ? app.steam_install_dir : app.lutris_directory;
        const char *kind = steam ? "Steam" : "Lutris";
        if (!game_id.empty() && !game_dir.empty()) {
          game_tracker.reset();
          auto snapshot = game_tracker.provider->snapshot();
          if (snapshot) {
            game_tracker.install_dir = game_dir;
            game_tracker.baseline = std::move(*snapshot);
            game_tracker.started = true;
          }
          tracking_pending = snapshot.has_value();
          tracking_associated = false;
          tracking_last_check = {};
          tracking_deadline = std::chrono::steady_clock::now() + std::chrono::seconds {15};
          if (snapshot) {
            QM_LOG(debug) << kind << " app " << game_id << " process baseline captured for install directory [" << game_dir << "]";
          } else {
            QM_LOG(warning) << kind << " app " << game_id << " could not capture a process baseline; continuing with untrackable detached behavior.";
          }
        }
        QM_LOG(info) << "Executing app [" << app.name << "] in [" << detail::quoted_folder(folder) << "]";
        QM_LOG(debug) << "Executing: [" << app.cmd << "] in [" << detail::quoted_folder(folder) << "]";
        std::error_code ec;
        std::optional<child_process_t> child;
        std::int32_t group = -1;
        spawn_command(child, app.cmd, folder, env_copy, output_file_, ec, &group);
        process_ = child;
        process_status_ = 0x17f;
        descendants_.clear();
        last_look_ = {};
        if (ec || !child) {
          QM_LOG(warning) << "Couldn't run app [" << app.name << "]: System: " << ec.message();
          if (auto problem = working_folder_problem(app.working_dir); !problem.empty()) {
            return fail(std::move(problem));
          }
          return fail("The command " + detail::program_of(app.cmd) + " could not run: " + ec.message());
        }
        process_group_ = group;
      }

      {
        std::lock_guard lock {proc_mutex};
        launch_time = std::chrono::steady_clock::now();
      }
      system_tray::show_streaming_started(app.name);
      return 0;
    } catch (...) {
      terminate(false, true, false, true);
      throw;
    }
  }

}  // namespace proc
