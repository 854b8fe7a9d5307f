// Big Picture open and close: a baseline of the user's processes when it
// opens, and at close an end to the games started under it (processes with
// a Steam application id that were not there before). Best effort: every
// failure is logged and Steam still gets the URL.
#include "steam_launch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "platform/linux/catalog/steam_lifecycle.h"

namespace steam_launch {

  namespace {

    namespace lifecycle = platf::steam::lifecycle;
    using json = nlohmann::json;

    constexpr const char open_url[] = "steam://open/bigpicture";
    constexpr std::size_t baseline_max_bytes = 4194304;
    constexpr std::size_t environ_read_bytes = 131072;

    // SteamAppId from the first such entry of the environment; 0 without a
    // plain 32-bit number there.
    std::uint32_t read_steam_app_id(std::uint64_t pid) {
      const std::string path = "/proc/" + std::to_string(pid) + "/environ";
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        return 0;
      }
      std::string text(environ_read_bytes, '\0');
      std::size_t have = 0;
      while (have < text.size()) {
        const ssize_t got = ::read(fd, text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) {
          continue;
        }
        if (got <= 0) {
          break;
        }
        have += static_cast<std::size_t>(got);
      }
      ::close(fd);
      text.resize(have);
      constexpr std::string_view key = "SteamAppId=";
      std::size_t at = 0;
      while (at < text.size()) {
        auto end = text.find('\0', at);
        if (end == std::string::npos) {
          end = text.size();
        }
        const std::string_view entry {text.data() + at, end - at};
        if (entry.rfind(key, 0) == 0) {
          std::uint32_t id = 0;
          return platf::steam::parse_u32(entry.substr(key.size()), id) ? id : 0;
        }
        at = end + 1;
      }
      return 0;
    }

    // Time since boot, suspended time included, in the clock ticks of the
    // start times in /proc; 0 when it cannot be read.
    std::uint64_t boot_ticks() {
      const long hz = ::sysconf(_SC_CLK_TCK);
      timespec now {};
      if (hz <= 0 || ::clock_gettime(CLOCK_BOOTTIME, &now) != 0) {
        return 0;
      }
      const auto per_second = static_cast<std::uint64_t>(hz);
      return static_cast<std::uint64_t>(now.tv_sec) * per_second + static_cast<std::uint64_t>(now.tv_nsec) * per_second / 1000000000ULL;
    }

    // The user's choice; games are cleaned up unless "close-games" is false.
    bool close_games_wanted() {
      const char *config = std::getenv("XDG_CONFIG_HOME");
      if (!config) {
        return true;
      }
      std::ifstream file {std::string {config} + "/quillmere/steam-big-picture.json"};
      if (!file) {
        return true;
      }
      const json options = json::parse(file);
      if (!options.is_object() || options.contains("close-games")) {
        return options.at("close-games").get<bool>();
      }
      return true;
    }

    // The baseline file, checked and locked; -1 when unavailable.
    int take_baseline() {
      const char *runtime = std::getenv("XDG_RUNTIME_DIR");
      int fd = -1;
      bool usable = false;
      if (runtime) {
        const std::string path = std::string {runtime} + "/quillmere-big-picture.json";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        struct stat info {};
        // Judged as found: a file someone left readable is not ours to use.
        usable = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::getuid() && (info.st_mode & 07777) == 0600 &&
                 info.st_nlink == 1 && ::fchmod(fd, 0600) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
      }
      if (!usable) {
        if (fd >= 0) {
          ::close(fd);
        }
        ::syslog(LOG_WARNING, "%s", "Big Picture game cleanup unavailable: cannot lock session state");
        return -1;
      }
      struct stat again {};
      if (::fstat(fd, &again) != 0) {
        ::close(fd);
        return -1;
      }
      return fd;
    }

    void open_procedure(int fd) {
      if (::ftruncate(fd, 0) != 0) {
        throw std::runtime_error {"cannot reset baseline"};
      }
      if (!close_games_wanted()) {
        return;
      }
      const auto ticks = boot_ticks();
      const auto snapshot = big_picture_snapshot();
      if (!snapshot) {
        throw std::runtime_error {"baseline unavailable"};
      }
      if (ticks == 0 && !snapshot->complete) {
        throw std::runtime_error {"complete baseline unavailable"};
      }
      json pids = json::array();
      for (const auto &[pid, info] : snapshot->processes) {
        pids.push_back(json::array({pid, std::uint64_t {info.steam_app_id}}));
      }
      const json baseline {{"pids", std::move(pids)}, {"started_after_ticks", ticks}, {"version", 2}};
      const std::string text = baseline.dump();
      if (text.size() > baseline_max_bytes || ::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
        throw std::runtime_error {"cannot write baseline"};
      }
    }

