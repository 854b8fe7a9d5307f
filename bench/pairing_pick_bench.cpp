// The tests' pairing client pairs with the real host program by the owner's
// pick while a stranger on the client's own /24 keeps eight requests waiting
// and sends again from a new address each time one of them ends (at most
// eight a second in all). The owner's page reads GET /api/pin every 2 s as
// the Pairing page does: on the first read that lists the client's request
// it picks it, on the next it gives its PIN. The client that is told the
// host is busy, or whose request gave way, tries again a second later, as a
// person would. One iteration a pairing, at most 60 s; the process runs in
// a network namespace of its own whose loopback has a LAN's MTU (1500).
//
//   build/bench/pairing_pick_bench   (as root; HOST_BENCH_PROGRAM=<other
//   build>/quillmere runs that build's host instead)
#include <benchmark/benchmark.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/gamestream_client.h"
#include "support/host_process.h"
#include "support/pairing_client.h"
#include "support/ports.h"
#include "support/process.h"

namespace {

  using namespace std::chrono_literals;
  using clock_type = std::chrono::steady_clock;

  // This process and what it starts in a network namespace of their own,
  // loopback up at MTU 1500; the error, empty when done.
  std::string enter_lan_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) {
      return std::string {"unshare(CLONE_NEWNET): "} + std::strerror(errno) + " (run as root)";
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request {};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    request.ifr_mtu = 1500;
    std::string error;
    if (fd < 0 || ::ioctl(fd, SIOCSIFMTU, &request) != 0 || ::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
      error = std::string {"loopback: "} + std::strerror(errno);
    } else {
      request.ifr_flags |= IFF_UP;
      if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
        error = std::string {"loopback up: "} + std::strerror(errno);
      }
    }
    if (fd >= 0) {
      ::close(fd);
    }
    return error;
  }

  test_support::http_reply_t console(std::uint16_t port, const std::string &method, const std::string &target, const std::string &body,
                                     const test_support::fields_t &cookie) {
    test_support::gamestream_connection_t connection {port, true};
    if (!connection.connected()) {
      return {};
    }
    auto headers = cookie;
    if (method == "POST") {
      headers.emplace_back("Content-Type", "application/json");
    }
    return connection.request(method, target, body, headers);
  }

  // The built host with one console user, logged in.
  struct host_t {
    std::string dir = test_support::make_temp_dir("pairing-pick-bench");
    std::uint16_t base = test_support::free_base_port();
    std::unique_ptr<test_support::host_process_t> process;
    test_support::fields_t cookie;
    std::string error;

    host_t() {
      std::filesystem::create_directories(dir + "/quillmere");
      std::ofstream {dir + "/quillmere/apps.json"} << R"({"version": 2, "apps": []})";
      auto argv = test_support::quillmere_argv({"port=" + std::to_string(base), "bind_address=127.0.0.1", "system_tray=false"});
      // Another build's program for a before/after.
      if (const char *program = std::getenv("HOST_BENCH_PROGRAM")) {
        std::replace(argv.begin(), argv.end(), test_support::quillmere_binary(), std::string {program});
      }
      process = std::make_unique<test_support::host_process_t>(argv, dir);
      const auto deadline = clock_type::now() + 60s;
      while (clock_type::now() < deadline && process->alive() &&
             !(test_support::tcp_port_listening(console_port()) && test_support::tcp_port_listening(base))) {
        std::this_thread::sleep_for(50ms);
      }
      const auto set = console(console_port(), "POST", "/api/password",
                               R"({"newUsername":"admin","newPassword":"pw-12345","confirmNewPassword":"pw-12345"})", {});
      const auto login = console(console_port(), "POST", "/api/auth/login", R"({"username":"admin","password":"pw-12345"})", {});
      for (const auto &[name, value] : login.headers) {
        if ((name == "Set-Cookie" || name == "set-cookie") && value.starts_with("__Host-veltra_session=")) {
          cookie = {{"Cookie", value.substr(0, value.find(';'))}};
        }
      }
      if (set.status != 200 || cookie.empty()) {
        error = "the host did not start or take its user\n" + process->report();
      }
    }

    ~host_t() {
      process->stop();
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }

    std::uint16_t console_port() const { return static_cast<std::uint16_t>(base + 1); }
  };

  // Eight threads, each keeping one request waiting from 127.0.0.10-249 (a
  // new address and uniqueid every time), sending again when it ends; at
  // most eight sends a second in all.
  class stranger_t {
  public:
    explicit stranger_t(std::uint16_t port) {
      for (int i = 0; i < 8; ++i) {
        threads_.emplace_back([this, port] { run(port); });
      }
    }

    ~stranger_t() {
      stop_ = true;
      threads_.clear();
    }

    long sent() const { return sent_; }

  private:
    void run(std::uint16_t port) {
      while (!stop_) {
        {
          // The shared pace: one send every 125 ms at most.
          std::unique_lock lock {pace_mutex_};
          const auto now = clock_type::now();
          next_ = std::max(next_, now);
          const auto at = next_;
          next_ += 125ms;
          lock.unlock();
          std::this_thread::sleep_until(at);
        }
        const long n = sent_++;
        const auto source = "127.0.0." + std::to_string(10 + n % 240);
        test_support::gamestream_connection_t connection {port, false, nullptr, "127.0.0.1", source};
        const auto query = test_support::make_query({{"uniqueid", "STRANGER" + std::to_string(n)},
                                                     {"devicename", "roth"},
                                                     {"phrase", "getservercert"},
                                                     {"salt", std::string(32, 'a')},
                                                     {"clientcert", "00ff00ff"}});
        if (!connection.connected() || !connection.send_bytes("GET /pair?" + query + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
          continue;
        }
        while (!stop_ && !connection.closed_by_peer(200ms)) {
        }
      }
    }

    std::atomic<bool> stop_ {false};
    std::atomic<long> sent_ {0};
    std::mutex pace_mutex_;
    clock_type::time_point next_ = clock_type::now();  // guarded by pace_mutex_
    std::vector<std::jthread> threads_;
  };

  void BM_pairing_by_the_owners_pick_under_a_neighbour(benchmark::State &state) {
    if (const auto error = enter_lan_namespace(); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    host_t host;
    if (!host.error.empty()) {
      state.SkipWithError(host.error.c_str());
      return;
    }
    const auto identity = test_support::make_tls_identity({.common_name = "NVIDIA GameStream Client"});
    stranger_t stranger {host.base};
    // The stranger's eight wait before the client comes.
    for (const auto until = clock_type::now() + 30s; clock_type::now() < until;) {
      const auto listed = nlohmann::json::parse(console(host.console_port(), "GET", "/api/pin", "", host.cookie).body, nullptr, false);
      if (listed.is_object() && listed["pending"].size() >= 8) {
        break;
      }
      std::this_thread::sleep_for(200ms);
    }
    double paired = 0;
    double seconds = 0;
    double tries = 0;
    double busy = 0;
    double gave_way = 0;
    int attempt = 0;
    for (auto _ : state) {
      ++attempt;
      test_support::pairing_client_t client {host.base, identity, "0123456789ABCDE" + std::to_string(attempt), "roth", "4711"};
      client.set_source_address("127.0.0.2");
      client.set_pin_wait(60s);
      const auto start = clock_type::now();
      const auto deadline = start + 60s;
      bool done = false;
      while (!done && clock_type::now() < deadline) {
        ++tries;
        auto held = std::async(std::launch::async, [&] { return client.getservercert(); });
        std::optional<std::uint64_t> picked;
        // The page's reads, every 2 s, while the request waits.
        while (held.wait_for(2s) == std::future_status::timeout && clock_type::now() < deadline) {
          const auto listed = nlohmann::json::parse(console(host.console_port(), "GET", "/api/pin", "", host.cookie).body, nullptr, false);
          if (!listed.is_object()) {
            continue;
          }
          for (const auto &entry : listed["pending"]) {
            if (entry["address"] != "127.0.0.2" || entry["waiting_for_pin"] != true) {
              continue;
            }
            const auto id = entry["id"].get<std::uint64_t>();
            if (picked == id && entry["chosen"] == true) {
              console(host.console_port(), "POST", "/api/pin", nlohmann::json {{"pin", "4711"}, {"id", id}}.dump(), host.cookie);
            } else {
              console(host.console_port(), "POST", "/api/pin/choose", nlohmann::json {{"id", id}}.dump(), host.cookie);
              picked = id;
            }
          }
        }
        const auto reply = held.get();
        if (reply.status_code == 200 && reply.paired() == 1) {
          done = client.finish();
          break;
        }
        (reply.status_message.find("busy") != std::string::npos ? busy : gave_way) += 1;
        // A person tries again.
        std::this_thread::sleep_for(1s);
      }
      paired += done ? 1 : 0;
      seconds += std::chrono::duration<double>(clock_type::now() - start).count();
      // The next attempt starts with its own pick.
      console(host.console_port(), "POST", "/api/pin/choose", R"({"id":null})", host.cookie);
    }
    state.counters["paired"] = paired;
    state.counters["of"] = attempt;
    state.counters["seconds_to_pair_mean"] = seconds / std::max(attempt, 1);
    state.counters["client_tries"] = tries;
    state.counters["told_busy"] = busy;
    state.counters["gave_way"] = gave_way;
    state.counters["stranger_sends_per_s"] = static_cast<double>(stranger.sent()) / std::max(seconds, 1.0);
  }

  BENCHMARK(BM_pairing_by_the_owners_pick_under_a_neighbour)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
