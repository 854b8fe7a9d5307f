// Whether the launched application still runs: its main process, its
// process group, the launcher rule of the first five seconds, the
// descendants of the main command and, for Steam and Lutris games, the
// game's own process tree found among the processes new since the launch.
#include "proc/proc.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <system_error>

#include "foundation/logging.h"
#include "integration/tray.h"
#include "proc/detail/lifecycle.h"

namespace proc {

  namespace {

    namespace lifecycle = platf::steam::lifecycle;
    using outcome_e = tree_observation_t::outcome_e;

    // A look at most every 100 ms.
    constexpr auto look_interval = std::chrono::nanoseconds {99'999'999};
    // A main process that ends within this time of its launch was a launcher.
    constexpr auto launcher_window = std::chrono::nanoseconds {4'999'999'999};

    bool excluded(const lifecycle::process_info_t &info) {
      return lifecycle::is_steam_client_process(info.exe.string()) ||
             (!info.argv.empty() && lifecycle::is_steam_client_process(info.argv.front()));
    }

    bool same_start(std::uint64_t a, std::uint64_t b) {
      return a == 0 || b == 0 || a == b;
    }

  }  // namespace

  void proc_t::record_descendants(const lifecycle::process_snapshot &snapshot) {
    // Roots: the main process while it runs, and the descendants recorded
    // before that are still the same processes (a child whose parent ended
    // keeps its own children).
    std::set<std::uint64_t> roots;
    if (process_ && process_->pid > 0 && detail::still_active(process_status_)) {
      roots.insert(static_cast<std::uint64_t>(process_->pid));
    }
    for (auto it = descendants_.begin(); it != descendants_.end();) {
      const auto seen = snapshot.processes.find(it->first);
      if (seen != snapshot.processes.end() && same_start(seen->second.start_time, it->second.start_time)) {
        roots.insert(it->first);
        ++it;
      } else if (snapshot.complete) {
        it = descendants_.erase(it);
      } else {
        ++it;
      }
    }
    // Passes in pid order until nothing joins: a child may have a lower pid
    // than its parent once pids wrap.
    for (bool added = true; added;) {
      added = false;
      for (const auto &[pid, info] : snapshot.processes) {
        if (roots.contains(pid) || !roots.contains(info.parent_pid) || excluded(info)) {
          continue;
        }
        roots.insert(pid);
        descendants_[pid] = info;
        added = true;
      }
    }
  }

  tree_observation_t proc_t::observe(const std::optional<lifecycle::process_snapshot> &snapshot) {
    tree_observation_t seen;
    if (!game_tracker.started) {
      seen.detail = "tracker was not started";
      return seen;
    }
    if (!snapshot) {
      seen.detail = "post-launch process snapshot is unavailable";
      return seen;
    }
    const auto directory = lifecycle::normalize_path(game_tracker.install_dir);
    if (directory.empty()) {
      seen.detail = "process snapshot or install directory is unavailable";
      return seen;
    }
    std::vector<const lifecycle::process_info_t *> fresh;
    for (const auto &[pid, info] : snapshot->processes) {
      if (!game_tracker.baseline.processes.contains(pid)) {
        fresh.push_back(&info);
      }
    }
    if (fresh.empty()) {
      seen.outcome = outcome_e::nothing_new;
      seen.detail = "no process appeared after the launch baseline";
    } else {
      std::set<std::uint64_t> chosen;
      for (const auto *info : fresh) {
        if (excluded(*info)) {
          continue;
        }
        if (lifecycle::path_within(info->exe, directory) || lifecycle::path_within(info->cwd, directory) || info->argv_within(directory)) {
          chosen.insert(info->pid);
        }
      }
      for (bool added = !chosen.empty(); added;) {
        added = false;
        for (const auto *info : fresh) {
          if (!chosen.contains(info->pid) && !excluded(*info) && chosen.contains(info->parent_pid)) {
            chosen.insert(info->pid);
            added = true;
          }
        }
      }
      if (chosen.empty()) {
        seen.detail = "new processes had no install-directory or compatibility-runtime evidence";
      } else {
        seen.outcome = outcome_e::associated;
        seen.detail = "associated new game process tree";
        seen.install_directory = directory;
        for (const auto pid : chosen) {
          const auto &info = snapshot->processes.at(pid);
          seen.processes[pid] = info;
          if (seen.root_pid == 0 && !chosen.contains(info.parent_pid)) {
            seen.root_pid = pid;
          }
        }
      }
    }

    auto &tree = game_tracker.tree;
    if (seen.outcome == outcome_e::associated && tree.processes.empty()) {
      tree.root_pid = seen.root_pid;
      tree.install_dir = directory;
      tree.processes = seen.processes;
    } else if (seen.outcome == outcome_e::associated) {
      for (const auto &[pid, info] : seen.processes) {
        auto found = tree.processes.find(pid);
        if (found == tree.processes.end()) {
          tree.processes.emplace(pid, info);
        } else if (info.start_time != 0 && found->second.start_time != 0 && info.start_time != found->second.start_time) {
          found->second = info;  // the pid was reused
        }
      }
      for (const auto &[pid, info] : snapshot->processes) {
        if (!tree.processes.contains(pid) && !excluded(info) && tree.processes.contains(info.parent_pid)) {
          tree.processes.emplace(pid, info);
        }
      }
      seen.root_pid = tree.root_pid;
      seen.install_directory = tree.install_dir;
      seen.processes = tree.processes;
    } else if (!tree.processes.empty()) {
      bool retained = !snapshot->complete;
      for (const auto &[pid, info] : tree.processes) {
        const auto now = snapshot->processes.find(pid);
        retained = retained || (now != snapshot->processes.end() && same_start(now->second.start_time, info.start_time));
      }
      if (retained) {
        seen.outcome = outcome_e::associated;
        seen.detail = "retained previously associated game process tree";
        seen.root_pid = tree.root_pid;
        seen.install_directory = tree.install_dir;
        seen.processes = tree.processes;
      } else {
        tree = lifecycle::tracked_tree_t {};
      }
    }
    return seen;
  }

