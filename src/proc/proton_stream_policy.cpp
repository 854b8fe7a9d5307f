// The global Proton stream policy: one helper process applies the stream's
// frame limit and colour mode to the desktop user's Proton installations
// while a stream (or a handed-off Steam game) is active.
#include "proc/frame_generation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <shared_mutex>
#include <vector>

#include "config/records/config.h"
#include "foundation/logging.h"
#include "proc/detail/programs.h"
#include "proc/limiter.h"

extern char **environ;

namespace proc::proton_stream_policy {

  std::mutex mutex;

  namespace {

    // All guarded by `mutex`.
    std::array<std::optional<slot_t>, slot_count> slots;
    struct helper_t {
      pid_t pid = -1;
      int output = -1;  // read end of its standard output
    } helper;
    std::string signature;

    void stop_helper() {
      if (helper.pid > 0) {
        ::kill(helper.pid, SIGKILL);
        int status = 0;
        while (::waitpid(helper.pid, &status, 0) < 0 && errno == EINTR) {
        }
      }
      if (helper.output >= 0) {
        ::close(helper.output);
      }
      helper = {};
    }

    // Whether the helper printed more or ended since its "READY " line.
    bool helper_has_news() {
      pollfd fd {helper.output, POLLIN, 0};
      int n = ::poll(&fd, 1, 0);
      return n > 0 || (n < 0 && errno != EINTR);
    }

    bool mangohud_installed() {
      const char *path = std::getenv("PATH");
      if (!path) {
        return false;
      }
      std::string_view rest {path};
      while (true) {
        auto colon = rest.find(':');
        std::string dir {rest.substr(0, colon)};
        if (!dir.empty()) {
          auto candidate = dir + "/mangohud";
          if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
          }
        }
        if (colon == std::string_view::npos) {
          return false;
        }
        rest.remove_prefix(colon + 1);
      }
    }

    // Starts the helper with its standard output on a pipe; false when it
    // cannot be started.
    bool start_helper(const std::vector<std::string> &args, std::string &error) {
      int pipe_fds[2];
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        return false;
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
      posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
      std::vector<char *> argv;
      for (const auto &arg : args) {
        argv.push_back(const_cast<char *>(arg.c_str()));
      }
      argv.push_back(nullptr);
      pid_t pid = -1;
      int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(pipe_fds[1]);
      if (rc != 0) {
        ::close(pipe_fds[0]);
        error = std::strerror(rc);
        return false;
      }
      helper.pid = pid;
      helper.output = pipe_fds[0];
      return true;
    }

