// The real host program's resident memory over 100 sessions in a row, as a
// host left on for weeks goes through them: the private Xvfb with the
// moving picture and the PulseAudio daemon of host_scale_bench, one paired
// client of the tests' stream client launching the Desktop at 1280x720 60
// fps, receiving for 3 s after its first whole frame, then quitting it
// (/cancel) and leaving the control stream. After each session, once the
// session's threads have gone: the host's VmRSS. Reported after sessions 1,
// 5, 10, 50 and 100, the growth from 5 to 100 (goal ≤ 30 MB), the growth
// from 50 to 100 and the largest rise of one session after session 50 (goal:
// none that stays). Each session's figure also goes to standard error as
// the run goes, with where the memory lies.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/proc_files.h"
#include "support/stream_client.h"

// Last: it brings Xlib through the moving picture.
#include "host_desktop.h"

namespace {

  using namespace std::chrono_literals;

  // A field of /proc/<pid>/status in MB (its kB figure), -1 when absent.
  double status_mb(pid_t pid, const std::string &field) {
    const auto status = test_support::read_proc_file("/proc/" + std::to_string(pid) + "/status");
    if (!status) {
      return -1;
    }
    std::istringstream lines {*status};
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(field + ":", 0) == 0) {
        return std::stod(line.substr(field.size() + 1)) / 1024.0;
      }
    }
    return -1;
  }

  // Where the resident memory lies, from /proc/<pid>/smaps, in MB: the main
  // heap, the heaps of glibc's other malloc arenas, other anonymous memory
  // (large blocks malloc maps apart, thread stacks, libraries' own pools)
  // and file-backed pages; with the number of arena heaps. An arena's heap is
  // a 64 MB reservation on a 64 MB boundary that the kernel may list as
  // several adjacent mappings: every anonymous mapping inside a 64 MB block
  // whose first byte starts one counts as that heap's.
  struct rss_parts_t {
    double heap = 0;
    double arenas = 0;
    double other_anon = 0;
    double file = 0;
    int arena_heaps = 0;
  };

  rss_parts_t rss_parts(pid_t pid) {
    constexpr unsigned long long block = 64ull << 20;
    struct mapping_t {
      unsigned long long start = 0;
      bool anon = false;
      bool heap = false;
      double rss_mb = 0;
    };
    std::vector<mapping_t> mappings;
    const auto smaps = test_support::read_proc_file("/proc/" + std::to_string(pid) + "/smaps");
    if (!smaps) {
      return {};
    }
    std::istringstream lines {*smaps};
    for (std::string line; std::getline(lines, line);) {
      const auto colon = line.find(':');
      const auto space = line.find(' ');
      if (space != std::string::npos && colon > space && line.find('-') < space) {
        // "start-end perms offset dev inode [path]"
        std::istringstream head {line};
        std::string range, perms, offset, dev, inode, path;
        head >> range >> perms >> offset >> dev >> inode;
        std::getline(head >> std::ws, path);
        mappings.push_back({std::stoull(range.substr(0, range.find('-')), nullptr, 16), inode == "0" && path.rfind("/", 0) != 0, path == "[heap]"});
      } else if (line.rfind("Rss:", 0) == 0 && !mappings.empty()) {
        mappings.back().rss_mb = std::stod(line.substr(4)) / 1024.0;
      }
    }
    std::set<unsigned long long> arena_blocks;
    for (const auto &m : mappings) {
      if (m.anon && !m.heap && m.start % block == 0) {
        arena_blocks.insert(m.start);
      }
    }
    rss_parts_t parts;
    parts.arena_heaps = static_cast<int>(arena_blocks.size());
    for (const auto &m : mappings) {
      if (m.heap) {
        parts.heap += m.rss_mb;
      } else if (!m.anon) {
        parts.file += m.rss_mb;
      } else if (arena_blocks.contains(m.start - m.start % block)) {
        parts.arenas += m.rss_mb;
      } else {
        parts.other_anon += m.rss_mb;
      }
    }
    return parts;
  }

  // No thread of a session is left (stream::*, session::*, video::*, audio::*).
  bool session_threads_gone(const e2e::stream_host_t &host) {
    const auto names = host.threads();
    return std::none_of(names.begin(), names.end(), [](const std::string &name) {
      return name.rfind("stream::", 0) == 0 || name.rfind("session::", 0) == 0 || name.rfind("video::", 0) == 0 || name.rfind("audio::", 0) == 0;
    });
  }

  // Args: number of sessions.
  void host_memory(benchmark::State &state) {
    auto &d = bench::host_desktop();
    if (!d.error.empty()) {
      state.SkipWithError(d.error.c_str());
      return;
    }
    const int sessions = static_cast<int>(state.range(0));
    const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    const std::string uniqueid = "BENCHMEM00000001";
    std::vector<double> rss;  // after each session
    double idle = 0;
    double fps_sum = 0;
    double fps_last = 0;
    double trim_us_max = 0;
    for (auto _ : state) {
      rss.clear();
      fps_sum = 0;
      // The session history on, as a host installed for use has it: its
      // sampler runs in every session.
      e2e::stream_host_t host {"bench-memory", bench::host_options(d, {"session_history_enabled=true"})};
      if (!host.wait_serving() || !bench::pair(host, identity, uniqueid)) {
        state.SkipWithError("the host did not start or pairing failed");
        return;
      }
      std::this_thread::sleep_for(1s);
      idle = status_mb(host.pid(), "VmRSS");
      std::fprintf(stderr, "idle: VmRSS %.1f MB, %zu threads\n", idle, host.threads().size());
      for (int s = 1; s <= sessions; ++s) {
        const auto options = bench::desktop_stream(host, identity, uniqueid);
        const auto ended = host.count("Session ended");
        test_support::stream_client_t client {options};
        if (!client.connect() || !host.wait_output("New streaming session started", 15s, static_cast<std::size_t>(s)) ||
            !client.wait_for([](const auto &st) { return st.frames_complete > 0; }, 10s)) {
          state.SkipWithError(("session " + std::to_string(s) + ": " + client.error()).c_str());
          return;
        }
        const auto frames = client.stats().frames_complete;
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(3s);
        fps_last = static_cast<double>(client.stats().frames_complete - frames) /
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        fps_sum += fps_last;
        if (!client.cancel() || !host.wait_output("Session ended", 15s, ended + 1)) {
          state.SkipWithError(("session " + std::to_string(s) + " did not end").c_str());
          return;
        }
        client.stop();
        const auto deadline = std::chrono::steady_clock::now() + 15s;
        while (!session_threads_gone(host) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(100ms);
        }
        // What the ending session's last frees leave settles.
        std::this_thread::sleep_for(500ms);
        rss.push_back(status_mb(host.pid(), "VmRSS"));
        const auto parts = rss_parts(host.pid());
        std::fprintf(stderr, "session %d: VmRSS %.1f MB (main heap %.1f, %d arena heaps %.1f, other anonymous %.1f, files %.1f), %zu threads, %.1f frames/s\n",
                     s, rss.back(), parts.heap, parts.arena_heaps, parts.arenas, parts.other_anon, parts.file, host.threads().size(), fps_last);
      }
      // How long each session end's hand-back of free memory took (its
      // debug line), the longest.
      const auto log = host.out();
      const std::string said = "Free allocator memory handed back in ";
      for (auto at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) {
        trim_us_max = std::max(trim_us_max, std::atof(log.c_str() + at + said.size()));
      }
      (void) host.stop();
    }
    const auto after = [&](int s) {
      return s <= static_cast<int>(rss.size()) ? rss[static_cast<std::size_t>(s - 1)] : -1.0;
    };
    state.counters["rss_mb_idle"] = idle;
    for (int s : {1, 5, 10, 50, 100}) {
      if (s <= sessions) {
        state.counters["rss_mb_after_" + std::to_string(s)] = after(s);
      }
    }
    if (sessions >= 5) {
      state.counters["growth_mb_5_to_last"] = rss.back() - after(5);
    }
    double step = 0;
    for (std::size_t i = 50; i < rss.size(); ++i) {
      step = std::max(step, rss[i] - rss[i - 1]);
    }
    if (sessions > 50) {
      // A rise undone by the next session is the session's end caught
      // before its last frees; what stays shows in the growth from 50.
      state.counters["max_step_mb_after_50"] = step;
      state.counters["growth_mb_50_to_last"] = rss.back() - after(50);
    }
    state.counters["trim_us_max"] = trim_us_max;
    state.counters["fps_mean"] = rss.empty() ? 0 : fps_sum / static_cast<double>(rss.size());
  }

}  // namespace

// 20: a quick look (--benchmark_filter=sessions:20); 100: the measure.
BENCHMARK(host_memory)->ArgName("sessions")->Arg(20)->Arg(100)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