    void close_procedure(int fd) {
      std::string content;
      struct stat info {};
      if (::fstat(fd, &info) == 0 && info.st_size >= 1 && static_cast<std::uint64_t>(info.st_size) <= baseline_max_bytes) {
        content.resize(static_cast<std::size_t>(info.st_size));
        if (::pread(fd, content.data(), content.size(), 0) != static_cast<ssize_t>(content.size())) {
          content.clear();
        }
      }
      if (::ftruncate(fd, 0) != 0) {
        throw std::runtime_error {"cannot consume baseline"};
      }
      if (content.empty()) {
        return;
      }
      const json baseline = json::parse(content);
      const auto version = baseline.at("version").get<std::int64_t>();
      if (version != 1 && version != 2) {
        throw std::runtime_error {"unknown baseline version"};
      }
      std::map<std::uint64_t, std::uint32_t> known;
      const auto &pids = baseline.at("pids");
      if (!pids.is_null()) {
        for (const auto &entry : pids) {
          known[entry.at(0).get<std::uint64_t>()] = entry.at(1).get<std::uint32_t>();
        }
      }
      const std::uint64_t started_after = version == 2 ? baseline.at("started_after_ticks").get<std::uint64_t>() : 0;
      std::set<std::uint32_t> base_ids;
      for (const auto &[pid, id] : known) {
        if (id != 0) {
          base_ids.insert(id);
        }
      }
      const auto snapshot = big_picture_snapshot();
      if (!snapshot) {
        return;
      }
      std::map<std::uint64_t, lifecycle::process_info_t> candidates;
      for (const auto &[pid, process] : snapshot->processes) {
        if (known.contains(pid) || process.start_time == 0 || process.steam_app_id == 0 ||
            (started_after != 0 && process.start_time <= started_after) || base_ids.contains(process.steam_app_id) ||
            lifecycle::is_steam_client_process(process.exe.native()) ||
            (!process.argv.empty() && lifecycle::is_steam_client_process(process.argv.front()))) {
          continue;
        }
        candidates.emplace(pid, process);
      }
      const auto controller = lifecycle::make_native_controller();
      const auto result = lifecycle::terminate_processes(candidates, *controller, {5000, 25});
      ::syslog(LOG_INFO, "Big Picture game cleanup: TERM=%zu KILL=%zu skipped=%zu complete=%s", result.term, result.kill, result.skipped,
               result.complete ? "yes" : "no");
    }

  }  // namespace

  std::optional<lifecycle::process_snapshot> big_picture_snapshot() {
    auto snapshot = lifecycle::scan_procfs();
    if (snapshot) {
      for (auto &[pid, info] : snapshot->processes) {
        info.steam_app_id = read_steam_app_id(pid);
      }
    }
    return snapshot;
  }

  void big_picture(const std::string &url) {
    const bool opening = url == open_url;
    // What this form says goes to the system log only.
    set_report_to_standard_error(false);
    const bool environment = desktop_environment();
    if (!environment) {
      ::syslog(LOG_WARNING, "%s", "Big Picture environment sanitization failed; handing off to Steam without cleanup state");
    }
    if (opening) {
      ensure_steam_client();
    }
    const int fd = environment ? take_baseline() : -1;
    if (fd >= 0) {
      try {
        if (opening) {
          open_procedure(fd);
        } else {
          close_procedure(fd);
        }
      } catch (const std::exception &error) {
        [[maybe_unused]] const int ignored = ::ftruncate(fd, 0);
        ::syslog(LOG_WARNING, "Big Picture game cleanup unavailable: %s", error.what());
      }
    }
    ::execl(steam_program, steam_program, url.c_str(), static_cast<char *>(nullptr));
    if (fd >= 0) {
      [[maybe_unused]] const int ignored = ::ftruncate(fd, 0);
      ::close(fd);
    }
  }

}  // namespace steam_launch
