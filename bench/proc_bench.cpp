// Application tracking: one look of the running check (the process
// snapshot with stat, exe, cwd and cmdline of every process, the main
// command's descendants and the game association) against a bare /proc walk
// reading the same files, in the same run (goal: ratio at most 1.3); and
// the running check between looks, which reads no /proc.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/logging.h"
#include "platform/linux/catalog/steam_lifecycle.h"
#include "proc/proc.h"

extern char **environ;

namespace {

  namespace lc = platf::steam::lifecycle;
  constexpr std::size_t wanted_processes = 500;

  // The real /proc provider, counting its snapshots.
  class counting_provider_t: public lc::process_snapshot_provider {
  public:
    std::optional<lc::process_snapshot> snapshot() override {
      ++count;
      return lc::scan_procfs();
    }
    std::atomic<long> count {0};
  };

  std::size_t process_count() {
    std::size_t n = 0;
    for (const auto &entry : std::filesystem::directory_iterator {"/proc"}) {
      const auto name = entry.path().filename().string();
      n += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
    }
    return n;
  }

  // About 500 processes on the machine (sleepers of ours make up the
  // difference), a Steam entry whose game runs from its install folder,
  // the tracker on a counting provider. Ends everything when it goes.
  class tracked_game_t {
  public:
    tracked_game_t() {
      logging::min_level.store(6);
      for (std::size_t n = process_count(); n < wanted_processes; ++n) {
        const char *argv[] {"sleep", "600", nullptr};
        pid_t pid = 0;
        if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, const_cast<char **>(argv), environ) == 0) {
          sleepers_.push_back(pid);
        }
      }
      char folder[] = "/tmp/quillmere-proc-bench-XXXXXX";
      dir_ = ::mkdtemp(folder) ? folder : "/tmp";
      std::filesystem::create_directories(dir_ / "game");
      saved_ = proc::proc.game_tracker.provider;
      proc::proc.game_tracker.provider = provider;
      proc::ctx_t app;
      app.id = "4242";
      app.name = "Bench game";
      app.steam_id = "570";
      app.steam_install_dir = (dir_ / "game").string();
      app.cmd = "sh -c \"cd " + (dir_ / "game").string() + " && exec sleep 600\"";
      app.auto_detach = false;
      launched_ = proc::proc.launch_app(app, nullptr) == 0;
      // Until the game is associated (bounded).
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds {10};
      while (launched_ && !proc::proc.tracking_associated && std::chrono::steady_clock::now() < end) {
        proc::proc.running();
        std::this_thread::sleep_for(std::chrono::milliseconds {20});
      }
    }

    ~tracked_game_t() {
      proc::proc.terminate(false, false, false, false);
      proc::proc.game_tracker.provider = saved_;
      for (const pid_t pid : sleepers_) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }

    tracked_game_t(const tracked_game_t &) = delete;
    tracked_game_t &operator=(const tracked_game_t &) = delete;

    bool ready() const { return launched_ && proc::proc.tracking_associated; }

    std::shared_ptr<counting_provider_t> provider = std::make_shared<counting_provider_t>();

  private:
    std::vector<pid_t> sleepers_;
    std::filesystem::path dir_;
    std::shared_ptr<lc::process_snapshot_provider> saved_;
    bool launched_ = false;
  };

  std::size_t read_all(const std::string &path, char *buffer, std::size_t size) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return 0;
    }
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer, size)) > 0;) {
      total += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return total;
  }

  // The same files as one snapshot, read and thrown away.
  std::size_t bare_walk() {
    char buffer[4096];
    std::size_t total = 0;
    DIR *proc_dir = ::opendir("/proc");
    if (!proc_dir) {
      return 0;
    }
    while (const dirent *entry = ::readdir(proc_dir)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
        continue;
      }
      const std::string base = std::string {"/proc/"} + entry->d_name;
      total += read_all(base + "/stat", buffer, sizeof(buffer));
      total += read_all(base + "/cmdline", buffer, sizeof(buffer));
      for (const char *link : {"/exe", "/cwd"}) {
        const ssize_t n = ::readlink((base + link).c_str(), buffer, sizeof(buffer));
        total += n > 0 ? static_cast<std::size_t>(n) : 0;
      }
    }
    ::closedir(proc_dir);
    return total;
  }

  // Each iteration: one look through running() (after the 100 ms between
  // looks, not timed), then one bare walk. The iteration's time is the
  // look's; `ratio` is the looks' total over the walks'.
  void tracker_look_against_bare_walk(benchmark::State &state) {
    tracked_game_t game;
    if (!game.ready()) {
      state.SkipWithError("the game was not associated");
      return;
    }
    double looks = 0;
    double walks = 0;
    for (auto _ : state) {
      std::this_thread::sleep_for(std::chrono::milliseconds {101});
      const long before = game.provider->count.load();
      auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(proc::proc.running());
      const std::chrono::duration<double> look = std::chrono::steady_clock::now() - start;
      if (game.provider->count.load() != before + 1) {
        state.SkipWithError("running() did not take exactly one look");
        break;
      }
      start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(bare_walk());
      const std::chrono::duration<double> walk = std::chrono::steady_clock::now() - start;
      looks += look.count();
      walks += walk.count();
      state.SetIterationTime(look.count());
    }
    state.counters["processes"] = static_cast<double>(process_count());
    state.counters["bare_walk_us"] = walks * 1e6 / static_cast<double>(state.iterations());
    state.counters["ratio"] = walks > 0 ? looks / walks : 0;
  }
  BENCHMARK(tracker_look_against_bare_walk)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

  // The running check between looks: answered from the stored state;
  // `snapshots_per_call` counts the /proc snapshots it took.
  void running_between_looks(benchmark::State &state) {
    tracked_game_t game;
    if (!game.ready()) {
      state.SkipWithError("the game was not associated");
      return;
    }
    // A look now (the last one is more than 100 ms ago); the calls below
    // come after it.
    std::this_thread::sleep_for(std::chrono::milliseconds {101});
    proc::proc.running();
    const long before = game.provider->count.load();
    const auto started = std::chrono::steady_clock::now();
    long calls = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(proc::proc.running());
      ++calls;
    }
    const auto took = std::chrono::steady_clock::now() - started;
    // A run longer than the interval looks again, once per 100 ms.
    const auto allowed = std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100;
    state.counters["snapshots_per_call"] = static_cast<double>(game.provider->count.load() - before) / static_cast<double>(calls);
    state.counters["snapshots_over_interval"] = static_cast<double>(game.provider->count.load() - before - allowed);
  }
  BENCHMARK(running_between_looks)->Iterations(100000);

}  // namespace