    // The helper's first line, read byte by byte within 15 s.
    std::optional<std::string> ready_line() {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds {15};
      std::string line;
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd fd {helper.output, POLLIN, 0};
        int n = ::poll(&fd, 1, 100);
        if (n < 0) {
          if (errno == EINTR) {
            continue;
          }
          return std::nullopt;
        }
        if (n == 0) {
          continue;
        }
        char c = 0;
        auto got = ::read(helper.output, &c, 1);
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got <= 0) {
          return std::nullopt;
        }
        if (c == '\n') {
          return line;
        }
        line += c;
        if (line.size() > 64) {
          return std::nullopt;
        }
      }
      return std::nullopt;
    }

  }  // namespace

  void clear_slot_locked(std::size_t slot) {
    if (slot < slot_count) {
      slots[slot].reset();
    }
  }

  void set_session(std::size_t slot, const frame_generation_policy_t &policy, std::int32_t color_mode, bool wayland_hdr) {
    std::lock_guard lock {mutex};
    if (slot < slot_count) {
      slots[slot] = slot_t {policy, color_mode, wayland_hdr};
    }
    apply();
  }

  void clear_session(std::size_t slot) {
    std::lock_guard lock {mutex};
    clear_slot_locked(slot);
    apply();
  }

  void apply() {
    const slot_t *active = nullptr;
    for (const auto &slot : slots) {
      if (slot) {
        active = &*slot;
        break;
      }
    }
    if (!active) {
      stop_helper();
      signature.clear();
      return;
    }

    config::frame_limiter_t limiter;
    bool dualsense = false;
    {
      std::shared_lock lock {config::config_lock};
      limiter = config::frame_limiter;
      dualsense = config::input.proton_dualsense_compatibility;
    }

    const auto provider_name = normalized_limiter_provider(limiter.frame_limiter_provider);
    const bool uses_proton = limiter_provider_uses_proton(limiter.frame_limiter_provider);
    const bool wanted = (provider_name == "mangohud" || uses_proton) &&
                        (limiter.frame_limiter_enable ||
                         (limiter.frame_limiter_auto_virtual_framegen != 1 && active->policy.frame_generation_requested));
    std::optional<std::uint32_t> limit;
    if (wanted) {
      limit = stream_limit_millihz(active->policy, limiter.frame_limiter_fps_limit);
    }

    std::int32_t color_mode = 0;
    bool wayland_hdr = false;
    for (const auto &slot : slots) {
      if (slot && slot->color_mode == 2) {
        color_mode = 2;
        wayland_hdr = wayland_hdr || slot->wayland_hdr;
      }
    }
    if (color_mode != 2) {
      for (const auto &slot : slots) {
        if (slot && slot->color_mode == 1) {
          color_mode = 1;
        }
      }
    }
    const std::string color_word = color_mode == 2 ? "hdr" : color_mode == 1 ? "sdr10" : "sdr";

    const std::string preset = limiter.mangohud_preset == "1" || limiter.mangohud_preset == "2" || limiter.mangohud_preset == "3" ||
                                   limiter.mangohud_preset == "4"
                                 ? limiter.mangohud_preset
                                 : "custom";
    const std::string graph = limiter.mangohud_always_show_graph ? "1" : "0";
    const std::string new_signature = color_word + "|" + (wayland_hdr ? "1" : "0") + "|" + (dualsense ? "1" : "0") + "|" +
                                      (limit ? "1|" + std::to_string(*limit) : std::string {"0|0"}) + "|" +
                                      limiter.frame_limiter_provider + "|" + preset + "|" + graph + "|" +
                                      limiter.mangohud_limiter_method;
    if (helper.pid > 0 && !helper_has_news() && new_signature == signature) {
      return;
    }
    stop_helper();
    signature.clear();

    const bool mangohud = mangohud_installed();
    std::string provider = "disabled";
    std::string limit_arg = "0";
    std::string preset_arg = "custom";
    std::string graph_arg = "0";
    std::string method = "late";
    if (limit && (mangohud || uses_proton)) {
      limit_arg = std::to_string(*limit);
      if (uses_proton) {
        if (mangohud && limiter_method_uses_mangohud(limiter.frame_limiter_provider)) {
          provider = "mangohud-proton";
          preset_arg = preset;
          graph_arg = graph;
        } else {
          provider = "proton";
        }
      } else {
        provider = "mangohud";
        preset_arg = preset;
        graph_arg = graph;
        method = limiter.mangohud_limiter_method == "early" ? "early" : "late";
      }
    }

    const std::string color_arg = color_word;
    const std::string wayland_arg = wayland_hdr ? "1" : "0";
    const std::string dualsense_arg = dualsense ? "1" : "0";
    std::vector<std::string> args;
    if (std::getenv("QUILLMERE_MACHINE_HOST")) {
      args = {detail::session_exec_program(), "global-limiter", provider, limit_arg, preset_arg, graph_arg, method,
              color_arg, wayland_arg, dualsense_arg};
    } else {
      args = {detail::steam_launch_program(), "--global", provider, limit_arg, preset_arg, graph_arg, method, "0", "0",
              color_arg, wayland_arg, dualsense_arg};
    }
    std::string error;
    if (!start_helper(args, error)) {
      QM_LOG(warning) << "Global Linux limiter: " << (error.empty() ? std::string {"helper unavailable"} : error);
      return;
    }
    auto line = ready_line();
    if (!line || !line->starts_with("READY ")) {
      QM_LOG(warning) << "Global Linux Proton stream policy could not prepare external launches; managed launches remain available.";
      stop_helper();
      return;
    }
    std::string text = "Global Linux Proton stream policy ready in " + color_word + " mode";
    if (provider != "disabled") {
      text += " with " + provider + " limiting at " + millihz_text(*limit) + " FPS";
    }
    text += " for external launches (" + line->substr(6) + " installations).";
    QM_LOG(info) << text;
    if (wayland_hdr) {
      QM_LOG(info) << "Wayland HDR compatibility enabled for external Proton application launches.";
      QM_LOG(debug) << "Wayland HDR compatibility flags applied through the session-owned Proton hook.";
    }
    signature = new_signature;
  }

}  // namespace proc::proton_stream_policy