  void proc_t::look(std::chrono::steady_clock::time_point now) {
    const bool main_alive = process_ && process_->pid > 0 && detail::still_active(process_status_);
    if (!tracking_pending && !main_alive && descendants_.empty()) {
      return;
    }
    if (last_look_ != std::chrono::steady_clock::time_point {} && now - last_look_ <= look_interval) {
      return;
    }
    last_look_ = now;
    const auto snapshot = game_tracker.provider->snapshot();
    if (snapshot && (main_alive || !descendants_.empty())) {
      record_descendants(*snapshot);
    }
    if (!tracking_pending) {
      return;
    }
    tracking_last_check = now;
    const auto seen = observe(snapshot);
    const bool steam = !running_app.steam_id.empty();
    const char *kind = steam ? "Steam" : "Lutris";
    const auto &game_id = steam ? running_app.steam_id : running_app.lutris_id;
    if (seen.outcome == outcome_e::associated) {
      if (!tracking_associated) {
        QM_LOG(info) << kind << " app " << game_id << " associated with " << seen.processes.size() << " tracked process(es).";
      }
      tracking_associated = true;
      std::lock_guard lock {proc_mutex};
      placebo = false;
    } else if (tracking_associated && seen.detail.find("unavailable") == std::string::npos) {
      tracking_pending = false;
      tracking_associated = false;
    }
  }

  std::int32_t proc_t::running() {
    // A launch or an end in progress answers for itself; the caller is not
    // kept waiting behind its time-outs.
    std::unique_lock control {control_mutex_, std::try_to_lock};
    if (!control.owns_lock()) {
      return std::max(running_app_id.load(), 0);
    }
    // Detached commands that have exited are reaped; nothing else of the
    // host's children is touched.
    std::erase_if(detached_, [](pid_t pid) {
      int status = 0;
      return ::waitpid(pid, &status, WNOHANG) != 0;
    });

    const auto now = std::chrono::steady_clock::now();
    const bool was_pending = tracking_pending;
    look(now);
    if (was_pending || tracking_pending) {
      if (tracking_pending || was_pending) {
        if (!tracking_associated && now >= tracking_deadline) {
          const bool steam = !running_app.steam_id.empty();
          QM_LOG(warning) << (steam ? "Steam" : "Lutris") << " app " << (steam ? running_app.steam_id : running_app.lutris_id)
                          << " process tree remained untrackable after the 15 second launch window; retaining detached streaming behavior.";
          tracking_pending = false;
          std::lock_guard lock {proc_mutex};
          placebo = true;
        }
      }
      return std::max(running_app_id.load(), 0);
    }

    const std::int32_t id = running_app_id.load();
    {
      std::lock_guard lock {proc_mutex};
      if (placebo) {
        return std::max(id, 0);
      }
    }
    if (running_app.wait_all && process_group_ > 0) {
      int status = 0;
      const pid_t got = ::waitpid(-process_group_, &status, WNOHANG);
      if (got >= 0) {
        if (got > 0 && process_ && got == process_->pid) {
          process_status_ = status;
        }
        return std::max(id, 0);
      }
    }
    if (process_ && detail::still_active(process_status_)) {
      if (process_->pid > 0) {
        int status = 0;
        const pid_t got = ::waitpid(process_->pid, &status, WNOHANG);
        if (got == 0) {
          return std::max(id, 0);
        }
        if (got > 0) {
          process_status_ = status;
        } else if (errno == ECHILD) {
          // Reaped by a group wait above; its status was recorded there.
          process_status_ = 0;
        } else {
          throw std::system_error {errno, std::system_category(), "running failed"};
        }
      } else {
        process_status_ = 0;
      }
    }

    const int code = process_ ? detail::decoded_exit_code(process_status_) : 0;
    if (running_app.auto_detach && std::chrono::steady_clock::now() - launch_time <= launcher_window) {
      QM_LOG(info) << "App exited with code [" << code << "] within 5 seconds of launch. Treating the app as a detached command.";
      QM_LOG(info) << "Adjust this behavior in the Applications tab or apps.json if this is not what you want.";
      QM_LOG(info) << "Playnite launch path complete; treating app as placebo (status-driven).";
      {
        std::lock_guard lock {proc_mutex};
        placebo = true;
      }
      if (process_ && code != 0) {
        system_tray::show_launch_error(running_app_name, code);
      }
      return std::max(id, 0);
    }
    if (!process_ || process_->pid == -1) {
      return 0;
    }

    std::unique_lock<std::mutex> gate_lock;
    if (std::mutex *gate = detail::lifecycle_gate) {
      gate_lock = std::unique_lock {*gate, std::try_to_lock};
      if (!gate_lock.owns_lock()) {
        QM_LOG(debug) << "[running] App exited but stream teardown is already in flight; deferring cleanup to the gate owner.";
        return 0;
      }
    }
    QM_LOG(info) << "[running] _process.running() is false; calling terminate(). App exited with code [" << code << "] for app '"
                 << running_app.name << "' (id=" << id << ")";
    terminate(false, true, false, true);
    return 0;
  }

}  // namespace proc
