// KWin's permission desktop file: KWin offers its screencast global only to
// executables a desktop file names, so the host finds one naming itself or
// writes a temporary one into the user's applications folder.
#include "platform/linux/capture/kwin.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "foundation/logging.h"
#include "platform/linux/services.h"

namespace kwin {

  namespace {

    namespace fs = std::filesystem;

    // Starts set: until a check says otherwise, the advice on a missing
    // screencast global is that a new file may not have been read yet.
    std::atomic<bool> file_created {true};

    std::string permission_name() {
      return std::string {application_id} + ".kwin";
    }

    std::vector<std::string> data_dirs(const std::optional<std::string> &value) {
      std::vector<std::string> dirs;
      if (value) {
        std::istringstream in {*value};
        for (std::string dir; std::getline(in, dir, ':');) {
          if (!dir.empty()) {
            dirs.push_back(dir);
          }
        }
      }
      if (dirs.empty()) {
        dirs = {"/usr/local/share/", "/usr/share/"};
      }
      return dirs;
    }

    std::optional<std::string> env(const char *name) {
      return platf::services::process_environment()->get(name);
    }

    std::string user_applications_dir() {
      std::string base;
      if (const auto data_home = env("XDG_DATA_HOME"); data_home && !data_home->empty()) {
        base = *data_home;
      } else {
        std::string home;
        if (const auto h = env("HOME"); h && !h->empty()) {
          home = *h;
        } else if (const auto *pw = getpwuid(geteuid()); pw && pw->pw_dir) {
          home = pw->pw_dir;
        }
        if (home.empty()) {
          return {};
        }
        base = home + "/.local/share";
      }
      return base + "/applications";
    }

    std::string own_executable() {
      std::error_code ec;
      const auto path = fs::read_symlink("/proc/self/exe", ec);
      return ec ? std::string {} : path.string();
    }

  }  // namespace

  namespace detail {

    std::string desktop_file_exec(const std::string &path) {
      std::ifstream in {path};
      for (std::string line; std::getline(in, line);) {
        if (line.size() > 5 && line.rfind("Exec=", 0) == 0) {
          return line.substr(5);
        }
      }
      return {};
    }

    permission_outcome_e check_permission_file(const permission_inputs_t &inputs) {
      const auto name = permission_name();
      for (const auto &dir : data_dirs(inputs.data_dirs)) {
        const auto path = dir + "/applications/" + name + ".desktop";
        std::error_code ec;
        if (fs::exists(path, ec) && desktop_file_exec(path) == inputs.executable) {
          QM_LOG(info) << "[kwingrab] Found matching system KWin desktop permission file: " << path;
          return permission_outcome_e::not_needed;
        }
      }
      if (inputs.no_permission_checks && *inputs.no_permission_checks == "1") {
        QM_LOG(info) << "[kwingrab] No permission desktop file necessary. KWin permission system deactivated.";
        return permission_outcome_e::not_needed;
      }
      std::error_code ec;
      if (inputs.applications_dir.empty() || (fs::create_directories(inputs.applications_dir, ec), !fs::is_directory(inputs.applications_dir, ec))) {
        QM_LOG(error) << "[kwingrab] Failed to create application directory. Cannot continue with permission setup.";
        return permission_outcome_e::not_needed;
      }
      bool create = true;
      const auto prefix = (fs::path {inputs.applications_dir} / name).string();
      for (const auto &entry : fs::directory_iterator {inputs.applications_dir, ec}) {
        const auto path = entry.path().string();
        if (path.rfind(prefix, 0) != 0) {
          continue;
        }
        const auto exec = desktop_file_exec(path);
        std::error_code exists_ec;
        if (!exec.empty() && exec == inputs.executable) {
          QM_LOG(debug) << "[kwingrab] Ignoring current temporary KWin wayland permission file: " << path;
          create = false;
        } else if (exec.empty() || !fs::exists(exec, exists_ec)) {
          std::error_code remove_ec;
          if (fs::remove(entry.path(), remove_ec)) {
            QM_LOG(info) << "[kwingrab] Removed stale temporary KWin wayland permission file: " << path << " executable: " << exec;
          } else {
            QM_LOG(warning) << "[kwingrab] Failed to remove stale temporary KWin wayland permission file: " << path << " executable: " << exec;
          }
        } else {
          QM_LOG(debug) << "[kwingrab] Ignoring other valid temporary KWin wayland permission file: " << path;
        }
      }
      if (!create) {
        return permission_outcome_e::not_needed;
      }
      const auto path = prefix + std::to_string(inputs.now_ms) + ".desktop";
      std::ofstream out {path, std::ios::trunc};
      if (!out) {
        QM_LOG(warning) << "[kwingrab] Failed to open temporary KWin wayland permission file: " << path;
        return permission_outcome_e::write_failed;
      }
      out << "[Desktop Entry]\n"
          << "Exec=" << inputs.executable << "\n"
          << "X-KDE-Wayland-Interfaces=zkde_screencast_unstable_v1\n"
          << "Type=Application\n"
          << "Name=" << application_id << "-kwin-wayland-permission\n"
          << "Comment=Veltra KWin screencast permission\n"
          << "NoDisplay=true\n";
      out.close();
      QM_LOG(info) << "[kwingrab] Created temporary KWin wayland permission file: " << path << " - Waiting 3 seconds for KDE to pick up new file.";
      return permission_outcome_e::written;
    }

  }  // namespace detail

  void ensure_permission_desktop_file() {
    static std::once_flag once;
    std::call_once(once, [] {
      detail::permission_inputs_t inputs;
      inputs.executable = own_executable();
      inputs.data_dirs = env("XDG_DATA_DIRS");
      inputs.no_permission_checks = env("KWIN_WAYLAND_NO_PERMISSION_CHECKS");
      inputs.applications_dir = user_applications_dir();
      inputs.now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
      const auto outcome = detail::check_permission_file(inputs);
      file_created = outcome != detail::permission_outcome_e::not_needed;
      if (outcome == detail::permission_outcome_e::written) {
        std::this_thread::sleep_for(std::chrono::seconds {3});
      }
    });
  }

  bool permission_file_created() {
    return file_created.load();
  }

}  // namespace kwin
