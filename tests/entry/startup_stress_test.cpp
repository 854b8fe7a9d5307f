// The real program started again and again on a shared X display with the
// tray on, beside another X client that keeps using the display: every start
// serves promptly and the display never stops answering that client; and an
// X server, a Wayland compositor or a bus that accepts
// connections but never answers costs the start no more than its set-up
// bound. The start counts come from the environment
// (QM_STARTUP_STARTS, QM_HOST_CYCLES), so one can run them long by hand.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/stream_host.h"
#include "support/process.h"
#include "support/session_bus.h"
#include "support/skip.h"
#include "support/stream_client.h"
#include "support/xvfb.h"

namespace {

  using namespace std::chrono_literals;
  using clock_type = std::chrono::steady_clock;

  // The sanitizer trees run at -O0 with every access checked: a start there
  // takes several times as long, and the point of running it there is the
  // memory checks, not the speed.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  constexpr bool sanitized = true;
#else
  constexpr bool sanitized = false;
#endif
#else
  constexpr bool sanitized = false;
#endif
  constexpr auto serving_bound = sanitized ? 30s : 5s;

  int count_from_environment(const char *name, int fallback) {
    const char *value = std::getenv(name);
    return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
  }

  // An X client beside the host: xdpyinfo again and again. Records the
  // longest time the display failed or kept it waiting.
  class display_poller_t {
  public:
    explicit display_poller_t(std::string display):
        display_ {std::move(display)},
        thread_ {[this] { run(); }} {}

    ~display_poller_t() { stop(); }

    void stop() {
      done_ = true;
      if (thread_.joinable()) {
        thread_.join();
      }
    }

    std::chrono::milliseconds worst() const { return std::chrono::milliseconds {worst_ms_.load()}; }
    int runs() const { return runs_.load(); }

  private:
    void run() {
      test_support::process_options_t options;
      options.timeout = 40s;
      auto since = clock_type::now();  // the last time the display answered
      while (!done_) {
        const auto result = test_support::run_process({"xdpyinfo", "-display", display_}, options);
        const auto now = clock_type::now();
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
        worst_ms_ = std::max<long long>(worst_ms_.load(), waited);
        if (!result.timed_out && result.exit_code == 0) {
          since = now;
          ++runs_;
        }
        std::this_thread::sleep_for(100ms);
        if (!result.timed_out && result.exit_code == 0) {
          since = clock_type::now();
        }
      }
    }

    const std::string display_;
    std::atomic<bool> done_ {false};
    std::atomic<long long> worst_ms_ {0};
    std::atomic<int> runs_ {0};
    std::thread thread_;
  };

  e2e::stream_host_options_t desktop_host(const std::string &display, const test_support::temp_dir_t &runtime) {
    e2e::stream_host_options_t options;
    // No sound server: nothing of a desktop's own is touched.
    options.env = {{"DISPLAY", display}, {"XDG_RUNTIME_DIR", runtime.path}, {"PULSE_SERVER", "unix:" + runtime.path + "/none"}};
    options.unset_env = {"WAYLAND_DISPLAY"};
    options.system_tray = true;
    if (sanitized) {
      // The toolkit's own leaks at exit (scripts/lsan.supp) are told apart
      // by their whole stacks, which the fast unwinder stops short of in
      // GLib.
      const char *asan = std::getenv("ASAN_OPTIONS");
      options.env["ASAN_OPTIONS"] = std::string {asan ? asan : ""} + ":fast_unwind_on_malloc=0";
    }
    // Another build of the program, to measure it by hand.
    if (const char *program = std::getenv("QM_STARTUP_PROGRAM")) {
      options.program = program;
    }
    return options;
  }

  void expect_clean_exit(e2e::stream_host_t &host) {
    EXPECT_EQ(host.stop(), 0) << host.err() << host.out().substr(host.out().size() > 4000 ? host.out().size() - 4000 : 0);
    for (const auto &text : {host.out(), host.err()}) {
      EXPECT_EQ(text.find("terminate called"), std::string::npos) << text;
      EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    }
  }

