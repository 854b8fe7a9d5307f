// The session bridge's cost in the session fixture (as root): command output
// relayed through broker and client against a bare pipe copy of the same
// bytes, and one whole request against a bare fork/exec/wait of the same
// stand-in. The two sides alternate in every iteration; `ratio` is the
// bridge's total time over the bare one's.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/session_fixture.h"

namespace {

  using fixture_t = test_support::session_fixture_t;
  using clock_type = std::chrono::steady_clock;

  std::string client_path;

  // Runs argv as uid/gid with its standard output read and dropped; the
  // number of bytes read.
  std::size_t run_draining(const std::vector<std::string> &argv, uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
                           const char *generation) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return 0;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(99);
      }
      if (generation) {
        ::setenv("QUILLMERE_SESSION_GENERATION", generation, 1);
      }
      std::vector<char *> args;
      for (const auto &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
      }
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    static char buffer[1 << 16];
    std::size_t total = 0;
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        break;
      }
      total += static_cast<std::size_t>(n);
    }
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return total;
  }

  double seconds_of(const std::function<void()> &f) {
    const auto start = clock_type::now();
    f();
    return std::chrono::duration<double>(clock_type::now() - start).count();
  }

  void relay_16mib_against_pipe_copy(benchmark::State &state) {
    constexpr std::size_t bytes = 16u << 20;
    fixture_t::set_behaviour("kscreen-doctor", "exec /usr/bin/head -c 16777216 /dev/zero\n");
    double bridge = 0, bare = 0;
    for (auto _ : state) {
      std::size_t through = 0, direct = 0;
      bridge += seconds_of([&] {
        through = run_draining({client_path, "display-query"}, fixture_t::service_uid, fixture_t::service_gid, {}, "7");
      });
      bare += seconds_of([&] {
        direct = run_draining({"/usr/bin/head", "-c", "16777216", "/dev/zero"}, fixture_t::desk_uid, fixture_t::desk_gid,
                              {fixture_t::desk_groups[0], fixture_t::desk_groups[1]}, nullptr);
      });
      if (through != bytes || direct != bytes) {
        state.SkipWithError("a copy came out short");
        break;
      }
    }
    state.counters["bridge_ms"] = benchmark::Counter(bridge * 1000, benchmark::Counter::kAvgIterations);
    state.counters["bare_ms"] = benchmark::Counter(bare * 1000, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = bare > 0 ? bridge / bare : 0;
  }
  BENCHMARK(relay_16mib_against_pipe_copy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

  void request_against_fork_exec(benchmark::State &state) {
    double bridge = 0, bare = 0;
    for (auto _ : state) {
      bridge += seconds_of([&] {
        run_draining({client_path, "display-wake"}, fixture_t::service_uid, fixture_t::service_gid, {}, "7");
      });
      bare += seconds_of([&] {
        run_draining({"/usr/libexec/kestrabel/quillmere-display-power", "wake"}, fixture_t::desk_uid,
                     fixture_t::desk_gid, {fixture_t::desk_groups[0], fixture_t::desk_groups[1]}, nullptr);
      });
    }
    state.counters["bridge_ms"] = benchmark::Counter(bridge * 1000, benchmark::Counter::kAvgIterations);
    state.counters["bare_ms"] = benchmark::Counter(bare * 1000, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = bare > 0 ? bridge / bare : 0;
  }
  BENCHMARK(request_against_fork_exec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

}  // namespace

int main(int argc, char **argv) {
  if (auto why = fixture_t::unavailable(); !why.empty()) {
    std::fprintf(stderr, "session_broker_bench: %s\n", why.c_str());
    return 1;
  }
  // The fixture's mount namespace must be entered before any thread exists.
  fixture_t fixture;
  fixture_t::options_t options;
  options.dbus = true;
  if (auto error = fixture.start(options); !error.empty()) {
    std::fprintf(stderr, "session_broker_bench: %s\n", error.c_str());
    return 1;
  }
  fixture.install_recorder(QUILLMERE_TEST_RECORDER, "/usr/bin/kscreen-doctor");
  fixture.install_recorder(QUILLMERE_TEST_RECORDER, "/usr/libexec/kestrabel/quillmere-display-power");
  if (auto error = fixture.serve_broker(QUILLMERE_SESSION_BROKER); !error.empty()) {
    std::fprintf(stderr, "session_broker_bench: %s\n", error.c_str());
    return 1;
  }
  client_path = QUILLMERE_SESSION_EXEC;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
