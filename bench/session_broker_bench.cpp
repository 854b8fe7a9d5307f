// The session bridge's cost in the session fixture (as root): command output
// relayed through broker and client against a bare pipe copy of the same
// bytes, one whole request against a bare fork/exec/wait of the same
// stand-in, and an allow-listed application's first output byte through the
// unit path (client, broker, transient unit, supervisor) against a bare
// `systemd-run --user --wait --pipe` of the same program in deskuser's real
// user manager (target: at most 1.3 times). The two sides alternate in
// every iteration; `ratio` is the bridge's total time over the bare one's.
// The bare systemd-run runs at the niceness the fixture gives the broker and
// so the broker's own systemd-run; otherwise a loaded machine favours the
// bridge.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/session_fixture.h"

namespace {

  using fixture_t = test_support::session_fixture_t;
  using clock_type = std::chrono::steady_clock;

  std::string client_path;

  struct drained_t {
    std::size_t bytes = 0;
    double first_byte_seconds = -1;  // from the fork; negative when nothing came
  };

  using env_t = std::vector<std::pair<std::string, std::string>>;

  // Runs argv as uid/gid (with `env` added, at niceness `nice`) with its
  // standard output read and dropped, and collects it.
  drained_t run_draining(const std::vector<std::string> &argv, uid_t uid, gid_t gid, const std::vector<gid_t> &groups,
                         const env_t &env, int nice = 0) {
    drained_t result;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      return result;
    }
    const auto start = clock_type::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      if (::setpriority(PRIO_PROCESS, 0, nice) != 0 || ::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
          ::setresuid(uid, uid, uid) != 0) {
        ::_exit(99);
      }
      for (const auto &[name, value] : env) {
        ::setenv(name.c_str(), value.c_str(), 1);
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
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        break;
      }
      if (result.bytes == 0) {
        result.first_byte_seconds = std::chrono::duration<double>(clock_type::now() - start).count();
      }
      result.bytes += static_cast<std::size_t>(n);
    }
    ::close(out[0]);
    ::waitpid(pid, nullptr, 0);
    return result;
  }

  const env_t service_env {{"QUILLMERE_SESSION_GENERATION", "7"}};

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
        through = run_draining({client_path, "display-query"}, fixture_t::service_uid, fixture_t::service_gid, {}, service_env).bytes;
      });
      bare += seconds_of([&] {
        direct = run_draining({"/usr/bin/head", "-c", "16777216", "/dev/zero"}, fixture_t::desk_uid, fixture_t::desk_gid,
                              {fixture_t::desk_groups[0], fixture_t::desk_groups[1]}, {}).bytes;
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
        run_draining({client_path, "display-wake"}, fixture_t::service_uid, fixture_t::service_gid, {}, service_env);
      });
      bare += seconds_of([&] {
        run_draining({"/usr/libexec/kestrabel/quillmere-display-power", "wake"}, fixture_t::desk_uid,
                     fixture_t::desk_gid, {fixture_t::desk_groups[0], fixture_t::desk_groups[1]}, {});
      });
    }
    state.counters["bridge_ms"] = benchmark::Counter(bridge * 1000, benchmark::Counter::kAvgIterations);
    state.counters["bare_ms"] = benchmark::Counter(bare * 1000, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = bare > 0 ? bridge / bare : 0;
  }
  BENCHMARK(request_against_fork_exec)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

  void unit_path_against_bare_systemd_run(benchmark::State &state) {
    double bridge = 0, bare = 0;
    for (auto _ : state) {
      const double through =
        run_draining({client_path, "app", "echo unit"}, fixture_t::service_uid, fixture_t::service_gid, {}, service_env).first_byte_seconds;
      const double direct = run_draining(
        {"/usr/bin/systemd-run", "--user", "--wait", "--pipe", "--quiet", "/bin/sh", "-c", "echo unit"}, fixture_t::desk_uid,
        fixture_t::desk_gid, {fixture_t::desk_groups[0], fixture_t::desk_groups[1]},
        {{"XDG_RUNTIME_DIR", fixture_t::runtime}, {"DBUS_SESSION_BUS_ADDRESS", std::string {"unix:path="} + fixture_t::runtime + "/bus"}},
        fixture_t::daemon_nice)
                              .first_byte_seconds;
      if (through < 0 || direct < 0) {
        state.SkipWithError("no output came");
        break;
      }
      bridge += through;
      bare += direct;
    }
    state.counters["bridge_ms"] = benchmark::Counter(bridge * 1000, benchmark::Counter::kAvgIterations);
    state.counters["bare_ms"] = benchmark::Counter(bare * 1000, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = bare > 0 ? bridge / bare : 0;
  }
  BENCHMARK(unit_path_against_bare_systemd_run)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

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
  options.user_manager = true;
  if (auto error = fixture.start(options); !error.empty()) {
    std::fprintf(stderr, "session_broker_bench: %s\n", error.c_str());
    return 1;
  }
  fixture.install_recorder(QUILLMERE_TEST_RECORDER, "/usr/bin/kscreen-doctor");
  fixture.install_recorder(QUILLMERE_TEST_RECORDER, "/usr/libexec/kestrabel/quillmere-display-power");
  std::filesystem::copy_file(QUILLMERE_APP_SUPERVISOR, fixture_t::supervisor, std::filesystem::copy_options::overwrite_existing);
  ::chmod(fixture_t::supervisor, 0755);
  fixture.write_allowlist("# quillmere-session-commands-v2\ndesktop\t\techo unit\n");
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