  TEST(startup_stress, every_start_with_the_tray_serves_and_the_display_keeps_answering) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    if (test_support::run_process({"sh", "-c", "command -v xdpyinfo"}).exit_code != 0) {
      QM_SKIP_MISSING() << "xdpyinfo is not installed (Debian package x11-utils)";
    }
    test_support::xvfb_t xvfb;
    ASSERT_TRUE(xvfb.start("640x360x24", {})) << xvfb.error();
    const test_support::temp_dir_t runtime {"startup-runtime"};
    display_poller_t poller {xvfb.display()};
    const int starts = count_from_environment("QM_STARTUP_STARTS", sanitized ? 10 : 60);
    std::chrono::milliseconds slowest {0};
    int done = 0;
    for (int i = 0; i < starts && !HasFailure(); ++i, ++done) {
      SCOPED_TRACE("start " + std::to_string(i + 1));
      const auto started = clock_type::now();
      e2e::stream_host_t host {"startup-stress", desktop_host(xvfb.display(), runtime)};
      EXPECT_TRUE(host.wait_serving(serving_bound)) << host.out() << host.err();
      slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - started));
      expect_clean_exit(host);
    }
    poller.stop();
    EXPECT_GT(poller.runs(), 0);
    // The freeze this guards against held the display for half a minute. A
    // sanitizer build's stage runs many heavy programs at once, and there
    // one probe run took 1.6 s once, the start of xdpyinfo included.
    EXPECT_LT(poller.worst(), sanitized ? 3000ms : 1000ms) << "the display kept its other client waiting";
    std::printf("%d of %d starts, slowest to serve %lld ms; the display's longest silence %lld ms over %d xdpyinfo runs\n", done, starts,
                static_cast<long long>(slowest.count()), static_cast<long long>(poller.worst().count()), poller.runs());
  }

  // Every environment write of the host happens before its first thread:
  // glibc's setenv moves and frees the variable array that a getenv on
  // another thread may be walking (libcurl's proxy lookup on the update
  // check's thread died of SIGSEGV so while the platform set-up wrote).
  // A library preloaded in front of the writers reports each one made while
  // more than one thread runs; the start covers the tray's toolkit, the
  // update check and the encoder probe.
  TEST(startup_stress, no_environment_write_once_threads_run) {
    if (sanitized) {
      // The sanitizer's runtime must come first in the load order; a library
      // preloaded ahead of it keeps the host from starting. The plain build
      // runs this check.
      QM_SKIP_MACHINE() << "a preloaded watch cannot run ahead of this build's sanitizer runtime";
    }
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    test_support::xvfb_t xvfb;
    ASSERT_TRUE(xvfb.start("640x360x24", {})) << xvfb.error();
    const test_support::temp_dir_t runtime {"environment-runtime"};
    auto options = desktop_host(xvfb.display(), runtime);
    options.env["LD_PRELOAD"] = QUILLMERE_ENVIRONMENT_WATCH;
    // As a desktop's launcher starts it.
    options.env["DESKTOP_STARTUP_ID"] = "quillmere-start_TIME0";
    options.env["QM_ENVIRONMENT_WATCH_PROGRAM"] = options.program.empty() ? test_support::quillmere_binary() : options.program;
    e2e::stream_host_t host {"environment-watch", options};
    EXPECT_TRUE(host.wait_serving(serving_bound)) << host.out() << host.err();
    // The check asks loopback, is refused and ends with this line.
    EXPECT_TRUE(host.wait_output("Update check: the release list could not be asked", 10s)) << host.out();
    expect_clean_exit(host);
    EXPECT_EQ(host.err().find("environment written while"), std::string::npos) << host.err();
  }

  // A listener on a unix socket (a path, or an abstract name) that accepts
  // every connection and never answers.
  class silent_listener_t {
  public:
    silent_listener_t() = default;

    ~silent_listener_t() {
      done_ = true;
      if (thread_.joinable()) {
        thread_.join();
      }
      for (const int fd : accepted_) {
        ::close(fd);
      }
      if (fd_ >= 0) {
        ::close(fd_);
      }
      if (!path_.empty()) {
        ::unlink(path_.c_str());
      }
    }

    silent_listener_t(const silent_listener_t &) = delete;
    silent_listener_t &operator=(const silent_listener_t &) = delete;

    // Binds and starts accepting; false when the name is taken.
    bool listen_on(const std::string &name, bool abstract) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address {};
      address.sun_family = AF_UNIX;
      const std::size_t offset = abstract ? 1 : 0;
      if (fd < 0 || name.size() + offset >= sizeof address.sun_path) {
        if (fd >= 0) {
          ::close(fd);
        }
        return false;
      }
      std::memcpy(address.sun_path + offset, name.data(), name.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size() + (abstract ? 0 : 1));
      if (::bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return false;
      }
      fd_ = fd;
      if (!abstract) {
        path_ = name;
      }
      thread_ = std::thread {[this] { run(); }};
      return true;
    }

    int accepted() const { return count_.load(); }

  private:
    void run() {
      while (!done_) {
        pollfd p {fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (client >= 0) {
            accepted_.push_back(client);
            ++count_;
          }
        }
      }
    }

    int fd_ = -1;
    std::string path_;
    std::vector<int> accepted_;  // held open, never answered
    std::atomic<int> count_ {0};
    std::atomic<bool> done_ {false};
    std::thread thread_;
  };

  // A silent listener on the abstract X socket of a free display number.
  class silent_x_server_t {
  public:
    silent_x_server_t() {
      for (int number = 700; number < 800 && display_.empty(); ++number) {
        if (listener_.listen_on("/tmp/.X11-unix/X" + std::to_string(number), true)) {
          display_ = ":" + std::to_string(number);
        }
      }
    }

    const std::string &display() const { return display_; }
    int accepted() const { return listener_.accepted(); }

  private:
    silent_listener_t listener_;
    std::string display_;
  };

  TEST(startup_stress, an_x_server_that_never_answers_costs_only_the_set_up_bound) {
    // A desktop's own bus (without one GIO would start a bus through the X
    // display, which is the point here).
    test_support::session_bus_variable_t bus;
    ASSERT_EQ(bus.set(), "");
    silent_x_server_t server;
    ASSERT_FALSE(server.display().empty()) << "no free abstract X socket between :700 and :799";
    const test_support::temp_dir_t runtime {"silent-x-runtime"};
    const auto started = clock_type::now();
    e2e::stream_host_t host {"silent-x", desktop_host(server.display(), runtime)};
    // The set-up bound and a start.
    EXPECT_TRUE(host.wait_serving(serving_bound + 3s)) << host.out() << host.err();
    EXPECT_LT(clock_type::now() - started, serving_bound + 3s);
    EXPECT_TRUE(host.wait_output("accepted the connection but did not answer within 3000 ms", 5s)) << host.out();
    EXPECT_GT(server.accepted(), 0);
    expect_clean_exit(host);
  }

  // The other servers a start connects to, each one silent in turn: the
  // host serves within the set-up bound and says which one it went on
  // without. No X display, so the start looks for the others; without a
  // desktop the portal is asked only where it is named as the capture.
  struct silent_service_t {
    const char *service;
    const char *socket;  // in the runtime folder
    // The variables that point the host at the socket.
    std::map<std::string, std::string> (*env)(const std::string &socket, const std::string &socket_name);
    const char *line;
    const char *setting = nullptr;  // one more setting of the host, if any
  };

  const silent_service_t silent_services[] {
    {"wayland", "wayland-silent", [](const std::string &, const std::string &name) {
       return std::map<std::string, std::string> {{"WAYLAND_DISPLAY", name}};
     },
     "The Wayland compositor accepted the connection but did not answer within 3000 ms; going on without it"},
    {"dbus", "bus-silent", [](const std::string &path, const std::string &) {
       return std::map<std::string, std::string> {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + path}};
     },
     "The session bus accepted the connection but did not answer within 3000 ms; going on without the portal", "capture=portal"},
    {"system bus", "system-bus-silent", [](const std::string &path, const std::string &) {
       return std::map<std::string, std::string> {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + path}};
     },
     "The system bus accepted the connection but did not answer within 3000 ms; going on without mDNS publishing"},
  };

  TEST(startup_stress, a_silent_service_costs_only_its_set_up_bound) {
    test_support::session_bus_variable_t bus;
    ASSERT_EQ(bus.set(), "");
    for (const auto &row : silent_services) {
      SCOPED_TRACE(row.service);
      const test_support::temp_dir_t runtime {"silent-service"};
      const std::string path = runtime.path + "/" + row.socket;
      silent_listener_t server;
      ASSERT_TRUE(server.listen_on(path, false)) << path;
      e2e::stream_host_options_t options;
      options.env = {{"XDG_RUNTIME_DIR", runtime.path}, {"PULSE_SERVER", "unix:" + runtime.path + "/none"}};
      for (const auto &[name, value] : row.env(path, row.socket)) {
        options.env[name] = value;
      }
      options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
      if (row.setting) {
        options.settings.push_back(row.setting);
      }
      if (const char *program = std::getenv("QM_STARTUP_PROGRAM")) {
        options.program = program;
      }
      const auto started = clock_type::now();
      e2e::stream_host_t host {"silent-service", options};
      EXPECT_TRUE(host.wait_serving(serving_bound + 3s)) << host.out() << host.err();
      EXPECT_LT(clock_type::now() - started, serving_bound + 3s);
      EXPECT_TRUE(host.wait_output(row.line, 5s)) << host.out();
      EXPECT_GT(server.accepted(), 0) << "the host never connected to the silent " << row.service << " socket";
      expect_clean_exit(host);
    }
  }

  // Start, a short stream of the tests' client, SIGTERM: every cycle ends
  // with exit 0 and nothing of the host left.
  TEST(startup_stress, start_stream_and_sigterm_cycles_end_cleanly) {
    if (!test_support::xvfb_t::available()) {
      QM_SKIP_MISSING() << "Xvfb is not installed (Debian package xvfb)";
    }
    test_support::xvfb_t xvfb;
    ASSERT_TRUE(xvfb.start("640x360x24", {})) << xvfb.error();
    const test_support::temp_dir_t runtime {"cycles-runtime"};
    static const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    const int cycles = count_from_environment("QM_HOST_CYCLES", sanitized ? 10 : 3);
    for (int i = 0; i < cycles && !HasFailure(); ++i) {
      SCOPED_TRACE("cycle " + std::to_string(i + 1));
      auto options = desktop_host(xvfb.display(), runtime);
      options.system_tray = false;
      e2e::stream_host_t host {"cycles", options};
      ASSERT_TRUE(host.wait_serving()) << host.out() << host.err();
      ASSERT_NO_FATAL_FAILURE(e2e::pair_with_pin(host, identity, "CYCLES0000000001"));
      test_support::stream_client_t client {e2e::light_stream(host, identity, "CYCLES0000000001", "Desktop")};
      ASSERT_TRUE(client.connect()) << client.error() << host.out();
      EXPECT_TRUE(client.wait_for([](const auto &s) { return s.frames_decoded >= 3; }, 30s)) << host.out();
      const pid_t pid = host.pid();
      expect_clean_exit(host);
      client.stop();
      // The host ran as the leader of a process group of its own. The tests'
      // group watcher leaves the group when the leader exits, a moment later.
      const auto deadline = clock_type::now() + 2s;
      while (::kill(-pid, 0) == 0 && clock_type::now() < deadline) {
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_TRUE(::kill(-pid, 0) != 0 && errno == ESRCH) << "a process of the host's group is left";
    }
  }

}  // namespace
