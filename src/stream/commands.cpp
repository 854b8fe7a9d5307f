// Client and server commands, and the reaper that collects their exits.
#include "stream/commands.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "foundation/logging.h"
#include "foundation/task_pool.h"
#include "proc/proc.h"
#include "proc/spawn.h"

namespace stream {

  namespace {
    // The folder as the log shows it: between double quotes, with an
    // ampersand before every double quote or ampersand inside it.
    std::string quoted_folder(const std::filesystem::path &folder) {
      std::string out {'"'};
      for (const char c : folder.string()) {
        if (c == '"' || c == '&') {
          out += '&';
        }
        out += c;
      }
      out += '"';
      return out;
    }

    void kill_and_reap(const std::optional<proc::child_process_t> &child) {
      if (child && child->pid > 0) {
        ::kill(child->pid, SIGKILL);
        int status = 0;
        while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
    }

    void run_client_commands(const std::vector<crypto::command_entry_t> &cmds, const proc::environment_t &env, const char *which) {
      for (const auto &entry : cmds) {
        const auto folder = proc::resolve_command_target(entry.cmd);
        std::error_code ec;
        std::optional<proc::child_process_t> child;
        proc::spawn_command(child, entry.cmd, folder, env, nullptr, ec, nullptr);
        QM_LOG(info) << "Spawning client " << which << " command [" << entry.cmd << "] in [" << quoted_folder(folder) << "]";
        if (ec) {
          QM_LOG(warning) << "Couldn't spawn [" << entry.cmd << "]: System: " << ec.message();
          kill_and_reap(child);
          continue;
        }
        if (child) {
          reap_when_done(child->pid);
        }
      }
    }

    // One thread waits for every started command through its pidfd and
    // collects its exit; an eventfd wakes it for new commands and for its
    // stop at process exit. Commands still running then are left running.
    class reaper_t {
    public:
      ~reaper_t() {
        std::unique_lock lk {mutex_};
        if (!thread_.joinable()) {
          return;
        }
        stopping_ = true;
        wake();
        lk.unlock();
        thread_.join();
        for (const auto &child : children_) {
          ::close(child.fd);
        }
        ::close(event_fd_);
      }

      void add(pid_t pid) {
        const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        if (fd < 0) {
          // Without a pidfd the exit can only be collected by waiting, which
          // would hold this thread; the command is left to init instead.
          QM_LOG(warning) << "Couldn't watch command process " << pid << " for its exit: " << std::strerror(errno);
          return;
        }
        std::lock_guard lk {mutex_};
        if (!thread_.joinable()) {
          event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
          if (event_fd_ < 0) {
            ::close(fd);
            QM_LOG(error) << "Couldn't start the command reaper: " << std::strerror(errno);
            return;
          }
          thread_ = std::thread {[this] { run(); }};
        }
        children_.push_back({pid, fd});
        wake();
      }

      int pending() {
        std::lock_guard lk {mutex_};
        return static_cast<int>(children_.size());
      }

    private:
      struct child_t {
        pid_t pid;
        int fd;
      };

      void wake() {
        const std::uint64_t one = 1;
        (void) !::write(event_fd_, &one, sizeof(one));
      }

      void run() {
        std::vector<pollfd> fds;
        for (;;) {
          fds.clear();
          {
            std::lock_guard lk {mutex_};
            if (stopping_) {
              return;
            }
            fds.push_back({event_fd_, POLLIN, 0});
            for (const auto &child : children_) {
              fds.push_back({child.fd, POLLIN, 0});
            }
          }
          if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
              continue;
            }
            QM_LOG(error) << "Command reaper: poll() failed: " << std::strerror(errno);
            return;
          }
          if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            (void) !::read(event_fd_, &count, sizeof(count));
          }
          std::lock_guard lk {mutex_};
          for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!fds[i].revents) {
              continue;
            }
            for (auto it = children_.begin(); it != children_.end(); ++it) {
              if (it->fd == fds[i].fd) {
                int status = 0;
                ::waitpid(it->pid, &status, WNOHANG);
                ::close(it->fd);
                children_.erase(it);
                break;
              }
            }
          }
        }
      }

      std::mutex mutex_;
      std::thread thread_;  // started by the first add; guarded by mutex_
      std::vector<child_t> children_;  // guarded by mutex_
      int event_fd_ = -1;  // set with thread_
      bool stopping_ = false;  // guarded by mutex_
    };

    reaper_t reaper;
  }  // namespace

  void reap_when_done(pid_t pid) {
    reaper.add(pid);
  }

  int unreaped_commands() {
    return reaper.pending();
  }

  proc::environment_t application_environment() {
    std::lock_guard lk {proc::proc_mutex};
    return proc::proc.env;
  }

  namespace session {
    void run_do_commands(std::vector<crypto::command_entry_t> cmds, proc::environment_t env) {
      run_client_commands(cmds, env, "do");
    }

    void run_undo_commands(std::vector<crypto::command_entry_t> cmds, proc::environment_t env) {
      run_client_commands(cmds, env, "undo");
    }

    void start_do_commands(std::vector<crypto::command_entry_t> cmds) {
      if (!cmds.empty()) {
        process_task_pool.push([cmds = std::move(cmds), env = application_environment()]() mutable {
          run_do_commands(std::move(cmds), std::move(env));
        });
      }
    }

    void start_undo_commands(std::vector<crypto::command_entry_t> cmds) {
      if (!cmds.empty()) {
        process_task_pool.push([cmds = std::move(cmds), env = application_environment()]() mutable {
          run_undo_commands(std::move(cmds), std::move(env));
        });
      }
    }
  }  // namespace session

  void run_server_command(config::server_cmd_t cmd) {
    const auto env = application_environment();
    const auto folder = proc::resolve_command_target(cmd.cmd);
    std::error_code ec;
    std::optional<proc::child_process_t> child;
    proc::spawn_command(child, cmd.cmd, folder, env, nullptr, ec, nullptr);
    if (ec) {
      QM_LOG(error) << "Failed to execute server command: " << ec.message();
      kill_and_reap(child);
      return;
    }
    if (child) {
      reap_when_done(child->pid);
    }
  }

  void start_server_command(config::server_cmd_t cmd) {
    process_task_pool.push([cmd = std::move(cmd)]() mutable { run_server_command(std::move(cmd)); });
  }

}  // namespace stream
